"""screen: per-cell metrics, mitochondrial and MALAT1 masks against SciPy and NumPy."""

import traceback

import numpy as np
import pytest
import scipy.sparse as sp

from conftest import import_level
from support import LEVELS

VALUES = [np.int32, np.uint32, np.int64, np.uint64, np.float32, np.float64]
INDEX = [np.int32, np.int64]
THREADS = [0, 1, 2, 3, 8, 64]
KEYS = ["int", "unsigned int", "long long", "unsigned long long", "float", "double"]


@pytest.fixture(scope="module")
def screen():
    return import_level("screen")


def counts(n_cells, n_genes, value, index, density=0.2, seed=0):
    """A CSR count matrix with integer counts below 50, some rows and columns empty."""
    A = sp.random(n_cells, n_genes, density=density, format="csr", random_state=seed, dtype=np.float64)
    A.data = np.floor(A.data * 50)  # explicit zeros stay stored
    A = A.astype(value)
    A.indices = A.indices.astype(index)
    A.indptr = A.indptr.astype(index)
    return A


def as_form(A, form):
    """(data, indices, indptr) of A in CSR or CSC form, index type kept."""
    B = A if form == "csr" else A.tocsc()
    return B.data, B.indices.astype(A.indices.dtype), B.indptr.astype(A.indices.dtype)


def metrics(screen, form, A, mt, num_threads, n_cells=None):
    n = A.shape[0] if n_cells is None else n_cells
    out = (np.zeros(n, np.uint32), np.zeros(n, np.uint32), np.zeros(n, np.float32))
    getattr(screen, f"screen_metrics_{form}")(*as_form(A, form), mt, *out, num_threads)
    return out


def expected_metrics(A, mt):
    total = np.asarray(A.astype(np.int64).sum(1)).ravel().astype(np.uint32)
    mito = np.asarray(A[:, mt].astype(np.int64).sum(1)).ravel().astype(np.uint32)
    with np.errstate(invalid="ignore", divide="ignore"):
        fraction = mito.astype(np.float32) / total.astype(np.float32)
    return total, A.getnnz(1).astype(np.uint32), fraction


def assert_same(a, b):
    for x, y in zip(a, b):
        np.testing.assert_array_equal(x, y)  # any NaN matches NaN: its sign and payload are free


@pytest.mark.parametrize("value", VALUES)
@pytest.mark.parametrize("index", INDEX)
@pytest.mark.parametrize("form", ["csr", "csc"])
def test_metrics_match_scipy(screen, value, index, form):
    A = counts(300, 40, value, index)
    mt = np.zeros(40, bool)
    mt[[0, 3, 17, 39]] = True
    expected = expected_metrics(A, mt)
    for t in THREADS:
        assert_same(metrics(screen, form, A, mt, t), expected)


@pytest.mark.parametrize("n_mito", [0, 1, 3, 150])
@pytest.mark.parametrize("order", ["sorted", "duplicates", "shuffled"])
def test_long_rows_in_any_order(screen, n_mito, order):
    # Long rows with few flagged genes are searched, the others looked up entry by entry; both
    # must give the SciPy sums whatever the order of the indices within the rows.
    A = counts(60, 400, np.float32, np.int32, density=0.8, seed=3)
    rng = np.random.default_rng(4)
    if order == "duplicates":  # every index repeated in place: sorted, not canonical
        A = sp.csr_matrix((np.repeat(A.data, 2), np.repeat(A.indices, 2), 2 * A.indptr), shape=A.shape)
        A.has_canonical_format = True
    elif order == "shuffled":
        for s, e in zip(A.indptr[:-1], A.indptr[1:]):
            p = rng.permutation(e - s) + s
            A.indices[s:e], A.data[s:e] = A.indices[p], A.data[p]
        A.has_sorted_indices = A.has_canonical_format = False
    mt = np.zeros(400, bool)
    mt[rng.choice(400, n_mito, replace=False)] = True
    expected = expected_metrics(A.tocsr(), mt)
    for t in (1, 4):
        assert_same(metrics(screen, "csr", A, mt, t), expected)


def test_signatures(screen):
    pairs = {f"{v}|{i}" for v in KEYS for i in ["int", "long long"]}
    for name in ["screen_metrics_csr", "screen_metrics_csc", "mito_mask_csr", "mito_mask_csc"]:
        assert set(getattr(screen, name).__signatures__) == pairs
    for name in ["malat1_mask_csr", "malat1_mask_csr_scan", "malat1_mask_csr_check"]:
        assert set(getattr(screen, name).__signatures__) == {"int", "long long"}


