"""screen kernels against the SciPy expressions that compute the same per-cell metrics and masks."""

import numpy as np

from harness import best_time, cells_by_genes, module


def run(report, scale, threads):
    screen = module("screen")
    A = cells_by_genes(int(200_000 * scale), 20_000, 1500)
    n_cells, n_genes = A.shape
    mt = np.zeros(n_genes, bool)
    mt[:13] = True
    outputs = np.empty(n_cells, np.uint32), np.empty(n_cells, np.uint32), np.empty(n_cells, np.float32)
    matrix_bytes = A.nnz * (A.data.itemsize + A.indices.itemsize) + A.indptr.nbytes

    def peer_metrics():
        total = A.sum(1)
        return total, A.getnnz(1), A[:, mt].sum(1) / total

    peer = best_time(peer_metrics, repeat=2)
    for t in (1, threads):
        ours = best_time(lambda: screen.screen_metrics_csr(A.data, A.indices, A.indptr, mt, *outputs, t))
        report.add("screen_metrics_csr", t, ours, peer, "X.sum(1), getnnz(1), X[:, mt].sum(1)",
                   matrix_bytes + 12 * n_cells)

    mask = np.empty(n_cells, bool)
    peer = best_time(lambda: np.asarray(A[:, mt].sum(1)).ravel() <= 0.05 * np.asarray(A.sum(1)).ravel(), repeat=2)
    ours = best_time(lambda: screen.mito_mask_csr(A.data, A.indices, A.indptr, mt, 0.05, mask, threads))
    report.add("mito_mask_csr", threads, ours, peer, "X[:, mt].sum(1) <= f X.sum(1)", matrix_bytes + n_cells)

    malat1 = 9_000
    peer = best_time(lambda: A[:, malat1].toarray() != 0, repeat=2)
    for name in ("malat1_mask_csr", "malat1_mask_csr_scan", "malat1_mask_csr_check"):
        f = getattr(screen, name)
        ours = best_time(lambda: f(A.indices, A.indptr, malat1, mask, threads))
        # Only the full scan reads a known number of bytes.
        nbytes = A.indptr.nbytes + A.indices.nbytes + n_cells if name.endswith("check") else None
        report.add(name, threads, ours, peer, "X[:, j] != 0", nbytes)

    # The CSC form, on a quarter of the cells to keep the second copy of the matrix small.
    C = A[: n_cells // 4].tocsc()
    n = C.shape[0]
    outputs = np.empty(n, np.uint32), np.empty(n, np.uint32), np.empty(n, np.float32)
    peer = best_time(lambda: (C.sum(1), C.getnnz(1), C[:, mt].sum(1)), repeat=2)
    ours = best_time(lambda: screen.screen_metrics_csc(C.data, C.indices, C.indptr, mt, *outputs, threads))
    report.add("screen_metrics_csc (1/4 of the cells)", threads, ours, peer, "C.sum(1), getnnz(1), C[:, mt].sum(1)",
               C.nnz * 8 + C.indptr.nbytes + 12 * n)
