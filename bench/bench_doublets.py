"""doublets kernels against the NumPy and SciPy expressions for the same doublet statistics, on a
cells-by-selected-genes matrix like the one the cxds chain reads (every gene detected in 25% to
75% of the cells)."""

import functools

import numpy as np
import scipy.sparse as sp
import scipy.stats as st
from threadpoolctl import threadpool_limits

from harness import best_time, module

SELECTED_GENES = 500


@functools.lru_cache(maxsize=None)
def selected_genes_matrix(n_cells, n_genes=SELECTED_GENES, seed=0):
    """Float32 counts (1 to 3, so that a third of the one-sided genes of a doublet draw a coin) in
    canonical CSR form, with int32 indices."""
    rng = np.random.default_rng(seed)
    rates = rng.uniform(0.25, 0.75, n_genes).astype(np.float32)
    blocks = []
    for start in range(0, n_cells, 20_000):
        rows = min(20_000, n_cells - start)
        blocks.append(sp.csr_matrix(rng.random((rows, n_genes), dtype=np.float32) < rates))
    pattern = sp.vstack(blocks, format="csr")
    pattern.sort_indices()
    data = rng.integers(1, 4, pattern.nnz).astype(np.float32)
    X = sp.csr_matrix((data, pattern.indices.astype(np.int32), pattern.indptr.astype(np.int32)), pattern.shape)
    return X


def peer_obs(X, d):
    """d(i) + d(j) - 2 x (X^T X) from the dense float32 matrix, with the BLAS product."""
    dense = (X != 0).astype(np.float32).toarray()
    both = dense.T @ dense
    return (d[:, None].astype(np.int64) + d[None, :] - 2 * both.astype(np.int64)).astype(np.uint32)


def peer_S(obs, d, n):
    """ln P(X >= o) for the upper triangle with scipy.stats, the normal tail where n p and n (1 - p)
    exceed 10, the binomial's elsewhere."""
    i, j = np.triu_indices(len(d), 1)
    o = obs[i, j].astype(np.float64)
    ci, cj = d[i].astype(np.float64), d[j].astype(np.float64)
    p = (cj * (n - ci) + ci * (n - cj)) / (n * n)
    normal = (n * p > 10) & (n * (1 - p) > 10)
    out = np.zeros(len(o))
    z = (o - 0.5 - n * p) / np.sqrt(n * p * (1 - p))
    out[normal] = st.norm.logsf(z[normal])
    exact = ~normal & (o > 0)
    out[exact] = st.binom.logsf(o[exact] - 1, n, p[exact])
    return out


