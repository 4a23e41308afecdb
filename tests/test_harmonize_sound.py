"""harmonize's Harmony where the factored formulas alone would fail: a declared batch without cells,
a non-positive ridge factor, and a small sigma (terms that overflow or underflow, assignments of 0 in
the entropy); and a pin of the bits of runs where they do not fail."""

import hashlib
import re

import numpy as np
import pytest

from support import BEST_LEVEL
from test_harmonize import (DEFAULTS, REPLAYS, Replay, assert_one_iteration_replayed, batches_of_types, call,  # noqa: F401
                            draws, entries, harmonize, integration, neighbour_mixing, start_centroids, unit)
from test_basekit import ops  # noqa: F401  (basekit's operations through ctypes, for draws)

PATH = f"vardle.x86_64_v{BEST_LEVEL}.harmonize"
FORMS = pytest.mark.parametrize("original", [False, True], ids=["harmony", "harmony_original"])


def digest(*arrays):
    return hashlib.sha256(b"".join(np.ascontiguousarray(a).tobytes() for a in arrays)).hexdigest()[:16]


# --- a declared batch without cells ------------------------------------------------------------------------------


@FORMS
@pytest.mark.parametrize("empty", [2, 1, 0], ids=["last", "middle", "first"])
@pytest.mark.parametrize("settings", [dict(), dict(tau=10.0, block_proportion=0.3, chunk_size=37, max_iterations=3)],
                         ids=["defaults", "tau, other blocks"])
def test_a_batch_without_cells_takes_no_part(harmonize, original, empty, settings):
    # A caller that subsets its cells keeps its batch categories: three declared, two with cells.
    PCs, two, _ = batches_of_types(700, num_batches=2, seed=11)
    Y0 = start_centroids(PCs, 8)
    kept = np.array([b for b in range(3) if b != empty])
    declared = kept[two].astype(np.uint32)
    Z3, Y3, R3 = call(harmonize, PCs, declared, Y0, num_batches=3, original=original, num_threads=3, **settings)
    Z2, Y2, R2 = call(harmonize, PCs, two, Y0, num_batches=2, original=original, num_threads=3, **settings)
    assert np.isfinite(Z3).all()
    # The empty batch adds zeros (to E, O, the penalty and the regression sums) and a zero row and
    # column to the ridge inverse; the sums of the BLAS products may group them otherwise.
    np.testing.assert_allclose(R3, R2, rtol=1e-5, atol=1e-7)
    np.testing.assert_allclose(Y3, Y2, rtol=1e-5, atol=1e-6)
    np.testing.assert_allclose(Z3, Z2, rtol=1e-5, atol=1e-5 * np.abs(Z2).max())
    # And the correction did move the cells.
    assert np.abs(unit(Z2) - unit(PCs)).max() > 0.1


# --- alpha -------------------------------------------------------------------------------------------------------


@FORMS
@pytest.mark.parametrize("alpha, text", [(0.0, "0"), (-0.0, "-0"), (-0.5, "-0.5"), (float("nan"), "nan"),
                                         (-float("nan"), "nan"), (-float("inf"), "-inf"), (-1e-45, "-1.4013e-45")])
def test_alpha_above_0_is_required(harmonize, original, alpha, text):
    PCs, batch, _ = batches_of_types(200, num_batches=3, seed=4)
    Y0 = start_centroids(PCs, 5)
    Z, Y, R = unit(PCs), Y0.copy(), np.full((len(PCs), 5), 5.0, np.float32)
    Zin, Yin, Rin = Z.copy(), Y.copy(), R.copy()
    args = dict(DEFAULTS, alpha=alpha)
    with pytest.raises(ValueError) as e:
        if original:
            harmonize.harmony_original(PCs, Z, Y, R, batch, 3, **args)
        else:
            harmonize.harmony(PCs, Z, Y, R, batch, 3, **args, num_threads=2)
    assert str(e.value) == f"alpha is {text}, but the ridge penalty needs an alpha above 0"
    assert entries(e) == [f"{PATH}.{'harmony_original' if original else 'harmony'}"]
    # Raised before anything is written.
    np.testing.assert_array_equal(Z, Zin)
    np.testing.assert_array_equal(Y, Yin)
    np.testing.assert_array_equal(R, Rin)