def one_row(values, dtype, genes=None, n_genes=4):
    values = np.array(values, dtype)
    genes = np.arange(len(values)) if genes is None else np.array(genes)
    return sp.csr_matrix((values, genes.astype(np.int32), np.array([0, len(values)], np.int32)), shape=(1, n_genes))


NAN = np.float32("nan")

# (stored values, element type, mitochondrial genes, num_counts, num_genes_per_cell, mito_fraction)
CONVERSION_CASES = [
    ([1.9, 2.9], np.float32, [0], 3, 2, np.float32(1) / np.float32(3)),
    ([0.0, 0.5, 0.9], np.float64, [], 0, 3, NAN),
    ([5.0, -1.0], np.float64, [1], 4, 2, np.float32(2**32 - 1) / np.float32(4)),
    ([3.0, np.nan, np.inf, 2.0**63], np.float32, [0], 3, 4, np.float32(1)),
    ([2.0**31, -(2.0**31), 2.0**33 + 2**10, 2.0**54, 1e-40], np.float32, [2], 1024, 5, np.float32(1)),
    ([-0.0, -0.99, -1.5, 7.0], np.float32, [3], 6, 4, np.float32(7) / np.float32(6)),
    ([2.0**40 + 7], np.float64, [0], 7, 1, np.float32(1)),
    ([-1, 1], np.int32, [1], 0, 2, np.float32("inf")),  # wraps to a total of 0
    ([2**32 + 5, 1], np.uint64, [], 6, 2, np.float32(0)),
    ([2**31, 6], np.uint32, [0, 1], 2**31 + 6, 2, np.float32(1)),
]


@pytest.mark.parametrize("values, dtype, mito_genes, total, entries, fraction", CONVERSION_CASES)
@pytest.mark.parametrize("form", ["csr", "csc"])
@pytest.mark.parametrize("level", LEVELS)
def test_count_conversion(values, dtype, mito_genes, total, entries, fraction, form, level):
    screen = import_level("screen", level)
    A = one_row(values, dtype, n_genes=len(values))
    mt = np.isin(np.arange(len(values)), mito_genes)
    assert_same(metrics(screen, form, A, mt, 2), (np.uint32([total]), np.uint32([entries]), np.float32([fraction])))


@pytest.mark.parametrize("form", ["csr", "csc"])
def test_duplicates_count_twice_and_empty_cells(screen, form):
    # Row 0 stores gene 1 twice; row 1 is empty; row 2 holds no mitochondrial count.
    A = sp.csr_matrix(
        (np.float32([2, 3, 4, 5]), np.int32([1, 1, 2, 3]), np.int32([0, 3, 3, 4])), shape=(3, 4)
    )
    A.has_canonical_format = True  # keep the duplicate
    mt = np.array([0, 1, 0, 0], np.uint8)
    for t in (1, 3):
        total, entries, fraction = metrics(screen, form, A, mt, t)
        np.testing.assert_array_equal(total, [9, 0, 5])
        np.testing.assert_array_equal(entries, [3, 0, 1])
        np.testing.assert_array_equal(fraction, np.float32([5 / 9, np.nan, 0]))


def test_csc_without_cells(screen):
    args = (np.zeros(0, np.float32), np.zeros(0, np.int32), np.zeros(3, np.int32), np.zeros(2, bool))
    outputs = (np.zeros(0, np.uint32), np.zeros(4, np.uint32), np.zeros(4, np.float32))
    with pytest.raises(ValueError, match="empty scratch buffer"):
        screen.screen_metrics_csc(*args, *outputs, 1)
    assert screen.screen_metrics_csc(*args, *outputs, 2) is None
    with pytest.raises(ValueError, match="empty scratch buffer"):
        screen.mito_mask_csc(*args, 0.5, np.zeros(0, bool), 1)
    assert screen.mito_mask_csc(*args, 0.5, np.zeros(0, bool), 2) is None
    assert not outputs[1].any()


def last_entry(excinfo):
    return traceback.extract_tb(excinfo.value.__traceback__)[-1].name


