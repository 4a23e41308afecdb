"""csrcore's whole-matrix and whole-array kernels against SciPy and NumPy: CSC conversion, index
sorting, format tests, zero elimination, casting and bounds checks."""

import gc
import time

import numpy as np
import scipy.sparse as sp
from scipy.sparse import _sparsetools

from harness import best_time, cells_by_genes, module


def fresh_time(prepare, call, repeat=3):
    """The fastest of `repeat` runs of call(*prepare()), with prepare() outside the timing: for
    kernels that change their input in place."""
    best = float("inf")
    for _ in range(repeat):
        args = prepare()
        t0 = time.perf_counter()
        call(*args)
        best = min(best, time.perf_counter() - t0)
        del args
    return best


def shuffled_rows(A, seed=1):
    """A's indices and data with every row in one of 16 random orders (rows of equal length)."""
    per_row = A.indptr[1] - A.indptr[0]
    assert (np.diff(A.indptr) == per_row).all()
    rng = np.random.default_rng(seed)
    J = A.indices.reshape(-1, per_row).copy()
    X = A.data.reshape(-1, per_row).copy()
    for k in range(16):
        p = rng.permutation(per_row)
        J[k::16] = J[k::16][:, p]
        X[k::16] = X[k::16][:, p]
    return J.ravel(), X.ravel()


def run(report, scale, threads):
    csrcore = module("csrcore")
    A = cells_by_genes(int(200_000 * scale), 20_000, 1500)
    n_row, n_col = A.shape
    nnz = A.nnz
    Ap, Aj, Ax = A.indptr, A.indices, A.data.view(np.uint32)
    counts = (1, threads)

    # CSR to CSC: the count pass reads Aj, the scatter reads Aj and Ax and writes Bi and Bx.
    Bp = np.empty(n_col + 1, Ap.dtype)
    Bi = np.empty(nnz, Ap.dtype)
    Bx = np.empty(nnz, np.uint32)
    # SciPy's time varies by a third from run to run: the best of 3.
    peer = best_time(lambda: A.tocsc(), repeat=3)
    gc.collect()
    for t in counts:
        ours = best_time(lambda: csrcore.csr_tocsc(n_row, n_col, Ap, Aj, Ax, Bp, Bi, Bx, t), repeat=2)
        report.add("csr_tocsc", t, ours, peer, "A.tocsc()", nnz * 20)
    del Bp, Bi, Bx
    gc.collect()
    # As a caller runs it: fresh outputs, whose first touches fall inside the call as they do in
    # A.tocsc().
    for t in counts:
        ours = fresh_time(lambda: (np.empty(n_col + 1, Ap.dtype), np.empty(nnz, Ap.dtype), np.empty(nnz, np.uint32)),
                          lambda p, i, x: csrcore.csr_tocsc(n_row, n_col, Ap, Aj, Ax, p, i, x, t), repeat=3)
        report.add("csr_tocsc as called", t, ours, peer, "A.tocsc()", nnz * 20)
    gc.collect()

    # Index sorting on rows in random order; both sides sort a fresh copy each time.
    J, X = shuffled_rows(A)

    def scipy_matrix():
        return (sp.csr_matrix((X.copy(), J.copy(), Ap), shape=A.shape, copy=False),)

    peer = fresh_time(scipy_matrix, lambda B: B.sort_indices(), repeat=1)
    for t in counts:
        ours = fresh_time(lambda: (J.copy(), X.view(np.uint32).copy()),
                          lambda j, x: csrcore.csr_sort_indices(n_row, Ap, j, x, t), repeat=2)
        report.add("csr_sort_indices (shuffled rows)", t, ours, peer, "B.sort_indices()", nnz * 16)
    del J, X
    gc.collect()

    # Format tests of a sorted, canonical matrix: every row is read.
    peer = best_time(lambda: _sparsetools.csr_has_canonical_format(n_row, Ap, Aj), repeat=2)
    for t in counts:
        ours = best_time(lambda: csrcore.csr_has_canonical_format(n_row, Ap, Aj, t), repeat=2)
        report.add("csr_has_canonical_format", t, ours, peer, "_sparsetools", nnz * 4)

    # Zero elimination (serial only) with a tenth of the stored values zero.
    data = A.data.copy()
    data[::10] = 0
    peer = fresh_time(lambda: (sp.csr_matrix((data.copy(), Aj.copy(), Ap.copy()), shape=A.shape, copy=False),),
                      lambda B: B.eliminate_zeros(), repeat=2)
    ours = fresh_time(lambda: (Ap.copy(), Aj.copy(), data.copy()),
                      lambda p, j, x: csrcore.csr_eliminate_zeros(n_row, n_col, p, j, x), repeat=2)
    report.add("csr_eliminate_zeros", 1, ours, peer, "A.eliminate_zeros()", nnz * 16)
    del data
    gc.collect()

    # Casting: bytes read plus bytes written, against NumPy's copyto into the same output.
    wide = np.empty(nnz, np.float64)
    narrow = np.empty(nnz, np.float32)
    ints = np.empty(nnz, np.int32)
    for name, x, out in [("float32 -> float64", A.data, wide), ("int32 -> float32", A.indices, narrow),
                         ("float64 -> int32", wide, ints)]:
        peer = best_time(lambda: np.copyto(out, x, casting="unsafe"), repeat=2)
        for t in counts:
            ours = best_time(lambda: csrcore.cast(x, out, t), repeat=5)
            report.add(f"cast {name}", t, ours, peer, "np.copyto", nnz * (x.itemsize + out.itemsize))
    del wide, narrow, ints
    gc.collect()

    # Bounds checks over the column indices: nothing out of bounds, so every element is read.
    length = n_col
    bits = Aj.view(np.uint32)
    peer = best_time(lambda: bool((bits >= length).any()), repeat=2)
    for t in counts:
        ours = best_time(lambda: csrcore.check_bounds_only(bits, length, t), repeat=5)
        report.add("check_bounds_only", t, ours, peer, "(x >= n).any()", nnz * 4)
    peer = best_time(lambda: (bool(((Aj < -length) | (Aj >= length)).any()), bool((Aj < 0).any())), repeat=2)
    for t in counts:
        ours = best_time(lambda: csrcore.check_bounds_and_negative_indices(Aj, length, t), repeat=5)
        report.add("check_bounds_and_negative_indices", t, ours, peer, "NumPy masks", nnz * 4)
    # A hundredth of the indices negative; each run wraps a fresh copy in place. Only the reads are
    # counted as bytes moved (the rewritten cache lines add about 0.6 byte per element).
    negative = Aj.copy()
    negative[::100] -= length

    def numpy_wrap(x):
        if not ((x < -length) | (x >= length)).any():
            np.add(x, length, out=x, where=x < 0)

    peer = fresh_time(lambda: (negative.copy(),), numpy_wrap, repeat=2)
    for t in counts:
        ours = fresh_time(lambda: (negative.copy(),), lambda x: csrcore.check_bounds_and_wrap_around(x, length, t))
        report.add("check_bounds_and_wrap_around", t, ours, peer, "NumPy masks", nnz * 4)
    peer = fresh_time(lambda: (negative.copy(),), lambda x: np.add(x, length, out=x, where=x < 0), repeat=2)
    for t in counts:
        ours = fresh_time(lambda: (negative.copy(),), lambda x: csrcore.wrap_around(x, length, t))
        report.add("wrap_around", t, ours, peer, "np.add(where=x < 0)", nnz * 4)
    del negative
    gc.collect()
