"""groupstats: per-group sums, detection counts and totals against SciPy products with one-hot
group matrices, float64 totals against NumPy sums in the kernels' order."""

import traceback

import numpy as np
import pytest
import scipy.sparse as sp

from conftest import import_level
from support import LEVELS

VALUES = [np.int32, np.uint32, np.int64, np.uint64, np.float32, np.float64]
INDEX = [np.int32, np.int64]
THREADS = [0, 1, 2, 3, 4, 8, 64]
N_CELLS, N_GENES, N_GROUPS = 150, 24, 5
MASK32 = 0xFFFFFFFF


@pytest.fixture(scope="module")
def gs():
    return import_level("groupstats")


def matrix(value, index, seed=0, n_cells=N_CELLS, n_genes=N_GENES):
    """A CSR count matrix with explicit zeros, empty rows and columns, negative values for signed
    types, values beyond 2^32 for 64-bit ones, fractions and specials for floats."""
    rng = np.random.default_rng(seed)
    A = sp.random(n_cells, n_genes, density=0.3, format="csr", random_state=seed)
    A = (A @ sp.diags((np.arange(n_genes) != 3).astype(float))).tocsr()  # gene 3: no entries
    A.eliminate_zeros()
    kind, size = np.dtype(value).kind, np.dtype(value).itemsize
    n = A.nnz
    if kind == "f":
        data = rng.normal(0, 60, n)
        specials = [np.nan, np.inf, -np.inf, 2.0**63, -(2.0**63), 2.0**40 + 7, 1e30, 2.9, 0.5, -1.5]
        data[rng.choice(n, len(specials), replace=False)] = specials
    else:
        data = rng.integers(0 if kind == "u" else -1000, 1000, n).astype(object)
        if size == 8:
            data += rng.integers(0, 4, n).astype(object) * 2**32 * (1 if kind == "u" else rng.choice([-1, 1], n))
    data = np.array(data, dtype=value)
    data[rng.choice(n, 10, replace=False)] = 0  # explicit zeros stay stored
    A = sp.csr_matrix((data, A.indices.astype(index), A.indptr.astype(index)), shape=A.shape)
    return A


def as_csc(A):
    C = A.tocsc()
    index = A.indices.dtype
    return sp.csc_matrix((C.data, C.indices.astype(index), C.indptr.astype(index)), shape=A.shape)


def group_lists(seed=0, n_cells=N_CELLS):
    """Groups 0 to 4: group 2 is empty, cell 7 is listed in groups 0 and 3, cell 9 twice in group 1,
    some cells in no group, and cells within a group in no particular order."""
    rng = np.random.default_rng(seed + 1)
    labels = rng.integers(0, N_GROUPS, n_cells)
    labels[labels == 2] = 4
    labels[rng.choice(n_cells, 20, replace=False)] = -1
    lists = [list(rng.permutation(np.flatnonzero(labels == g))) for g in range(N_GROUPS)]
    lists[0].append(7)
    lists[3].insert(0, 7)
    lists[1] += [9, 9]
    cells = np.array([c for lst in lists for c in lst], np.uint32)
    ends = np.cumsum([len(lst) for lst in lists]).astype(np.uint32)
    return cells, ends, lists


def group_map(seed=0, n_cells=N_CELLS):
    """Each cell's group or -1; no cell maps to group 2."""
    rng = np.random.default_rng(seed + 2)
    labels = rng.integers(0, N_GROUPS, n_cells).astype(np.int32)
    labels[labels == 2] = 0
    labels[rng.choice(n_cells, 20, replace=False)] = -1
    return labels


def listing_matrix(lists, n_cells=N_CELLS):
    """L[g, c] = how often cell c is listed in group g."""
    rows = [g for g, lst in enumerate(lists) for _ in lst]
    cols = [c for lst in lists for c in lst]
    return sp.csr_matrix((np.ones(len(rows), np.int64), (rows, cols)), shape=(len(lists), n_cells))


def map_matrix(labels):
    keep = labels >= 0
    return sp.csr_matrix((np.ones(keep.sum(), np.int64), (labels[keep], np.flatnonzero(keep))),
                         shape=(N_GROUPS, len(labels)))


