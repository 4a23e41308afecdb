"""modclust against python-igraph's community_leiden and leidenalg on the shared-nearest-neighbour
graph (k = 15) of 200,000 simulated cells, and the multi-resolution form against sequential calls."""

import os
import random
import time

import numpy as np
import scipy.sparse as sp

from harness import BUILD_DIR, best_time, module

K = 15
# Two shared neighbourhood members make an edge: Jaccard >= 2/30, about the 1/15 pruning that SNN
# clustering commonly applies.
MIN_SHARED = 2
RESOLUTIONS = [0.25, 0.4, 0.6, 0.8, 1.0, 1.5, 2.0, 3.0]


def simulated_cells(n, dims=16, clusters=40, seed=0):
    """Cells drawn from a mixture of anisotropic Gaussians of unequal sizes, in random order."""
    rng = np.random.default_rng(seed)
    sizes = np.maximum(1, np.round(rng.dirichlet(np.full(clusters, 0.7)) * n)).astype(int)
    sizes[np.argmax(sizes)] += n - sizes.sum()
    centres = rng.normal(0, 4.0, (clusters, dims))
    X = np.concatenate([c + rng.normal(0, 1, (s, dims)) * rng.uniform(0.5, 1.5, dims) for c, s in zip(centres, sizes)])
    return X[rng.permutation(n)].astype(np.float32)


def nearest_neighbors(X, k, threads):
    from sklearn.neighbors import NearestNeighbors

    found = NearestNeighbors(n_neighbors=k + 1, n_jobs=threads).fit(X).kneighbors(X, return_distance=False)
    n = len(X)
    own = found == np.arange(n)[:, None]
    own[~own.any(1), -1] = True  # a row that misses its own cell drops its farthest entry
    return found[~own].reshape(n, k).astype(np.uint32)


def snn_graph(neighbors, min_shared):
    """The Jaccard-weighted shared-nearest-neighbour graph: cells i and x are joined when their
    neighbourhoods (each cell counted in its own) share s >= min_shared members, with weight
    s / (2 (k + 1) - s)."""
    n, k = neighbors.shape
    members = np.concatenate([np.arange(n, dtype=np.uint32)[:, None], neighbors], axis=1)
    A = sp.csr_matrix((np.ones(members.size, np.float32), members.ravel(), np.arange(0, members.size + 1, k + 1)),
                      shape=(n, n))
    shared = (A @ A.T).tocsr()
    shared.setdiag(0)
    shared.data[shared.data < min_shared] = 0
    shared.eliminate_zeros()
    shared.sort_indices()
    s = shared.data.astype(np.uint32)
    weights = s.astype(np.float32) / (2 * (k + 1) - s).astype(np.float32)
    return sp.csr_matrix((weights, shared.indices.astype(np.int32), shared.indptr.astype(np.int32)), shape=(n, n))


def cached_graph(n, threads):
    """The benchmark graph, built once per size and kept in the build directory."""
    path = os.path.join(BUILD_DIR, "bench_cache", f"modclust_snn_{n}_{K}_{MIN_SHARED}.npz")
    if os.path.exists(path):
        z = np.load(path)
        return sp.csr_matrix((z["data"], z["indices"], z["indptr"]), shape=(n, n)), z["neighbors"]
    t0 = time.perf_counter()
    neighbors = nearest_neighbors(simulated_cells(n), K, threads)
    G = snn_graph(neighbors, MIN_SHARED)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    np.savez(path, data=G.data, indices=G.indices, indptr=G.indptr, neighbors=neighbors)
    print(f"(built the SNN graph of {n:,} cells in {time.perf_counter() - t0:.0f} s)")
    return G, neighbors


def run(report, scale, threads):
    import igraph
    import leidenalg

    modclust = module("modclust")
    n = int(200_000 * scale)
    G, neighbors = cached_graph(n, threads)
    edges = G.nnz // 2
    upper = sp.triu(G, 1).tocoo()
    g = igraph.Graph(n=n, edges=np.column_stack([upper.row, upper.col]).tolist(),
                     edge_attrs={"weight": upper.data.astype(float).tolist()})

    weights = g.es["weight"]

    def modularity(labels, resolution=1.0):
        # Graph.modularity of python-igraph 0.10 drops its resolution; GraphBase.modularity keeps it
        # (weights as a list: given by attribute name it reads freed memory).
        return igraph.GraphBase.modularity(g, list(labels), weights, float(resolution))

    labels = np.empty(n, np.uint32)

    def ours(resolution=1.0, out=labels):
        return modclust.modclust(G.data, G.indices, G.indptr, neighbors, out, resolution, 1, 0, False)

    t_ours = best_time(ours)
    q_ours = modularity(labels)

    random.seed(0)
    found = {}

    def igraph_leiden():
        found["igraph"] = g.community_leiden(objective_function="modularity", weights="weight",
                                             resolution_parameter=1.0).membership

    def leidenalg_leiden():
        found["leidenalg"] = leidenalg.find_partition(g, leidenalg.RBConfigurationVertexPartition, weights="weight",
                                                      resolution_parameter=1.0, seed=0).membership

    t_igraph = best_time(igraph_leiden, repeat=1)
    t_leidenalg = best_time(leidenalg_leiden, repeat=1)
    print(f"SNN graph: {n:,} cells, k = {K}, {edges:,} edges; modularity at resolution 1: modclust {q_ours:.4f}, "
          f"community_leiden {modularity(found['igraph']):.4f}, leidenalg {modularity(found['leidenalg']):.4f}")
    report.add("modclust", 1, t_ours, t_igraph, "igraph community_leiden (modularity)")
    report.add("modclust", 1, t_ours, t_leidenalg, "leidenalg RBConfigurationVertexPartition")
    print(f"modclust: {edges / t_ours / 1e6:.1f} million edges per second")

    resolutions = np.array(RESOLUTIONS, np.float32)
    rows = np.empty((len(resolutions), n), np.uint32)
    counts = np.empty(len(resolutions), np.uint32)

    def sequential():
        for i, r in enumerate(resolutions):
            ours(r, rows[i])

    def together():
        modclust.modclust_multiresolution(G.data, G.indices, G.indptr, neighbors, rows, counts, resolutions, 1, 0,
                                          threads)

    t_sequential = best_time(sequential, repeat=1)
    t_together = best_time(together, repeat=2)
    report.add(f"modclust_multiresolution, {len(resolutions)} res.", threads, t_together, t_sequential,
               f"{len(resolutions)} sequential modclust calls")
    print(f"modclust_multiresolution: {len(resolutions) * edges / t_together / 1e6:.1f} million edges per second; "
          "modularities " + ", ".join(f"{modularity(row, r):.3f} (resolution {r:g})" for row, r in zip(rows, resolutions)))
