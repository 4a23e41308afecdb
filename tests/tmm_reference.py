"""TMM normalization factors as published (Robinson and Oshlack 2010), in float64 NumPy: the
oracle of the tests and the peer of the benchmark."""

import numpy as np
import scipy.stats


def published_tmm(X, library_size, ref, logratio_trim=0.3, sum_trim=0.05, A_cutoff=-1e10):
    """TMM factors in float64: for each sample against the reference, the M-values (log ratios)
    and A-values (average log expression) of the genes counted in both, genes with A above the
    cutoff, trimmed by rank at both ends of M and of A, and the mean of the remaining M weighted
    by the inverse of their approximate variances; factors rescaled to geometric mean 1 and
    multiplied by the library sizes."""
    X = X.astype(np.float64)
    N = library_size.astype(np.float64)
    factors = np.ones(len(X))
    for k in range(len(X)):
        obs, refc = X[k], X[ref]
        both = (obs > 0) & (refc > 0)
        o, r = obs[both], refc[both]
        # log2((o / N_k) / (r / N_ref)) formed from the count ratio, so that genes with equal
        # ratios tie exactly, as they do in exact arithmetic (ties decide the trimmed ranks).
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
        w = 1 / ((N[k] - o[used]) / (N[k] * o[used]) + (N[ref] - r[used]) / (N[ref] * r[used]))
        if w.sum() != 0:
            factors[k] = 2 ** ((w * M[used]).sum() / w.sum())
    return factors / np.exp(np.log(factors).mean()) * N