def metrics_args(form, n_out=3, indptr=(0, 2, 3, 3), indices=(0, 1, 2), mt_len=3, value=np.float32):
    """A 3-cell CSR (or 3-gene CSC) call with its output arrays, filled with a marker."""
    data = np.ones(len(indices), value)
    outputs = [np.full(n_out, 7, np.uint32), np.full(n_out, 7, np.uint32), np.full(n_out, 7, np.float32)]
    indptr = None if indptr is None else np.array(indptr, np.int32)
    return [data, np.array(indices, np.int32), indptr, np.zeros(mt_len, bool), *outputs]


ERROR_CASES = [
    # form, arguments, exception, message
    ("csr", dict(indptr=()), ValueError, "indptr is empty or None; it needs one entry more than the number of cells"),
    ("csr", dict(indptr=None), ValueError, "indptr is empty or None"),
    ("csc", dict(indptr=()), ValueError, "indptr is empty or None; it needs one entry more than the number of genes"),
    ("csr", dict(n_out=2), ValueError, "num_counts has 2 entries, fewer than the 3 the call needs"),
    ("csr", dict(mt_len=2), IndexError, r"indices\[2\] = 2 is out of bounds for mt_genes \(2 entries\)"),
    ("csr", dict(indices=(0, -1, 2)), IndexError, r"indices\[1\] = -1 is out of bounds for mt_genes"),
    ("csr", dict(indptr=(0, 2, 5, 5)), ValueError, r"indptr\[1\] = 2 and indptr\[2\] = 5 do not delimit a row"),
    ("csc", dict(mt_len=2), ValueError, "mt_genes has 2 entries, fewer than the 3 the call needs"),
    ("csc", dict(n_out=2), IndexError, r"indices\[2\] = 2 is out of bounds for the cells \(2 entries\)"),
    ("csc", dict(indptr=(0, 2, 3, 4)), ValueError, r"do not delimit a column of indices and data \(3 entries\)"),
]


@pytest.mark.parametrize("form, changes, error, message", ERROR_CASES)
@pytest.mark.parametrize("num_threads", [1, 3])
def test_malformed_input_is_refused(screen, form, changes, error, message, num_threads):
    args = metrics_args(form, **changes)
    f = getattr(screen, f"screen_metrics_{form}")
    with pytest.raises(error, match=message) as e:
        f(*args, num_threads)
    assert last_entry(e) == f"{screen.__package__}.screen.screen_metrics_{form}"
    if "entries, fewer than" in message or "indptr is empty" in message:
        assert all((out == 7).all() for out in args[4:])  # refused before anything is written


@pytest.mark.parametrize("bad, message", [(0, r"indices\[0\] = -1 is out of bounds"), (99, r"indices\[99\] = 100 is")])
def test_sorted_long_row_out_of_bounds(screen, bad, message):
    indices = np.arange(100, dtype=np.int32)
    indices[bad] = -1 if bad == 0 else 100
    mt = np.zeros(100, bool)
    mt[50] = True
    args = (np.ones(100, np.float32), indices, np.int32([0, 100]), mt)
    with pytest.raises(IndexError, match=message):
        screen.screen_metrics_csr(*args, np.zeros(1, np.uint32), np.zeros(1, np.uint32), np.zeros(1, np.float32), 1)


def test_read_only_flags_are_refused(screen):
    args = metrics_args("csr")
    args[3].flags.writeable = False
    with pytest.raises(ValueError, match="read-only"):
        screen.screen_metrics_csr(*args, 1)


# --- mitochondrial mask ---------------------------------------------------------------------------


def expected_mask(A, mt, bound):
    total, _, fraction = expected_metrics(A, mt)
    with np.errstate(invalid="ignore"):
        return ((total != 0) & (np.float32(bound) >= fraction)).astype(np.uint8)


@pytest.mark.parametrize("value", VALUES)
@pytest.mark.parametrize("index", INDEX)
@pytest.mark.parametrize("form", ["csr", "csc"])
def test_mito_mask_matches_metrics(screen, value, index, form):
    A = counts(300, 40, value, index, seed=2)
    mt = np.zeros(40, bool)
    mt[:8] = True
    for bound in (0.0, 0.2, 1.0, np.inf, np.nan, -0.1):
        expected = expected_mask(A, mt, bound)
        for t in THREADS:
            mask = np.full(A.shape[0] + 2, 9, np.uint8)
            getattr(screen, f"mito_mask_{form}")(*as_form(A, form), mt, bound, mask[: A.shape[0]], t)
            np.testing.assert_array_equal(mask[:-2], expected)
            assert (mask[-2:] == 9).all()


