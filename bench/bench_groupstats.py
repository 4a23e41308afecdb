"""groupstats kernels against the SciPy products with one-hot group matrices and the NumPy
expressions that compute the same per-group statistics, detection rates and Pareto fronts."""

import numpy as np
import scipy.sparse as sp

from harness import best_time, cells_by_genes, module

NUM_GROUPS, FEW_GROUPS, SUBSET = 40, 3, 2000


def one_hot(labels, num_groups):
    """Groups x cells, 1 where the cell belongs to the group (-1: none)."""
    keep = labels >= 0
    return sp.csr_matrix((np.ones(keep.sum(), np.float32), (labels[keep], np.flatnonzero(keep))),
                         shape=(num_groups, len(labels)))


def group_lists(labels, num_groups):
    order = np.argsort(labels, kind="stable")
    order = order[labels[order] >= 0].astype(np.uint32)
    return order, np.cumsum(np.bincount(labels[labels >= 0], minlength=num_groups)).astype(np.uint32)


def run(report, scale, threads):
    gs = module("groupstats")
    A = cells_by_genes(int(200_000 * scale), 20_000, 1500)
    n_cells, n_genes = A.shape
    rng = np.random.default_rng(3)
    labels = rng.integers(0, NUM_GROUPS, n_cells).astype(np.int32)
    G = one_hot(labels, NUM_GROUPS)
    cells, ends = group_lists(labels, NUM_GROUPS)
    result = np.empty((NUM_GROUPS, n_genes), np.uint32)
    entry_bytes = A.nnz * A.indices.itemsize
    matrix_bytes = A.nnz * (A.data.itemsize + A.indices.itemsize)

    # Sums: the peer's product adds float32 values; ours converts each to its integer count.
    peer = best_time(lambda: (G @ A).toarray(), repeat=2)
    for t in (1, threads):
        ours = best_time(lambda: gs.groupby_sum_csr(A.data, A.indices, A.indptr, cells, ends, result, t))
        report.add("groupby_sum_csr", t, ours, peer, "(one_hot @ X).toarray()", matrix_bytes)

    # Detection counts: the peer multiplies the matrix's structure (its ones made beforehand).
    ones = sp.csr_matrix((np.ones(A.nnz, np.float32), A.indices, A.indptr), shape=A.shape)
    peer = best_time(lambda: (G @ ones).toarray(), repeat=2)
    for t in (1, threads):
        ours = best_time(lambda: gs.groupby_getnnz_csr(A.indices, A.indptr, cells, ends, result, t))
        report.add("groupby_getnnz_csr", t, ours, peer, "(one_hot @ structure).toarray()", entry_bytes)

    # Fewer groups than threads: each group's cells split over the team.
    few = rng.integers(0, FEW_GROUPS, n_cells).astype(np.int32)
    few_cells, few_ends = group_lists(few, FEW_GROUPS)
    few_result = np.empty((FEW_GROUPS, n_genes), np.uint32)
    G_few = one_hot(few, FEW_GROUPS)
    peer = best_time(lambda: (G_few @ ones).toarray(), repeat=2)
    ours = best_time(lambda: gs.groupby_getnnz_csr(A.indices, A.indptr, few_cells, few_ends, few_result, threads))
    report.add(f"groupby_getnnz_csr, {FEW_GROUPS} groups", threads, ours, peer, "(one_hot @ structure).toarray()",
               entry_bytes)

    # A gene subset with totals: the peer selects the subset's columns, then multiplies twice.
    subset = np.sort(rng.choice(n_genes, SUBSET, replace=False))
    gene_map = np.full(n_genes, -1, np.int32)
    gene_map[subset] = np.arange(SUBSET)
    nnz, total = np.empty((NUM_GROUPS, SUBSET), np.uint32), np.empty((NUM_GROUPS, SUBSET))

    def peer_subset():
        X = A[:, subset]
        Xd = sp.csr_matrix((X.data.astype(np.float64), X.indices, X.indptr), shape=X.shape)
        counts = G @ sp.csr_matrix((np.ones(X.nnz, np.float32), X.indices, X.indptr), shape=X.shape)
        return counts.toarray(), (G.astype(np.float64) @ Xd).toarray()

    peer = best_time(peer_subset, repeat=2)
    for t in (1, threads):
        ours = best_time(lambda: gs.groupby_getnnz_and_total_csr_for_gene_subset(
            A.data, A.indices, A.indptr, cells, ends, gene_map, nnz, total, t))
        report.add("groupby_getnnz_and_total_csr_subset", t, ours, peer, "X[:, genes]; one_hot @ (ones, X)",
                   matrix_bytes)

    # The CSC forms: one thread per range of genes.
    C = A.tocsc()
    del ones
    peer = best_time(lambda: (G @ C).toarray(), repeat=2)
    for t in (1, threads):
        ours = best_time(lambda: gs.groupby_sum_csc(C.data, C.indices, C.indptr, labels, False, result, t))
        report.add("groupby_sum_csc", t, ours, peer, "(one_hot @ X_csc).toarray()", matrix_bytes)
    csc_subset = subset.astype(np.uint32)

    def peer_csc_subset():
        X = C[:, subset]
        counts = G @ sp.csc_matrix((np.ones(X.nnz, np.float32), X.indices, X.indptr), shape=X.shape)
        return counts.toarray(), (G.astype(np.float64) @ X.astype(np.float64)).toarray()

    peer = best_time(peer_csc_subset, repeat=2)
    ours = best_time(lambda: gs.groupby_getnnz_and_total_csc_for_gene_subset(
        C.data, C.indices, C.indptr, labels, csc_subset, False, nnz, total, threads))
    subset_entries = int(np.diff(C.indptr)[subset].sum())
    report.add("groupby_getnnz_and_total_csc_subset", threads, ours, peer, "X_csc[:, genes]; one_hot @ (ones, X)",
               subset_entries * (C.data.itemsize + C.indices.itemsize))
    del C

    markers(report, gs, A, cells, ends, threads)


