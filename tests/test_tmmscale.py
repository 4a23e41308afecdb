"""tmmscale: TMM factors against the method as published (Robinson and Oshlack 2010), written
here in float64 NumPy, and the properties the factors must have."""

import numpy as np
import pytest

from conftest import import_level
from tmm_reference import published_tmm
from support import LEVELS

COUNTS = [np.int32, np.uint32, np.int64, np.uint64, np.float32, np.float64]
LIBRARY_SIZES = [np.int64, np.uint64, np.float32, np.float64]
KEYS = {
    np.int32: "int", np.uint32: "unsigned int", np.int64: "long long", np.uint64: "unsigned long long",
    np.float32: "float", np.float64: "double",
}
THREADS = [0, 1, 2, 3, 8, 64]


@pytest.fixture(scope="module")
def tmmscale():
    return import_level("tmmscale")


def simulated(n_samples=12, n_genes=3000, de_fraction=0.15, seed=0):
    """Negative-binomial counts with gene means spread over three decades, library depths that
    vary by sample, and a planted fraction of genes up- or down-regulated in half the samples."""
    rng = np.random.default_rng(seed)
    mean = np.exp(rng.normal(2.0, 1.5, n_genes))
    depth = rng.uniform(0.5, 2.0, n_samples)
    mu = depth[:, None] * mean[None, :]
    de = rng.random(n_genes) < de_fraction
    fold = np.where(rng.random(n_genes) < 0.7, 4.0, 0.25)
    mu[n_samples // 2 :, de] *= fold[de]
    dispersion = 0.2
    X = rng.negative_binomial(1 / dispersion, 1 / (1 + mu * dispersion))
    return X, X.sum(1)


def calc(tmmscale, X, library_size, ref=0, trims=(0.3, 0.05), A_cutoff=-1e10, num_threads=1, extra=0):
    out = np.full(len(X) + extra, -7, np.float32)
    tmmscale.calc_tmmscale(X, trims[0], trims[1], A_cutoff, ref, out[: len(X)], library_size, num_threads)
    assert (out[len(X) :] == -7).all()
    return out[: len(X)]


@pytest.mark.parametrize("count", COUNTS)
@pytest.mark.parametrize("size", LIBRARY_SIZES)
def test_matches_the_published_method(tmmscale, count, size):
    X, L = simulated()
    X, L = X.astype(count), L.astype(size)
    expected = published_tmm(X, L, ref=3)
    results = [calc(tmmscale, X, L, ref=3, num_threads=t) for t in THREADS]
    np.testing.assert_allclose(results[0], expected, rtol=2e-5)
    for r in results[1:]:
        np.testing.assert_array_equal(r.view(np.uint32), results[0].view(np.uint32))


@pytest.mark.parametrize("level", LEVELS)
def test_every_level_computes_the_same_bits(tmmscale, level):
    X, L = simulated(n_samples=6, seed=2)
    np.testing.assert_array_equal(calc(import_level("tmmscale", level), X, L, num_threads=3), calc(tmmscale, X, L))


def test_factors_have_geometric_mean_one(tmmscale):
    X, L = simulated(n_samples=40, seed=1)
    out = calc(tmmscale, X, L.astype(np.float64), ref=7, num_threads=4)
    assert abs(np.exp(np.log(out.astype(np.float64) / L).mean()) - 1) < 1e-6


@pytest.mark.parametrize("num_threads", [1, 4])
def test_samples_identical_to_the_reference_get_factor_one(tmmscale, num_threads):
    X, L = simulated(n_samples=1)
    X = np.repeat(X, 5, axis=0).astype(np.float32)
    L = 2.0**25 + np.array([0, 0.25, -0.5, 1.5, 0.1])  # five float64 sizes, one float32 size
    out = calc(tmmscale, X, L, ref=2, num_threads=num_threads)
    np.testing.assert_array_equal(out, np.float32(2.0**25))  # factors 1, scale exactly 1


def test_single_sample(tmmscale):
    X, L = simulated(n_samples=1)
    assert calc(tmmscale, X, np.uint64(L), num_threads=8)[0] == np.float32(L[0])


@pytest.mark.parametrize(
    "sample, trims",
    [
        ([0, 0, 5, 9], (0.3, 0.05)),  # no gene counted in both
        ([3, 0, 0, 0], (0.3, 0.05)),  # the only shared gene has log ratio 0
        ([1, 2, 3, 8], (0.5, 0.5)),  # n = 4 with trims 0.5: the windows 3 ... 2 are empty
    ],
)
def test_no_gate_gives_exactly_one(tmmscale, sample, trims):
    X = np.array([[3, 6, 0, 0], sample], np.int64)
    L = np.array([100, 100], np.int64)
    np.testing.assert_array_equal(calc(tmmscale, X, L, trims=trims), [100, 100])


def factor_against_reference(out, L):
    """The second sample's factor: its result over the reference's, each divided by its library size."""
    r = out.astype(np.float64) / L
    return r[1] / r[0]


def test_hand_checked_factor(tmmscale):
    # Every count doubled at equal library sizes: every log ratio is 1, so the factor is 2 and
    # the results are L / sqrt(2) and L * sqrt(2).
    X = np.array([[10, 20, 5, 40], [20, 40, 10, 80]], np.int32)
    L = np.array([1000, 1000], np.int64)
    out = calc(tmmscale, X, L, trims=(0.25, 0.25))
    np.testing.assert_allclose(out, [1000 / np.sqrt(2), 1000 * np.sqrt(2)], rtol=1e-6)


def test_hand_checked_trimming(tmmscale):
    # Ten genes, all 100 in the reference. logratio_trim 0.25: loL = 2 (2.5 truncated), so log
    # ratio ranks 3 ... 8 are used. The tie on sorted positions 2 and 3 (count 20) has rank 2.5
    # and is trimmed as a whole; counts 50, 80, 100, 125 and 200 remain.
    ref = np.full(10, 100)
    sample = np.array([800, 20, 125, 10, 400, 50, 200, 100, 20, 80])
    X = np.stack([ref, sample]).astype(np.float64)
    N = 1e6
    L = np.array([N, N])
    used = np.array([50, 80, 100, 125, 200], np.float64)
    w = 1 / (1 / used + 1 / 100 - 2 / N)
    expected = 2 ** ((w * np.log2(used / 100)).sum() / w.sum())
    out = calc(tmmscale, X, L, trims=(0.25, 0.0))
    np.testing.assert_allclose(factor_against_reference(out, L), expected, rtol=1e-6)


def test_cutoff_nan_keeps_every_gene(tmmscale):
    X, L = simulated(n_samples=6)
    np.testing.assert_array_equal(calc(tmmscale, X, L, A_cutoff=np.nan), calc(tmmscale, X, L, A_cutoff=-1e30))
    assert not np.array_equal(calc(tmmscale, X, L, A_cutoff=-12), calc(tmmscale, X, L))


def test_nan_and_zero_counts_exclude_genes(tmmscale):
    X, L = simulated(n_samples=3)
    X = X.astype(np.float64)
    with_nan = X.copy()
    with_nan[1, :50] = np.nan  # like zeros in sample 1 only
    zeros = X.copy()
    zeros[1, :50] = 0
    np.testing.assert_array_equal(calc(tmmscale, with_nan, L), calc(tmmscale, zeros, L))


def test_nan_keys_stay_inside_the_ranking(tmmscale):
    # Negative counts give NaN log ratios and A-values; the call must still finish cleanly.
    X, L = simulated(n_samples=4)
    X = X.astype(np.float32)
    X[2, ::3] *= -1
    out = calc(tmmscale, X, L, num_threads=2)
    assert out.shape == (4,)


def test_signatures(tmmscale):
    keys = list(tmmscale.calc_tmmscale.__signatures__)
    assert keys == [f"{KEYS[c]}|{KEYS[s]}" for c in COUNTS for s in LIBRARY_SIZES]


def test_only_a_matrix_decides_the_counts_type(tmmscale):
    # A one-dimensional X leaves its role undecided, so several specialisations still fit.
    with pytest.raises(TypeError, match="^Function call with ambiguous argument types$"):
        tmmscale.calc_tmmscale(np.ones(4, np.float32), 0.3, 0.05, -1e10, 0, np.zeros(4, np.float32), np.ones(4), 1)


@pytest.mark.parametrize(
    "X, ref, n_out, n_sizes, message",
    [
        (np.zeros((0, 5), np.int32), 0, 2, 2, "empty scratch buffer"),
        (None, 0, 2, 2, "empty scratch buffer"),
        (np.zeros((2, 0), np.int32), 0, 2, 2, "empty scratch buffer"),
        (np.ones((2, 5), np.int32), 2, 2, 2, "ref_sample is 2, but X has only 2 samples"),
        (np.ones((2, 5), np.int32), 0, 1, 2, "tmmscale has 1 entries, fewer than the 2 the call needs"),
        (np.ones((2, 5), np.int32), 0, 2, 1, "library_size has 1 entries, fewer than the 2 the call needs"),
    ],
)
def test_refused_calls_write_nothing(tmmscale, X, ref, n_out, n_sizes, message):
    out = np.full(n_out, -7, np.float32)
    with pytest.raises(ValueError, match=message):
        tmmscale.calc_tmmscale(X, 0.3, 0.05, -1e10, ref, out, np.ones(n_sizes, np.float64), 2)
    assert (out == -7).all()


def test_read_only_library_size_is_refused(tmmscale):
    L = np.ones(2, np.float64)
    L.flags.writeable = False
    with pytest.raises(ValueError, match="read-only"):
        tmmscale.calc_tmmscale(np.ones((2, 3), np.float32), 0.3, 0.05, -1e10, 0, np.zeros(2, np.float32), L, 1)
