"""irlba against scipy.sparse.linalg.svds (ARPACK) on a LinearOperator with the same implicit
centring and scaling: time on the full matrix, accuracy of both against the dense oracle of a
20,000-cell subsample, the number of matrix-vector products of each, and the bytes per second of
each pass over the matrix next to the triad."""

import functools
import os
import subprocess
import sys
import tempfile
import textwrap

import numpy as np
import scipy.sparse as sp
from scipy.sparse.linalg import LinearOperator, svds
from threadpoolctl import threadpool_limits

from harness import BUILD_DIR, LEVEL, best_time, module

NUM_GENES = 2000
K = 50
SUBSPACE = 100
TOLERANCE = 1e-5
MAX_ITERATIONS = 1000
CHUNK = 1024
SEED = 7
ORACLE_CELLS = 20_000


@functools.lru_cache(maxsize=None)
def planted(n_cells, n_genes=NUM_GENES, density=0.1, rank=60, seed=0):
    """A float32 CSR count matrix with `density` of its entries stored, whose values are Poisson
    counts (plus one) of rates exp(log base + L F): a planted signal of `rank` factors with
    decaying strengths over a sampling noise. The first cells of a larger matrix are the same as
    those of a smaller one, so the oracle's subsample is part of the timed matrix."""
    rng = np.random.default_rng(seed)
    log_base = rng.normal(0.5, 0.7, n_genes)
    F = rng.normal(size=(rank, n_genes)) / np.sqrt(rank)
    strength = 1.6 * 0.95 ** np.arange(rank)
    per_row = int(round(density * n_genes))
    blocks_data, blocks_indices = [], []
    block = 10_000
    for start in range(0, n_cells, block):
        stop = min(n_cells, start + block)
        block_rng = np.random.default_rng([seed, start])
        L = block_rng.normal(size=(stop - start, rank)) * strength
        rates = np.exp(log_base + L @ F).astype(np.float32)
        cols = np.sort(np.argpartition(block_rng.random((stop - start, n_genes), np.float32), per_row, axis=1)
                       [:, :per_row], axis=1).astype(np.int32)
        lam = np.take_along_axis(rates, cols, axis=1)
        blocks_data.append((block_rng.poisson(lam) + 1).astype(np.float32).ravel())
        blocks_indices.append(cols.ravel())
    data = np.concatenate(blocks_data)
    indices = np.concatenate(blocks_indices)
    indptr = np.arange(0, (n_cells + 1) * per_row, per_row, dtype=np.int64)
    if indptr[-1] < 2**31:
        indptr = indptr.astype(np.int32)
    return sp.csr_matrix((data, indices, indptr), shape=(n_cells, n_genes))


def gene_scale(X):
    """The sample standard deviation of every gene over all cells, floored at 1e-8, float32."""
    n = X.shape[0]
    s1 = np.asarray(X.sum(0, dtype=np.float64)).ravel()
    s2 = np.asarray(X.multiply(X).sum(0, dtype=np.float64)).ravel()
    sd = np.sqrt(np.maximum(n * s2 - s1 * s1, 0) / (n * (n - 1.0)))
    return np.where(sd > 1e-8, sd, 1e-8)


def oracle(X, threads):
    """The K + 1 leading singular values and left singular vectors of the float64 standardised
    matrix, from the eigendecomposition of its Gram matrix (accurate to about 1e-15 relative for
    a spectrum as flat as this one's, and far quicker than a full SVD)."""
    D = X.toarray().astype(np.float64)
    D -= D.mean(0)
    D /= gene_scale(X)
    with threadpool_limits(threads):
        w, V = np.linalg.eigh(D.T @ D)
        order = np.argsort(w)[::-1][: K + 1]
        S = np.sqrt(w[order])
        return S, (D @ V[:, order]) / S


def ours(X, C, threads, pcs, match_parallel=False, k=K, subspace=None, matvec=None, rmatvec=None):
    eigenbasis = module("eigenbasis")
    subspace = SUBSPACE if subspace is None else subspace
    single = threads == 1 and not match_parallel
    mv = matvec if matvec is not None else X
    rmv = rmatvec if rmatvec is not None else (X if single else C)
    return eigenbasis.irlba(mv.data, mv.indices, mv.indptr, rmv.data, rmv.indices, rmv.indptr, X.shape[0],
                            X.shape[1], k, subspace, TOLERANCE, MAX_ITERATIONS, SEED, match_parallel, True, threads,
                            CHUNK, pcs)


