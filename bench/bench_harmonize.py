"""harmonize against harmonypy: Harmony on 200,000 simulated cells (50 components, 4 batches, 100
clusters) with a fixed amount of work (2 outer iterations of 10 clustering iterations each, no
early convergence), the batch mixing both reach, and row normalization and label transfer against
their NumPy expressions. harmonypy's ridge penalty is 1 for every batch and cluster, ours alpha × E:
alpha = 1 / (the mean of E) = batches × clusters / cells makes the two penalties alike."""

import logging
import warnings

import numpy as np

from harness import best_time, module, pc_like_cells

DIMS, BATCHES, CLUSTERS, CHUNK = 50, 4, 100, 256
OUTER, CLUSTERING = 2, 10


def batched_cells(n, seed=0):
    """pc_like_cells with a random batch per cell and a per-batch offset of the coordinates."""
    rng = np.random.default_rng(seed)
    X = pc_like_cells(n, DIMS, seed)
    batch = rng.integers(0, BATCHES, n).astype(np.uint32)
    offsets = rng.standard_normal((BATCHES, DIMS)).astype(np.float32) * X.std(0)
    return X + offsets[batch], batch


def unit(x):
    return (x / np.linalg.norm(x, axis=1, keepdims=True)).astype(np.float32)


def mixing(Z, batch, sample=2000, k=30, seed=0):
    """Mean entropy of the batches among the k nearest neighbours (cosine) of sampled cells,
    relative to the entropy of the overall batch shares (1: perfectly mixed)."""
    rng = np.random.default_rng(seed)
    U = unit(Z)
    cells = rng.choice(len(U), min(sample, len(U)), replace=False)
    sim = U[cells] @ U.T
    sim[np.arange(len(cells)), cells] = -np.inf
    idx = np.argpartition(-sim, k, axis=1)[:, :k]
    shares = np.stack([(batch[idx] == b).mean(1) for b in range(BATCHES)], 1)
    with np.errstate(divide="ignore", invalid="ignore"):
        h = -np.nansum(shares * np.log(shares), 1)
    p = np.bincount(batch, minlength=BATCHES) / len(batch)
    return h.mean() / -(p * np.log(p)).sum()


def run(report, scale, threads):
    import harmonypy
    import pandas as pd
    from threadpoolctl import threadpool_limits

    harmonize = module("harmonize")
    n = int(200_000 * scale)
    PCs, batch = batched_cells(n)
    rng = np.random.default_rng(1)
    Y0 = unit(PCs[rng.choice(n, CLUSTERS, replace=False)])
    never = float("-inf")  # every iteration runs
    args = dict(num_batches=BATCHES, max_iterations=OUTER, max_clustering_iterations=CLUSTERING,
                block_proportion=0.05, tolerance=never, early_stopping=True, clustering_tolerance=never, theta=2.0,
                tau=0.0, alpha=BATCHES * CLUSTERS / n, sigma=0.1, chunk_size=CHUNK, seed=0, verbose=False)
    out = {}

    def ours(num_threads=None):
        Z, Y, R = unit(PCs), Y0.copy(), np.empty((n, CLUSTERS), np.float32)
        if num_threads is None:
            harmonize.harmony_original(PCs, Z, Y, R, batch, **args)
        else:
            harmonize.harmony(PCs, Z, Y, R, batch, **args, num_threads=num_threads)
        out["Z"] = Z

    meta = pd.DataFrame({"batch": batch.astype(str)})
    logging.getLogger("harmonypy").setLevel(logging.WARNING)

    def theirs(iterations):
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            ho = harmonypy.run_harmony(PCs, meta, "batch", theta=2.0, sigma=0.1, nclust=CLUSTERS, tau=0,
                                       block_size=0.05, max_iter_harmony=iterations, max_iter_kmeans=CLUSTERING,
                                       epsilon_cluster=never, epsilon_harmony=never, verbose=False, random_state=0)
        out["hp"] = ho.Z_corr.T

    t_original = best_time(ours, repeat=1)
    mix_original = mixing(out["Z"], batch)
    t_one = best_time(lambda: ours(1), repeat=2)
    t_many = best_time(lambda: ours(threads), repeat=2)
    mix_ours = mixing(out["Z"], batch)
    hp = {}
    for blas_threads in (1, threads):
        # harmonypy's iterations alone: the whole run less its k-means start.
        with threadpool_limits(blas_threads):
            start = best_time(lambda: theirs(0), repeat=1)
            hp[blas_threads] = best_time(lambda: theirs(OUTER), repeat=1) - start
    mix_hp = mixing(out["hp"], batch)
    work = f"{OUTER} x {CLUSTERING} iterations"
    report.add(f"harmony_original, {work}", 1, t_original, hp[1], "harmonypy (1 BLAS thread)")
    report.add(f"harmony, {work}", 1, t_one, hp[1], "harmonypy (1 BLAS thread)")
    report.add(f"harmony, {work}", threads, t_many, hp[threads], f"harmonypy ({threads} BLAS threads)")
    report.add(f"harmony, {work}", threads, t_many, t_one, "harmony on 1 thread")
    print(f"harmony: {n:,} cells x {DIMS} components, {BATCHES} batches, {CLUSTERS} clusters, chunks of {CHUNK}; "
          f"batch mixing (1 = perfect) before {mixing(PCs, batch):.3f}, harmony {mix_ours:.3f}, "
          f"harmony_original {mix_original:.3f}, harmonypy {mix_hp:.3f}")

    arr = pc_like_cells(n * 5, DIMS)
    res = np.empty_like(arr)
    t_rows = best_time(lambda: harmonize.normalize_rows(arr, res, threads, False))
    t_np = best_time(lambda: np.divide(arr, np.linalg.norm(arr, axis=1, keepdims=True), out=res))
    report.add("normalize_rows", threads, t_rows, t_np, "NumPy x / norm(x)", nbytes=2 * arr.nbytes)

    num_reference, k, num_types = n * 5, 30, 40
    types = rng.integers(0, num_types, num_reference).astype(np.uint32)
    neighbors = rng.integers(0, num_reference, (num_reference, k)).astype(np.uint32)
    best_types, conf = np.empty(num_reference, np.uint32), np.empty(num_reference, np.float32)
    next_types, next_conf = np.empty_like(best_types), np.empty_like(conf)

    def transfer():
        harmonize.label_transfer(neighbors, types, num_types, best_types, conf, next_types, next_conf, threads)

    def numpy_vote():
        labels = types[neighbors]
        counts = np.zeros((num_reference, num_types), np.int32)
        np.add.at(counts, (np.repeat(np.arange(num_reference), k), labels.ravel()), 1)
        best = counts.argmax(1)
        counts[np.arange(num_reference), best] = -1
        return best, counts.argmax(1)

    t_vote = best_time(transfer)
    t_np_vote = best_time(numpy_vote, repeat=1)
    report.add("label_transfer (with next best)", threads, t_vote, t_np_vote, "NumPy bincount + argmax")
