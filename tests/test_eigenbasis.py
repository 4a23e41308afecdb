"""eigenbasis: irlba's principal components against NumPy's dense SVD of the float64 standardised
matrix, the independence of the parallel formulation from the thread count, and the refusals."""

import signal
import subprocess
import sys
import textwrap
import traceback

import numpy as np
import pytest
import scipy.sparse as sp

from conftest import import_level
from support import BEST_LEVEL, BUILD_DIR

K, SUBSPACE = 5, 20


@pytest.fixture(scope="module")
def eigenbasis():
    return import_level("eigenbasis")


def planted(n_cells=600, n_genes=90, density=0.4, strengths=(5.0, 3.5, 2.5, 1.8, 1.3), seed=0):
    """Poisson counts (plus one) at `density` of the entries, of rates exp(L F) with one factor per
    strength: a low-rank signal whose leading singular values stand apart. Gene 0 has no stored
    value and gene 1 only stored zeros."""
    rng = np.random.default_rng(seed)
    L = rng.normal(size=(n_cells, len(strengths))) * np.array(strengths) / 3
    F = rng.normal(size=(len(strengths), n_genes))
    D = np.where(rng.random((n_cells, n_genes)) < density, rng.poisson(np.exp(L @ F)) + 1, 0).astype(np.float32)
    D[:, :2] = 0
    D[::3, 1] = -1
    X = sp.csr_matrix(D)
    X.data[X.data == -1] = 0.0  # stored, but zero
    return X


def oracle(X):
    """Singular values and left singular vectors of (X − mean) / σ in float64, σ the sample
    standard deviation floored at 1e-8."""
    D = X.toarray().astype(np.float64)
    n = D.shape[0]
    sd = np.sqrt(np.maximum(n * (D * D).sum(0) - D.sum(0) ** 2, 0) / (n * (n - 1.0)))
    U, S, _ = np.linalg.svd((D - D.mean(0)) / np.where(sd > 1e-8, sd, 1e-8), full_matrices=False)
    return S, U


@pytest.fixture(scope="module")
def matrix():
    X = planted()
    return X, X.tocsc(), *oracle(X)


def with_index(A, index):
    A = A.copy()
    A.indices, A.indptr = A.indices.astype(index), A.indptr.astype(index)
    return A


def irlba(eigenbasis, X, C, num_threads=1, match_parallel=False, is_csr=True, k=K, subspace=SUBSPACE,
          tolerance=1e-5, max_iterations=200, seed=1, chunk_size=64, index=np.int32, pcs=None):
    """Calls irlba with the triplets the formulation reads; returns (result, PCs)."""
    single = num_threads == 1 and not match_parallel
    mv = (X if is_csr else C) if single else X
    rmv = mv if single else C
    mv, rmv = with_index(mv, index), with_index(rmv, index)
    pcs = np.full((X.shape[0], k), np.nan, np.float32) if pcs is None else pcs
    result = eigenbasis.irlba(mv.data, mv.indices, mv.indptr, rmv.data, rmv.indices, rmv.indptr, X.shape[0],
                              X.shape[1], k, subspace, tolerance, max_iterations, seed, match_parallel, is_csr,
                              num_threads, chunk_size, pcs)
    return result, pcs


def separated(S, k=K, gap=0.02):
    """The components whose singular value is at least `gap` (relative) from its neighbours'."""
    s = S[: k + 1]
    below = np.abs(np.diff(s))[:k]
    above = np.concatenate([[np.inf], np.abs(np.diff(s))[: k - 1]])
    return np.minimum(below, above) / s[:k] >= gap


def assert_components(pcs, S, U, rtol=1e-4):
    s = np.linalg.norm(pcs.astype(np.float64), axis=0)
    np.testing.assert_allclose(s, S[: len(s)], rtol=rtol)
    cos = np.abs(np.sum(pcs / s * U[:, : len(s)], axis=0))
    assert (cos[separated(S, len(s))] >= 0.9999).all(), cos
    # Centred, orthogonal columns with non-increasing norms.
    unit = pcs / s
    assert np.abs(unit.sum(0)).max() < 1e-4
    np.testing.assert_allclose(unit.T @ unit, np.eye(len(s)), atol=1e-4)
    assert (np.diff(s) <= 1e-6 * s[0]).all()


FORMULATIONS = [
    # num_threads, match_parallel, is_csr
    pytest.param(1, False, True, id="one thread, CSR"),
    pytest.param(1, False, False, id="one thread, CSC"),
    pytest.param(1, True, True, id="parallel on one thread"),
    pytest.param(4, False, False, id="parallel on four threads"),
]


