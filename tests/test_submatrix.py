"""get_csr_submatrix1 (count pass, three variants) and get_csr_submatrix2 (fill pass, two variants)
against SciPy's A[r0:r1, c0:c1]."""

import numpy as np
import pytest
import scipy.sparse as sp

from csr_testing import INDEX, THREADS, VALUES, assert_same_csr, random_csr, submatrix

PAIRS = [
    ("get_csr_submatrix1", "get_csr_submatrix2"),
    ("get_csr_submatrix1_check", "get_csr_submatrix2"),
    ("get_csr_submatrix1_sorted", "get_csr_submatrix2_sorted"),
]
BOUNDS = [(0, 200, 0, 60), (10, 150, 5, 40), (50, 51, 0, 60), (0, 200, 30, 31), (199, 200, 59, 60)]


@pytest.mark.parametrize("index", INDEX)
@pytest.mark.parametrize("value, bits", VALUES)
@pytest.mark.parametrize("num_threads", THREADS)
@pytest.mark.parametrize("count, fill", PAIRS)
def test_matches_scipy(csrcore, index, value, bits, num_threads, count, fill):
    A = random_csr(200, 60, 0.15, index, value)
    for ir0, ir1, ic0, ic1 in BOUNDS:
        result, B = submatrix(csrcore, A, ir0, ir1, ic0, ic1, num_threads, count, fill)
        assert result == ((True, True) if count.endswith("check") else None)
        assert_same_csr(B, A[ir0:ir1, ic0:ic1])


@pytest.mark.parametrize("index", INDEX)
@pytest.mark.parametrize("num_threads", THREADS)
def test_rows_in_any_order(csrcore, index, num_threads):
    # Duplicates and decreasing pairs are kept as stored.
    A = random_csr(300, 40, 0.3, index, np.float64, seed=5, canonical=False)
    for count in ("get_csr_submatrix1", "get_csr_submatrix1_check"):
        result, B = submatrix(csrcore, A, 20, 290, 7, 33, num_threads, count)
        assert_same_csr(B, A[20:290, 7:33])
    assert result == (False, False)


def order_matrix():
    # Row 0: 5, 1, 7 (unsorted). Row 1: 2, 2, 9 (a repeat outside the columns 3 ... 8).
    # Row 2: empty. Row 3: 4, 6 (sorted).
    indptr = np.array([0, 3, 6, 6, 8], np.int32)
    indices = np.array([5, 1, 7, 2, 2, 9, 4, 6], np.int32)
    return sp.csr_matrix((np.arange(1, 9, dtype=np.float32), indices, indptr), shape=(4, 10))


@pytest.mark.parametrize(
    "ir0, ir1, ic0, ic1, flags",
    [(0, 4, 3, 9, (False, False)), (1, 2, 3, 9, (False, True)), (2, 4, 0, 10, (True, True)), (1, 1, 0, 10, (True, True))],
)
@pytest.mark.parametrize("num_threads", [1, 3])
def test_check_flags_describe_whole_selected_rows(csrcore, ir0, ir1, ic0, ic1, flags, num_threads):
    A = order_matrix()
    result, B = submatrix(csrcore, A, ir0, ir1, ic0, ic1, num_threads, "get_csr_submatrix1_check")
    assert result == flags
    assert_same_csr(B, A[ir0:ir1, ic0:ic1])


@pytest.mark.parametrize("num_threads", [1, 2])
def test_sorted_variants_search_unsorted_rows(csrcore, num_threads):
    # Row 0 (5, 1, 7) with columns 2 ... 7: the searches find only 7, which becomes column 5; row 1
    # (2, 2, 9) keeps both 2s.
    A = order_matrix()
    _, B = submatrix(csrcore, A, 0, 2, 2, 8, num_threads, "get_csr_submatrix1_sorted", "get_csr_submatrix2_sorted")
    np.testing.assert_array_equal(B.indptr, [0, 1, 3])
    np.testing.assert_array_equal(B.indices, [5, 0, 0])
    np.testing.assert_array_equal(B.data, [3, 4, 5])
    _, B = submatrix(csrcore, A, 0, 2, 2, 8, num_threads)
    np.testing.assert_array_equal(B.indptr, [0, 2, 4])


@pytest.mark.parametrize("count, fill", PAIRS)
@pytest.mark.parametrize("num_threads", [1, 4])
def test_empty_blocks(csrcore, count, fill, num_threads):
    A = order_matrix()
    Bp = np.full(6, -7, np.int32)
    result = getattr(csrcore, count)(0, 0, A.indptr, A.indices, 2, 2, 0, 10, Bp, num_threads)
    assert result == ((True, True) if count.endswith("check") else None)
    np.testing.assert_array_equal(Bp, [0, -7, -7, -7, -7, -7])
    # Columns 6 ... 3: no column; every row counts 0.
    getattr(csrcore, count)(0, 0, A.indptr, A.indices, 0, 4, 6, 3, Bp, num_threads)
    np.testing.assert_array_equal(Bp, [0, 0, 0, 0, 0, -7])
    Bj = np.full(2, -7, np.int32)
    getattr(csrcore, fill)(0, 0, A.indptr, A.indices, A.data.view(np.uint32), 0, 4, 6, 3, Bp, Bj,
                           np.zeros(2, np.uint32), num_threads)
    assert (Bj == -7).all()


