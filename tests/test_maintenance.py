"""Format tests, index sorting, CSR-to-CSC conversion and zero elimination against SciPy."""

import traceback

import numpy as np
import pytest
import scipy.sparse as sp
from scipy.sparse import _sparsetools

from support import BEST_LEVEL, compile_shared_library, fake_basekit_code, run_python

INDEX = [np.int32, np.int64]
BITS = [np.uint32, np.uint64]


def last_entry(excinfo):
    return traceback.extract_tb(excinfo.value.__traceback__)[-1].name


def messy_csr(n_row, n_col, per_row, index, bits, seed=0):
    """Rows in random column order, with repeated columns and empty rows; values are random bits."""
    rng = np.random.default_rng(seed)
    lengths = rng.integers(0, 2 * per_row, n_row)
    lengths[rng.random(n_row) < 0.1] = 0
    indptr = np.concatenate([[0], np.cumsum(lengths)]).astype(index)
    indices = rng.integers(0, n_col, indptr[-1]).astype(index)  # duplicates within rows
    data = rng.integers(0, np.iinfo(bits).max, indptr[-1], dtype=bits, endpoint=True)
    return indptr, indices, data


# --- format tests ------------------------------------------------------------------------------------


def sorted_rows(n_row, per_row, index, seed=0):
    """Columns that increase along all of Aj, so that moving a row pointer keeps every row sorted;
    the rows start at position 1."""
    steps = np.random.default_rng(seed).integers(1, 5, n_row * per_row + 1)
    return np.arange(1, (n_row + 1) * per_row + 1, per_row).astype(index), np.cumsum(steps).astype(index)


def plant(indptr, indices, row, kind):
    indptr, indices = indptr.copy(), indices.copy()
    start = indptr[row]
    if kind == "repeat":  # 3, 5, 5: not canonical, still sorted
        indices[start + 1] = indices[start]
    elif kind == "descent":
        indices[start], indices[start + 1] = indices[start + 1], indices[start]
    elif kind == "pointer":  # row pointers that decrease: not canonical, the row reads as empty
        indptr[row + 1] = indptr[row] - 1
    return indptr, indices


# With 1000 rows and 4 threads, rows 249 and 250 are the last of thread 0 and the first of thread 1.
@pytest.mark.parametrize("index", INDEX)
@pytest.mark.parametrize("row", [0, 249, 250, 999])
@pytest.mark.parametrize("kind", ["none", "repeat", "descent", "pointer"])
@pytest.mark.parametrize("num_threads", [1, 2, 4, 8])
def test_format_tests_match_scipy(csrcore, index, row, kind, num_threads):
    indptr, indices = plant(*sorted_rows(1000, 20, index), row, kind)
    for name in ("csr_has_canonical_format", "csr_has_sorted_indices"):
        expected = getattr(_sparsetools, name)(1000, indptr, indices)
        assert getattr(csrcore, name)(1000, indptr, indices, num_threads) is bool(expected)
    canonical = kind == "none"
    assert csrcore.csr_has_canonical_format(1000, indptr, indices, num_threads) is canonical
    assert csrcore.csr_has_sorted_indices(1000, indptr, indices, num_threads) is (kind != "descent")


@pytest.mark.parametrize("num_threads", [0, 1, 8])
def test_format_tests_of_short_rows(csrcore, num_threads):
    for f in (csrcore.csr_has_canonical_format, csrcore.csr_has_sorted_indices):
        assert f(0, None, None, num_threads) is True
        # Empty and one-entry rows, and a row that starts below the previous one's end.
        assert f(4, np.array([0, 0, 1, 1, 3], np.int64), np.array([9, 2, 7], np.int64), num_threads) is True
        # Only the first n_row rows count.
        assert f(1, np.array([0, 2, 4], np.int32), np.array([1, 2, 5, 3], np.int32), num_threads) is True


def test_format_tests_refuse_rows_outside_aj(csrcore):
    indptr = np.array([0, 2, 9], np.int32)
    with pytest.raises(ValueError, match=r"Ap\[1\] = 2 and Ap\[2\] = 9 do not delimit a row of Aj \(4 entries\)") as e:
        csrcore.csr_has_sorted_indices(2, indptr, np.arange(4, dtype=np.int32), 2)
    assert last_entry(e).endswith("csrcore.csr_has_sorted_indices")
    with pytest.raises(ValueError, match="Ap has 2 entries, fewer than the 3 the call needs"):
        csrcore.csr_has_canonical_format(2, indptr[:2], np.arange(4, dtype=np.int32), 1)
    # A one-entry row reads nothing, so its pointers are not checked.
    assert csrcore.csr_has_canonical_format(1, np.array([7, 8], np.int32), np.zeros(0, np.int32), 1)


# --- sorting -----------------------------------------------------------------------------------------