@pytest.mark.parametrize("index", [np.int32, np.int64])
@pytest.mark.parametrize("num_threads, match_parallel, is_csr", FORMULATIONS)
def test_components_match_the_dense_svd(eigenbasis, matrix, num_threads, match_parallel, is_csr, index):
    X, C, S, U = matrix
    result, pcs = irlba(eigenbasis, X, C, num_threads, match_parallel, is_csr, index=index)
    assert result is True
    assert_components(pcs, S, U)


def test_parallel_results_do_not_depend_on_the_team(eigenbasis, matrix):
    # 600 cells in blocks of 64: the last block is shorter.
    X, C, _, _ = matrix
    reference = irlba(eigenbasis, X, C, 1, True)
    for num_threads, is_csr in [(2, True), (3, False), (8, True), (0, False), (64, True), (1, False)]:
        result, pcs = irlba(eigenbasis, X, C, num_threads, True, is_csr)
        assert result is reference[0]
        np.testing.assert_array_equal(pcs.view(np.uint32), reference[1].view(np.uint32))
    # The single-thread formulation repeats itself too, and agrees within float32 rounding.
    for is_csr in (True, False):
        first, second = (irlba(eigenbasis, X, C, 1, False, is_csr)[1] for _ in range(2))
        np.testing.assert_array_equal(first.view(np.uint32), second.view(np.uint32))
        np.testing.assert_allclose(np.abs(first), np.abs(reference[1]), rtol=1e-3, atol=1e-3 * np.abs(first).max())


@pytest.mark.parametrize("chunk_size", [1, 7, 600, 2**64 - 1])
def test_block_sizes(eigenbasis, matrix, chunk_size):
    X, C, S, U = matrix
    result, pcs = irlba(eigenbasis, X, C, 3, False, chunk_size=chunk_size)
    assert result is True
    assert_components(pcs, S, U)
    if chunk_size > X.shape[0]:  # one block, as with chunk_size = num_cells
        one_block = irlba(eigenbasis, X, C, 5, False, chunk_size=X.shape[0])[1]
        np.testing.assert_array_equal(pcs.view(np.uint32), one_block.view(np.uint32))


@pytest.mark.parametrize("num_threads, match_parallel, is_csr", FORMULATIONS)
def test_iteration_limit(eigenbasis, matrix, num_threads, match_parallel, is_csr):
    X, C, S, U = matrix
    # No iteration: defined zeros, not converged.
    result, pcs = irlba(eigenbasis, X, C, num_threads, match_parallel, is_csr, max_iterations=0)
    assert result is False and (pcs == 0).all()
    # A tolerance nothing meets: the scores of the last decomposition, from the basis it was built
    # from (the one before the final restart).
    result, pcs = irlba(eigenbasis, X, C, num_threads, match_parallel, is_csr, tolerance=0.0, max_iterations=6)
    assert result is False
    assert_components(pcs, S, U)
    # k = 0 ends after the first decomposition; PCs has no columns.
    result, pcs = irlba(eigenbasis, X, C, num_threads, match_parallel, is_csr, k=0)
    assert result is True and pcs.shape == (X.shape[0], 0)


def duplicated_cells():
    """320 cells, 40 copies each of 8: the centred matrix has rank 7."""
    return sp.csr_matrix(np.repeat(planted(8, 50, density=0.6).toarray(), 40, axis=0))


BEYOND_THE_RANK = [
    # matrix, k, subspace_size: more Lanczos vectors than the rank, or than the genes
    pytest.param(duplicated_cells, 5, 20, id="rank 7, subspace 20"),
    pytest.param(lambda: planted(300, 20), 5, 40, id="20 genes, subspace 40"),
    pytest.param(lambda: planted(40, 6, density=0.8, strengths=(4.0, 2.0)), 3, 15, id="6 genes, subspace 15"),
]


@pytest.mark.parametrize("make, k, subspace", BEYOND_THE_RANK)
@pytest.mark.parametrize("num_threads, match_parallel, is_csr", FORMULATIONS)
def test_subspace_beyond_the_rank(eigenbasis, num_threads, match_parallel, is_csr, make, k, subspace):
    # Lanczos vectors vanish: the components are still those of the matrix.
    X = make()
    S, U = oracle(X)
    for seed in range(4):
        result, pcs = irlba(eigenbasis, X, X.tocsc(), num_threads, match_parallel, is_csr, k=k, subspace=subspace,
                            seed=seed)
        assert result is True
        np.testing.assert_allclose(np.linalg.norm(pcs, axis=0), S[:k], rtol=1e-4)


@pytest.mark.parametrize("num_threads, match_parallel, is_csr", FORMULATIONS)
def test_one_cell_and_no_entries(eigenbasis, num_threads, match_parallel, is_csr):
    # The centred matrix is zero: every norm is floored, and the scores are zero.
    for X in (planted(1, 6, density=0.8), sp.csr_matrix((50, 8), dtype=np.float32)):
        result, pcs = irlba(eigenbasis, X, X.tocsc(), num_threads, match_parallel, is_csr, k=2, subspace=4)
        assert np.isfinite(pcs).all() and np.abs(pcs).max() < 1e-6