@pytest.mark.parametrize(
    "mito, total, bound, passes",
    [
        (1, 10, 0.1, 1),  # both sides are the float32 nearest 0.1
        (1, 4, 0.25, 1),
        (1, 4, np.nextafter(np.float32(0.25), np.float32(0)), 0),
        (0, 5, 0.0, 1),
        (0, 0, 1.0, 0),  # a total of 0 always fails
    ],
)
def test_mito_mask_bound(screen, mito, total, bound, passes):
    values = [v for v in (mito, total - mito) if v] or [0]
    A = one_row(values, np.int64, n_genes=2)
    mt = np.array([mito > 0, False])
    for form in ("csr", "csc"):
        mask = np.zeros(1, bool)
        getattr(screen, f"mito_mask_{form}")(*as_form(A, form), mt, bound, mask, 1)
        assert mask[0] == passes


# --- MALAT1 mask -----------------------------------------------------------------------------------

MALAT1 = ["malat1_mask_csr", "malat1_mask_csr_scan", "malat1_mask_csr_check"]


def malat1(screen, name, indices, indptr, v, num_threads, extra=0):
    mask = np.full(len(indptr) - 1 + extra, 9, np.uint8)
    result = getattr(screen, name)(indices, indptr, v, mask[: len(indptr) - 1], num_threads)
    return result, mask


@pytest.mark.parametrize("index", INDEX)
@pytest.mark.parametrize("name", MALAT1)
def test_malat1_matches_row_membership(screen, index, name):
    A = counts(500, 60, np.float32, index, density=0.1, seed=5)
    for v in (0, 7, 59, 60, -1):
        expected = np.array([v in A.indices[s:e] for s, e in zip(A.indptr[:-1], A.indptr[1:])], np.uint8)
        for t in THREADS:
            result, mask = malat1(screen, name, A.indices, A.indptr, index(v), t, extra=1)
            np.testing.assert_array_equal(mask[:-1], expected)
            assert mask[-1] == 9
            assert result == ((True, True) if name.endswith("check") else None)


# Rows: [7, 2, 9], [], [4, 4], [5, 3], [1]
ROWS_INDPTR = [0, 3, 3, 5, 7, 8]
ROWS_INDICES = [7, 2, 9, 4, 4, 5, 3, 1]


@pytest.mark.parametrize(
    "rows, v, masks, flags",
    [
        ([0], 2, ([0], [1], [1]), (False, False)),  # the binary search misses 2 in an unsorted row
        ([1, 2], 4, ([0, 1], [0, 1], [0, 1]), (False, True)),
        ([3], 3, ([0], [1], [1]), (False, False)),
        ([1, 4], 1, ([0, 1], [0, 1], [0, 1]), (True, True)),
        ([0, 1, 2, 3, 4], 9, ([1, 0, 0, 0, 0], [1, 0, 0, 0, 0], [1, 0, 0, 0, 0]), (False, False)),
    ],
)
@pytest.mark.parametrize("num_threads", [1, 2, 8])
def test_malat1_row_order(screen, rows, v, masks, flags, num_threads):
    starts = np.array(ROWS_INDPTR)[rows]
    ends = np.array(ROWS_INDPTR)[np.array(rows) + 1]
    indices = np.concatenate([ROWS_INDICES[s:e] for s, e in zip(starts, ends)] + [[]]).astype(np.int32)
    indptr = np.concatenate([[0], np.cumsum(ends - starts)]).astype(np.int32)
    for name, expected in zip(MALAT1, masks):
        result, mask = malat1(screen, name, indices, indptr, v, num_threads)
        np.testing.assert_array_equal(mask, expected)
        if name.endswith("check"):
            assert result == flags


def test_malat1_without_rows(screen):
    assert screen.malat1_mask_csr_check(np.zeros(0, np.int32), np.zeros(1, np.int32), 0, np.zeros(0, bool), 4) == (
        True,
        True,
    )