def markers(report, gs, A, cells, ends, threads):
    """Rates, fold changes and candidates of the groups as cell types, then their Pareto front."""
    n_genes = A.shape[1]
    counts = np.empty((NUM_GROUPS, n_genes), np.uint32)
    gs.groupby_getnnz_csr(A.indices, A.indptr, cells, ends, counts, threads)
    # Genes of differing detection per type, so that candidates and fronts are not trivial.
    rng = np.random.default_rng(5)
    counts = (counts * rng.random(counts.shape) ** 3).astype(np.uint32)
    total_counts = counts.sum(0).astype(np.uint32)
    num_cells = np.diff(np.concatenate([[0], ends])).astype(np.uint32)
    total_num_cells = int(num_cells.sum())
    shape = counts.shape
    rate, fold, flags = np.empty(shape, np.float32), np.empty(shape, np.float32), np.empty(shape, np.uint8)
    min_rate, min_fold = 0.05, 1.5

    def peer_rates():
        reciprocal = np.float32(1) / num_cells.astype(np.float32)
        r = counts.astype(np.float32) * reciprocal[:, None]
        background = (np.uint32(total_num_cells) - num_cells).astype(np.float32)
        with np.errstate(all="ignore"):
            f = r * background[:, None] / (total_counts[None, :] - counts).astype(np.float32)
        return r, f, (r >= np.float32(min_rate)) & (f >= np.float32(min_fold))

    peer = best_time(peer_rates)
    for t in (1, threads):
        ours = best_time(lambda: gs.get_detection_rate_and_fold_change_and_pareto_candidates(
            counts, total_counts, num_cells, total_num_cells, min_rate, min_fold, rate, fold, flags, t))
        report.add("rate_fold_change_candidates", t, ours, peer, "NumPy float32 expressions",
                   counts.size * (4 + 4 + 4 + 1))

    def peer_front():
        out = flags.copy()
        index = np.arange(n_genes)
        for t in range(NUM_GROUPS):
            j = np.flatnonzero(out[t])
            r, f = rate[t], fold[t]
            at_least = (r[None, :] >= r[j, None]) & (f[None, :] >= f[j, None])
            differ = (r[None, :] != r[j, None]) | (f[None, :] != f[j, None]) | (index[None, :] > j[:, None])
            out[t, j[(at_least & differ).any(1)]] = 0
        return out

    peer = best_time(peer_front, repeat=1)
    expected = peer_front()
    for t in (1, threads):
        front = flags.copy()
        ours = best_time(lambda: gs.pareto_front(rate, fold, front, t), repeat=1)
        assert np.array_equal(front, expected)
        report.add(f"pareto_front ({int(flags.sum())} candidates)", t, ours, peer,
                   "NumPy dominance of candidates x genes")