def test_nan_in_the_data_raises(eigenbasis, matrix):
    X, C, _, _ = matrix
    X, C = X.copy(), C.copy()
    X.data[5] = np.nan
    C.data[:] = X.tocsc().data
    for num_threads, match_parallel in [(1, False), (2, False)]:
        pcs = np.full((X.shape[0], K), 7, np.float32)
        with pytest.raises(ValueError, match="sgesdd rejected argument 4 of the projected bidiagonal matrix"):
            irlba(eigenbasis, X, C, num_threads, match_parallel, pcs=pcs, max_iterations=20)
        assert (pcs == 7).all()


def last_entry(excinfo):
    return traceback.extract_tb(excinfo.value.__traceback__)[-1].name


def tiny():
    return sp.csr_matrix(np.array([[1, 0, 2], [0, 3, 0], [4, 0, 5], [0, 6, 1]], np.float32))


def call_tiny(eigenbasis, *, n=4, g=3, k=2, m=3, chunk=2, pcs_shape=None, threads=2, mv=None, rmv=None):
    X = tiny()
    mv = X if mv is None else mv
    rmv = (mv if threads == 1 else X.tocsc()) if rmv is None else rmv
    pcs = np.full(pcs_shape or (4, k), 7, np.float32)
    call = lambda: eigenbasis.irlba(mv.data, mv.indices, mv.indptr, rmv.data, rmv.indices, rmv.indptr, n, g, k, m,
                                    1e-5, 10, 0, False, True, threads, chunk, pcs)
    return call, pcs


def replaced(A, **arrays):
    """A's three arrays, some replaced (scipy.sparse would refuse the malformed ones)."""
    class Triplet:
        pass
    t = Triplet()
    t.data, t.indices, t.indptr = A.data, A.indices, A.indptr
    for name, value in arrays.items():
        setattr(t, name, value)
    return t


def bad_csr(**arrays):
    return replaced(tiny(), **{name: np.int32(value) for name, value in arrays.items()})


ERRORS = [
    # call changes, exception, message
    (dict(g=0), ValueError, "cannot create an array view of an empty scratch buffer"),
    (dict(n=0), ValueError, "cannot create an array view of an empty scratch buffer"),
    (dict(m=0, k=0), ValueError, "cannot create an array view of an empty scratch buffer"),
    (dict(k=4, m=3), ValueError, r"k is 4, larger than subspace_size \(3\)"),
    (dict(chunk=0), ValueError, "chunk_size is 0"),
    (dict(pcs_shape=(4, 3)), ValueError, r"PCs has shape \(4, 3\), but the call writes 2 scores for each of 4 cells"),
    (dict(pcs_shape=(3, 2)), ValueError, r"PCs has shape \(3, 2\)"),
    (dict(n=2**31), ValueError, "num_cells is 2147483648, but BLAS counts cells in signed 32-bit integers"),
    (dict(g=2**31), ValueError, "num_genes is 2147483648, but BLAS counts genes"),
    (dict(m=65536), ValueError, "subspace_size is 65536"),
    (dict(g=70_000, m=65_535), ValueError, "subspace_size is 65535: with 70000 genes"),
    (dict(rmv=tiny()), ValueError, r"indptr_rmatvec has 5 entries, but the rmatvec triplet in CSC form needs 4"),
    (dict(mv=tiny().tocsc()), ValueError, r"indptr_matvec has 4 entries, but the matvec triplet in CSR form needs 5"),
    (dict(mv=bad_csr(indices=[0, 2, 1, 0, 3, 1, 2])), IndexError,
     r"indices_matvec\[4\] = 3 is out of bounds for the genes \(3 entries\)"),
    (dict(mv=bad_csr(indices=[0, 2, 1, 0, -1, 1, 2])), IndexError, r"indices_matvec\[4\] = -1 is out of bounds"),
    (dict(mv=bad_csr(indptr=[0, 2, 3, 5, 8])), ValueError,
     r"indptr_matvec\[3\] = 5 and indptr_matvec\[4\] = 8 do not delimit a row of indices_matvec and data_matvec"),
    (dict(rmv=replaced(tiny().tocsc(), data=np.ones(3, np.float32))), ValueError,
     r"indptr_rmatvec\[1\] = 2 and indptr_rmatvec\[2\] = 4 do not delimit a column"),
    (dict(rmv=replaced(tiny().tocsc(), indptr=None)), TypeError, "must all be arrays, not None"),
    (dict(rmv=replaced(tiny().tocsc(), indptr=np.int64([0, 2, 4, 7]))), ValueError, "Buffer dtype mismatch"),
]


