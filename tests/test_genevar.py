"""genevar: per-gene mean, variance, detected counts and clipped sums against NumPy."""

import traceback

import numpy as np
import pytest
import scipy.sparse as sp

from conftest import import_level
from support import LEVELS

VALUES = [np.int32, np.uint32, np.int64, np.uint64, np.float32, np.float64]
INDEX = [np.int32, np.int64]
THREADS = [0, 1, 2, 3, 8, 64]
N_CELLS, N_GENES = 400, 30


@pytest.fixture(scope="module")
def genevar():
    return import_level("genevar")


def counts(value, index, n_cells=N_CELLS, n_genes=N_GENES, seed=0):
    """A CSR count matrix (explicit zeros and empty rows included), and its CSC form."""
    A = sp.random(n_cells, n_genes, density=0.3, format="csr", random_state=seed, dtype=np.float64)
    A.data = np.floor(A.data * 40)
    if np.dtype(value).kind == "f":
        A.data += 0.75  # fractions are truncated away
    A = A.astype(value)
    A.indices, A.indptr = A.indices.astype(index), A.indptr.astype(index)
    C = A.tocsc()
    C.indices, C.indptr = C.indices.astype(index), C.indptr.astype(index)
    return A, C


# Selections: None (every cell), an empty array (the same), a list with repeats in any order.
SELECTIONS = [None, "empty", "repeats"]