def row_pairs(indptr, indices, data):
    """(row, column, value) triples in lexicographic order: the multiset a sort must keep."""
    rows = np.repeat(np.arange(len(indptr) - 1), np.diff(indptr.astype(np.int64)))
    order = np.lexsort((data, indices, rows))
    return rows[order], indices[order], data[order]


def assert_sorted_rows(indptr, indices):
    rows = np.repeat(np.arange(len(indptr) - 1), np.diff(indptr.astype(np.int64)))
    same_row = rows[1:] == rows[:-1]
    assert (np.diff(indices.astype(np.int64))[same_row] >= 0).all()


@pytest.mark.parametrize("index", INDEX)
@pytest.mark.parametrize("bits", BITS)
@pytest.mark.parametrize("num_threads", [1, 3, 8])
def test_sort_indices_keeps_each_rows_pairs(csrcore, index, bits, num_threads):
    indptr, indices, data = messy_csr(3000, 400, 60, index, bits)
    before = row_pairs(indptr, indices, data)
    Aj, Ax = indices.copy(), data.copy()
    assert csrcore.csr_sort_indices(3000, indptr, Aj, Ax, num_threads) is None
    assert_sorted_rows(indptr, Aj)
    for a, b in zip(row_pairs(indptr, Aj, Ax), before):
        np.testing.assert_array_equal(a, b)
    assert csrcore.csr_has_sorted_indices(3000, indptr, Aj, num_threads)
    expected = sp.csr_matrix((data.view(np.float32 if bits is np.uint32 else np.float64), indices, indptr))
    expected.sort_indices()
    np.testing.assert_array_equal(Aj, expected.indices)


def patterns(m, seed=0):
    rng = np.random.default_rng(seed)
    up = np.arange(m)
    return {
        "sorted": up,
        "reversed": up[::-1],
        "equal": np.zeros(m, np.int64),
        "organ pipe": np.minimum(up, m - 1 - up),
        "sawtooth": up % 97,
        "random": rng.integers(0, m, m),
        "few values": rng.integers(0, 3, m),
        "sorted but last": np.r_[up[1:], 0],
    }


@pytest.mark.parametrize("m", [2, 15, 16, 17, 33, 1000, 300_000])
@pytest.mark.parametrize("name", list(patterns(8)))
def test_sort_one_row_of_every_shape(csrcore, m, name):
    # Long sorted, reversed or equal rows would take hours if the sort went quadratic; the long
    # organ-pipe row drives the quicksort deep enough to finish its parts by heapsort.
    keys = patterns(m)[name].astype(np.int32)
    values = np.arange(m, dtype=np.uint32)
    Aj, Ax = keys.copy(), values.copy()
    csrcore.csr_sort_indices(1, np.array([0, m], np.int32), Aj, Ax, 1)
    np.testing.assert_array_equal(Aj, np.sort(keys))
    np.testing.assert_array_equal(keys[Ax], Aj)  # every value moved with its key
    np.testing.assert_array_equal(np.sort(Ax), values)