@pytest.mark.parametrize("threads", [1, 2])
@pytest.mark.parametrize("changes, error, message", ERRORS)
def test_refusals_leave_pcs_untouched(eigenbasis, changes, error, message, threads):
    if threads == 1 and "rmv" in changes:
        pytest.skip("the single-thread formulation reads the rmatvec triplet in CSR form")
    call, pcs = call_tiny(eigenbasis, threads=threads, **changes)
    with pytest.raises(error, match=message) as e:
        call()
    assert last_entry(e) == f"{eigenbasis.__package__}.eigenbasis.irlba"
    assert (pcs == 7).all()


def test_single_thread_forms_and_pcs_rows(eigenbasis):
    X = tiny()
    # The single-thread formulation with is_csr reads CSR in both triplets; CSC ones are refused.
    C = X.tocsc()
    pcs = np.full((4, 2), 7, np.float32)
    with pytest.raises(ValueError, match="indptr_matvec has 4 entries, but the matvec triplet in CSR form needs 5"):
        eigenbasis.irlba(C.data, C.indices, C.indptr, C.data, C.indices, C.indptr, 4, 3, 2, 3, 1e-5, 10, 0, False,
                         True, 1, 2, pcs)
    # Rows of PCs past num_cells are not written.
    pcs = np.full((6, 2), 7, np.float32)
    eigenbasis.irlba(X.data, X.indices, X.indptr, X.data, X.indices, X.indptr, 4, 3, 2, 3, 1e-5, 10, 0, False, True,
                     1, 2, pcs)
    assert np.isfinite(pcs[:4]).all() and (pcs[:4] != 7).any() and (pcs[4:] == 7).all()
    assert sorted(eigenbasis.irlba.__signatures__) == ["int", "long long"]


INTERRUPT = """
    import os, sys, numpy as np, scipy.sparse as sp
    from vardle.x86_64_v{level} import eigenbasis
    rng = np.random.default_rng(0)
    X = sp.random(20000, 300, density=0.1, format="csr", dtype=np.float32, random_state=0)
    C = X.tocsc()
    single = {num_threads} == 1 and not {match_parallel}
    r = X if single else C
    pcs = np.full((X.shape[0], 10), 7, np.float32)
    print("start", flush=True)
    try:
        eigenbasis.irlba(X.data, X.indices, X.indptr, r.data, r.indices, r.indptr, X.shape[0], X.shape[1], 10, 30,
                         0.0, 10**9, 0, {match_parallel}, True, {num_threads}, 1000, pcs)
    except KeyboardInterrupt:
        print("interrupted", bool((pcs == 7).all()), flush=True)
"""


@pytest.mark.parametrize("num_threads, match_parallel", [(1, False), (1, True), (4, False)])
def test_interrupt_leaves_pcs_untouched(num_threads, match_parallel):
    # tolerance 0 never converges and the iteration limit is out of reach: only SIGINT ends it.
    code = f"import sys; sys.path.insert(0, {str(BUILD_DIR)!r})\n" + textwrap.dedent(
        INTERRUPT.format(level=BEST_LEVEL, num_threads=num_threads, match_parallel=match_parallel))
    child = subprocess.Popen([sys.executable, "-c", code], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        assert child.stdout.readline().strip() == "start"
        try:
            child.wait(timeout=0.5)  # let the call begin
        except subprocess.TimeoutExpired:
            pass
        child.send_signal(signal.SIGINT)
        out, err = child.communicate(timeout=60)
    finally:
        child.kill()
    assert out.strip() == "interrupted True", err


BINDING = """
    import sys, types
    fake = types.ModuleType("scipy.linalg.cython_lapack")
    fake.__pyx_capi__ = {capi}
    sys.modules["scipy.linalg.cython_lapack"] = fake
    try:
        from vardle.x86_64_v{level} import eigenbasis
    except Exception as e:
        print(type(e).__name__, e)
"""


@pytest.mark.parametrize("capi, expected", [
    ("{}", "ImportError scipy.linalg.cython_lapack does not export expected C function sgesdd"),
    ("{'sgesdd': __import__('scipy.linalg.cython_lapack', fromlist=['x']).__pyx_capi__['dgesdd']}",
     "TypeError C function scipy.linalg.cython_lapack.sgesdd has wrong signature (expected void (char *, int *"),
])
def test_sgesdd_is_bound_from_scipy(capi, expected):
    code = f"import sys; sys.path.insert(0, {str(BUILD_DIR)!r})\n" + textwrap.dedent(
        BINDING.format(capi=capi, level=BEST_LEVEL))
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert out.stdout.startswith(expected), out.stdout + out.stderr