@pytest.mark.parametrize("count, fill", PAIRS)
@pytest.mark.parametrize("num_threads", [1, 2])
def test_decreasing_row_pointers_make_empty_rows(csrcore, count, fill, num_threads):
    A = sp.csr_matrix((np.ones(3, np.float32), np.array([0, 1, 2], np.int32), np.array([0, 2, 2, 3], np.int32)),
                      shape=(3, 3))
    A.indptr = np.array([0, 2, 1, 3], np.int32)  # row 1 ends before it starts; row 2 is 1, 2
    result, B = submatrix(csrcore, A, 0, 3, 0, 3, num_threads, count, fill)
    assert result == ((True, True) if count.endswith("check") else None)
    np.testing.assert_array_equal(B.indptr, [0, 2, 2, 4])
    np.testing.assert_array_equal(B.indices, [0, 1, 1, 2])


def test_row_and_column_counts_are_not_used(csrcore):
    A = random_csr(50, 20, 0.3, np.int64, np.float32, seed=2)
    Bp = np.zeros(41, np.int64)
    for n in (0, 2**32 - 1):
        csrcore.get_csr_submatrix1(n, n, A.indptr, A.indices, 5, 45, 3, 17, Bp, 2)
        np.testing.assert_array_equal(Bp, A[5:45, 3:17].indptr)


def call_count(csrcore, ir0, ir1, Bp_len, num_threads=1, A=None):
    A = order_matrix() if A is None else A
    return csrcore.get_csr_submatrix1(4, 10, A.indptr, A.indices, ir0, ir1, 0, 10, np.zeros(Bp_len, np.int32),
                                      num_threads)


@pytest.mark.parametrize(
    "ir0, ir1, Bp_len, error, match",
    [
        (-1, 2, 4, ValueError, "ir0 = -1 and ir1 = 2 do not delimit a range of rows"),
        (3, 2, 4, ValueError, "ir0 = 3 and ir1 = 2 do not delimit a range of rows"),
        (0, 5, 6, ValueError, "Ap has 5 entries, fewer than the 6 the call needs"),
        (0, 4, 4, ValueError, "Bp has 4 entries, fewer than the 5 the call needs"),
    ],
)
@pytest.mark.parametrize("num_threads", [1, 2])
def test_bounds_outside_the_arrays_are_refused(csrcore, ir0, ir1, Bp_len, error, match, num_threads):
    with pytest.raises(error, match=match):
        call_count(csrcore, ir0, ir1, Bp_len, num_threads)


@pytest.mark.parametrize("num_threads", [1, 2])
def test_row_pointers_outside_aj_are_refused(csrcore, num_threads):
    A = order_matrix()
    A.indptr = np.array([0, 3, 6, 6, 9], np.int32)  # row 3 runs past Aj
    with pytest.raises(ValueError, match=r"Ap\[3\] = 6 and Ap\[4\] = 9 do not delimit a row of the stored entries \(8 entries\)"):
        call_count(csrcore, 0, 4, 5, num_threads, A)


@pytest.mark.parametrize("fill", ["get_csr_submatrix2", "get_csr_submatrix2_sorted"])
@pytest.mark.parametrize(
    "Bp, out_len, match",
    [
        ([0, 2, 4, 4, 6], 5, "too short for"),  # Bp's total beyond Bj and Bx
        ([0, 2, 4, 4, 6], 6, None),
        ([0, -1, 4, 4, 6], 6, r"Bp\[1\] = -1 is a negative position"),  # read by the parallel path only
        ([0, 2, 4, 4], 6, "Bp has 4 entries, fewer than the 5 the call needs"),
    ],
)
@pytest.mark.parametrize("num_threads", [1, 2])
def test_fill_destinations_outside_the_arrays_are_refused(csrcore, fill, Bp, out_len, match, num_threads):
    A = order_matrix()
    A.indices = np.array([1, 5, 7, 2, 3, 9, 4, 6], np.int32)  # sorted rows, 6 entries in columns 2 ... 7
    args = (4, 10, A.indptr, A.indices, A.data.view(np.uint32), 0, 4, 2, 8, np.array(Bp, np.int32),
            np.zeros(out_len, np.int32), np.zeros(out_len, np.uint32), num_threads)
    if match is None or (num_threads == 1 and "Bp" in match):
        getattr(csrcore, fill)(*args)
        np.testing.assert_array_equal(args[10], [3, 5, 0, 1, 2, 4])
    else:
        with pytest.raises(ValueError, match=match):
            getattr(csrcore, fill)(*args)
