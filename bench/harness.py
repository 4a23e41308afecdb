"""Timing, generated data and the report table shared by the benchmarks."""

import functools
import os
import sys
import time

import numpy as np
import scipy.sparse as sp

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD_DIR = os.environ.get("VARDLE_BUILD_DIR", os.path.join(ROOT, "build"))
sys.path.insert(0, BUILD_DIR)
sys.path.insert(0, os.path.join(BUILD_DIR, "bench"))


def best_level():
    flags = set()
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("flags"):
                flags = set(line.split(":", 1)[1].split())
                break
    if {"avx512f", "avx512bw", "avx512cd", "avx512dq", "avx512vl"} <= flags:
        return 4
    if {"avx2", "bmi2", "fma", "movbe"} <= flags:
        return 3
    return 2


LEVEL = best_level()


def module(name):
    import importlib

    return importlib.import_module(f"vardle.x86_64_v{LEVEL}.{name}")


def best_time(f, repeat=3):
    """The fastest of `repeat` runs of f(), in seconds."""
    best = float("inf")
    for _ in range(repeat):
        t0 = time.perf_counter()
        f()
        best = min(best, time.perf_counter() - t0)
    return best


@functools.lru_cache(maxsize=None)
def triad_bandwidth(threads):
    import _stream

    return _stream.triad(50_000_000, threads, 5)


@functools.lru_cache(maxsize=None)
def cells_by_genes(n_cells, n_genes, per_row, seed=0):
    """A float32/int32 CSR count matrix with `per_row` sorted, distinct columns in every row."""
    rng = np.random.default_rng(seed)
    per_row = min(per_row, n_genes)
    step = n_genes / per_row
    base = np.floor(np.arange(per_row) * step).astype(np.int32)
    jitter = max(int(step) - 1, 0)
    indices = np.empty(n_cells * per_row, np.int32)
    chunk = max(1, 10_000_000 // per_row)
    for start in range(0, n_cells, chunk):
        stop = min(n_cells, start + chunk)
        block = base[None, :] + (rng.integers(0, jitter + 1, (stop - start, per_row), dtype=np.int32) if jitter else 0)
        indices[start * per_row : stop * per_row] = block.ravel()
    data = rng.integers(1, 30, n_cells * per_row, dtype=np.int32).astype(np.float32)
    indptr = np.arange(0, (n_cells + 1) * per_row, per_row, dtype=np.int64)
    if indptr[-1] < 2**31:
        indptr = indptr.astype(np.int32)
    return sp.csr_matrix((data, indices, indptr), shape=(n_cells, n_genes))


class Report:
    """Rows of (kernel, threads, our time, peer time, bytes moved), printed as a table with the
    peer/ours ratio and the bandwidth next to the triad's."""

    def __init__(self):
        self.rows = []

    def add(self, kernel, threads, ours, peer, peer_name, nbytes=None):
        self.rows.append((kernel, threads, ours, peer, peer_name, nbytes))
        self._print_row(self.rows[-1])

    @staticmethod
    def header():
        print(f"{'kernel':<42} {'thr':>3} {'ours ms':>9} {'peer ms':>9} {'ratio':>7}  {'GB/s':>7} {'triad':>6}  peer")
        sys.stdout.flush()

    @staticmethod
    def _print_row(row):
        kernel, threads, ours, peer, peer_name, nbytes = row
        ratio = f"{peer / ours:7.2f}" if peer else "      -"
        peer_s = f"{peer * 1e3:9.4g}" if peer else "        -"
        if nbytes:
            gbs = nbytes / ours / 1e9
            triad = gbs * 1e9 / triad_bandwidth(max(threads, 1))
            bw = f"{gbs:7.2f} {triad:6.2f}"
        else:
            bw = f"{'-':>7} {'-':>6}"
        print(f"{kernel:<42} {threads:>3} {ours * 1e3:9.4g} {peer_s} {ratio}  {bw}  {peer_name}")
        sys.stdout.flush()


@functools.lru_cache(maxsize=None)
def pc_like_cells(n_cells, dims=50, seed=0):
    """Float32 coordinates like the principal components of cells: 40 overlapping cell types, each
    a 10-dimensional Gaussian manifold, in dimensions whose variances decay by 0.93 per component,
    plus noise. Cluster-restricted search at 16 of 512 clusters finds about 98% of the true
    neighbours of such data."""
    rng = np.random.default_rng(seed)
    types, latent = 40, 10
    spectrum = 0.93 ** np.arange(dims)
    centers = rng.standard_normal((types, dims)) * (2.0 * spectrum)
    loadings = rng.standard_normal((types, dims, latent)) * spectrum[None, :, None]
    labels = rng.choice(types, n_cells, p=rng.dirichlet(np.full(types, 2.0)))
    X = np.empty((n_cells, dims), np.float32)
    for start in range(0, n_cells, 50_000):
        part = labels[start : start + 50_000]
        z = rng.standard_normal((len(part), latent))
        X[start : start + len(part)] = (centers[part] + np.einsum("ndl,nl->nd", loadings[part], z)
                                        + rng.standard_normal((len(part), dims)) * (0.5 * np.sqrt(spectrum)))
    return X


@functools.lru_cache(maxsize=None)
def clustered_cells(n_cells, num_clusters, dims=50, seed=0):
    """pc_like_cells grouped by cluster as nearscan reads them: (X in cluster order, the cell of
    each row, the centroids of faiss's k-means, rows per cluster, squared row norms)."""
    import faiss

    X = pc_like_cells(n_cells, dims, seed)
    kmeans = faiss.Kmeans(dims, num_clusters, niter=10, seed=1)
    kmeans.train(X)
    quantizer = faiss.IndexFlatL2(dims)
    quantizer.add(kmeans.centroids)
    _, labels = quantizer.search(X, 1)
    order = np.argsort(labels.ravel(), kind="stable")
    Xs = np.ascontiguousarray(X[order])
    counts = np.bincount(labels.ravel(), minlength=num_clusters).astype(np.uint32)
    return Xs, order.astype(np.uint32), np.ascontiguousarray(kmeans.centroids), counts, (Xs * Xs).sum(1, dtype=np.float32)


# Sizes of the neighbour search in the benchmarks.
NEIGHBOURS, CLUSTERS, CLUSTERS_SEARCHED, CHUNK_KMEANS, CHUNK_SEARCH = 15, 512, 16, 1024, 256


def cluster_search(nearscan, data, threads, k=NEIGHBOURS, searched=CLUSTERS_SEARCHED):
    """nearscan_self over clustered_cells data; returns (neighbours, distances) in row order."""
    Xs, ids, centroids, counts, norms = data
    n = len(Xs)
    neighbors, distances = np.empty((n, k), np.uint32), np.empty((n, k), np.float32)
    centroid_distances, nearest = np.empty((n, searched), np.float32), np.empty((n, searched), np.uint32)
    nearscan.nearscan_self(Xs, ids, centroids, counts, neighbors, distances, norms, centroid_distances, nearest, k,
                           searched, CHUNK_KMEANS, CHUNK_SEARCH, False, threads)
    return neighbors, distances


@functools.lru_cache(maxsize=None)
def neighbour_matrix(n_cells, threads):
    """The k-nearest-neighbour matrix of pc_like_cells in cell order, as sharegraph reads it."""
    data = clustered_cells(n_cells, CLUSTERS)
    neighbors, _ = cluster_search(module("nearscan"), data, threads)
    in_cell_order = np.empty_like(neighbors)
    in_cell_order[data[1]] = neighbors
    return in_cell_order