@pytest.mark.parametrize("name", MALAT1)
def test_malat1_index_conversion(screen, name):
    indptr32, indices32 = np.int32([0, 1]), np.int32([3])
    with pytest.raises(OverflowError, match="^value too large to convert to int$"):
        getattr(screen, name)(indices32, indptr32, 2**31, np.zeros(1, bool), 1)
    with pytest.raises(OverflowError, match="^value too large to convert to int$"):
        getattr(screen, name)(indices32, indptr32, -(2**31) - 1, np.zeros(1, bool), 1)
    mask = np.zeros(1, bool)
    getattr(screen, name)(np.int64([2**31]), np.int64([0, 1]), 2**31, mask, 1)
    assert mask[0]
    with pytest.raises(OverflowError):
        getattr(screen, name)(np.int64([2**31]), np.int64([0, 1]), 2**63, mask, 1)


@pytest.mark.parametrize("name", MALAT1)
def test_malat1_malformed_input(screen, name):
    f = getattr(screen, name)
    with pytest.raises(ValueError, match="indptr is empty or None"):
        f(np.zeros(0, np.int32), None, 0, np.zeros(1, bool), 1)
    with pytest.raises(ValueError, match="MALAT1_mask has 1 entries, fewer than the 2 the call needs"):
        f(np.int32([0, 1]), np.int32([0, 1, 2]), 0, np.zeros(1, bool), 1)
    with pytest.raises(ValueError, match=r"indptr\[1\] = 1 and indptr\[2\] = 3 do not delimit a row"):
        f(np.int32([0, 1]), np.int32([0, 1, 3]), 0, np.zeros(2, bool), 2)


@pytest.mark.parametrize("value, count", [(np.uint32, 2**32 - 1), (np.int64, 2**33 + 2**32 - 3), (np.float64, -1.0)])
@pytest.mark.parametrize("index", INDEX)
def test_csc_sums_of_large_counts_wrap(screen, value, count, index):
    # Columns of counts near 2^32 (low 32 bits), long enough to be summed eight at a time: the
    # per-cell totals wrap many times, and a cell gets more than 2^40 from one thread, whose
    # packed records must be folded long before. Column 5 names cell 7 twice; gene 2 is
    # mitochondrial.
    n_cells, n_genes = 40, 600
    data = np.full(n_cells * n_genes, count, value)
    data[::5] = 3
    indices = np.tile(np.arange(n_cells), n_genes)
    indices[5 * n_cells + 8] = 7
    C = sp.csc_matrix((data, indices.astype(index), np.arange(0, data.size + 1, n_cells, dtype=index)),
                      shape=(n_cells, n_genes))
    C.has_canonical_format = True  # keep the repeated cell
    mt = np.zeros(n_genes, bool)
    mt[2] = True
    low32 = data.astype(np.int64) % 2**32
    A = sp.csr_matrix((low32, indices, C.indptr.astype(np.int64)), shape=(n_genes, n_cells)).T.tocsr()
    A.sum_duplicates()
    total = (np.asarray(A.sum(1)).ravel() % 2**32).astype(np.uint32)
    mito = (np.asarray(A[:, 2].sum(1)).ravel() % 2**32).astype(np.uint32)
    entries = np.bincount(indices, minlength=n_cells).astype(np.uint32)
    for t in (1, 2, 5):
        out = (np.zeros(n_cells, np.uint32), np.zeros(n_cells, np.uint32), np.zeros(n_cells, np.float32))
        screen.screen_metrics_csc(C.data, C.indices, C.indptr, mt, *out, t)
        np.testing.assert_array_equal(out[0], total)
        np.testing.assert_array_equal(out[1], entries)
        np.testing.assert_array_equal(out[2], mito.astype(np.float32) / total.astype(np.float32))


@pytest.mark.parametrize("index", INDEX)
@pytest.mark.parametrize("bad", [-1, 30])
def test_csc_long_column_out_of_bounds(screen, index, bad):
    # Entry 13 of the second of two columns of 20, whose entries are checked eight at a time.
    indices = np.tile(np.arange(20), 2)
    indices[33] = bad
    args = (np.ones(40, np.float32), indices.astype(index), np.array([0, 20, 40], index), np.zeros(2, bool))
    for t in (1, 2):
        out = (np.zeros(30, np.uint32), np.zeros(30, np.uint32), np.zeros(30, np.float32))
        with pytest.raises(IndexError, match=rf"indices\[33\] = {bad} is out of bounds for the cells \(30 entries\)"):
            screen.screen_metrics_csc(*args, *out, t)