def arpack(X, C, tol):
    """svds on the centred and scaled operator; returns (scores U·S, number of products). Its BLAS
    runs on one thread: ARPACK's dense work is small, and on a shared machine more threads made
    it ten times slower (48 s instead of 4.5 s on 20,000 cells)."""
    sigma = gene_scale(X).astype(np.float32)
    Xt = sp.csr_matrix((C.data, C.indices, C.indptr), shape=(X.shape[1], X.shape[0]))  # gathers, as ours
    count = [0]

    def matvec(v):
        count[0] += 1
        y = X @ (np.ravel(v).astype(np.float32) / sigma)
        return y - y.mean(dtype=np.float32)

    def rmatvec(u):
        count[0] += 1
        u = np.ravel(u).astype(np.float32)
        return (Xt @ (u - u.mean(dtype=np.float32))) / sigma

    A = LinearOperator(X.shape, matvec=matvec, rmatvec=rmatvec, dtype=np.float32)
    with threadpool_limits(1):
        U, S, _ = svds(A, k=K, tol=tol, random_state=np.random.default_rng(SEED))
    order = np.argsort(S)[::-1]
    return U[:, order] * S[order], count[0]


def accuracy(scores, S, U):
    """In float64: the largest relative error of the K singular values (the norms of the score
    columns), and the largest 1 − |cos| between score columns and the oracle's left singular
    vectors, over the components whose singular values are at least 1 % apart from their
    neighbours' (the others are not determined apart from one another)."""
    scores = scores.astype(np.float64)
    s = np.linalg.norm(scores, axis=0)
    err = np.max(np.abs(s - S[:K]) / S[:K])
    gaps = np.minimum(np.abs(np.diff(S[: K + 1])), np.abs(np.diff(np.concatenate([[np.inf], S[:K]]))))
    separated = gaps / S[:K] > 0.01
    cos = np.abs(np.sum(scores / s * U[:, :K], axis=0))
    return err, np.max(1 - cos[separated]), int(separated.sum())


# Counts irlba's matrix-vector products in a child process: basekit's norm, which the parallel
# formulation calls once for the start vector and once per Lanczos step (for each new right vector
# and, once per iteration, for the remainder), is replaced by a counting wrapper around itself.
COUNTER = r"""
#include <atomic>
#include <cstddef>
using Norm = float (*)(const float*, size_t);
static Norm real_norm;
static std::atomic<long> calls{0};
extern "C" void set_real(void* f) { real_norm = reinterpret_cast<Norm>(f); }
extern "C" long norm_calls() { return calls.load(); }
extern "C" float counting_norm(const float* x, size_t n) { ++calls; return real_norm(x, n); }
"""


def count_products(X, C, threads):
    with tempfile.TemporaryDirectory() as tmp:
        src, lib = os.path.join(tmp, "counter.cpp"), os.path.join(tmp, "libcounter.so")
        with open(src, "w") as f:
            f.write(COUNTER)
        subprocess.run(["g++", "-O2", "-shared", "-fPIC", "-o", lib, src], check=True)
        for name, a in [("x", X), ("c", C)]:
            for part in ("data", "indices", "indptr"):
                np.save(os.path.join(tmp, f"{name}_{part}.npy"), getattr(a, part))
        code = textwrap.dedent(f"""
            import ctypes, importlib, os, sys, types
            import numpy as np
            sys.path.insert(0, {BUILD_DIR!r})
            real = importlib.import_module("vardle.x86_64_v{LEVEL}.basekit")
            api = ctypes.pythonapi
            api.PyCapsule_GetName.restype = ctypes.c_char_p
            api.PyCapsule_GetName.argtypes = [ctypes.py_object]
            api.PyCapsule_GetPointer.restype = ctypes.c_void_p
            api.PyCapsule_GetPointer.argtypes = [ctypes.py_object, ctypes.c_char_p]
            api.PyCapsule_New.restype = ctypes.py_object
            api.PyCapsule_New.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_void_p]
            table = dict(real.__vardle_native__)
            name = api.PyCapsule_GetName(table["norm"])
            counter = ctypes.CDLL({lib!r})
            counter.set_real(ctypes.c_void_p(api.PyCapsule_GetPointer(table["norm"], name)))
            counter.norm_calls.restype = ctypes.c_long
            table["norm"] = api.PyCapsule_New(ctypes.cast(counter.counting_norm, ctypes.c_void_p).value, name, None)
            fake = types.ModuleType(real.__name__)
            fake.__vardle_native__ = table
            sys.modules[real.__name__] = fake
            eigenbasis = importlib.import_module("vardle.x86_64_v{LEVEL}.eigenbasis")
            load = lambda n: [np.load(os.path.join({tmp!r}, f"{{n}}_{{p}}.npy")) for p in ("data", "indices", "indptr")]
            x, c = load("x"), load("c")
            pcs = np.empty(({X.shape[0]}, {K}), np.float32)
            eigenbasis.irlba(*x, *c, {X.shape[0]}, {X.shape[1]}, {K}, {SUBSPACE}, {TOLERANCE}, {MAX_ITERATIONS},
                             {SEED}, False, True, {threads}, {CHUNK}, pcs)
            print(counter.norm_calls())
        """)
        out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True, timeout=3600)
        steps = int(out.stdout.split()[-1]) - 1
        return 2 * steps