def run(report, scale, threads):
    doublets = module("doublets")
    n_cells = int(200_000 * scale)
    X = selected_genes_matrix(n_cells)
    G = X.shape[1]
    d = np.diff(sp.csc_matrix(X).indptr).astype(np.uint32)
    lengths = np.diff(X.indptr).astype(np.float64)
    pairs = float((lengths * (lengths - 1)).sum() / 2)
    label = f"{n_cells:,} cells x {G} genes"

    # gene selection over a full gene list
    all_counts = np.random.default_rng(1).integers(0, n_cells, 30_000).astype(np.uint32)
    kept, genes, dist = np.zeros(G, np.uint32), np.zeros(G, np.uint32), np.zeros(G, np.float32)

    def peer_genevars():
        distance = np.abs(all_counts.astype(np.float32) * np.float32(1 / n_cells) - np.float32(0.5))
        return np.sort(np.argpartition(distance, G)[:G])

    ours = best_time(lambda: doublets.get_genevars(all_counts, kept, genes, dist, n_cells, len(all_counts), G))
    report.add("get_genevars, 30,000 genes", 1, ours, best_time(peer_genevars), "np.argpartition of the distances")

    # discordance counts
    obs = np.zeros((G, G), np.uint32)
    with threadpool_limits(threads):
        peer = best_time(lambda: peer_obs(X, d), repeat=2)
    for t in (1, threads):
        ours = best_time(lambda: doublets.compute_obs(d, X.indices, X.indptr, obs, t), repeat=2)
        report.add("compute_obs", t, ours, peer, f"dense X^T X, BLAS on {threads} threads")
    print(f"    compute_obs: {label}, {pairs / 1e9:.2f} G pair decrements, "
          f"{pairs / ours / 1e9:.2f} G/s on {threads} threads")
    Xs = sp.csr_matrix((np.ones(X.nnz, np.float32), X.indices, X.indptr), X.shape)
    if n_cells <= 40_000:
        peer = best_time(lambda: Xs.T @ Xs, repeat=1)
        report.add("compute_obs", threads, ours, peer, "SciPy sparse X^T X")

    # binomial tails
    S = np.zeros((G, G), np.float32)
    peer = best_time(lambda: peer_S(obs, d, n_cells), repeat=2)
    for t in (1, threads):
        ours = best_time(lambda: doublets.compute_S(obs, d, n_cells, S, t))
        report.add("compute_S", t, ours, peer, "scipy.stats norm.logsf / binom.logsf")
    # the exact sums: genes detected in very few cells
    rare = np.random.default_rng(2).integers(1, 5, 200).astype(np.uint32)
    rare_obs = np.add.outer(rare, rare).astype(np.uint32)
    S_rare = np.zeros((200, 200), np.float32)
    for t in (1, threads):
        ours = best_time(lambda: doublets.compute_S(rare_obs, rare, n_cells, S_rare, t))
        report.add("compute_S, rare genes (exact sums)", t, ours, best_time(lambda: peer_S(rare_obs, rare, n_cells)),
                   "scipy.stats binom.logsf")

    # cxds scores
    scores = np.zeros(n_cells, np.float32)
    Ssym = (np.triu(S, 1) + np.triu(S, 1).T).astype(np.float32)
    dense = Xs.toarray()
    with threadpool_limits(threads):
        peer = best_time(lambda: -0.5 * ((dense @ Ssym) * dense).sum(1), repeat=2)
    for t in (1, threads):
        ours = best_time(lambda: doublets.compute_cxds(X.indices, X.indptr, S, scores, t), repeat=2)
        report.add("compute_cxds", t, ours, peer, f"-(X S X^T)/2 dense, BLAS on {threads} threads")
    print(f"    compute_cxds: {pairs / ours / 1e9:.2f} G pairs/s on {threads} threads")
    if n_cells <= 40_000:
        peer = best_time(lambda: -0.5 * np.asarray(Xs.multiply(Xs @ Ssym).sum(1)), repeat=1)
        report.add("compute_cxds", threads, ours, peer, "SciPy sparse X @ S")
    del dense

    # doublet simulation
    seed = 3
    max_nnz = doublets.get_simulated_doublets_max_nnz(X.indptr, n_cells, seed)
    sim_indices = np.zeros(max_nnz, np.int32)
    sim_indptr = np.zeros(n_cells + 1, np.int32)
    rng = np.random.default_rng(seed)
    a, b = rng.integers(0, n_cells, n_cells), rng.integers(0, n_cells, n_cells)
    peer = best_time(lambda: X[a] + X[b], repeat=2)
    ours = best_time(lambda: doublets.get_simulated_doublets_max_nnz(X.indptr, n_cells, seed))
    report.add("get_simulated_doublets_max_nnz", 1, ours, None, "")
    ours = best_time(lambda: doublets.simulate_doublets(X.data, X.indices, X.indptr, sim_indices, sim_indptr,
                                                        n_cells, seed), repeat=2)
    report.add("simulate_doublets", 1, ours, peer, "SciPy X[a] + X[b]", (X.nnz * 2 * 8))

    # calls, over a million cells
    n = max(int(1_000_000 * scale), 20_000)
    cxds = np.random.default_rng(4).standard_normal(n).astype(np.float32)
    order, singlets = np.zeros(n, np.uint32), np.zeros(n, np.uint8)
    num_doublets = int(np.float32(n) * np.float32(0.08))

    def peer_fraction():
        chosen = np.argpartition(-cxds, num_doublets)
        flags = np.ones(n, np.uint8)
        flags[chosen[:num_doublets]] = 0
        return flags

    peer = best_time(lambda: (np.float32(0.5) > cxds).astype(np.uint8))
    for t in (1, threads):
        ours = best_time(lambda: doublets.call_doublets(cxds, 0.5, None, order, singlets, None, -1.0, t))
        report.add(f"call_doublets threshold, {n:,} cells", t, ours, peer, "median > scores", n * 5)
    peer = best_time(peer_fraction)
    ours = best_time(lambda: doublets.call_doublets(cxds, 0.5, None, order, singlets, None, 0.08, threads))
    report.add(f"call_doublets fraction, {n:,} cells", threads, ours, peer, "np.argpartition")