def selection(kind, n_cells=N_CELLS):
    if kind is None:
        return None, None, n_cells
    if kind == "empty":
        return np.zeros(0, np.int64), np.zeros(0, bool), n_cells
    cells = np.random.default_rng(1).integers(0, n_cells, n_cells // 2)
    return cells, None, len(cells)


def dense_selected(A, cells):
    D = np.trunc(A.toarray().astype(np.float64))
    return D if cells is None or len(cells) == 0 else D[cells]


def mean_and_variance(genevar, form, M, rows, mask, n, num_threads, G=N_GENES):
    out = np.full(G + 1, 7, np.float32), np.full(G + 1, 7, np.float32), np.full(G + 1, 7, np.uint32)
    f = getattr(genevar, f"gene_mean_and_variance_{form}")
    f(M.data, M.indices, M.indptr, rows if form == "csr" else mask, n, G, *(o[:G] for o in out), num_threads)
    assert all(o[G] == 7 for o in out)  # nothing written past the genes
    return tuple(o[:G] for o in out)


@pytest.mark.parametrize("value", VALUES)
@pytest.mark.parametrize("index", INDEX)
@pytest.mark.parametrize("kind", SELECTIONS)
def test_mean_and_variance_match_numpy(genevar, value, index, kind):
    A, C = counts(value, index)
    rows, mask, n = selection(kind)
    D = dense_selected(A, rows)
    expected_nonzero = (A[rows] if rows is not None and len(rows) else A).getnnz(0)
    results = []
    for t in THREADS:
        results.append(mean_and_variance(genevar, "csr", A, rows, mask, n, t))
        if kind != "repeats":  # a mask cannot repeat cells
            results.append(mean_and_variance(genevar, "csc", C, rows, mask, n, t))
    mean, var, nonzero = results[0]
    np.testing.assert_allclose(mean, D.mean(0), rtol=1e-6)
    np.testing.assert_allclose(var, D.var(0, ddof=1), rtol=1e-6)
    np.testing.assert_array_equal(nonzero, expected_nonzero)
    for r in results[1:]:  # exact sums: bit-identical for every form and team size
        for x, y in zip(r, results[0]):
            np.testing.assert_array_equal(x.view(np.uint32), y.view(np.uint32))


def test_csc_mask_selects_cells(genevar):
    A, C = counts(np.float32, np.int32)
    mask = np.random.default_rng(2).random(N_CELLS) < 0.4
    cells = np.flatnonzero(mask)
    for t in (1, 4):
        mean, var, nonzero = mean_and_variance(genevar, "csc", C, None, mask.view(np.uint8), len(cells), t)
        expected = mean_and_variance(genevar, "csr", A, cells.astype(np.int64), None, len(cells), t)
        for x, y in zip((mean, var, nonzero), expected):
            np.testing.assert_array_equal(x, y)


def single_gene(values, dtype, n_cells):
    """A matrix with `values` stored for gene 0 in consecutive cells."""
    values = np.array(values, dtype)
    k = len(values)
    indptr = np.concatenate([np.arange(k + 1), np.full(n_cells - k, k)]).astype(np.int32)
    return sp.csr_matrix((values, np.zeros(k, np.int32), indptr), shape=(n_cells, 2))


TOP = np.float32(2.0**64)  # 2^64 - 1 as float32

# (values of gene 0, element type, num_cells, mean, var, nonzero count)
CONVERSION_CASES = [
    ([2.9, 0.7, -0.5, 0.0], np.float32, 4, np.float32(0.5), np.float32(1.0), 4),
    ([-1], np.int64, 2, TOP * np.float32(0.5), None, 1),
    ([-1], np.int32, 2, TOP * np.float32(0.5), None, 1),
    ([2**32 - 1], np.uint32, 2, np.float32(2**32 - 1) * np.float32(0.5), None, 1),
    # Outside (-1, 2^64) a float saturates to 2^64 - 1, whatever the level.
    ([np.nan], np.float64, 1, TOP, None, 1),
    ([-1.0], np.float32, 1, TOP, None, 1),
    ([1e30], np.float32, 1, TOP, None, 1),
    ([5.0], np.float64, 1, np.float32(5), np.float32("nan"), 1),  # one cell: D = 0, var 0/0
    ([3.0], np.float64, 0, np.float32("inf"), np.float32("-inf"), 1),  # no cells, entries still counted
]


@pytest.mark.parametrize("values, dtype, n, mean, var, nonzero", CONVERSION_CASES)
@pytest.mark.parametrize("level", LEVELS)
def test_value_conversion(values, dtype, n, mean, var, nonzero, level):
    genevar = import_level("genevar", level)
    A = single_gene(values, dtype, max(n, len(values)))
    for form, M in (("csr", A), ("csc", A.tocsc())):
        got = mean_and_variance(genevar, form, M, None, None, n, 2, G=2)
        assert got[0][0] == mean and got[2][0] == nonzero
        if var is not None:
            np.testing.assert_array_equal(got[1][0], var)
        assert np.isnan(got[0][1]) == (n == 0) and got[2][1] == 0  # gene 1 has no entries


@pytest.mark.parametrize("value", [np.float32, np.int64, np.uint32])
def test_large_counts_and_long_runs_give_exact_sums(genevar, value):
    # Gene 0 holds 2^17 - 1 in 40,000 cells, 5.2e9 in all, beyond 32 bits. Gene 1 mixes such
    # counts with 5, 2^17 and 3e9 (and a negative one for signed integers), so that light and
    # heavy counts share blocks. CSC reduces each column on its own, an independent path.
    n = 40_000
    rng = np.random.default_rng(4)
    g1 = rng.choice([5, 2**17 - 1, 2**17, 3e9], n, p=[0.97, 0.01, 0.01, 0.01])
    if np.dtype(value).kind == "i":
        g1[rng.integers(0, n, 20)] = -1
    data = np.stack([np.full(n, 2**17 - 1, np.float64), g1], 1).ravel().astype(value)
    A = sp.csr_matrix((data, np.tile(np.int32([0, 1]), n), np.arange(0, 2 * n + 1, 2, dtype=np.int32)),
                      shape=(n, 2))
    clip = np.float32([1e9, 2**17 - 0.5])
    expected = None
    for form, M in (("csr", A), ("csc", A.tocsc())):
        for t in (1, 3):
            got = mean_and_variance(genevar, form, M, None, None, n, t, G=2) + clipped(
                genevar, form, M, None, None, n, clip, t)
            if expected is None:
                expected = got
            for x, y in zip(got, expected):
                np.testing.assert_array_equal(x.view(np.uint32), y.view(np.uint32))
    # The exact sums, as Python integers modulo 2^64, through the formulas of the results.
    counts = [int(c) % 2**64 for c in data.astype(object)]
    inv_n = np.float32(1) / np.float32(n)
    for g in (0, 1):
        assert expected[0][g] == np.float32(sum(counts[g::2]) % 2**64) * inv_n
        kept = [c for c in counts[g::2] if np.float32(c) <= clip[g]]
        above = np.float64(np.float32(n - len(kept)))
        assert expected[3][g] == np.float32(above * np.float64(clip[g]) + np.float64(np.float32(sum(kept))))


@pytest.mark.parametrize("level", LEVELS)
def test_every_level_computes_the_same_bits(genevar, level):
    other = import_level("genevar", level)
    A, C = counts(np.float32, np.int32, seed=5)
    A.data[::7] *= -1.5  # negative values saturate
    clip = np.random.default_rng(6).uniform(0, 30, N_GENES).astype(np.float32)
    for t in (1, 3):
        for f in (lambda m: mean_and_variance(m, "csr", A, None, None, N_CELLS, t),
                  lambda m: clipped(m, "csr", A, None, None, N_CELLS, clip, t),
                  lambda m: clipped(m, "csc", C, None, None, N_CELLS, clip, t)):
            for x, y in zip(f(other), f(genevar)):
                np.testing.assert_array_equal(x.view(np.uint32), y.view(np.uint32))


def test_no_genes(genevar):
    empty = np.zeros(0, np.float32), np.zeros(0, np.int32)
    indptr = np.zeros(3, np.int32)
    out = np.zeros(0, np.float32), np.zeros(0, np.float32), np.zeros(0, np.uint32)
    with pytest.raises(ValueError, match="empty scratch buffer"):
        genevar.gene_mean_and_variance_csr(*empty, indptr, np.int64([0, 1]), 2, 0, *out, 1)
    assert genevar.gene_mean_and_variance_csr(*empty, indptr, np.int64([0, 1]), 2, 0, *out, 2) is None
    with pytest.raises(ValueError, match="empty scratch buffer"):
        genevar.gene_mean_and_variance_csc(*empty, np.zeros(1, np.int32), None, 2, 0, *out, 2)


# --- clipped sums ---------------------------------------------------------------------------------


def expected_clipped(A, rows, clip):
    """Sums of np.minimum(np.trunc(data), clip) over the stored entries of the selected rows."""
    B = (A if rows is None or len(rows) == 0 else A[rows]).astype(np.float64)
    B.data = np.minimum(np.trunc(B.data), clip[B.indices].astype(np.float64))
    return np.asarray(B.sum(0)).ravel(), np.asarray(B.multiply(B).sum(0)).ravel()


def clipped(genevar, form, M, rows, mask, n, clip, num_threads):
    G = len(clip)
    out = np.full(G + 1, 7, np.float32), np.full(G + 1, 7, np.float32)
    if form == "csr":
        genevar.clipped_sum_csr(M.data, M.indices, M.indptr, n, G, rows, clip, out[0][:G], out[1][:G], num_threads)
    else:
        genevar.clipped_sum_csc(M.data, M.indices, M.indptr, mask, clip, out[0][:G], out[1][:G], num_threads)
    assert out[0][G] == 7 and out[1][G] == 7
    return out[0][:G], out[1][:G]


@pytest.mark.parametrize("value", VALUES)
@pytest.mark.parametrize("index", INDEX)
@pytest.mark.parametrize("kind", SELECTIONS)
def test_clipped_sums_match_numpy(genevar, value, index, kind):
    A, C = counts(value, index)
    rows, mask, n = selection(kind)
    clip = np.random.default_rng(3).uniform(-1, 30, N_GENES).astype(np.float32)
    clip[:3] = [2.5, 0.0, 1e9]
    sums, squares = expected_clipped(A, rows, clip)
    results = []
    for t in THREADS:
        results.append(clipped(genevar, "csr", A, rows, mask, n, clip, t))
        if kind != "repeats":
            results.append(clipped(genevar, "csc", C, rows, mask, n, clip, t))
    np.testing.assert_allclose(results[0][0], sums, rtol=1e-6)
    np.testing.assert_allclose(results[0][1], squares, rtol=1e-6)
    for r in results[1:]:
        for x, y in zip(r, results[0]):
            np.testing.assert_array_equal(x.view(np.uint32), y.view(np.uint32))


# (stored values of gene 0, element type, clip value, sum, sum of squares)
CLIP_CASES = [
    ([1, 2, 3, 10], np.int32, 2.5, 8.0, 17.5),
    ([2.7, 3.2], np.float32, 2.5, 4.5, 10.25),
    ([1, 2, 3], np.int64, np.inf, 6.0, 14.0),  # nothing is clipped: the plain sums, not NaN
    ([1, 2, 3], np.int64, np.nan, 6.0, 14.0),
    ([], np.int64, np.inf, 0.0, 0.0),
    ([4, 5], np.uint64, 0.0, 0.0, 0.0),
    ([0, 4, 5], np.float64, -1.5, -4.5, 6.75),  # every count is above a negative clip value
    ([-1, 3], np.int32, 100.0, 103.0, 10009.0),  # -1 counts as 2^64 - 1
    ([0, 0], np.int32, 3.0, 0.0, 0.0),
]


@pytest.mark.parametrize("values, dtype, clip_value, total, squares", CLIP_CASES)
@pytest.mark.parametrize("form", ["csr", "csc"])
def test_clip_rule(genevar, values, dtype, clip_value, total, squares, form):
    A = single_gene(values, dtype, max(len(values), 2))
    M = A if form == "csr" else A.tocsc()
    clip = np.float32([clip_value, clip_value])
    for t in (1, 2):
        got = clipped(genevar, form, M, None, None, A.shape[0], clip, t)
        assert (got[0][0], got[1][0]) == (np.float32(total), np.float32(squares))
        assert (got[0][1], got[1][1]) == (0, 0)  # gene 1: no entries, plain sums of nothing


@pytest.mark.parametrize("num_threads", [1, 8])
def test_clipped_csr_selection_must_match_num_cells(genevar, num_threads):
    # The serial path would read the whole selection and the parallel one num_cells of it, so a
    # selection of another length is refused on both, before anything is written.
    A = single_gene([1, 2, 4], np.int32, 4)
    clip = np.float32([100, 100])
    args = (A.data, A.indices, A.indptr)
    out = np.full(2, 7, np.float32), np.full(2, 7, np.float32)
    with pytest.raises(ValueError, match="^cell_indices has 3 entries, but num_cells is 2; they must agree$"):
        genevar.clipped_sum_csr(*args, 2, 2, np.int64([2, 2, 0]), clip, *out, num_threads)
    assert (out[0] == 7).all() and (out[1] == 7).all()
    genevar.clipped_sum_csr(*args, 3, 2, np.int64([2, 2, 0]), clip, *out, num_threads)
    assert out[0][0] == 9
    with pytest.raises(ValueError, match="^indptr has 5 entries, but num_cells is 2; without a selection"):
        genevar.clipped_sum_csr(*args, 2, 2, None, clip, *out, num_threads)
    genevar.clipped_sum_csr(*args, 4, 2, None, clip, *out, num_threads)
    assert out[0][0] == 7


def last_entry(excinfo):
    return traceback.extract_tb(excinfo.value.__traceback__)[-1].name


def csr_call(genevar, name, *, n_out=2, indices=(0, 1, 1), indptr=(0, 2, 3), rows=None, n=2, G=2, t=1):
    data = np.ones(len(indices), np.float32)
    indices = np.array(indices, np.int32)
    indptr = None if indptr is None else np.array(indptr, np.int32)
    outputs = [np.full(n_out, 7, np.float32), np.full(n_out, 7, np.float32)]
    if name == "gene_mean_and_variance_csr":
        outputs.append(np.full(n_out, 7, np.uint32))
        call = lambda: genevar.gene_mean_and_variance_csr(data, indices, indptr, rows, n, G, *outputs, t)
    else:
        clip = np.ones(G, np.float32)
        call = lambda: genevar.clipped_sum_csr(data, indices, indptr, n, G, rows, clip, *outputs, t)
    return call, outputs


CSR_ERRORS = [
    # changes, exception, message, outputs untouched
    (dict(n_out=1), ValueError, "has 1 entries, fewer than the 2 the call needs", True),
    (dict(indices=(0, 2, 1)), IndexError, r"indices\[1\] = 2 is out of bounds for the genes \(2 entries\)", False),
    (dict(rows=np.int64([0, 5])), IndexError, r"cell_indices\[1\] = 5 is out of bounds for a matrix of 2 rows", False),
    (dict(rows=np.int64([0, -1])), IndexError, r"cell_indices\[1\] = -1 is out of bounds", False),
    (dict(indptr=(0, 2, 4), rows=np.int64([1, 0])), ValueError, r"indptr\[1\] = 2 and indptr\[2\] = 4 do not delimit", False),
]


@pytest.mark.parametrize("name", ["gene_mean_and_variance_csr", "clipped_sum_csr"])
@pytest.mark.parametrize("changes, error, message, untouched", CSR_ERRORS)
@pytest.mark.parametrize("t", [1, 2])
def test_malformed_csr_input_is_refused(genevar, name, changes, error, message, untouched, t):
    call, outputs = csr_call(genevar, name, t=t, **changes)
    with pytest.raises(error, match=message) as e:
        call()
    assert last_entry(e) == f"{genevar.__package__}.genevar.{name}"
    if untouched:
        assert all((o == 7).all() for o in outputs)


def test_selection_shorter_than_num_cells(genevar):
    call, _ = csr_call(genevar, "gene_mean_and_variance_csr", rows=np.int64([0]), n=2)
    with pytest.raises(ValueError, match="cell_indices has 1 entries, fewer than the 2 the call needs"):
        call()
    call, _ = csr_call(genevar, "clipped_sum_csr", rows=np.int64([0]), n=2, t=2)
    with pytest.raises(ValueError, match="cell_indices has 1 entries, but num_cells is 2; they must agree"):
        call()
    call, _ = csr_call(genevar, "clipped_sum_csr", n=2**32)
    with pytest.raises(ValueError, match=r"num_cells is 4294967296; it must be below 2\*\*32"):
        call()


def test_malformed_csc_input_is_refused(genevar):
    data, indices = np.ones(3, np.float32), np.int32([0, 1, 3])
    out = np.zeros(2, np.float32), np.zeros(2, np.float32)
    clip = np.ones(2, np.float32)
    with pytest.raises(ValueError, match="indptr is empty or None; it needs one entry more than the number of genes"):
        genevar.clipped_sum_csc(data, indices, None, None, clip, *out, 1)
    with pytest.raises(ValueError, match="empty scratch buffer"):
        genevar.clipped_sum_csc(data, indices, np.int32([0]), None, clip, *out, 1)
    with pytest.raises(IndexError, match=r"indices\[2\] = 3 is out of bounds for cell_mask \(3 entries\)"):
        genevar.clipped_sum_csc(data, indices, np.int32([0, 1, 3]), np.ones(3, bool), clip, *out, 2)
    with pytest.raises(ValueError, match="indptr has 2 entries, fewer than the 3 the call needs"):
        genevar.gene_mean_and_variance_csc(data, indices, np.int32([0, 3]), None, 3, 2, *out, np.zeros(2, np.uint32), 1)



def exact_moments(x, n):
    """mean, var and the entry count of one gene's counts x (uint64), from the exact sums through
    the float operations of the results: the fused D rounded once (exact fractions), the rest in
    NumPy float32 and float64."""
    from fractions import Fraction

    s, ss = int(x.sum(dtype=np.uint64)), int((x * x).sum(dtype=np.uint64))
    mean = np.float32(s) * (np.float32(1) / np.float32(n))
    square_of_sum = np.float64(s) * np.float64(s)
    d = np.float64(float(Fraction(float(np.float64(ss))) * n - Fraction(float(square_of_sum))))
    var = np.float32(np.float64(1) / np.float64(n * (n - 1)) * d)
    return mean, var, len(x)


def exact_clipped(x, clip):
    """The clipped sums of one gene's counts x (uint64), from the exact in-range sums; the float64
    sums are exact for these magnitudes, so one rounding to float32 is the fused one."""
    above = x.astype(np.float32) > clip
    kept = x[~above]
    k = np.float64(np.float32(above.sum()))
    s, ss = np.float32(kept.sum(dtype=np.uint64)), np.float32((kept * kept).sum(dtype=np.uint64))
    if not above.any():
        return s, ss
    c2 = np.float64(np.float32(clip * clip))
    return np.float32(k * np.float64(clip) + np.float64(s)), np.float32(c2 * k + np.float64(ss))


@pytest.mark.parametrize("value", [np.float32, np.int64, np.uint32])
@pytest.mark.parametrize("t", [1, 3, 8])
def test_skewed_counts_give_exact_sums(genevar, value, t):
    # 20,000 cells in every one of genes 0 to 2, whose per-thread sums outgrow the small packed
    # fields they are first added in: 20,000 ones (the entry count), 1,000s (the sum), 2^13 - 1,
    # the largest count added there (its square). Gene 3 mixes such counts in the same blocks with
    # 2^13, 2^17 and 3e9, which go to the 64-bit totals directly; gene 4, in a third of the cells,
    # holds zeros and small counts; gene 5 none.
    n = 20_000
    rng = np.random.default_rng(7)
    columns = [np.ones(n), np.full(n, 1000.0), np.full(n, 2.0**13 - 1),
               rng.choice([0, 1, 3, 2**13 - 1, 2**13, 2**17, 3e9], n, p=[0.3, 0.3, 0.2, 0.1, 0.04, 0.03, 0.03])]
    in_gene4 = rng.random(n) < 1 / 3
    indices = np.concatenate([np.r_[0:4, 4] if g4 else np.r_[0:4] for g4 in in_gene4]).astype(np.int32)
    indptr = np.concatenate([[0], np.cumsum(4 + in_gene4)]).astype(np.int32)
    data = np.zeros(len(indices))
    starts = indptr[:-1]
    for g in range(4):
        data[starts + g] = columns[g]
    gene4 = rng.choice([0, 1, 2], in_gene4.sum())
    data[starts[in_gene4] + 4] = gene4
    G = 6
    A = sp.csr_matrix((data.astype(value), indices, indptr), shape=(n, G))
    clip = np.float32([0.5, 999.5, 10000, 12.5, 1.5, 3.0])
    got = mean_and_variance(genevar, "csr", A, None, None, n, t, G=G) + clipped(
        genevar, "csr", A, None, None, n, clip, t)
    for g, x in enumerate(columns + [gene4, np.zeros(0)]):
        x = x.astype(np.uint64)
        mean, var, nonzero = exact_moments(x, n)
        assert (got[0][g], got[2][g]) == (mean, nonzero)
        np.testing.assert_array_equal(got[1][g], var)
        assert (got[3][g], got[4][g]) == exact_clipped(x, clip[g])


@pytest.mark.parametrize("t", [1, 3])
def test_repeated_genes_in_a_row_give_exact_sums(genevar, t):
    # Rows that name one gene many times in a row (not canonical, but accepted): every entry of a
    # run of eight can reach the same gene before its sums are tested, with the largest count that
    # is added to the small packed fields (2^13 - 1) or an entry count that fills them (ones).
    n, run = 3_000, 21
    data = np.tile(np.r_[np.full(run, 2.0**13 - 1), np.ones(run), [5.0]], n)
    indices = np.tile(np.r_[np.zeros(run), np.ones(run), [2]], n).astype(np.int32)
    indptr = np.arange(0, len(data) + 1, 2 * run + 1, dtype=np.int32)
    A = sp.csr_matrix((data.astype(np.float32), indices, indptr), shape=(n, 3))
    clip = np.float32([1e4, 2.5, 4.5])
    got = mean_and_variance(genevar, "csr", A, None, None, n, t, G=3) + clipped(
        genevar, "csr", A, None, None, n, clip, t)
    for g in range(3):
        x = data[indices == g].astype(np.uint64)
        mean, var, nonzero = exact_moments(x, n)
        assert (got[0][g], got[2][g]) == (mean, nonzero)
        np.testing.assert_array_equal(got[1][g], var)
        assert (got[3][g], got[4][g]) == exact_clipped(x, clip[g])