# --- a small sigma ---------------------------------------------------------------------------------------------


def with_a_far_cell(N, K, B):
    """The replay data, with cell 5 moved to the direction whose cosine with every (unnormalised)
    start centroid is the same negative value: its initial terms are 2^-205 (0 in float32) at
    sigma 0.02 and 2^-136.5 at sigma 0.03, whose total's reciprocal overflows (with the other
    case's data, 2^-256 and 2^-170)."""
    PCs, batch, _ = batches_of_types(N, num_batches=B, seed=N)
    Y0 = start_centroids(PCs, K)
    away = -np.linalg.pinv(Y0.astype(np.float64)) @ np.ones(K)
    PCs[5] = (12 * away / np.linalg.norm(away)).astype(np.float32)
    return PCs, batch, Y0


@FORMS
@pytest.mark.parametrize("sigma", [0.02, 0.03])
@pytest.mark.parametrize("case", ["blocks of chunks", "one block, one chunk"])
def test_a_small_sigma_matches_a_replay(harmonize, draws, capsys, case, sigma, original):
    N, K, B, block_proportion, chunk_size, tau = REPLAYS[case]
    PCs, batch, Y0 = with_a_far_cell(N, K, B)
    cos = unit(PCs).astype(np.float64) @ Y0.T.astype(np.float64)
    # The far cell's initial terms total below 2^-128.
    assert np.log2(np.exp((cos[5] - 1) * 2 / sigma).sum()) < -128
    params = dict(max_iterations=1, max_clustering_iterations=1, early_stopping=False, tolerance=1e30,
                  block_proportion=block_proportion, chunk_size=chunk_size, tau=tau, sigma=sigma)
    replay = Replay(PCs, batch, Y0, B, draws(DEFAULTS["seed"], N), params, original)

    _, _, R0 = call(harmonize, PCs, batch, Y0, original=original, verbose=True, **dict(params, max_iterations=0))
    np.testing.assert_allclose(R0, replay.R, rtol=1e-4, atol=1e-6)
    np.testing.assert_allclose(R0.sum(1), 1, rtol=1e-5)
    # An assignment of 0 adds 0 to the entropy: the objective is finite and the float64 one.
    value = float(capsys.readouterr().out.splitlines()[0].rsplit(" ", 1)[1])
    assert value == pytest.approx(replay.init_objective, abs=0.01 + 1e-5 * abs(replay.init_objective))

    # At sigma 0.02 exp(tos × cos) overflows for a cosine above 0.887, and e^(-2 / sigma) is a
    # subnormal: the block update's terms of most cells overflow.
    Z, Y, R = call(harmonize, PCs, batch, Y0, original=original, **params)
    assert_one_iteration_replayed(Z, Y, R, replay)


SMALL_SIGMAS = {
    # sigma: theta. The diversity factor pulls an assignment against exp(2 cos / sigma), so its
    # weight relative to the cosines is theta × sigma / 2. At the harmonypy test's theta × sigma of
    # 0.2 neither model mixes these batches at these sigmas, and the models' factors differ (ours
    # never exceeds 1, harmonypy's rewards a batch missing from a cluster); at 0.56 both mix them
    # fully and keep the types apart.
    0.02: 0.56 / 0.02,
    0.03: 0.56 / 0.03,
}


@pytest.fixture(scope="module")
def small_sigma_references(integration):
    """harmonypy's runs on the harmonypy test's data at each small sigma, with its starting
    centroids."""
    import logging
    import warnings

    import harmonypy
    import pandas as pd
    from threadpoolctl import threadpool_limits

    logging.getLogger("harmonypy").setLevel(logging.WARNING)
    meta = pd.DataFrame({"batch": integration["batch"].astype(str)})
    out = {}
    for sigma, theta in SMALL_SIGMAS.items():
        options = dict(theta=theta, sigma=sigma, nclust=30, tau=0, block_size=0.05, max_iter_kmeans=20,
                       epsilon_cluster=1e-5, epsilon_harmony=1e-4, verbose=False)
        with warnings.catch_warnings(), threadpool_limits(1):
            warnings.simplefilter("ignore")
            start = harmonypy.run_harmony(integration["PCs"], meta, "batch", max_iter_harmony=0, random_state=0,
                                          **options)
            run = harmonypy.run_harmony(integration["PCs"], meta, "batch", max_iter_harmony=10, random_state=0,
                                        **options)
        out[sigma] = np.ascontiguousarray(start.Y.T, np.float32), run.Z_corr.T
    return out