def amounts(data):
    """What each stored value adds to a sum, as int64 in [0, 2^32)."""
    if data.dtype.kind == "f":
        t = np.trunc(data.astype(np.float64))
        inside = np.isfinite(t) & (t >= -(2.0**63)) & (t < 2.0**63)
        ints = np.where(inside, t, 0).astype(np.int64)
        return ints & MASK32
    return (data.astype(np.uint64) & np.uint64(MASK32)).astype(np.int64)


def expected_sums(G, A):
    B = sp.csr_matrix((amounts(A.data), A.indices, A.indptr), shape=A.shape)
    return ((G @ B).toarray() & MASK32).astype(np.uint32)


def expected_counts(G, A):
    B = sp.csr_matrix((np.ones(A.nnz, np.int64), A.indices, A.indptr), shape=A.shape)
    return (G @ B).toarray().astype(np.uint32)


def sentinel(shape, dtype=np.uint32, value=7):
    return np.full(shape, value, dtype)


# --- sums and counts against SciPy ---------------------------------------------------------------


@pytest.mark.parametrize("value", VALUES)
@pytest.mark.parametrize("index", INDEX)
def test_sums_match_scipy(gs, value, index):
    A = matrix(value, index)
    cells, ends, lists = group_lists()
    labels = group_map()
    csr_expected = expected_sums(listing_matrix(lists), A)
    csc_expected = expected_sums(map_matrix(labels), A)
    C = as_csc(A)
    for t in THREADS:
        # One row past the groups: never written by the CSR form.
        result = sentinel((N_GROUPS + 1, N_GENES))
        gs.groupby_sum_csr(A.data, A.indices, A.indptr, cells, ends, result[:N_GROUPS], t)
        np.testing.assert_array_equal(result[:N_GROUPS], csr_expected)
        assert (result[N_GROUPS] == 7).all()
        result = sentinel((N_GROUPS, N_GENES))
        gs.groupby_sum_csc(C.data, C.indices, C.indptr, labels, True, result, t)
        np.testing.assert_array_equal(result, csc_expected)


@pytest.mark.parametrize("index", INDEX)
def test_counts_match_scipy(gs, index):
    A = matrix(np.float32, index)
    cells, ends, lists = group_lists()
    labels = group_map()
    csr_expected = expected_counts(listing_matrix(lists), A)
    csc_expected = expected_counts(map_matrix(labels), A)
    C = as_csc(A)
    assert (A.data == 0).sum() >= 10  # stored zeros count as detections
    for t in THREADS:
        nnz = sentinel((N_GROUPS + 1, N_GENES))
        gs.groupby_getnnz_csr(A.indices, A.indptr, cells, ends, nnz[:N_GROUPS], t)
        np.testing.assert_array_equal(nnz[:N_GROUPS], csr_expected)
        assert (nnz[N_GROUPS] == 7).all()
        nnz = sentinel((N_GROUPS, N_GENES))
        gs.groupby_getnnz_csc(C.indices, C.indptr, labels, True, nnz, t)
        np.testing.assert_array_equal(nnz, csc_expected)


# Column maps of the CSR subset: genes 0 and 5 share column 1, most genes are outside the subset.
CSR_GENE_MAP = np.full(N_GENES, -1, np.int32)
CSR_GENE_MAP[[0, 5, 2, 3, 20, 23]] = [1, 1, 0, 2, 3, 4]
# Genes of the CSC subset's columns: gene 6 fills columns 0 and 3, gene 3 has no entries.
CSC_GENE_MAP = np.array([6, 0, 3, 6, 23, 11], np.uint32)


def subset_of(full, csr_map=CSR_GENE_MAP):
    out = np.zeros((full.shape[0], csr_map.max() + 1), np.int64)
    for gene, column in enumerate(csr_map):
        if column >= 0:
            out[:, column] += full[:, gene]
    return out


@pytest.mark.parametrize("index", INDEX)
def test_subset_counts(gs, index):
    A = matrix(np.int32, index, seed=3)
    cells, ends, lists = group_lists(seed=3)
    labels = group_map(seed=3)
    csr_expected = subset_of(expected_counts(listing_matrix(lists), A).astype(np.int64)).astype(np.uint32)
    csc_expected = expected_counts(map_matrix(labels), A)[:, CSC_GENE_MAP]
    C = as_csc(A)
    for t in THREADS:
        nnz = sentinel((N_GROUPS, 5))
        gs.groupby_getnnz_csr_for_gene_subset(A.indices, A.indptr, cells, ends, CSR_GENE_MAP, nnz, t)
        np.testing.assert_array_equal(nnz, csr_expected)
        nnz = sentinel((N_GROUPS, len(CSC_GENE_MAP)))
        gs.groupby_getnnz_csc_for_gene_subset(C.indices, C.indptr, labels, CSC_GENE_MAP, True, nnz, t)
        np.testing.assert_array_equal(nnz, csc_expected)