def pass_seconds(X, C, threads, side):
    """Seconds of one pass over the matrix (the CSR row products of A·v, or the CSC row products of
    Aᵀ·u) inside irlba: sweeps of 21 steps less sweeps of 1, with the other triplet replaced by
    one without entries, less the same difference with both triplets empty (which leaves the
    block passes and the gene-side work of the steps), per step."""
    n, g = X.shape
    empty_csr = sp.csr_matrix((n, g), dtype=np.float32)
    empty_csc = sp.csc_matrix((n, g), dtype=np.float32)
    mv, rmv = (X, empty_csc) if side == "matvec" else (empty_csr, C)
    pcs = np.empty((n, 0), np.float32)
    steps = 20

    def sweeps(matvec, rmatvec):
        long = best_time(lambda: ours(X, C, threads, pcs, True, 0, steps + 1, matvec, rmatvec), repeat=5)
        short = best_time(lambda: ours(X, C, threads, pcs, True, 0, 1, matvec, rmatvec), repeat=5)
        return long - short

    return (sweeps(mv, rmv) - sweeps(empty_csr, empty_csc)) / steps


def run(report, scale, threads):
    n_cells = max(ORACLE_CELLS, int(200_000 * scale))
    X = planted(n_cells)
    C = X.tocsc()
    print(f"# eigenbasis: {n_cells:,} x {NUM_GENES:,} float32 CSR, {X.nnz / n_cells / NUM_GENES:.0%} stored, k = {K}, "
          f"subspace_size {SUBSPACE}, tolerance {TOLERANCE}, chunk_size {CHUNK}; ARPACK with tol {TOLERANCE}")

    # One pass: the values and indices of every stored entry, the line pointers, and the cell-side
    # column written (A·v) or read (Aᵀ·u).
    for side, pointers in (("matvec", n_cells + 1), ("rmatvec", NUM_GENES + 1)):
        nbytes = X.nnz * 8 + pointers * X.indptr.itemsize + n_cells * 4
        report.add(f"irlba {side} pass, per step", threads, pass_seconds(X, C, threads, side), None, "", nbytes)

    pcs = np.empty((n_cells, K), np.float32)
    peer_products = [0]

    def peer():
        peer_products[0] = arpack(X, C, TOLERANCE)[1]

    peer_time = best_time(peer, repeat=1)
    for t in (threads, 1):
        converged = []
        seconds = best_time(lambda: converged.append(ours(X, C, t, pcs)), repeat=1)
        report.add(f"irlba k={K}, converged {converged[-1]}", t, seconds, peer_time, "svds (ARPACK), same operator")
    print(f"# matrix-vector products: irlba {count_products(X, C, threads)}, ARPACK {peer_products[0]}")

    sub = X[:ORACLE_CELLS]
    S, U = oracle(sub, threads)
    sub_pcs = np.empty((ORACLE_CELLS, K), np.float32)
    ours(sub, sub.tocsc(), threads, sub_pcs)
    e_ours, c_ours, separated = accuracy(sub_pcs, S, U)
    e_peer, c_peer, _ = accuracy(arpack(sub, sub.tocsc(), TOLERANCE)[0], S, U)
    print(f"# accuracy on the first {ORACLE_CELLS:,} cells against the float64 oracle: largest relative error of "
          f"the {K} singular values irlba {e_ours:.2e}, ARPACK {e_peer:.2e}; largest 1 - |cos| of the {separated} "
          f"components 1 % apart from their neighbours irlba {c_ours:.1e}, ARPACK {c_peer:.1e}")
