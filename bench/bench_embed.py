"""embed's layouts: umap_optimize against umap-learn's optimize_layout_euclidean on one graph and
initial layout, and pacmap against umap_optimize's serial form on the same cells, each with the
trustworthiness of its layout (scikit-learn's, on a subsample)."""

import functools

import numpy as np
import scipy.sparse as sp

from harness import best_time, module

EPOCHS = 200
K = 15
# PaCMAP's defaults: 10 neighbour pairs from 60 candidates, 5 mid-near and 20 further pairs.
PACMAP_PAIRS = (10, 50, 5, 20)
PACMAP_ITERATIONS = (100, 100, 250)
SUBSAMPLE = 5000


@functools.lru_cache(maxsize=None)
def cells(n, dims=20, clusters=40, seed=0):
    """A Gaussian mixture standing in for principal components: separated clusters, variance
    falling along the dimensions; returns (coordinates, cluster of each cell)."""
    rng = np.random.default_rng(seed)
    centres = rng.normal(0.0, 1.0, (clusters, dims)) * np.linspace(12.0, 2.0, dims)
    labels = rng.integers(0, clusters, n)
    X = centres[labels] + rng.normal(0.0, 1.0, (n, dims)) * np.linspace(2.0, 0.5, dims)
    return X.astype(np.float32), labels


@functools.lru_cache(maxsize=None)
def nearest(n, k):
    """The k nearest other cells of every cell and their squared distances, searched within each
    cell's own cluster (the clusters are far apart), ascending."""
    X, labels = cells(n)
    neighbors = np.empty((n, k), np.uint32)
    distances = np.empty((n, k), np.float32)
    for c in np.unique(labels):
        members = np.flatnonzero(labels == c)
        Y = X[members]
        norms = (Y * Y).sum(1)
        for start in range(0, len(members), 2048):
            block = Y[start:start + 2048]
            d2 = norms[start:start + 2048, None] - 2 * block @ Y.T + norms[None, :]
            d2[np.arange(len(block)), np.arange(start, start + len(block))] = np.inf
            part = np.argpartition(d2, k, axis=1)[:, :k]
            order = np.take_along_axis(d2, part, 1).argsort(1, kind="stable")
            part = np.take_along_axis(part, order, 1)
            rows = members[start:start + 2048]
            neighbors[rows] = members[part]
            distances[rows] = np.maximum(np.take_along_axis(d2, part, 1), 0)
    return neighbors, distances


def umap_graph(embed, n, threads):
    """UMAP's graph: membership weights, their fuzzy union, edges below 1/EPOCHS of the largest
    weight dropped (as umap-learn does), weights relative to the largest."""
    neighbors, distances = nearest(n, K)
    weights = np.empty(n * K, np.float32)
    embed.umap_fuzzy_weights(np.sqrt(distances), weights, threads)
    G = sp.csr_matrix((weights, neighbors.ravel().astype(np.int32), np.arange(0, n * K + 1, K)), shape=(n, n))
    G = (G + G.T - G.multiply(G.T)).tocoo()
    keep = G.data >= G.data.max() / EPOCHS
    return G.row[keep].astype(np.int32), G.col[keep].astype(np.int32), (G.data[keep] / G.data.max()).astype(np.float32)


def initial_layout(n):
    """The first two coordinates, each column rescaled to [0, 10] as umap-learn does before its
    optimisation (umap_optimize rescales the same way itself)."""
    Y = cells(n)[0][:, :2].astype(np.float32)
    return np.ascontiguousarray(10 * (Y - Y.min(0)) / (Y.max(0) - Y.min(0)))


def trustworthiness(n, E):
    from sklearn.manifold import trustworthiness as sk_trustworthiness

    X = cells(n)[0]
    sample = np.random.default_rng(1).choice(n, min(n, SUBSAMPLE), replace=False)
    return sk_trustworthiness(X[sample], E[sample], n_neighbors=10)


