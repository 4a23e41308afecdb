"""calc_tmmscale against a vectorised NumPy float64 implementation of the TMM method."""

import functools
import os
import sys

import numpy as np

from harness import ROOT, best_time, module

sys.path.insert(0, os.path.join(ROOT, "tests"))
from tmm_reference import published_tmm  # noqa: E402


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


def run(report, scale, threads):
    tmmscale = module("tmmscale")
    X, L = pseudobulk(max(2, int(500 * scale)), 30_000)
    out = np.empty(len(X), np.float32)
    peer = best_time(lambda: published_tmm(X, L, 0), repeat=1)
    for t in (1, threads):
        ours = best_time(lambda: tmmscale.calc_tmmscale(X, 0.3, 0.05, -1e10, 0, out, L, t))
        report.add(f"calc_tmmscale {X.shape[0]} x {X.shape[1]}", t, ours, peer, "NumPy float64 TMM")
    # Both compute the same method; float32 log ratios that round together move a few genes
    # across the trim boundaries, hence the tolerance.
    assert np.allclose(out, published_tmm(X, L, 0), rtol=1e-3)
