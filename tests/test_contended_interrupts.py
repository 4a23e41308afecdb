"""Ctrl-C during a long parallel call while another Python thread runs bytecode without pause: the
call's polls space out their waits for the interpreter lock, but SIGINT still stops it promptly
with KeyboardInterrupt, and the interpreter works afterwards. In subprocesses with timeouts."""

import pytest

from support import BEST_LEVEL, SANITIZED, run_python

PRELUDE = f"""
import importlib, os, signal, threading, time, traceback
import numpy as np, scipy.sparse as sp

def module(name):
    return importlib.import_module(f"vardle.x86_64_v{BEST_LEVEL}." + name)

stop = False
def spin():
    while not stop:
        pass

def random_csr(n_row, n_col, per_row, seed=0):
    # Sorted distinct columns in every row, values 1 to 19.
    rng = np.random.default_rng(seed)
    step = n_col // per_row
    indices = (np.arange(per_row) * step + rng.integers(0, step, (n_row, per_row))).astype(np.int32).ravel()
    data = rng.integers(1, 20, indices.size).astype(np.float32)
    return sp.csr_matrix((data, indices, np.arange(0, indices.size + 1, per_row, dtype=np.int32)), shape=(n_row, n_col))

def interrupted(call, repeat=False):
    # SIGINT 0.3 s into the call (or into a loop of calls), beside a busy thread; prints how long
    # after the signal KeyboardInterrupt arrived and whether it left a vardle routine.
    global stop
    busy = threading.Thread(target=spin, daemon=True)
    busy.start()
    sent = []
    def send():
        sent.append(time.perf_counter())
        os.kill(os.getpid(), signal.SIGINT)
    timer = threading.Timer(0.3, send)
    timer.start()
    try:
        while True:
            call()
            if not repeat:
                break
        print("completed")
    except KeyboardInterrupt as e:
        names = [entry.name for entry in traceback.extract_tb(e.__traceback__)]
        print("KeyboardInterrupt", f"{{time.perf_counter() - sent[0]:.3f}}",
              any(name.startswith("vardle.") for name in names))
    timer.join()
    stop = True
    busy.join()
"""