def umap_learn_layout(n, head, tail, weights, threads):
    import numba
    from umap.umap_ import find_ab_params, make_epochs_per_sample, optimize_layout_euclidean

    a, b = find_ab_params(1.0, 0.1)
    numba.set_num_threads(threads)

    def layout(E, h, t, w):
        rng_state = np.random.RandomState(0).randint(np.iinfo(np.int32).min + 1, np.iinfo(np.int32).max - 1, 3)
        return optimize_layout_euclidean(E, E, h, t, EPOCHS, len(E), make_epochs_per_sample(w, EPOCHS), a, b,
                                         rng_state.astype(np.int64), 1.0, 1.0, 5.0, parallel=True)

    # numba compiles on the first call: a tiny graph first.
    layout(np.random.default_rng(0).random((20, 2), np.float32), np.arange(19, dtype=np.int32),
           np.arange(1, 20, dtype=np.int32), np.ones(19, np.float32))
    E = initial_layout(n)
    seconds = best_time(lambda: layout(E, head, tail, weights), repeat=1)
    return seconds, E, (a, b)


def pacmap_arguments(PCs, neighbors, distances, iterations=PACMAP_ITERATIONS):
    """The keyword arguments of pacmap (or, with max_distance, localmap) over PCs with fresh zeroed
    outputs, PaCMAP's default pair counts and the given iterations of its three phases."""
    n = len(PCs)
    nn, extra, mn, fp = PACMAP_PAIRS
    z = np.zeros
    return dict(PCs=PCs, embedding=z((n, 2), np.float32), momentum=z((n, 2), np.float32),
                velocity=z((n, 2), np.float32), gradients=z((n, 2), np.float32),
                total_distances=z(n, np.float32), neighbor_pairs=z((n, nn), np.uint32),
                mid_near_pairs=z((n, mn), np.uint32), further_pairs=z((n, fp), np.uint32),
                neighbor_pair_indices=z(2 * n * nn, np.uint32), neighbor_pair_indptr=z(n + 1, np.uint32),
                mid_near_pair_indices=z(2 * n * mn, np.uint32), mid_near_pair_indptr=z(n + 1, np.uint32),
                further_pair_indices=z(2 * n * fp, np.uint32), further_pair_indptr=z(n + 1, np.uint32),
                neighbors=neighbors, distances=distances, num_neighbors=nn, num_extra_neighbors=extra,
                num_mid_near_pairs=mn, num_further_pairs=fp, num_phase_1_iterations=iterations[0],
                num_phase_2_iterations=iterations[1], num_phase_3_iterations=iterations[2],
                learning_rate=1.0, seed=0, match_parallel=False, neighbors_key="neighbors")


def run(report, scale, threads):
    embed = module("embed")
    n = int(200_000 * scale)
    head, tail, weights = umap_graph(embed, n, threads)

    peer, E_peer, (a, b) = umap_learn_layout(n, head, tail, weights, threads)

    def ours(t):
        E = initial_layout(n)
        return best_time(lambda: embed.umap_optimize(E, head, tail, weights, EPOCHS, a, b, 1.0, 1.0, 5, 0, t),
                         repeat=1), E

    parallel, E_parallel = ours(threads)
    serial, E_serial = ours(1)
    name = f"umap_optimize {n} cells, {len(head)} edges"
    report.add(name, threads, parallel, peer, f"umap-learn optimize_layout_euclidean, {threads} numba threads")
    report.add(name, 1, serial, peer, f"umap-learn optimize_layout_euclidean, {threads} numba threads")
    print(f"    trustworthiness (10 neighbours, {min(n, SUBSAMPLE)} cells): umap_optimize {threads} threads "
          f"{trustworthiness(n, E_parallel):.4f}, serial {trustworthiness(n, E_serial):.4f}, umap-learn "
          f"{trustworthiness(n, E_peer):.4f}")

    nn, extra, _, _ = PACMAP_PAIRS
    neighbors, distances = nearest(n, nn + extra)
    PCs = cells(n)[0]

    for name, call, extra_args in (("pacmap", embed.pacmap, {}), ("localmap", embed.localmap, {"max_distance": 10.0})):
        arrays = pacmap_arguments(PCs, neighbors, distances)
        seconds = best_time(lambda: call(**arrays, **extra_args, num_threads=threads), repeat=1)
        report.add(f"{name} {n} cells, {sum(PACMAP_ITERATIONS)} iterations", threads, seconds, serial,
                   "umap_optimize serial, same cells")
        print(f"    trustworthiness of the {name} layout: {trustworthiness(n, arrays['embedding']):.4f}")