@FORMS
@pytest.mark.parametrize("sigma", SMALL_SIGMAS)
def test_a_small_sigma_mixes_as_with_harmonypy(harmonize, integration, small_sigma_references, capsys, sigma,
                                                original):
    PCs, batch, types = integration["PCs"], integration["batch"], integration["types"]
    Y0, reference = small_sigma_references[sigma]
    N, K, B = len(PCs), len(Y0), 3
    Z, _, R = call(harmonize, PCs, batch, Y0, original=original, alpha=B * K / N, chunk_size=100, num_threads=3,
                   sigma=sigma, theta=SMALL_SIGMAS[sigma], verbose=True)
    assert np.isfinite(Z).all()
    np.testing.assert_allclose(R.sum(1), 1, rtol=1e-5)
    theirs, their_purity = neighbour_mixing(reference, batch, types)
    ours, purity = neighbour_mixing(Z, batch, types)
    assert theirs > 0.8 and their_purity > 0.99
    assert ours > 0.95 * theirs and purity > 0.99
    correction = np.linalg.norm(unit(PCs) - unit(reference))
    assert np.linalg.norm(unit(Z) - unit(reference)) < 0.1 * correction
    # Every objective is finite (assignments of 0 add 0 to the entropy), so the outer test can pass.
    lines = capsys.readouterr().out.splitlines()
    values = [float(v) for line in lines for v in re.findall(r"= ([^ ,)]+)", line)]
    assert values and np.isfinite(values).all()
    assert lines[-1].startswith("Reached convergence after ")


# --- bits of runs that do not need the relative form ------------------------------------------------------------

# SHA-256 heads of (Z, Y, R) as the build before the relative form and the batch rule wrote them,
# for the runs of PINNED_RUNS in order. Their bits depend on the BLAS kernels and on the lane width
# of the level, so they are pinned for the configuration that recorded them.
PINNED_RUNS = [
    # (original, settings)
    (False, dict()),
    (True, dict()),
    (False, dict(tau=10.0, block_proportion=0.3, chunk_size=37)),
    (True, dict(tau=10.0, block_proportion=0.3, chunk_size=37)),
    (False, dict(sigma=0.05, max_iterations=3)),
    (True, dict(sigma=0.05, max_iterations=3)),
    (False, dict(sigma=0.2, alpha=1.0)),
    (True, dict(sigma=0.2, alpha=1.0)),
]
PINNED = {
    (4, "openblas", "0.3.21", "SkylakeX"): ["e3be835a61b27c8c", "36cbde232342b917", "a8b502f8c9ecd85c", "ddd3a9b6612cb7eb",
                                            "d1501fe3380fdf06", "42914d860c56f9de", "350f488e3d26062e",
                                            "47150dc2f7994c91"],
}


def blas_configuration():
    from threadpoolctl import threadpool_info

    for lib in threadpool_info():
        if lib.get("user_api") == "blas":
            return lib.get("internal_api"), lib.get("version"), lib.get("architecture")
    return None, None, None


def pinned_digests(harmonize):
    PCs, batch, _ = batches_of_types(700, num_batches=3, seed=11)
    Y0 = start_centroids(PCs, 8)
    return [digest(*call(harmonize, PCs, batch, Y0, original=original, num_threads=3, **settings))
            for original, settings in PINNED_RUNS]


def test_runs_that_work_keep_their_bits(harmonize):
    import scipy.linalg  # noqa: F401  (loads the BLAS that harmonize takes its products from)

    key = (BEST_LEVEL, *blas_configuration())
    if key not in PINNED:
        pytest.skip(f"bits pinned for {sorted(PINNED)}, not for {key}")
    assert pinned_digests(harmonize) == PINNED[key]