# Calls that run for many seconds (or a loop of shorter calls), then a small call of the same
# function that must still work.
CASES = {
    "irlba": """
        eigenbasis = module("eigenbasis")
        rng = np.random.default_rng(0)
        X = sp.random(20_000, 300, density=0.1, format="csr", dtype=np.float32, random_state=rng)
        X.data[:] = rng.integers(1, 20, X.nnz)
        C = X.tocsc()
        def run(iterations):
            pcs = np.empty((X.shape[0], 5), np.float32)
            eigenbasis.irlba(X.data, X.indices, X.indptr, C.data, C.indices, C.indptr, X.shape[0], X.shape[1],
                             5, 30, -1.0, iterations, 7, True, True, 4, 1024, pcs)
            return pcs
        long_call, small_call = (lambda: run(1_000_000)), (lambda: np.isfinite(run(3)).all())
        repeat = False
        """,
    "csr_tocsc": """
        csrcore = module("csrcore")
        A = random_csr(100_000, 20_000, 100)
        Bp, Bi, Bx = (np.empty(A.shape[1] + 1, np.int32), np.empty(A.nnz, np.int32), np.empty(A.nnz, np.uint32))
        def long_call():
            csrcore.csr_tocsc(A.shape[0], A.shape[1], A.indptr, A.indices, A.data.view(np.uint32), Bp, Bi, Bx, 8)
        def small_call():
            long_call()
            B = A.tocsc()
            return (Bp == B.indptr).all() and (Bx.view(np.float32) == B.data).all()
        repeat = True
        """,
    "gene_mean_and_variance_csr": """
        genevar = module("genevar")
        A = random_csr(100_000, 20_000, 100)
        mean, var, nonzero = np.empty(20_000, np.float32), np.empty(20_000, np.float32), np.empty(20_000, np.uint32)
        def long_call():
            genevar.gene_mean_and_variance_csr(A.data, A.indices, A.indptr, None, A.shape[0], A.shape[1], mean, var,
                                               nonzero, 8)
        def small_call():
            long_call()
            return (nonzero == A.getnnz(0)).all()
        repeat = True
        """,
    "nearscan_self": """
        nearscan = module("nearscan")
        # One cluster of 200,000 rows: a block of 256 queries scans all of them (about 0.1 s a block,
        # some 10 s for the call on 8 threads).
        n, d, k = 200_000, 50, 10
        X = np.random.default_rng(0).standard_normal((n, d), dtype=np.float32)
        def run(rows):
            Y = np.ascontiguousarray(X[:rows])
            out = np.empty((rows, k), np.uint32), np.empty((rows, k), np.float32)
            centroids = Y.mean(0, keepdims=True)
            nearscan.nearscan_self(Y, np.arange(rows, dtype=np.uint32), centroids, np.array([rows], np.uint32),
                                   out[0], out[1], (Y * Y).sum(1), np.empty((rows, 1), np.float32),
                                   np.empty((rows, 1), np.uint32), k, 1, 1024, 256, False, 8)
            return out
        long_call = lambda: run(n)
        small_call = lambda: (run(2000)[0][:, 0] != np.arange(2000)).all()
        repeat = False
        """,
    "modclust_multiresolution": """
        modclust = module("modclust")
        rng = np.random.default_rng(0)
        n = 100_000
        rows = np.repeat(np.arange(n), 5)
        cols = (rows + np.tile(np.arange(1, 6), n)) % n
        G = sp.coo_matrix((rng.uniform(0.1, 1.0, len(rows)).astype(np.float32), (rows, cols)), shape=(n, n))
        G = (G + G.T).tocsr()
        def run(count):
            out = np.zeros((count, n), np.uint32)
            counts = np.zeros(count, np.uint32)
            modclust.modclust_multiresolution(G.data, G.indices, G.indptr, None, out, counts,
                                              np.full(count, 1.0, np.float32), 1, 0, 8)
            return counts
        long_call, small_call = (lambda: run(2000)), (lambda: (run(2) > 0).all())
        repeat = False
        """,
    "umap_optimize": """
        embed = module("embed")
        rng = np.random.default_rng(0)
        n = 50_000
        head = np.repeat(np.arange(n, dtype=np.int32), 10)
        tail = rng.integers(0, n, len(head)).astype(np.int32)
        weights = rng.uniform(0.1, 1.0, len(head)).astype(np.float32)
        def run(epochs):
            E = rng.standard_normal((n, 2)).astype(np.float32)
            embed.umap_optimize(E, head, tail, weights, epochs, 1.577, 0.895, 1.0, 1.0, 5, 0, 8)
            return E
        long_call, small_call = (lambda: run(100_000)), (lambda: np.isfinite(run(2)).all())
        repeat = False
        """,
    "pacmap": """
        embed = module("embed")
        rng = np.random.default_rng(0)
        n, nn, extra, mn, fp = 20_000, 10, 20, 5, 20
        PCs = rng.standard_normal((n, 10)).astype(np.float32)
        neighbors = np.stack([rng.permutation(n)[: nn + extra] for _ in range(10)])[rng.integers(0, 10, n)]
        neighbors = np.where(neighbors == np.arange(n)[:, None], (neighbors + 1) % n, neighbors).astype(np.uint32)
        distances = np.sort(rng.uniform(0.1, 2.0, (n, nn + extra)).astype(np.float32), axis=1)
        def run(iterations):
            z = np.zeros
            E = z((n, 2), np.float32)
            embed.pacmap(PCs=PCs, embedding=E, momentum=z((n, 2), np.float32), velocity=z((n, 2), np.float32),
                         gradients=z((n, 2), np.float32), total_distances=z(n, np.float32),
                         neighbor_pairs=z((n, nn), np.uint32), mid_near_pairs=z((n, mn), np.uint32),
                         further_pairs=z((n, fp), np.uint32), neighbor_pair_indices=z(2 * n * nn, np.uint32),
                         neighbor_pair_indptr=z(n + 1, np.uint32), mid_near_pair_indices=z(2 * n * mn, np.uint32),
                         mid_near_pair_indptr=z(n + 1, np.uint32), further_pair_indices=z(2 * n * fp, np.uint32),
                         further_pair_indptr=z(n + 1, np.uint32), neighbors=neighbors, distances=distances,
                         num_neighbors=nn, num_extra_neighbors=extra, num_mid_near_pairs=mn, num_further_pairs=fp,
                         num_phase_1_iterations=iterations, num_phase_2_iterations=iterations,
                         num_phase_3_iterations=iterations, learning_rate=1.0, seed=0, match_parallel=False,
                         neighbors_key="neighbors", num_threads=8)
            return E
        long_call, small_call = (lambda: run(100_000)), (lambda: np.isfinite(run(2)).all())
        repeat = False
        """,
    "harmony": """
        harmonize = module("harmonize")
        rng = np.random.default_rng(0)
        n, d, K = 50_000, 20, 20
        PCs = rng.standard_normal((n, d)).astype(np.float32)
        batch = rng.integers(0, 3, n).astype(np.uint32)
        def unit(x):
            return (x / np.linalg.norm(x, axis=1, keepdims=True)).astype(np.float32)
        def run(iterations):
            Z, Y, R = unit(PCs), unit(PCs[:K].copy()), np.empty((n, K), np.float32)
            harmonize.harmony(PCs, Z, Y, R, batch, num_batches=3, max_iterations=iterations,
                              max_clustering_iterations=10, block_proportion=0.05, tolerance=float("-inf"),
                              early_stopping=True, clustering_tolerance=float("-inf"), theta=2.0, tau=0.0,
                              alpha=0.1, sigma=0.1, chunk_size=256, seed=0, verbose=False, num_threads=8)
            return Z
        long_call, small_call = (lambda: run(100_000)), (lambda: np.isfinite(run(1)).all())
        repeat = False
        """,
}


@pytest.mark.no_sanitizer
@pytest.mark.parametrize("case", CASES)
def test_sigint_stops_a_call_beside_a_busy_thread(case):
    out = run_python(PRELUDE, CASES[case], "interrupted(long_call, repeat)", "print('after', small_call())",
                     timeout=300)
    lines = out.stdout.split("\n")
    assert out.returncode == 0 and lines[0].startswith("KeyboardInterrupt"), out.stdout + out.stderr
    _, latency, in_kernel = lines[0].split()
    # A long call is left from inside the routine; a loop of short calls may be left between two.
    assert in_kernel == "True" or CASES[case].strip().endswith("repeat = True")
    # Within 0.2 s on a quiet machine; the bound leaves room for a loaded one.
    assert float(latency) < 2.0, out.stdout
    assert lines[1] == "after True", out.stdout + out.stderr
