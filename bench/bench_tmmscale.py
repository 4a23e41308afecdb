"""calc_tmmscale against a vectorised NumPy float64 implementation of the TMM method."""

import functools

import numpy as np
import scipy.stats

from harness import best_time, module


@functools.lru_cache(maxsize=None)
def pseudobulk(n_samples, n_genes, seed=0):
    """Negative-binomial counts with means over three decades and 10% of genes changed in half
    the samples."""
    rng = np.random.default_rng(seed)
    mu = rng.uniform(0.5, 2.0, n_samples)[:, None] * np.exp(rng.normal(2.0, 1.5, n_genes))[None, :]
    de = rng.random(n_genes) < 0.1
    mu[n_samples // 2 :, de] *= 3.0
    X = rng.negative_binomial(5, 1 / (1 + mu / 5)).astype(np.float32)
    return X, X.sum(1, dtype=np.float64)


def numpy_tmm(X, library_size, ref, logratio_trim=0.3, sum_trim=0.05, A_cutoff=-1e10):
    X = X.astype(np.float64)
    N = library_size.astype(np.float64)
    factors = np.ones(len(X))
    for k in range(len(X)):
        both = (X[k] > 0) & (X[ref] > 0)
        o, r = X[k, both], X[ref, both]
        M = np.log2((o / r) * (N[ref] / N[k]))
        A = 0.5 * np.log2((o / N[k]) * (r / N[ref]))
        keep = A > A_cutoff
        M, A, o, r = M[keep], A[keep], o[keep], r[keep]
        if len(M) == 0 or np.abs(M).max() < 1e-6:
            continue
        n = len(M)
        loL, loS = np.floor(n * logratio_trim), np.floor(n * sum_trim)
        rM, rA = scipy.stats.rankdata(M), scipy.stats.rankdata(A)
        used = (rM >= loL + 1) & (rM <= n - loL) & (rA >= loS + 1) & (rA <= n - loS)
        w = 1 / (1 / o[used] + 1 / r[used] - 1 / N[k] - 1 / N[ref])
        if w.sum() != 0:
            factors[k] = 2 ** ((w * M[used]).sum() / w.sum())
    return factors / np.exp(np.log(factors).mean()) * N


def run(report, scale, threads):
    tmmscale = module("tmmscale")
    X, L = pseudobulk(max(2, int(500 * scale)), 30_000)
    out = np.empty(len(X), np.float32)
    peer = best_time(lambda: numpy_tmm(X, L, 0), repeat=1)
    for t in (1, threads):
        ours = best_time(lambda: tmmscale.calc_tmmscale(X, 0.3, 0.05, -1e10, 0, out, L, t))
        report.add(f"calc_tmmscale {X.shape[0]} x {X.shape[1]}", t, ours, peer, "NumPy float64 TMM")
    # Both compute the same method; float32 log ratios that round together move a few genes
    # across the trim boundaries, hence the tolerance.
    assert np.allclose(out, numpy_tmm(X, L, 0), rtol=1e-3)
