"""genevar kernels against the SciPy and NumPy expressions for the same per-gene statistics."""

import numpy as np

from harness import best_time, cells_by_genes, module


def run(report, scale, threads):
    genevar = module("genevar")
    A = cells_by_genes(int(200_000 * scale), 20_000, 1500)
    n_cells, n_genes = A.shape
    mean, var = np.empty(n_genes, np.float32), np.empty(n_genes, np.float32)
    nonzero = np.empty(n_genes, np.uint32)
    matrix_bytes = A.nnz * (A.data.itemsize + A.indices.itemsize)

    def peer_moments():
        s = np.asarray(A.sum(0, dtype=np.float64)).ravel()
        squares = np.asarray(A.multiply(A).sum(0, dtype=np.float64)).ravel()
        return s / n_cells, (squares - s * s / n_cells) / (n_cells - 1), A.getnnz(0)

    peer = best_time(peer_moments, repeat=2)
    for t in (1, threads):
        ours = best_time(lambda: genevar.gene_mean_and_variance_csr(
            A.data, A.indices, A.indptr, None, n_cells, n_genes, mean, var, nonzero, t))
        report.add("gene_mean_and_variance_csr", t, ours, peer, "X.sum(0), X.multiply(X).sum(0), getnnz(0)",
                   matrix_bytes)

    cells = np.random.default_rng(2).permutation(n_cells)[: n_cells // 2].astype(np.int64)
    ours = best_time(lambda: genevar.gene_mean_and_variance_csr(
        A.data, A.indices, A.indptr, cells, len(cells), n_genes, mean, var, nonzero, threads))
    report.add("gene_mean_and_variance_csr, half", threads, ours, None, "", matrix_bytes // 2)

    # Skewed counts: a log-normal level per gene, so that a few genes hold counts in the
    # thousands, whose per-gene sums outgrow small accumulators far sooner than the others.
    S = cells_by_genes(int(50_000 * scale), 20_000, 1500).copy()
    rng = np.random.default_rng(3)
    level = rng.normal(0.0, 1.5, n_genes).astype(np.float32)
    S.data = np.floor(np.exp(level[S.indices] + rng.standard_normal(S.nnz, dtype=np.float32)))
    ours = best_time(lambda: genevar.gene_mean_and_variance_csr(
        S.data, S.indices, S.indptr, None, S.shape[0], n_genes, mean, var, nonzero, threads))
    report.add("gene_mean_and_variance_csr, skewed", threads, ours, None, "",
               S.nnz * (S.data.itemsize + S.indices.itemsize))
    del S

    clip = np.full(n_genes, 12.5, np.float32)
    sums, squares = np.empty(n_genes, np.float32), np.empty(n_genes, np.float32)

    def peer_clipped():
        clipped = np.minimum(np.trunc(A.data), clip[A.indices])
        return (np.bincount(A.indices, clipped, n_genes), np.bincount(A.indices, clipped * clipped, n_genes))

    peer = best_time(peer_clipped, repeat=2)
    ours = best_time(lambda: genevar.clipped_sum_csr(
        A.data, A.indices, A.indptr, n_cells, n_genes, None, clip, sums, squares, threads))
    report.add("clipped_sum_csr", threads, ours, peer, "bincount(np.minimum(np.trunc(data), clip))",
               matrix_bytes)