@pytest.mark.parametrize("index", INDEX)
@pytest.mark.parametrize("bits", BITS)
@pytest.mark.parametrize("span, base", [(2**6, 0), (2**15, 0), (2**20, -(2**19)), (2**30, 5)])
@pytest.mark.parametrize("num_threads", [1, 4])
def test_sort_rows_of_distinct_columns_as_numpy_orders_them(csrcore, index, bits, span, base, num_threads):
    # Rows of distinct columns have one sorted order: every pair must land where argsort puts it,
    # whatever the row's length (around the short-row cut at 64 entries and far above it) and the
    # range its columns span (one to three digits, or too wide for them). Rows with a repeated
    # column only have to be sorted and keep their pairs.
    rng = np.random.default_rng(span)
    lengths = [0, 1, 63, 64, 65, min(span // 4, 5000), 1500, 64, 700, 3, 1000, 200]
    rows_j, repeated = [], [False] * len(lengths)
    for r, n in enumerate(lengths):
        n = min(n, span)
        row = base + rng.choice(span, n, replace=False)
        if r in (6, 10):  # one column twice
            row[n // 2] = row[0]
            repeated[r] = True
        rows_j.append(row)
    indptr = np.concatenate([[0], np.cumsum([len(j) for j in rows_j])]).astype(index)
    indices = np.concatenate(rows_j).astype(index)
    data = rng.integers(0, np.iinfo(bits).max, len(indices), dtype=bits, endpoint=True)
    Aj, Ax = indices.copy(), data.copy()
    csrcore.csr_sort_indices(len(lengths), indptr, Aj, Ax, num_threads)
    for r in range(len(lengths)):
        lo, hi = indptr[r], indptr[r + 1]
        if repeated[r]:
            assert (np.diff(Aj[lo:hi]) >= 0).all()
            assert sorted(zip(Aj[lo:hi], Ax[lo:hi])) == sorted(zip(indices[lo:hi], data[lo:hi]))
        else:
            order = np.argsort(indices[lo:hi], kind="stable")
            np.testing.assert_array_equal(Aj[lo:hi], indices[lo:hi][order])
            np.testing.assert_array_equal(Ax[lo:hi], data[lo:hi][order])


@pytest.mark.parametrize("num_threads", [1, 2])
def test_sort_examples(csrcore, num_threads):
    indptr = np.array([0, 3, 6, 9, 9], np.int64)
    Aj = np.array([4, 1, 3, 2, 2, 1, 1, 2, 2], np.int64)
    Ax = np.array([10, 11, 12, 20, 21, 22, 30, 31, 32], np.uint64)
    csrcore.csr_sort_indices(4, indptr, Aj, Ax, num_threads)
    np.testing.assert_array_equal(Aj, [1, 3, 4, 1, 2, 2, 1, 2, 2])
    assert Ax[:4].tolist() == [11, 12, 10, 22] and sorted(Ax[4:6]) == [20, 21]
    assert Ax[6:].tolist() == [30, 31, 32]  # a row already in order is left as it is


def test_sort_with_nothing_to_do(csrcore):
    Aj = np.array([3, 1], np.int32)
    csrcore.csr_sort_indices(0, None, Aj, None, 8)
    csrcore.csr_sort_indices(2, np.array([0, 0, 0, 2], np.int32), Aj, np.zeros(2, np.uint32), 8)  # rows past n_row
    np.testing.assert_array_equal(Aj, [3, 1])


@pytest.mark.parametrize(
    "indptr, message",
    [
        ([0, 5, 3, 8], r"Ap\[2\] = 3 is below Ap\[1\] = 5: row pointers must not decrease"),
        ([0, 3, 9, 9], r"Ap\[1\] = 3 and Ap\[2\] = 9 do not delimit a row of Aj and Ax \(8 entries\)"),
    ],
)
@pytest.mark.parametrize("num_threads", [1, 3])
def test_sort_refuses_rows_that_overlap_or_run_outside(csrcore, indptr, message, num_threads):
    with pytest.raises(ValueError, match=message) as e:
        csrcore.csr_sort_indices(3, np.array(indptr, np.int32), np.zeros(8, np.int32), np.zeros(9, np.uint32), num_threads)
    assert last_entry(e).endswith("csrcore.csr_sort_indices")


def test_sort_refuses_read_only_arrays(csrcore):
    Ax = np.zeros(2, np.uint32)
    Ax.flags.writeable = False
    with pytest.raises(ValueError, match="read-only"):
        csrcore.csr_sort_indices(1, np.array([0, 2], np.int32), np.zeros(2, np.int32), Ax, 1)


# --- CSR to CSC -------------------------------------------------------------------------------------


def tocsc(f, n_row, n_col, indptr, indices, data, num_threads, spare=3):
    """Runs `f` into outputs with `spare` extra entries of sentinel, which must stay untouched."""
    nnz = int(indptr[n_row]) if len(indptr) else 0
    Bp = np.full(n_col + 1, -7, indptr.dtype)
    Bi = np.full(nnz + spare, -7, indptr.dtype)
    Bx = np.full(nnz + spare, 0xA5, data.dtype)
    args = (n_row, n_col, indptr, indices, data, Bp, Bi, Bx)
    result = f(*args) if num_threads is None else f(*args, num_threads)
    assert result is None
    assert (Bi[nnz:] == -7).all() and (Bx[nnz:] == 0xA5).all()
    return Bp, Bi[:nnz], Bx[:nnz]


@pytest.mark.parametrize("index", INDEX)
@pytest.mark.parametrize("bits", BITS)
@pytest.mark.parametrize("num_threads", [1, 2, 3, 8])
def test_tocsc_matches_scipy(csrcore, index, bits, num_threads):
    indptr, indices, data = messy_csr(2000, 300, 40, index, bits)
    expected = tocsc(_sparsetools.csr_tocsc, 2000, 300, indptr, indices, data, None)
    for ours, theirs in zip(tocsc(csrcore.csr_tocsc, 2000, 300, indptr, indices, data, num_threads), expected):
        np.testing.assert_array_equal(ours, theirs)


def ascending_csr(n_row, n_col, per_row, index, bits, descending_rows=()):
    """messy_csr with every row's columns in ascending order, repeats kept in their stored order,
    except the rows named, which are reversed."""
    indptr, indices, data = messy_csr(n_row, n_col, per_row, index, bits)
    row_of = np.repeat(np.arange(n_row), np.diff(indptr))
    order = np.lexsort((np.arange(indices.size), indices, row_of))
    indices, data = indices[order], data[order]
    for row in descending_rows:
        indices[indptr[row]:indptr[row + 1]] = indices[indptr[row]:indptr[row + 1]][::-1].copy()
        data[indptr[row]:indptr[row + 1]] = data[indptr[row]:indptr[row + 1]][::-1].copy()
    return indptr, indices, data


@pytest.mark.parametrize("index", INDEX)
@pytest.mark.parametrize("bits", BITS)
@pytest.mark.parametrize("num_threads", [1, 2, 3, 8])
@pytest.mark.parametrize("descending_rows", [(), (19_990,)], ids=["ascending", "one late row descending"])
def test_tocsc_of_ascending_rows_matches_scipy(csrcore, index, bits, num_threads, descending_rows):
    # Enough rows for more than one stretch between polls, and enough columns for several blocks
    # of them, the last one narrower; a descending row sends its thread to the direct scatter.
    n_row, n_col = 20_000, 700
    indptr, indices, data = ascending_csr(n_row, n_col, 30, index, bits, descending_rows)
    expected = tocsc(_sparsetools.csr_tocsc, n_row, n_col, indptr, indices, data, None)
    for ours, theirs in zip(tocsc(csrcore.csr_tocsc, n_row, n_col, indptr, indices, data, num_threads), expected):
        np.testing.assert_array_equal(ours, theirs)


@pytest.mark.parametrize("num_threads", [1, 8])
def test_tocsc_edge_shapes(csrcore, num_threads):
    e32 = np.zeros(0, np.int32)
    Bp, _, _ = tocsc(csrcore.csr_tocsc, 0, 4, np.zeros(1, np.int32), e32, e32.view(np.uint32), num_threads)
    np.testing.assert_array_equal(Bp, [0, 0, 0, 0, 0])
    Bp, _, _ = tocsc(csrcore.csr_tocsc, 3, 0, np.zeros(4, np.int32), e32, e32.view(np.uint32), num_threads)
    np.testing.assert_array_equal(Bp, [0])
    # One row holding column 1 twice; columns 0 and 3 and row 1 are empty.
    indptr = np.array([0, 3, 3, 4], np.int64)
    indices = np.array([2, 1, 1, 1], np.int64)
    data = np.array([5, 6, 7, 8], np.uint64)
    Bp, Bi, Bx = tocsc(csrcore.csr_tocsc, 3, 4, indptr, indices, data, num_threads)
    np.testing.assert_array_equal(Bp, [0, 0, 3, 4, 4])
    np.testing.assert_array_equal(Bi, [0, 0, 2, 0])
    np.testing.assert_array_equal(Bx, [6, 7, 8, 5])


TOCSC_ERRORS = [
    # (change to the valid call, error, message)
    (dict(indices=[0, 4, 1]), IndexError, r"Aj\[1\] = 4 is out of bounds for a matrix of 4 columns"),
    (dict(indices=[0, -1, 1]), IndexError, r"Aj\[1\] = -1 is out of bounds for a matrix of 4 columns"),
    (dict(indptr=[1, 2, 3]), ValueError, r"Ap\[0\] = 1, but row pointers must start at 0"),
    (dict(indptr=[0, 3, 2]), ValueError, r"Ap\[2\] = 2 is below Ap\[1\] = 3: row pointers must not decrease"),
    (dict(indptr=[0, 2, 5]), ValueError, "Aj has 3 entries, fewer than the 5 the call needs"),
    (dict(Bi=2), ValueError, "Bi has 2 entries, fewer than the 3 the call needs"),
    (dict(Bp=4), ValueError, "Bp has 4 entries, fewer than the 5 the call needs"),
    (dict(indptr=[0, 2]), ValueError, "Ap has 2 entries, fewer than the 3 the call needs"),
]


@pytest.mark.parametrize("change, error, message", TOCSC_ERRORS)
@pytest.mark.parametrize("num_threads", [1, 2])
def test_tocsc_refuses_data_that_would_write_outside(csrcore, change, error, message, num_threads):
    arrays = dict(indptr=[0, 2, 3], indices=[0, 1, 3], Bp=5, Bi=3)
    arrays.update(change)
    with pytest.raises(error, match=message) as e:
        csrcore.csr_tocsc(
            2, 4, np.array(arrays["indptr"], np.int32), np.array(arrays["indices"], np.int32), np.zeros(3, np.uint32),
            np.zeros(arrays["Bp"], np.int32), np.zeros(arrays["Bi"], np.int32), np.zeros(3, np.uint32), num_threads,
        )
    assert last_entry(e).endswith("csrcore.csr_tocsc")


# A replacement for basekit's thread ranges: thread 0 gets no rows, the others ever more; with
# INTERRUPT set, thread 0 raises SIGINT each time it asks, so that its first poll sees a signal.
SKEWED_SPLIT = """
    #include <csignal>
    #include <cstdint>
    #include <span>
    namespace vardle::basekit { struct ThreadRange { uint32_t start, end; }; }
    template <class I>
    vardle::basekit::ThreadRange split(std::span<const I> indptr, uint32_t t, uint32_t T, bool skewed) {
        const uint64_t n = indptr.empty() ? 0 : indptr.size() - 1;
        auto boundary = [&](uint64_t u) -> uint32_t {
            if (!skewed) return n * u / T;
            return u <= 1 ? 0 : u >= T ? n : n * u * u / (uint64_t(T) * T);
        };
        if (!skewed && t == 0) std::raise(SIGINT);
        return {boundary(t), boundary(t + 1)};
    }
    extern "C" vardle::basekit::ThreadRange skewed32(std::span<const int32_t> p, uint32_t t, uint32_t T) {
        return split(p, t, T, true);
    }
    extern "C" vardle::basekit::ThreadRange skewed64(std::span<const int64_t> p, uint32_t t, uint32_t T) {
        return split(p, t, T, true);
    }
    extern "C" vardle::basekit::ThreadRange interrupting32(std::span<const int32_t> p, uint32_t t, uint32_t T) {
        return split(p, t, T, false);
    }
    // Thread 0 takes three quarters of the rows, the others equal shares of the rest.
    template <class I>
    vardle::basekit::ThreadRange first_heavy(std::span<const I> indptr, uint32_t t, uint32_t T) {
        const uint64_t n = indptr.empty() ? 0 : indptr.size() - 1;
        auto boundary = [&](uint64_t u) -> uint32_t { return u == 0 ? 0 : n - n * (T - u) / (4 * uint64_t(T - 1)); };
        return {boundary(t), boundary(t + 1)};
    }
    extern "C" vardle::basekit::ThreadRange first_heavy32(std::span<const int32_t> p, uint32_t t, uint32_t T) {
        return first_heavy(p, t, T);
    }
    extern "C" vardle::basekit::ThreadRange first_heavy64(std::span<const int64_t> p, uint32_t t, uint32_t T) {
        return first_heavy(p, t, T);
    }
"""


@pytest.fixture(scope="module")
def split_library(tmp_path_factory):
    return str(compile_shared_library(tmp_path_factory.mktemp("split"), "split", SKEWED_SPLIT))


def test_results_do_not_depend_on_the_split(split_library):
    out = run_python(
        fake_basekit_code(BEST_LEVEL, replaced={
            "get_thread_offset[int32_t]": (split_library, "skewed32"),
            "get_thread_offset[int64_t]": (split_library, "skewed64"),
        }),
        f"""
        import numpy as np
        from scipy.sparse import _sparsetools
        import vardle.x86_64_v{BEST_LEVEL}.csrcore as c
        rng = np.random.default_rng(5)
        for index in (np.int32, np.int64):
            lengths = rng.integers(0, 40, 5000)
            indptr = np.concatenate([[0], np.cumsum(lengths)]).astype(index)
            indices = rng.integers(0, 300, indptr[-1]).astype(index)
            data = rng.integers(0, 2**32, indptr[-1], dtype=np.uint32)
            expected = [np.zeros(301, index), np.zeros(indptr[-1], index), np.zeros(indptr[-1], np.uint32)]
            _sparsetools.csr_tocsc(5000, 300, indptr, indices, data, *expected)
            sorted_j = indices.copy(); sorted_x = data.copy()
            c.csr_sort_indices(5000, indptr, sorted_j, sorted_x, 1)
            for T in (2, 3, 8):
                got = [np.zeros(301, index), np.zeros(indptr[-1], index), np.zeros(indptr[-1], np.uint32)]
                c.csr_tocsc(5000, 300, indptr, indices, data, *got, T)
                j, x = indices.copy(), data.copy()
                c.csr_sort_indices(5000, indptr, j, x, T)
                print(all((a == b).all() for a, b in zip(got, expected)), (j == sorted_j).all(),
                      c.csr_has_sorted_indices(5000, indptr, j, T))
        """,
    )
    assert out.stdout.split() == ["True"] * 18, out.stderr


def test_smaller_runtime_teams_do_the_whole_work(level):
    # With fewer OS threads than asked, each carries several thread numbers through every phase.
    out = run_python(
        f"""
        import numpy as np
        from scipy.sparse import _sparsetools
        import vardle.x86_64_v{level}.csrcore as c
        rng = np.random.default_rng(4)
        indptr = np.concatenate([[0], np.cumsum(rng.integers(0, 30, 4000))]).astype(np.int32)
        indices = rng.integers(0, 200, indptr[-1]).astype(np.int32)
        data = rng.integers(0, 2**32, indptr[-1], dtype=np.uint32)
        expected = [np.zeros(201, np.int32), np.zeros(indptr[-1], np.int32), np.zeros(indptr[-1], np.uint32)]
        _sparsetools.csr_tocsc(4000, 200, indptr, indices, data, *expected)
        got = [np.zeros(201, np.int32), np.zeros(indptr[-1], np.int32), np.zeros(indptr[-1], np.uint32)]
        c.csr_tocsc(4000, 200, indptr, indices, data, *got, 8)
        c.csr_sort_indices(4000, indptr, indices, data, 8)
        print(all((a == b).all() for a, b in zip(got, expected)), c.csr_has_sorted_indices(4000, indptr, indices, 1))
        """,
        env={"OMP_THREAD_LIMIT": "3"},
    )
    assert out.stdout.split() == ["True", "True"], out.stderr


@pytest.mark.parametrize("split", ["skewed", "first_heavy"])
def test_tocsc_last_rows_taken_over_by_other_threads_match_scipy(split_library, split):
    # Ascending rows in ranges long enough for their last rows to be cut into pieces that idle
    # threads take over: with the skewed split the threads of few rows take the pieces of the
    # last threads, with first_heavy those of thread 0. A descending row sends one range to the
    # direct scatter, whose pieces nobody takes.
    out = run_python(
        fake_basekit_code(BEST_LEVEL, replaced={
            "get_thread_offset[int32_t]": (split_library, f"{split}32"),
            "get_thread_offset[int64_t]": (split_library, f"{split}64"),
        }),
        f"""
        import numpy as np
        from scipy.sparse import _sparsetools
        import vardle.x86_64_v{BEST_LEVEL}.csrcore as c
        rng = np.random.default_rng(6)
        n, n_col = 40000, 200
        for index in (np.int32, np.int64):
            lengths = rng.integers(0, 40, n)
            indptr = np.concatenate([[0], np.cumsum(lengths)]).astype(index)
            row_of = np.repeat(np.arange(n), lengths)
            indices = rng.integers(0, n_col, indptr[-1])
            order = np.lexsort((indices, row_of))
            data = rng.integers(0, 2**32, indptr[-1], dtype=np.uint32)[order]
            indices = indices[order].astype(index)
            for descending_row in (None, 39000):
                if descending_row is not None:
                    row = slice(indptr[descending_row], indptr[descending_row + 1])
                    indices[row], data[row] = indices[row][::-1].copy(), data[row][::-1].copy()
                expected = [np.zeros(n_col + 1, index), np.zeros(indptr[-1], index), np.zeros(indptr[-1], np.uint32)]
                _sparsetools.csr_tocsc(n, n_col, indptr, indices, data, *expected)
                for T in (2, 3, 8):
                    got = [np.zeros(n_col + 1, index), np.zeros(indptr[-1], index), np.zeros(indptr[-1], np.uint32)]
                    c.csr_tocsc(n, n_col, indptr, indices, data, *got, T)
                    print(all((a == b).all() for a, b in zip(got, expected)))
        """,
    )
    assert out.stdout.split() == ["True"] * 12, out.stderr


@pytest.mark.no_sanitizer
@pytest.mark.parametrize("per_row, n_col", [(1, 7), (100, 1000)], ids=["direct", "by column blocks"])
def test_tocsc_interrupt_stops_thread_0_after_its_polling_row(split_library, per_row, n_col):
    # Two threads over 40,000 rows: thread 0 takes rows 0-19,999, polls after row 8191, sees the
    # SIGINT it raised, and leaves the rest of its rows; thread 1 finishes its own. Rows of 100
    # ascending columns out of 1,000 scatter by column blocks, the others directly.
    out = run_python(
        fake_basekit_code(BEST_LEVEL, replaced={"get_thread_offset[int32_t]": (split_library, "interrupting32")}),
        f"""
        import numpy as np
        from scipy.sparse import _sparsetools
        import vardle.x86_64_v{BEST_LEVEL}.csrcore as c
        n, per_row, n_col = 40000, {per_row}, {n_col}
        indptr = np.arange(0, n * per_row + 1, per_row, dtype=np.int32)
        rng = np.random.default_rng(3)
        indices = np.sort(rng.integers(0, n_col, (n, per_row)), axis=1).ravel().astype(np.int32)
        data = np.arange(n * per_row, dtype=np.uint32)
        expected = [np.zeros(n_col + 1, np.int32), np.zeros(n * per_row, np.int32), np.zeros(n * per_row, np.uint32)]
        _sparsetools.csr_tocsc(n, n_col, indptr, indices, data, *expected)
        Bp = np.zeros(n_col + 1, np.int32); Bi = np.full(n * per_row, -1, np.int32)
        Bx = np.zeros(n * per_row, np.uint32)
        try:
            c.csr_tocsc(n, n_col, indptr, indices, data, Bp, Bi, Bx, 2)
        except KeyboardInterrupt:
            print("interrupted")
        print((Bp == expected[0]).all())
        written = Bi >= 0
        print((np.unique(Bi[written]) == np.r_[np.arange(8192), np.arange(20000, n)]).all()
              and written.sum() == (8192 + 20000) * per_row,
              (Bi[written] == expected[1][written]).all() and (Bx[written] == expected[2][written]).all())
        """,
        # Without spinning, thread 1 reaches its scatter late, after thread 0 has stopped: the
        # schedule that showed whether thread 1's work depended on thread 0's timing.
        env={"GOMP_SPINCOUNT": "0"},
    )
    assert out.stdout.split() == ["interrupted", "True", "True", "True"], out.stderr


@pytest.mark.no_sanitizer
def test_tocsc_tables_that_do_not_fit_raise_memory_error():
    # 8 threads x 50 million columns need 3.2 GB of per-thread tables; the address space
    # left is 1.5 GB, enough for the threads themselves.
    out = run_python(
        f"""
        import resource
        import numpy as np
        import vardle.x86_64_v{BEST_LEVEL}.csrcore as c
        n_col = 50_000_000
        indptr = np.zeros(9, np.int32)
        e = np.zeros(0, np.int32)
        Bp = np.full(n_col + 1, -7, np.int32); Bi = np.full(4, -7, np.int32); Bx = np.full(4, 9, np.uint32)
        with open("/proc/self/status") as f:
            size = next(int(line.split()[1]) * 1024 for line in f if line.startswith("VmSize"))
        resource.setrlimit(resource.RLIMIT_AS, (size + 3 * 2**29, resource.getrlimit(resource.RLIMIT_AS)[1]))
        try:
            c.csr_tocsc(8, n_col, indptr, e, e.view(np.uint32), Bp, Bi, Bx, 8)
        except MemoryError as error:
            import traceback
            print("MemoryError", traceback.extract_tb(error.__traceback__)[-1].name)
        print((Bp == -7).all(), (Bi == -7).all(), (Bx == 9).all())
        """
    )
    assert out.stdout.split() == [
        "MemoryError", f"vardle.x86_64_v{BEST_LEVEL}.csrcore.csr_tocsc", "True", "True", "True"
    ], out.stderr


# --- zero elimination --------------------------------------------------------------------------------

NUMERIC = [np.int32, np.uint32, np.int64, np.uint64, np.float32, np.float64]


@pytest.mark.parametrize("index", INDEX)
@pytest.mark.parametrize("value", NUMERIC)
def test_eliminate_zeros_matches_scipy(csrcore, index, value):
    rng = np.random.default_rng(2)
    A = sp.random(400, 50, density=0.2, format="csr", random_state=3)
    A.data = rng.integers(0, 3, A.nnz).astype(value)  # a third of the stored values are zero
    A.data[rng.integers(0, A.nnz, 40)] = 0
    A.indptr, A.indices = A.indptr.astype(index), A.indices.astype(index)
    if value in (np.float32, np.float64):
        A.data[:200:4] = [-0.0, np.nan, np.inf, -np.inf, 1e-40] * 10
    Ap, Aj, Ax = A.indptr.copy(), A.indices.copy(), A.data.copy()
    csrcore.csr_eliminate_zeros(400, 50, Ap, Aj, Ax)
    B = A.copy()
    B.eliminate_zeros()
    nnz = Ap[-1]
    np.testing.assert_array_equal(Ap, B.indptr)
    np.testing.assert_array_equal(Aj[:nnz], B.indices)
    bits = np.uint32 if Ax.itemsize == 4 else np.uint64
    np.testing.assert_array_equal(Ax[:nnz].view(bits), B.data.view(bits))
    np.testing.assert_array_equal(Ax[nnz:], A.data[nnz:])  # the old tail stays


def eliminate_zeros_reference(Ap, Aj, Ax):
    """The entry-by-entry rewrite, on copies."""
    Ap, Aj, Ax = Ap.copy(), Aj.copy(), Ax.copy()
    nnz = row_end = 0
    for i in range(len(Ap) - 1):
        jj, row_end = row_end, int(Ap[i + 1])
        for k in range(jj, row_end):
            if not Ax[k] == 0:
                Aj[nnz], Ax[nnz] = Aj[k], Ax[k]
                nnz += 1
        Ap[i + 1] = nnz
    return Ap, Aj, Ax


@pytest.mark.parametrize("index, value", [(np.int32, np.float32), (np.int64, np.float64), (np.int32, np.uint64),
                                          (np.int64, np.int32)])
@pytest.mark.parametrize("zeros", [0.0, 0.05, 0.5, 0.95, 1.0])
def test_eliminate_zeros_in_blocks_keeps_order_and_tail(csrcore, index, value, zeros):
    # Rows of every length around the 8-entry blocks, zeros at random and in runs, and matrices
    # that end in zeros or keep fewer than 8 entries: the old tail of both arrays stays.
    rng = np.random.default_rng(int(zeros * 100))
    lengths = rng.integers(0, 40, 300)
    Ap = np.concatenate([[0], np.cumsum(lengths)]).astype(index)
    Aj = rng.integers(0, 1000, Ap[-1]).astype(index)
    Ax = rng.integers(1, 100, Ap[-1]).astype(value)
    Ax[rng.random(Ax.size) < zeros] = 0
    Ax[Ap[100] : Ap[120]] = 0
    for tail in (Ax.size, 5, 3):  # the whole matrix, and the last rows only
        B = [a.copy() for a in (Ap, Aj, Ax)]
        B[2][: max(B[2].size - tail, 0)] = 0
        B[2][-2:] = 0
        expected = eliminate_zeros_reference(*B)
        csrcore.csr_eliminate_zeros(len(Ap) - 1, 1000, *B)
        for got, want in zip(B, expected):
            np.testing.assert_array_equal(got, want)


@pytest.mark.parametrize(
    "values, kept",
    [
        # A stored NaN is a missing value, not a zero: it stays.
        ([1.0, 0.0, 2.0, -0.0, np.nan], [1.0, 2.0, np.nan]),
        ([np.inf, -np.inf, 1e-320, 0.0, -0.0], [np.inf, -np.inf, 1e-320]),
    ],
)
def test_eliminate_zeros_floating_values(csrcore, values, kept):
    Ap = np.array([0, 3, 5], np.int32)
    Aj = np.arange(5, dtype=np.int32)
    Ax = np.array(values)
    csrcore.csr_eliminate_zeros(2, 5, Ap, Aj, Ax)
    np.testing.assert_array_equal(Ax[: Ap[-1]], kept)
    np.testing.assert_array_equal(Ap, [0, len([v for v in values[:3] if v != 0]), len(kept)])


def test_eliminate_zeros_example(csrcore):
    Ap = np.array([0, 3, 5], np.int64)
    Aj = np.array([4, 1, 2, 0, 3], np.int64)
    Ax = np.array([1, 0, 2, 0, 0], np.int32)
    csrcore.csr_eliminate_zeros(2, 2**32 - 1, Ap, Aj, Ax)
    np.testing.assert_array_equal(Ap, [0, 2, 2])
    np.testing.assert_array_equal(Aj, [4, 2, 2, 0, 3])
    np.testing.assert_array_equal(Ax, [1, 2, 2, 0, 0])
    Ap = np.array([5], np.int32)
    csrcore.csr_eliminate_zeros(0, 0, Ap, None, None)
    assert Ap[0] == 5


@pytest.mark.parametrize(
    "Ap, n_col, error, message",
    [
        ([0, 2, 6], 5, ValueError, r"Ap\[1\] = 2 and Ap\[2\] = 6 do not delimit a row of Aj and Ax \(5 entries\)"),
        ([0, -3, 2], 5, ValueError, r"Ap\[1\] = -3 and Ap\[2\] = 2 do not delimit a row of Aj and Ax"),
        ([0, 2], 5, ValueError, "Ap has 2 entries, fewer than the 3 the call needs"),
        ([0, 2, 4], -1, OverflowError, "can't convert negative value to unsigned int"),
    ],
)
def test_eliminate_zeros_refuses(csrcore, Ap, n_col, error, message):
    Ap = np.array(Ap, np.int32)
    before = Ap.copy()
    with pytest.raises(error, match=message) as e:
        csrcore.csr_eliminate_zeros(2, n_col, Ap, np.zeros(5, np.int32), np.zeros(6, np.float32))
    assert last_entry(e).endswith("csrcore.csr_eliminate_zeros")
    if error is OverflowError:
        np.testing.assert_array_equal(Ap, before)


def test_eliminate_zeros_needs_writable_arrays(csrcore):
    Ap = np.array([0, 1], np.int32)
    Ap.flags.writeable = False
    with pytest.raises(ValueError, match="read-only"):
        csrcore.csr_eliminate_zeros(1, 1, Ap, np.zeros(1, np.int32), np.zeros(1, np.float32))


def test_signatures(csrcore):
    index = ["int", "long long"]
    bits = ["unsigned int", "unsigned long long"]
    numeric = ["int", "unsigned int", "long long", "unsigned long long", "float", "double"]
    assert set(csrcore.csr_has_canonical_format.__signatures__) == set(index)
    assert set(csrcore.csr_sort_indices.__signatures__) == {f"{i}|{b}" for i in index for b in bits}
    assert set(csrcore.csr_tocsc.__signatures__) == {f"{i}|{b}" for i in index for b in bits}
    assert set(csrcore.csr_eliminate_zeros.__signatures__) == {f"{i}|{v}" for i in index for v in numeric}
    with pytest.raises(TypeError, match="^No matching signature found$"):
        csrcore.csr_has_sorted_indices(1, np.zeros(2, np.uint32), np.zeros(2, np.uint32), 1)
    with pytest.raises(TypeError, match="^Function call with ambiguous argument types$"):
        csrcore.csr_tocsc(1, 1, np.zeros(2, np.int32), None, np.zeros(1, np.float32), None, None, None, 1)
