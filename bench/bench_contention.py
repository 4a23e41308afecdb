"""The longest parallel call of each module that polls for interrupts, timed quiet and beside one
Python thread that runs bytecode without pause (as in a notebook with a background thread, or a
service that computes in a thread pool). Each call is timed in alternation, quiet then busy, and
the best of each is kept; the ratio column is quiet / busy (1: the busy thread costs nothing)."""

import threading

import numpy as np

from harness import best_time, cells_by_genes, cluster_search, clustered_cells, module, CLUSTERS

ROUNDS = 3


class BusyThread:
    """A Python thread that holds the interpreter lock whenever the interpreter lets it."""

    def __enter__(self):
        self.stop = False
        self.thread = threading.Thread(target=self._spin, daemon=True)
        self.thread.start()
        return self

    def _spin(self):
        while not self.stop:
            pass

    def __exit__(self, *exc):
        self.stop = True
        self.thread.join()


def timed(call, prepare):
    """Seconds of call() alone, after prepare() (Python work that a busy thread would slow too)."""
    if prepare:
        prepare()
    return best_time(call, repeat=1)


def quiet_and_busy(call, prepare=None):
    quiet = busy = float("inf")
    for _ in range(ROUNDS):
        quiet = min(quiet, timed(call, prepare))
        with BusyThread():
            busy = min(busy, timed(call, prepare))
    return quiet, busy


def calls(scale, threads):
    """(name, team size, call, prepare) of each module's longest polling call, on data of about a
    second; prepare (or None) resets the call's inputs in place before it is timed."""
    import bench_eigenbasis
    import bench_embed
    import bench_harmonize
    import bench_modclust

    # eigenbasis: 20,000 x 300 at 10 %, k 5, subspace 30, 30 restarts of the parallel formulation (a
    # tolerance below 0: never converged).
    eigenbasis = module("eigenbasis")
    X = bench_eigenbasis.planted(max(2000, int(20_000 * scale)), 300, density=0.1, rank=20)
    C = X.tocsc()
    pcs = np.empty((X.shape[0], 5), np.float32)
    yield "irlba 30 iterations, parallel", 4, lambda: eigenbasis.irlba(
        X.data, X.indices, X.indptr, C.data, C.indices, C.indptr, X.shape[0], X.shape[1], 5, 30, -1.0, 30, 7,
        True, True, 4, 1024, pcs), None

    # csr_tocsc at 100,000 x 20,000 with 300 entries a row, some 30 ms.
    csrcore, genevar = module("csrcore"), module("genevar")
    A = cells_by_genes(max(1000, int(100_000 * scale)), 20_000, 300)
    n_row, n_col = A.shape
    Bp, Bi, Bx = np.empty(n_col + 1, A.indptr.dtype), np.empty(A.nnz, A.indptr.dtype), np.empty(A.nnz, np.uint32)
    Ax = A.data.view(np.uint32)
    yield "csr_tocsc", threads, lambda: csrcore.csr_tocsc(n_row, n_col, A.indptr, A.indices, Ax, Bp, Bi, Bx,
                                                          threads), None
    # The genevar benchmark's matrix (3·10^8 entries at scale 1): the call takes some 70 ms, of
    # which a busy thread's one wait for the lock at its end is 5 ms.
    S = cells_by_genes(int(200_000 * scale), 20_000, 1500)
    mean, var, nonzero = np.empty(n_col, np.float32), np.empty(n_col, np.float32), np.empty(n_col, np.uint32)
    yield "gene_mean_and_variance_csr", threads, lambda: genevar.gene_mean_and_variance_csr(
        S.data, S.indices, S.indptr, None, S.shape[0], n_col, mean, var, nonzero, threads), None

    nearscan = module("nearscan")
    data = clustered_cells(max(5000, int(200_000 * scale)), CLUSTERS)
    yield "nearscan_self", threads, lambda: cluster_search(nearscan, data, threads), None

    modclust = module("modclust")
    n = max(2000, int(50_000 * scale))
    G, neighbors = bench_modclust.cached_graph(n, threads)
    resolutions = np.array(bench_modclust.RESOLUTIONS, np.float32)
    rows, counts = np.empty((len(resolutions), n), np.uint32), np.empty(len(resolutions), np.uint32)
    yield "modclust_multiresolution", threads, lambda: modclust.modclust_multiresolution(
        G.data, G.indices, G.indptr, neighbors, rows, counts, resolutions, 1, 0, threads), None

    embed = module("embed")
    n = max(2000, int(50_000 * scale))
    head, tail, weights = bench_embed.umap_graph(embed, n, threads)

    E0 = bench_embed.initial_layout(n)
    E = E0.copy()

    def umap_prepare():
        E[:] = E0

    yield "umap_optimize", threads, lambda: embed.umap_optimize(E, head, tail, weights, bench_embed.EPOCHS, 1.577,
                                                                 0.895, 1.0, 1.0, 5, 0, threads), umap_prepare

    nn, extra, _, _ = bench_embed.PACMAP_PAIRS
    pair_neighbors, distances = bench_embed.nearest(n, nn + extra)
    PCs = bench_embed.cells(n)[0]

    # pacmap sets its layout and moments from PCs itself, and rewrites its pair lists.
    arguments = bench_embed.pacmap_arguments(PCs, pair_neighbors, distances, (50, 50, 100))
    yield "pacmap 200 iterations", threads, lambda: embed.pacmap(**arguments, num_threads=threads), None

    harmonize = module("harmonize")
    n = max(5000, int(50_000 * scale))
    cells, batch = bench_harmonize.batched_cells(n)
    clusters = bench_harmonize.CLUSTERS
    Y0 = bench_harmonize.unit(cells[np.random.default_rng(1).choice(n, clusters, replace=False)])
    Z, Y, R = np.empty_like(cells), np.empty_like(Y0), np.empty((n, clusters), np.float32)

    Z0 = bench_harmonize.unit(cells)

    def harmony_prepare():
        Z[:] = Z0
        Y[:] = Y0

    yield "harmony 2 x 10 iterations", threads, lambda: harmonize.harmony(
        cells, Z, Y, R, batch, num_batches=bench_harmonize.BATCHES, max_iterations=2, max_clustering_iterations=10,
        block_proportion=0.05, tolerance=float("-inf"), early_stopping=True, clustering_tolerance=float("-inf"),
        theta=2.0, tau=0.0, alpha=bench_harmonize.BATCHES * clusters / n, sigma=0.1, chunk_size=256, seed=0,
        verbose=False, num_threads=threads), harmony_prepare


def run(report, scale, threads):
    print("# beside a busy Python thread: ours = busy, peer = the same call quiet, ratio = quiet / busy")
    for name, team, call, prepare in calls(scale, threads):
        timed(call, prepare)  # warm-up: first-touch pages, caches of generated data
        quiet, busy = quiet_and_busy(call, prepare)
        report.add(f"{name}, busy thread", team, busy, quiet, "the same call, quiet")
