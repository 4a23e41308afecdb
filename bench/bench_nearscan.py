"""nearscan_self against faiss's IndexIVFFlat over the same centroids and number of clusters
searched, and against scikit-learn's brute-force NearestNeighbors, with the recall of each."""

import time

import numpy as np

from harness import (CLUSTERS, CLUSTERS_SEARCHED, NEIGHBOURS, best_time, cluster_search, clustered_cells, module,
                     pc_like_cells)

RECALL_QUERIES = 2000
# scikit-learn's brute force costs the same per query row: it is timed on this many rows and scaled.
SKLEARN_QUERIES = 20_000


def recall(found, truth):
    return float(np.mean([len(set(f) & set(t)) / len(t) for f, t in zip(found, truth)]))


def run(report, scale, threads):
    import faiss
    from sklearn.neighbors import NearestNeighbors
    from threadpoolctl import threadpool_limits

    nearscan = module("nearscan")
    n = int(200_000 * scale)
    k = NEIGHBOURS
    data = clustered_cells(n, CLUSTERS)
    Xs, ids, centroids, counts, norms = data
    dims = Xs.shape[1]

    times = {}
    for t in (1, threads):
        times[t] = best_time(lambda: cluster_search(nearscan, data, t), repeat=2)
    neighbors, _ = cluster_search(nearscan, data, threads)

    faiss.omp_set_num_threads(threads)
    quantizer = faiss.IndexFlatL2(dims)
    quantizer.add(centroids)
    index = faiss.IndexIVFFlat(quantizer, dims, CLUSTERS)
    index.add(Xs)
    index.nprobe = CLUSTERS_SEARCHED
    faiss_time = best_time(lambda: index.search(Xs, k + 1), repeat=1)
    _, faiss_found = index.search(Xs, k + 1)

    nn = NearestNeighbors(n_neighbors=k + 1, algorithm="brute", n_jobs=threads).fit(Xs)
    queries = min(n, SKLEARN_QUERIES)
    with threadpool_limits(threads):
        t0 = time.perf_counter()
        nn.kneighbors(Xs[:queries])
        sklearn_time = (time.perf_counter() - t0) * n / queries

    for t in (1, threads):
        report.add(f"nearscan_self {n}x{dims} k={k}", t, times[t], faiss_time if t == threads else None,
                   f"faiss IndexIVFFlat nprobe={CLUSTERS_SEARCHED} of {CLUSTERS}")
    report.add(f"nearscan_self {n}x{dims} k={k}", threads, times[threads], sklearn_time,
               f"sklearn brute NearestNeighbors (timed on {queries} rows, scaled)")

    rows = np.random.default_rng(0).choice(n, min(n, RECALL_QUERIES), replace=False)
    exact = faiss.IndexFlatL2(dims)
    exact.add(Xs)
    _, truth = exact.search(Xs[rows], k + 1)
    truth = [t[t != r][:k] for t, r in zip(truth, rows)]
    position = np.empty(n, np.int64)
    position[ids] = np.arange(n)
    ours = [position[neighbors[r]] for r in rows]
    theirs = [f[f != r][:k] for f, r in zip(faiss_found[rows], rows)]
    print(f"    recall@{k} on {len(rows)} rows: nearscan {recall(ours, truth):.4f}, "
          f"faiss IndexIVFFlat {recall(theirs, truth):.4f}")