# --- float64 totals in the kernels' order ---------------------------------------------------------


def csr_partials(A, cells, begin, end, width, csr_map=CSR_GENE_MAP):
    """Counts and float64 totals of cells[begin:end], added one by one in listed and storage order."""
    count, total = np.zeros(width, np.int64), np.zeros(width, np.float64)
    for cell in cells[begin:end]:
        s, e = A.indptr[cell], A.indptr[cell + 1]
        columns = csr_map[A.indices[s:e]]
        keep = columns >= 0
        np.add.at(count, columns[keep], 1)
        np.add.at(total, columns[keep], A.data[s:e][keep].astype(np.float64))
    return count, total


def expected_csr_totals(A, cells, ends, num_threads, width=5):
    """Paths 1 and 2: one sum per group. Fewer groups than threads (at least 2): per-thread partial
    sums over chunks of ceil(n / T) cells, then added in thread order."""
    nnz, total = np.zeros((len(ends), width), np.int64), np.zeros((len(ends), width))
    for g, end in enumerate(ends):
        start = 0 if g == 0 else ends[g - 1]
        start, end = int(start), int(end)
        if num_threads == 1 or len(ends) >= num_threads:
            nnz[g], total[g] = csr_partials(A, cells, start, end, width)
            continue
        chunk = -(-max(end - start, 0) // num_threads)
        parts = [csr_partials(A, cells, min(start + t * chunk, end), min(start + (t + 1) * chunk, end), width)
                 for t in range(num_threads)]
        nnz[g] = sum(p[0] for p in parts)
        total[g] = parts[0][1]
        for p in parts[1:]:
            total[g] = total[g] + p[1]
    return nnz.astype(np.uint32), total


def expected_csc_totals(C, labels, gene_map=CSC_GENE_MAP):
    nnz, total = np.zeros((N_GROUPS, len(gene_map)), np.int64), np.zeros((N_GROUPS, len(gene_map)))
    for c, gene in enumerate(gene_map):
        s, e = C.indptr[gene], C.indptr[gene + 1]
        groups = labels[C.indices[s:e]]
        keep = groups >= 0
        np.add.at(nnz[:, c], groups[keep], 1)
        np.add.at(total[:, c], groups[keep], C.data[s:e][keep].astype(np.float64))
    return nnz.astype(np.uint32), total


def assert_same_bits(a, b):
    np.testing.assert_array_equal(np.asarray(a).view(np.uint64), np.asarray(b).view(np.uint64))


def totals_csr(gs, A, cells, ends, t, width=5, extra_columns=0):
    nnz = sentinel((len(ends), width))
    total = sentinel((len(ends), width + extra_columns), np.float64, 7.5)
    gs.groupby_getnnz_and_total_csr_for_gene_subset(A.data, A.indices, A.indptr, cells, ends, CSR_GENE_MAP, nnz,
                                                    total, t)
    return nnz, total


@pytest.mark.parametrize("value", VALUES)
@pytest.mark.parametrize("index", INDEX)
def test_totals_in_order(gs, value, index):
    A = matrix(value, index, seed=4)
    if A.dtype.kind == "f":  # keep the totals finite, so that their bits tell the order
        A.data[~np.isfinite(A.data) | (np.abs(A.data) > 1e20)] = 1.25
    cells, ends, lists = group_lists(seed=4)
    labels = group_map(seed=4)
    counts = subset_of(expected_counts(listing_matrix(lists), A).astype(np.int64)).astype(np.uint32)
    C = as_csc(A)
    csc_nnz, csc_total = expected_csc_totals(C, labels)
    for t in THREADS:
        nnz, total = totals_csr(gs, A, cells, ends, t)
        expected_nnz, expected_total = expected_csr_totals(A, cells, ends, t)
        np.testing.assert_array_equal(nnz, counts)
        np.testing.assert_array_equal(nnz, expected_nnz)
        assert_same_bits(total, expected_total)
        nnz = sentinel((N_GROUPS, len(CSC_GENE_MAP)))
        total = sentinel((N_GROUPS, len(CSC_GENE_MAP)), np.float64, 7.5)
        gs.groupby_getnnz_and_total_csc_for_gene_subset(C.data, C.indices, C.indptr, labels, CSC_GENE_MAP, True, nnz,
                                                        total, t)
        np.testing.assert_array_equal(nnz, csc_nnz)
        assert_same_bits(total, csc_total)


def test_split_groups_sum_per_chunk(gs):
    # Two groups of fractional values on 8 threads: per-chunk partial sums in thread order, whose
    # last bits differ from the one-thread sums.
    A = matrix(np.float64, np.int32, seed=5)
    A.data = np.random.default_rng(5).normal(0, 1, A.nnz) * 10.0 ** np.random.default_rng(6).integers(-8, 8, A.nnz)
    cells = np.random.default_rng(7).permutation(N_CELLS).astype(np.uint32)
    ends = np.array([90, 150], np.uint32)
    _, serial = totals_csr(gs, A, cells, ends, 1)
    _, split = totals_csr(gs, A, cells, ends, 8)
    assert_same_bits(serial, expected_csr_totals(A, cells, ends, 1)[1])
    assert_same_bits(split, expected_csr_totals(A, cells, ends, 8)[1])
    assert not np.array_equal(serial, split)
    _, two = totals_csr(gs, A, cells, ends, 2)
    assert_same_bits(two, serial)  # as many groups as threads: whole groups


def test_total_columns_beyond_nnz(gs):
    # Whole groups clear each row of total over its own columns; split groups write only the
    # columns of nnz.
    A = matrix(np.float32, np.int32, seed=8)
    cells, ends, _ = group_lists(seed=8)
    _, total = totals_csr(gs, A, cells, ends, 1, extra_columns=2)
    assert (total[:, 5:] == 0).all()
    _, total = totals_csr(gs, A, cells, ends, 8, extra_columns=2)
    assert (total[:, 5:] == 7.5).all()


@pytest.mark.parametrize("form", ["csr", "csc"])
def test_total_value_conversion(gs, form):
    # int64 and uint64 beyond 2^53 round to the nearest float64 (ties to even); a stored zero counts
    # and adds nothing; negative values lower the total.
    cases = [
        (np.int64, [2**53 + 1, 0], float(2**53)),
        (np.int64, [2**53 + 3, -5], float(2**53 + 4) - 5),
        (np.uint64, [2**64 - 1, 0], 2.0**64),
        (np.uint64, [2**63 + 2**10], 2.0**63),
        (np.uint64, [2**63 + 3 * 2**10], 2.0**63 + 2**12),
        (np.float32, [np.float32(0.1), np.float32(0.2)], float(np.float32(0.1)) + float(np.float32(0.2))),
        (np.int32, [-(2**31), -1], -(2.0**31) - 1),
    ]
    for dtype, values, total_value in cases:
        data = np.array(values, dtype)
        n = len(values)
        indices, indptr = np.zeros(n, np.int32), np.int32([0, n])
        nnz, total = sentinel((1, 1)), sentinel((1, 1), np.float64)
        if form == "csr":  # one cell holding every value, in gene 0
            gs.groupby_getnnz_and_total_csr_for_gene_subset(
                data, indices, indptr, np.uint32([0]), np.uint32([1]), np.int32([0]), nnz, total, 1)
        else:  # one gene held by n cells of group 0
            gs.groupby_getnnz_and_total_csc_for_gene_subset(
                data, np.arange(n, dtype=np.int32), indptr, np.zeros(n, np.int32), np.uint32([0]), False, nnz,
                total, 1)
        assert nnz[0, 0] == n
        assert total[0, 0] == total_value, (dtype, values)


# --- value conversion of the sums ----------------------------------------------------------------

SUM_CASES = [
    (np.float32, [2.9, 0.5, -1.5], 2 + 0 + MASK32),
    (np.float64, [2.9, 0.5, -1.5], 2 + 0 + MASK32),
    (np.float32, [np.nan, np.inf, -np.inf, 7.0], 7),
    (np.float64, [2.0**63, -(2.0**63), 2.0**52 + 5], 5),
    (np.float64, [2.0**40 + 7, -0.99, -0.0, 1e-310], 7),
    (np.float32, [2.0**33 + 2**10, 2.0**54, -(2.0**31), 2.0**31], 1024),
    (np.float64, [-(2.0**63) + 2**11, 1e300], (-(2**63) + 2**11) & MASK32),
    (np.uint64, [2**32 + 5], 5),
    (np.uint32, [2**31, 2**31, 3], 3),
    (np.int32, [-1, 1], 0),
    (np.int64, [-(2**40) - 1, 2**40 + 2], 1),
    (np.int64, [0, 0, 0], 0),
]


@pytest.mark.parametrize("dtype, values, expected", SUM_CASES)
@pytest.mark.parametrize("level", LEVELS)
def test_sum_conversion(dtype, values, expected, level):
    gs = import_level("groupstats", level)
    n = len(values)
    data = np.array(values, dtype)
    for t in (1, 2):
        result = sentinel((1, 1))
        gs.groupby_sum_csr(data, np.zeros(n, np.int32), np.int32([0, n]), np.uint32([0]), np.uint32([1]), result, t)
        assert result[0, 0] == expected & MASK32, (dtype, values)
        result = sentinel((1, 1))
        gs.groupby_sum_csc(data, np.arange(n, dtype=np.int64), np.int64([0, n]), np.zeros(n, np.int32), False, result,
                           t)
        assert result[0, 0] == expected & MASK32


def test_sums_wrap(gs):
    # One cell holding 2^31 + 1, listed four times: 2^33 + 4.
    data = np.uint32([2**31 + 1])
    result = sentinel((1, 1))
    gs.groupby_sum_csr(data, np.int32([0]), np.int32([0, 1]), np.uint32([0, 0, 0, 0]), np.uint32([4]), result, 1)
    assert result[0, 0] == 4


# --- grouping rules ------------------------------------------------------------------------------


@pytest.mark.parametrize("num_threads, raises", [(1, False), (2, False), (3, False), (0, False), (4, True), (9, True)])
def test_three_path_rule(gs, num_threads, raises):
    # With 3 groups, 2 or 3 threads (and 0) take whole groups, 4 or more split each group over
    # per-thread buffers, which a matrix of no genes would leave empty.
    data, indices, indptr = np.zeros(0, np.float32), np.zeros(0, np.int32), np.zeros(4, np.int32)
    cells, ends, no_genes = np.arange(3, dtype=np.uint32), np.uint32([1, 2, 3]), np.zeros(0, np.int32)
    nnz = np.zeros((3, 0), np.uint32)
    total = np.zeros((3, 0))
    calls = [
        lambda: gs.groupby_getnnz_csr(indices, indptr, cells, ends, nnz, num_threads),
        lambda: gs.groupby_getnnz_csr_for_gene_subset(indices, indptr, cells, ends, no_genes, nnz, num_threads),
        lambda: gs.groupby_getnnz_and_total_csr_for_gene_subset(data, indices, indptr, cells, ends, no_genes, nnz,
                                                                total, num_threads),
    ]
    for call in calls:
        if raises:
            with pytest.raises(ValueError, match="cannot create an array view of an empty scratch buffer"):
                call()
        else:
            assert call() is None


@pytest.mark.parametrize("num_threads", [1, 2, 8])
def test_no_groups_leaves_outputs(gs, num_threads):
    A = matrix(np.int32, np.int32)
    args = (A.indices, A.indptr, np.zeros(0, np.uint32), np.zeros(0, np.uint32))
    result = sentinel((2, N_GENES))
    gs.groupby_sum_csr(A.data, *args, result, num_threads)
    gs.groupby_getnnz_csr(*args, result, num_threads)
    gs.groupby_getnnz_csr_for_gene_subset(*args, CSR_GENE_MAP, result, num_threads)
    assert (result == 7).all()
    if num_threads >= 2:  # fewer groups than threads, and no genes: the empty buffer
        with pytest.raises(ValueError, match="empty scratch buffer"):
            gs.groupby_getnnz_csr(*args, np.zeros((2, 0), np.uint32), num_threads)


def test_decreasing_group_ends(gs):
    # A group whose end lies below its start is empty on every path, however many threads.
    A = matrix(np.int32, np.int32, seed=10)
    cells = np.arange(N_CELLS, dtype=np.uint32)
    ends = np.uint32([100, 30, 150])  # groups [0, 100), empty, [30, 150)
    lists = [list(range(100)), [], list(range(30, 150))]
    expected = expected_counts(listing_matrix(lists), A)
    for t in (1, 2, 3, 4, 16):
        nnz = sentinel((3, N_GENES))
        gs.groupby_getnnz_csr(A.indices, A.indptr, cells, ends, nnz, t)
        np.testing.assert_array_equal(nnz, expected)


def test_csc_clears_every_row_and_skips_missing(gs):
    A = matrix(np.uint32, np.int64, seed=11)
    C = as_csc(A)
    labels = group_map(seed=11)
    for t in (1, 4):
        result = sentinel((N_GROUPS + 2, N_GENES))  # rows 2, 5 and 6: no cell maps to them
        gs.groupby_sum_csc(C.data, C.indices, C.indptr, labels, True, result, t)
        assert (result[[2, 5, 6]] == 0).all()
        np.testing.assert_array_equal(result[:N_GROUPS], expected_sums(map_matrix(labels), A))


def test_has_missing_is_a_truth_value(gs):
    A = matrix(np.uint32, np.int32, seed=12)
    C = as_csc(A)
    labels = group_map(seed=12)
    nnz = sentinel((N_GROUPS, N_GENES))
    gs.groupby_getnnz_csc(C.indices, C.indptr, labels, [0], nnz, 2)
    np.testing.assert_array_equal(nnz, expected_counts(map_matrix(labels), A))
    with pytest.raises(ValueError, match=r"group_map\[\d+\] = -1, but has_missing is false"):
        gs.groupby_getnnz_csc(C.indices, C.indptr, labels, [], nnz, 2)


def test_read_only_inputs(gs):
    A = matrix(np.int64, np.int64, seed=13)
    cells, ends, lists = group_lists(seed=13)
    for array in (A.data, A.indices, A.indptr, cells, ends):
        array.flags.writeable = False
    result = sentinel((N_GROUPS, N_GENES))
    gs.groupby_sum_csr(A.data, A.indices, A.indptr, cells, ends, result, 3)
    np.testing.assert_array_equal(result, expected_sums(listing_matrix(lists), A))
    result.flags.writeable = False
    with pytest.raises(ValueError, match="read-only"):
        gs.groupby_sum_csr(A.data, A.indices, A.indptr, cells, ends, result, 3)


def test_signatures(gs):
    keys = ["int", "unsigned int", "long long", "unsigned long long", "float", "double"]
    with_values = {f"{v}|{i}" for v in keys for i in ("int", "long long")}
    for name in ["groupby_sum_csr", "groupby_sum_csc", "groupby_getnnz_and_total_csr_for_gene_subset",
                 "groupby_getnnz_and_total_csc_for_gene_subset"]:
        assert set(getattr(gs, name).__signatures__) == with_values
    for name in ["groupby_getnnz_csr", "groupby_getnnz_csc", "groupby_getnnz_csr_for_gene_subset",
                 "groupby_getnnz_csc_for_gene_subset"]:
        assert set(getattr(gs, name).__signatures__) == {"int", "long long"}
    with pytest.raises(TypeError, match="Function call with ambiguous argument types"):
        gs.groupby_sum_csr(np.zeros(1, np.int16), np.zeros(1, np.int32), np.zeros(2, np.int32), None, None, None, 1)
    with pytest.raises(TypeError, match="No matching signature found"):
        gs.groupby_getnnz_csr(np.zeros(1, np.uint32), np.zeros(2, np.int32), None, None, None, 1)


# --- malformed input -----------------------------------------------------------------------------


def last_entry(excinfo):
    return traceback.extract_tb(excinfo.value.__traceback__)[-1].name


def small_csr():
    """3 cells x 4 genes, cells 0 and 2 in group 0, cell 1 in group 1."""
    return dict(data=np.float32([1, 2, 3, 4]), indices=np.int32([0, 3, 1, 2]), indptr=np.int32([0, 2, 3, 4]),
                group_indices=np.uint32([0, 2, 1]), group_ends=np.uint32([2, 3]), gene_map=np.int32([0, -1, 1, 1]),
                result=sentinel((2, 4)), nnz=sentinel((2, 2)), total=sentinel((2, 2), np.float64))


def small_csc():
    """The same matrix by gene; gene_map takes genes 3 and 1."""
    return dict(data=np.float32([1, 3, 4, 2]), indices=np.int32([0, 1, 2, 0]), indptr=np.int32([0, 1, 2, 3, 4]),
                group_map=np.int32([0, 1, 0]), gene_map=np.uint32([3, 1]), has_missing=False,
                result=sentinel((2, 4)), nnz=sentinel((2, 2)), total=sentinel((2, 2), np.float64))


CSR_CALLS = {
    "groupby_sum_csr": ["data", "indices", "indptr", "group_indices", "group_ends", "result"],
    "groupby_getnnz_csr": ["indices", "indptr", "group_indices", "group_ends", "result"],
    "groupby_getnnz_csr_for_gene_subset": ["indices", "indptr", "group_indices", "group_ends", "gene_map", "nnz"],
    "groupby_getnnz_and_total_csr_for_gene_subset": ["data", "indices", "indptr", "group_indices", "group_ends",
                                                     "gene_map", "nnz", "total"],
}
CSC_CALLS = {
    "groupby_sum_csc": ["data", "indices", "indptr", "group_map", "has_missing", "result"],
    "groupby_getnnz_csc": ["indices", "indptr", "group_map", "has_missing", "result"],
    "groupby_getnnz_csc_for_gene_subset": ["indices", "indptr", "group_map", "gene_map", "has_missing", "nnz"],
    "groupby_getnnz_and_total_csc_for_gene_subset": ["data", "indices", "indptr", "group_map", "gene_map",
                                                     "has_missing", "nnz", "total"],
}

# (changes to the small matrix, functions affected (None: all of the form), exception, message,
# whether the outputs are left untouched)
CSR_ERRORS = [
    (dict(group_ends=np.uint32([2, 5])), None, ValueError, "group_indices has 3 entries, fewer than the 5", True),
    (dict(group_indices=None), None, TypeError, "group_indices is None, but the call needs 3", True),
    (dict(group_indices=np.uint32([0, 3, 1])), None, ValueError,
     r"group_indices\[1\] = 3 is out of bounds for a matrix of 3 cells", True),
    (dict(indptr=np.int32([0, 2])), None, ValueError, r"group_indices\[1\] = 2 is out of bounds", True),
    (dict(indptr=np.int32([0, 2, 5, 4])), None, ValueError,
     r"indptr\[1\] = 2 and indptr\[2\] = 5 do not delimit a row of indices( and data)? \(4 entries\)", True),
    (dict(indptr=np.int32([0, 2, -1, 4])), None, ValueError, r"indptr\[1\] = 2 and indptr\[2\] = -1 do not", True),
    (dict(data=np.float32([1, 2, 3])), ["groupby_sum_csr", "groupby_getnnz_and_total_csr_for_gene_subset"],
     ValueError, r"indptr\[2\] = 3 and indptr\[3\] = 4 do not delimit a row of indices and data \(3 entries\)", True),
    (dict(data=None), ["groupby_sum_csr", "groupby_getnnz_and_total_csr_for_gene_subset"], TypeError,
     "data is None, but the call needs 4 of its entries", True),
    (dict(indices=None), None, TypeError, "indices is None, but the call needs 4", True),
    (dict(result=sentinel((1, 4)), nnz=sentinel((1, 2))), None, ValueError,
     r"(result|nnz) has shape \(1, \d\), but the call needs at least \(2, 0\)", True),
    (dict(result=None, nnz=None), None, TypeError, "(result|nnz) is None", True),
    (dict(total=sentinel((2, 1), np.float64)), ["groupby_getnnz_and_total_csr_for_gene_subset"], ValueError,
     r"total has shape \(2, 1\), but the call needs at least \(2, 2\)", True),
    (dict(gene_map=np.int32([0, -1, 2, 1])), ["groupby_getnnz_csr_for_gene_subset",
                                              "groupby_getnnz_and_total_csr_for_gene_subset"],
     ValueError, r"gene_map\[2\] = 2 is neither -1 nor a column of nnz, which has 2 columns", True),
    (dict(gene_map=np.int32([0, -1, 1])), ["groupby_getnnz_csr_for_gene_subset",
                                           "groupby_getnnz_and_total_csr_for_gene_subset"],
     ValueError, r"indices\[1\] = 3 is out of bounds for gene_map, which has 3 entries", False),
    (dict(indices=np.int32([0, 4, 1, 2])), ["groupby_sum_csr", "groupby_getnnz_csr"], ValueError,
     r"indices\[1\] = 4 is out of bounds for (result|nnz), which has 4 columns", False),
    (dict(indices=np.int32([0, -3, 1, 2])), ["groupby_sum_csr", "groupby_getnnz_csr"], ValueError,
     r"indices\[1\] = -3 is out of bounds", False),
]
CSC_ERRORS = [
    (dict(indptr=np.int32([0, 1, 2, 3])), ["groupby_sum_csc", "groupby_getnnz_csc"], ValueError,
     "(result|nnz) has 4 columns, but indptr has 4 entries, so the matrix has 3 genes; they must agree", True),
    (dict(indptr=None), ["groupby_sum_csc", "groupby_getnnz_csc"], TypeError, "indptr is None", True),
    (dict(indptr=np.int32([0, 1, 2, 3, 9])), None, ValueError,
     r"indptr\[3\] = 3 and indptr\[4\] = 9 do not delimit a column", True),
    (dict(group_map=np.int32([0, 2, 0])), None, ValueError,
     r"group_map\[1\] = 2 is out of bounds for (result|nnz), which has 2 rows", True),
    (dict(group_map=np.int32([0, -1, 0])), None, ValueError, r"group_map\[1\] = -1, but has_missing is false", True),
    (dict(group_map=np.int32([0, 1])), ["groupby_sum_csc", "groupby_getnnz_csc"], ValueError,
     r"indices\[2\] = 2 is out of bounds for group_map, which has 2 entries", False),
    (dict(gene_map=np.uint32([3, 4])), ["groupby_getnnz_csc_for_gene_subset",
                                        "groupby_getnnz_and_total_csc_for_gene_subset"],
     ValueError, r"gene_map\[1\] = 4 is out of bounds for a matrix of 4 genes", True),
    (dict(gene_map=np.uint32([3])), ["groupby_getnnz_csc_for_gene_subset",
                                     "groupby_getnnz_and_total_csc_for_gene_subset"],
     ValueError, "gene_map has 1 entries, fewer than the 2 the call needs", True),
    (dict(result=None, nnz=None), None, TypeError, "(result|nnz) is None, but", True),
    (dict(total=None), ["groupby_getnnz_and_total_csc_for_gene_subset"], TypeError, "total is None", True),
    (dict(total=sentinel((1, 2), np.float64)), ["groupby_getnnz_and_total_csc_for_gene_subset"], ValueError,
     r"total has shape \(1, 2\), but the call needs at least \(2, 2\)", True),
]


def error_cases(form, table, calls):
    for changes, names, error, message, untouched in table:
        for name in names or calls:
            yield pytest.param(form, name, changes, error, message, untouched, id=f"{name}-{message[:30]}")


@pytest.mark.parametrize(
    "form, name, changes, error, message, untouched",
    list(error_cases("csr", CSR_ERRORS, CSR_CALLS)) + list(error_cases("csc", CSC_ERRORS, CSC_CALLS)),
)
@pytest.mark.parametrize("num_threads", [1, 4])
def test_malformed_input_is_refused(gs, form, name, changes, error, message, untouched, num_threads):
    args = (small_csr if form == "csr" else small_csc)()
    args.update(changes)
    names = (CSR_CALLS if form == "csr" else CSC_CALLS)[name]
    outputs = [args[n] for n in ("result", "nnz", "total") if n in names and args[n] is not None]
    before = [o.copy() for o in outputs]
    with pytest.raises(error, match=message) as e:
        getattr(gs, name)(*(args[n] for n in names), num_threads)
    assert last_entry(e) == f"{gs.__package__}.groupstats.{name}"
    if untouched:
        for o, b in zip(outputs, before):
            np.testing.assert_array_equal(o, b)


def test_small_cases_are_accepted(gs):
    # The fixtures of the error table are themselves valid: every function runs on them.
    for form, calls in (("csr", CSR_CALLS), ("csc", CSC_CALLS)):
        for name, names in calls.items():
            args = (small_csr if form == "csr" else small_csc)()
            assert getattr(gs, name)(*(args[n] for n in names), 2) is None
    args = small_csr()
    gs.groupby_sum_csr(*(args[n] for n in CSR_CALLS["groupby_sum_csr"]), 1)
    np.testing.assert_array_equal(args["result"], [[1, 0, 4, 2], [0, 3, 0, 0]])
