"""csrcore kernels against SciPy's equivalent operations."""

import numpy as np

from harness import best_time, cells_by_genes, module


def run(report, scale, threads):
    csrcore = module("csrcore")
    A = cells_by_genes(int(200_000 * scale), 20_000, 1500)
    n_row = A.shape[0]
    bits = np.uint32
    Ax = A.data.view(bits)

    # Row selection: half as many random rows as A has, with repeats, A[rows].
    rows = np.random.default_rng(1).integers(0, n_row, n_row // 2).astype(np.int32)
    lengths = np.diff(A.indptr)[rows]
    Bp = np.zeros(rows.size + 1, A.indptr.dtype)
    np.cumsum(lengths, out=Bp[1:])
    Bj = np.empty(Bp[-1], A.indices.dtype)
    Bx = np.empty(Bp[-1], bits)
    peer = best_time(lambda: A[rows], repeat=2)
    nbytes = 2 * int(Bp[-1]) * (A.indices.itemsize + A.data.itemsize)
    for t in (1, threads):
        ours = best_time(lambda: csrcore.csr_row_index(rows.size, rows, A.indptr, A.indices, Ax, Bp, Bj, Bx, t))
        report.add("csr_row_index", t, ours, peer, "A[rows]", nbytes)

    # Per-call overhead: a one-row selection, selection and conversion included.
    one = rows[:1]
    calls = 20000
    ours = best_time(lambda: [csrcore.csr_row_index(1, one, A.indptr, A.indices, Ax, Bp, Bj, Bx, 1) for _ in range(calls)])
    peer = best_time(lambda: [A[one] for _ in range(200)]) * calls / 200
    report.add("csr_row_index, one row (per call)", 1, ours / calls, peer / calls, "A[[row]]")
