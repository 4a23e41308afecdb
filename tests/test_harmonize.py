"""harmonize's Harmony: float64 replays of the initialization, one clustering iteration and one
correction; batch mixing and agreement with harmonypy; progress lines, thread-count independence,
argument checks and interrupts."""

import builtins
import ctypes
import traceback
import warnings

import numpy as np
import pytest

from conftest import import_level
from support import BEST_LEVEL, run_python
from test_basekit import ops  # noqa: F401  (basekit's operations through ctypes)

PATH = f"vardle.x86_64_v{BEST_LEVEL}.harmonize"


@pytest.fixture(scope="module")
def harmonize():
    return import_level("harmonize")


def entries(excinfo):
    """The traceback entries of the module, outermost first."""
    return [entry.name for entry in traceback.extract_tb(excinfo.value.__traceback__)
            if entry.name.startswith("vardle.")]


def unit(x):
    return (x / np.linalg.norm(x.astype(np.float64), axis=1, keepdims=True)).astype(np.float32)


def batches_of_types(n, d=12, num_batches=3, num_types=4, shift=2.0, seed=0):
    """Cells of a few types in batches with their own type proportions and a per-batch offset."""
    rng = np.random.default_rng(seed)
    batch = rng.integers(0, num_batches, n)
    props = rng.dirichlet(np.full(num_types, 2.0), num_batches)
    types = np.array([rng.choice(num_types, p=props[b]) for b in batch])
    centers = rng.standard_normal((num_types, d)) * 3
    offsets = rng.standard_normal((num_batches, d)) * shift
    PCs = (centers[types] + offsets[batch] + rng.standard_normal((n, d)) * 0.7).astype(np.float32)
    return PCs, batch.astype(np.uint32), types


DEFAULTS = dict(max_iterations=10, max_clustering_iterations=20, block_proportion=0.05, tolerance=1e-4,
                early_stopping=True, clustering_tolerance=1e-5, theta=2.0, tau=0.0, alpha=0.2, sigma=0.1,
                chunk_size=64, seed=7, verbose=False)


def call(harmonize, PCs, batch, Y0, num_batches=None, num_threads=None, original=False, **kw):
    """Runs one form on copies of the inputs (Z starts as the unit rows of PCs); returns Z, Y, R."""
    args = dict(DEFAULTS, **kw)
    Z = unit(PCs)
    Y = Y0.copy()
    R = np.full((len(PCs), len(Y0)), np.nan, np.float32)
    nb = int(batch.max()) + 1 if num_batches is None else num_batches
    if original:
        harmonize.harmony_original(PCs, Z, Y, R, batch, nb, **args)
    else:
        harmonize.harmony(PCs, Z, Y, R, batch, nb, **args, num_threads=num_threads or 2)
    return Z, Y, R


def start_centroids(PCs, K, seed=1):
    rng = np.random.default_rng(seed)
    return unit(PCs)[rng.choice(len(PCs), K, replace=False)] * np.float32(1.5)  # not of unit length


# --- float64 replays ---------------------------------------------------------------------------------------------


@pytest.fixture(scope="module")
def draws(ops):
    """The cell order that basekit's srand and randint draw."""

    def cell_order(seed, n):
        state = ctypes.c_uint64(ops["srand"](seed))
        order = np.zeros(n, np.int64)
        for i in range(n):
            j = ops["randint"](i + 1, ctypes.byref(state))
            order[i] = order[j]
            order[j] = i
        return order

    return cell_order


class Replay:
    """Harmony in float64 with NumPy: the initialization, then clustering iterations without early
    stopping and corrections, in either form's block semantics."""

    def __init__(self, PCs, batch, Y0, num_batches, cell_order, params, original):
        p = dict(DEFAULTS, **params)
        self.p, self.original = p, original
        self.PCs = PCs.astype(np.float64)
        self.Z = unit(PCs).astype(np.float64)
        self.batch = batch.astype(np.int64)
        self.onehot = np.eye(num_batches)[self.batch]
        N, K = len(PCs), len(Y0)
        self.N_b = np.bincount(self.batch, minlength=num_batches).astype(np.float64)
        self.Pr = self.N_b / N
        theta, tau = p["theta"], p["tau"]
        self.theta_b = theta * (1 - np.exp(-self.N_b / (K * tau)) ** 2) if tau else np.full(num_batches, theta)
        self.tos = 2 / p["sigma"]
        cos = self.Z @ Y0.astype(np.float64).T
        self.R = np.exp((cos - 1) * self.tos)
        self.R /= self.R.sum(1, keepdims=True)
        self.E = self.Pr[:, None] * self.R.sum(0)[None, :]
        self.O = self.onehot.T @ self.R
        self.init_objective = self.objective(cos, (self.O + (1 + self.E)) / (1 + self.E))
        self.Y = unit(Y0).astype(np.float64)
        self.order = cell_order
        block = int(np.ceil(np.float32(p["block_proportion"]) * np.float32(N)))
        self.blocks = [self.order[s:s + block] for s in range(0, N, block)]

    def objective(self, cos, fraction):
        s = self.p["sigma"]
        kmeans = 2 * (self.R * (1 - cos)).sum()
        entropy = s * (self.R * np.log(self.R)).sum()
        diversity = s * (self.theta_b[:, None] * self.O * np.log(fraction)).sum()
        return kmeans + entropy + diversity

    def cluster_once(self):
        Y = self.R.T @ self.Z
        self.Y = Y / np.linalg.norm(Y, axis=1, keepdims=True)
        chunk = self.p["chunk_size"]
        for cells in self.blocks:
            parts = [cells] if self.original else [cells[s:s + chunk] for s in range(0, len(cells), chunk)]
            dE, dO, new = [], [], []
            for part in parts:
                old_sums = self.R[part].sum(0)
                m = self.Pr[:, None] * old_sums[None, :]
                O_other = self.O - self.onehot[part].T @ self.R[part]
                ratio = ((1 + self.E - m) / (O_other + 1 + self.E - m)) ** self.theta_b[:, None] * np.exp(-self.tos)
                r = np.exp(self.tos * self.Z[part] @ self.Y.T) * ratio[self.batch[part]]
                r /= r.sum(1, keepdims=True)
                dO.append(self.onehot[part].T @ (r - self.R[part]))
                dE.append(self.Pr[:, None] * (r.sum(0) - old_sums)[None, :])
                new.append((part, r))
            for part, r in new:
                self.R[part] = r
            self.E = self.E + sum(dE)
            self.O = self.O + sum(dO)

    def correct(self):
        B, K = self.O.shape
        d = self.PCs.shape[1]
        W = np.zeros((K, B + 1, d))
        for k in range(K):
            use = ~(self.N_b * 1e-5 > self.O[:, k])
            idx = np.r_[np.flatnonzero(use), B]
            X = np.zeros((B + 1, B + 1))
            o = self.O[:, k] * use
            X[np.arange(B), np.arange(B)] = o + self.p["alpha"] * self.E[:, k]
            X[B, :B] = X[:B, B] = o
            X[B, B] = o.sum()
            sums = np.zeros((B + 1, d))
            sums[:B] = (self.onehot * self.R[:, [k]]).T @ self.PCs
            sums[:B] *= use[:, None]
            sums[B] = sums[:B].sum(0)
            W[k][idx] = np.linalg.inv(X[np.ix_(idx, idx)]) @ sums[idx]
        self.W = W
        self.Zcorr = self.PCs - np.einsum("ik,kid->id", self.R, W[:, self.batch, :])
        return self.Zcorr


REPLAYS = {
    # N, K, B, block_proportion, chunk_size, tau: several blocks of several chunks; one block of one
    # chunk; a shrunk diversity weight.
    "blocks of chunks": (400, 6, 3, 0.25, 37, 0.0),
    "one block, one chunk": (300, 5, 2, 1.0, 1000, 0.0),
    "tau": (300, 7, 3, 0.5, 50, 10.0),
}


def assert_one_iteration_replayed(Z, Y, R, replay):
    """Y and R after one clustering iteration, and Z after the correction, as the float64 replay
    gives them."""
    replay.cluster_once()
    np.testing.assert_allclose(Y, replay.Y, rtol=1e-4, atol=1e-5)
    np.testing.assert_allclose(R, replay.R, rtol=1e-3, atol=1e-5)
    np.testing.assert_allclose(R.sum(1), 1, rtol=1e-5)
    scale = np.abs(replay.PCs).max()
    np.testing.assert_allclose(Z, replay.correct(), rtol=1e-4, atol=1e-4 * scale)


@pytest.mark.parametrize("original", [False, True], ids=["harmony", "harmony_original"])
@pytest.mark.parametrize("case", REPLAYS)
def test_one_clustering_iteration_and_correction_match_a_replay(harmonize, draws, case, original):
    N, K, B, block_proportion, chunk_size, tau = REPLAYS[case]
    PCs, batch, _ = batches_of_types(N, num_batches=B, seed=N)
    Y0 = start_centroids(PCs, K)
    params = dict(max_iterations=1, max_clustering_iterations=1, early_stopping=False, tolerance=1e30,
                  block_proportion=block_proportion, chunk_size=chunk_size, tau=tau)
    # max_iterations = 0 leaves the initial assignments and the unit initial centroids.
    Z0, Y0n, R0 = call(harmonize, PCs, batch, Y0, original=original, **dict(params, max_iterations=0))
    replay = Replay(PCs, batch, Y0, B, draws(DEFAULTS["seed"], N), params, original)
    np.testing.assert_allclose(R0, replay.R, rtol=1e-4, atol=1e-6)
    np.testing.assert_array_equal(Z0, unit(PCs))
    np.testing.assert_allclose(Y0n, replay.Y, rtol=1e-5, atol=1e-6)

    Z, Y, R = call(harmonize, PCs, batch, Y0, original=original, **params)
    # Converged at once (tolerance 1e30): Z is the correction itself, not of unit length.
    assert_one_iteration_replayed(Z, Y, R, replay)
    assert np.abs(np.linalg.norm(Z, axis=1) - 1).max() > 0.1


def test_the_two_block_semantics_differ(draws):
    """The replay tells harmony's chunk-by-chunk removal from harmony_original's whole block."""
    N, K, B, block_proportion, chunk_size, _ = REPLAYS["blocks of chunks"]
    PCs, batch, _ = batches_of_types(N, num_batches=B, seed=N)
    Y0 = start_centroids(PCs, K)
    params = dict(block_proportion=block_proportion, chunk_size=chunk_size)
    order = draws(DEFAULTS["seed"], N)
    chunked, whole = (Replay(PCs, batch, Y0, B, order, params, original) for original in (False, True))
    chunked.cluster_once()
    whole.cluster_once()
    assert np.abs(chunked.R - whole.R).max() > 1e-2


def test_initial_objective_line(harmonize, draws, capsys):
    N, K, B = 300, 5, 3
    PCs, batch, _ = batches_of_types(N, num_batches=B)
    Y0 = start_centroids(PCs, K)
    replay = Replay(PCs, batch, Y0, B, draws(DEFAULTS["seed"], N), {}, False)
    for original in (False, True):
        call(harmonize, PCs, batch, Y0, original=original, max_iterations=0, verbose=True)
        lines = capsys.readouterr().out.splitlines()
        assert lines[1] == "Failed to converge after 0 iterations"
        head, value = lines[0].rsplit(" ", 1)
        assert head == "Initialization is complete: objective =" and len(value.split(".")[1]) == 2
        assert float(value) == pytest.approx(replay.init_objective, abs=0.01 + 1e-5 * abs(replay.init_objective))


def test_a_nan_objective_is_written_nan(harmonize, capsys):
    """A centroid of NaNs whose sign bit is set makes the objective such a NaN, which the line
    writes as Python does."""
    PCs, batch, _ = batches_of_types(300, num_batches=3)
    Y0 = start_centroids(PCs, 5)
    Y0[2] = -np.float32("nan")
    for original in (False, True):
        call(harmonize, PCs, batch, Y0, original=original, max_iterations=0, verbose=True)
        first = capsys.readouterr().out.splitlines()[0]
        assert first == "Initialization is complete: objective = nan"


# --- quality against harmonypy -------------------------------------------------------------------------------------


def neighbour_mixing(X, batch, types, k=30):
    """Mean over cells of the entropy of the batches among the cell's k nearest neighbours (in
    cosine space, divided by the entropy of the batches' overall shares: 1 for perfect mixing),
    and the mean share of the neighbours that have the cell's type."""
    U = unit(X).astype(np.float64)
    similarity = U @ U.T
    np.fill_diagonal(similarity, -np.inf)
    idx = np.argpartition(-similarity, k, axis=1)[:, :k]
    B = batch.max() + 1
    shares = np.stack([(batch[idx] == b).mean(1) for b in range(B)], 1)
    with np.errstate(divide="ignore", invalid="ignore"):
        entropy = -np.nansum(shares * np.log(shares), 1)
    overall = np.bincount(batch, minlength=B) / len(batch)
    return entropy.mean() / -(overall * np.log(overall)).sum(), (types[idx] == types[:, None]).mean()


@pytest.fixture(scope="module")
def integration():
    """1,200 cells of 6 types in 3 batches, integrated by harmonypy (its own k-means start, two
    seeds); harmony starts from harmonypy's starting centroids."""
    harmonypy = pytest.importorskip("harmonypy")
    import logging

    import pandas as pd
    from threadpoolctl import threadpool_limits

    logging.getLogger("harmonypy").setLevel(logging.WARNING)
    PCs, batch, types = batches_of_types(1200, d=20, num_types=6, seed=3)
    meta = pd.DataFrame({"batch": batch.astype(str)})
    options = dict(theta=2.0, sigma=0.1, nclust=30, tau=0, block_size=0.05, max_iter_kmeans=20, epsilon_cluster=1e-5,
                   epsilon_harmony=1e-4, verbose=False)
    # One BLAS thread: harmonypy's products are small, and BLAS threads on a busy machine cost
    # twenty times more than they save.
    with warnings.catch_warnings(), threadpool_limits(1):
        warnings.simplefilter("ignore")
        start = harmonypy.run_harmony(PCs, meta, "batch", max_iter_harmony=0, random_state=0, **options)
        runs = [harmonypy.run_harmony(PCs, meta, "batch", max_iter_harmony=10, random_state=s, **options).Z_corr.T
                for s in (0, 1)]
    return dict(PCs=PCs, batch=batch, types=types, Y0=np.ascontiguousarray(start.Y.T, np.float32),
                reference=runs[0], other_seed=runs[1])


@pytest.mark.parametrize("original", [False, True], ids=["harmony", "harmony_original"])
def test_batches_mix_as_with_harmonypy(harmonize, integration, original):
    PCs, batch, types, Y0, reference = (integration[key] for key in ("PCs", "batch", "types", "Y0", "reference"))
    N, K, B = len(PCs), len(Y0), 3
    # harmonypy's ridge penalty is lamb = 1 for every batch and cluster; ours is alpha × E, so the
    # same data and penalty take alpha = 1 / (the mean of E) = B K / N.
    Z, _, R = call(harmonize, PCs, batch, Y0, original=original, alpha=B * K / N, chunk_size=100, num_threads=3)
    before, _ = neighbour_mixing(PCs, batch, types)
    theirs, _ = neighbour_mixing(reference, batch, types)
    ours, purity = neighbour_mixing(Z, batch, types)
    assert before < 0.05 and theirs > 0.8
    assert ours > 0.95 * theirs
    # Cell types stay apart.
    assert purity > 0.99
    # The corrected rows agree with harmonypy's: their distance is below a tenth of the correction
    # harmonypy itself applies. The models differ in the diversity term (O + E + 1 against O + 1)
    # and in a per-batch penalty, and the block orders differ; harmonypy's runs from two seeds
    # differ by about 1.6% of that correction, ours by about 4%.
    correction = np.linalg.norm(unit(PCs) - unit(reference))
    assert np.linalg.norm(unit(integration["other_seed"]) - unit(reference)) < 0.03 * correction
    assert np.linalg.norm(unit(Z) - unit(reference)) < 0.1 * correction
    # Each cell's assignments form a distribution.
    np.testing.assert_allclose(R.sum(1), 1, rtol=1e-5)


def test_the_default_penalty_mixes_batches(harmonize, integration):
    PCs, batch, types = integration["PCs"], integration["batch"], integration["types"]
    Z, _, _ = call(harmonize, PCs, batch, integration["Y0"])
    mixing, purity = neighbour_mixing(Z, batch, types)
    assert mixing > 0.5 and purity > 0.99


# --- threads, weights and outputs ------------------------------------------------------------------------------------


@pytest.fixture(scope="module")
def small():
    PCs, batch, _ = batches_of_types(700, num_batches=3, seed=11)
    return PCs, batch, start_centroids(PCs, 8)


def test_results_do_not_depend_on_the_team(harmonize, small):
    PCs, batch, Y0 = small
    # 11 chunks; 16 threads run the chunk regions with 11.
    short = dict(chunk_size=64, max_iterations=2, max_clustering_iterations=4)
    runs = [call(harmonize, PCs, batch, Y0, num_threads=t, **short) for t in (1, 2, 8, 16)]
    for run in runs[1:]:
        for got, want in zip(run, runs[0]):
            np.testing.assert_array_equal(got, want)
    # Another seed draws another cell order.
    other = call(harmonize, PCs, batch, Y0, seed=8, chunk_size=64, max_iterations=3)
    assert not np.array_equal(other[2], runs[0][2])


def test_harmony_original_is_reproducible_and_cuts_only_products(harmonize, small):
    PCs, batch, Y0 = small
    runs = [call(harmonize, PCs, batch, Y0, original=True, chunk_size=c, max_iterations=3) for c in (64, 64, 1, 700,
                                                                                                     5000)]
    for got, want in zip(runs[1], runs[0]):
        np.testing.assert_array_equal(got, want)
    # chunk_size only cuts the coordinate products of the initialization and the objective.
    for run in runs[2:]:
        for got, want in zip(run, runs[0]):
            np.testing.assert_allclose(got, want, rtol=1e-3, atol=1e-4)


def test_scale_of_z_after_convergence_and_after_the_last_iteration(harmonize, small):
    PCs, batch, Y0 = small
    converged, _, _ = call(harmonize, PCs, batch, Y0, max_iterations=50, tolerance=1e30)
    assert np.abs(np.linalg.norm(converged, axis=1) - 1).max() > 0.1
    # tolerance -inf: never converged; the last iteration's correction is normalised for a next one.
    for original in (False, True):
        Z, Y, _ = call(harmonize, PCs, batch, Y0, original=original, max_iterations=2, tolerance=float("-inf"))
        np.testing.assert_allclose(np.linalg.norm(Z, axis=1), 1, rtol=1e-5)
        np.testing.assert_allclose(np.linalg.norm(Y, axis=1), 1, rtol=1e-5)


def test_no_iterations_normalises_only_the_centroids(harmonize, small):
    PCs, batch, Y0 = small
    normalised = np.empty_like(Y0)
    harmonize.normalize_rows(Y0, normalised, 1, False)
    for original in (False, True):
        Z, Y, R = call(harmonize, PCs, batch, Y0, original=original, max_iterations=0)
        np.testing.assert_array_equal(Z, unit(PCs))
        np.testing.assert_array_equal(Y, normalised)  # the same row computation, bit for bit
        assert np.isfinite(R).all()


def test_a_single_batch_is_left_in_place(harmonize, small):
    PCs, _, Y0 = small
    one = np.zeros(len(PCs), np.uint32)
    for original in (False, True):
        Z, _, _ = call(harmonize, PCs, one, Y0, original=original, max_iterations=1, tolerance=1e30)
        np.testing.assert_allclose(Z, PCs, rtol=1e-4, atol=1e-4 * np.abs(PCs).max())


def test_a_batch_absent_from_a_cluster_leaves_its_regression(harmonize, draws):
    # Two far apart groups of cells; batch 2 lives only in the second, so its mass in the first
    # group's cluster is below 1e-5 of its size and it takes no part in that cluster's regression.
    rng = np.random.default_rng(5)
    a = rng.standard_normal((200, 4)) * 0.05 + [10, 0, 0, 0]
    b = rng.standard_normal((200, 4)) * 0.05 + [0, 10, 0, 0]
    PCs = np.vstack([a, b]).astype(np.float32)
    batch = np.r_[np.arange(200) % 2, 2 * (np.arange(200) % 2)].astype(np.uint32)
    Y0 = unit(np.array([[1, 0, 0, 0], [0, 1, 0, 0]], np.float32))
    params = dict(max_iterations=1, max_clustering_iterations=1, early_stopping=False, tolerance=1e30,
                  block_proportion=1.0, chunk_size=1000)
    Z, _, _ = call(harmonize, PCs, batch, Y0, **params)
    replay = Replay(PCs, batch, Y0, 3, draws(DEFAULTS["seed"], 400), params, False)
    replay.cluster_once()
    assert replay.O[2, 0] < 1e-5 * 100
    np.testing.assert_allclose(Z, replay.correct(), rtol=1e-4, atol=1e-3)


# --- progress lines ----------------------------------------------------------------------------------------------


@pytest.mark.parametrize("original", [False, True], ids=["harmony", "harmony_original"])
def test_lines_of_a_run_that_converges_at_once(harmonize, small, capsys, original):
    PCs, batch, Y0 = small
    call(harmonize, PCs, batch, Y0, original=original, max_iterations=1, early_stopping=False, tolerance=1e30,
         verbose=True)
    lines = capsys.readouterr().out.splitlines()
    assert len(lines) == 3
    assert lines[0].startswith("Initialization is complete: objective = ")
    tail = r"objective = -?\d+\.\d\d \(k-means error = -?\d+\.\d\d, entropy term = -?\d+\.\d\d, " \
           r"diversity penalty = -?\d+\.\d\d\)"
    import re

    assert re.fullmatch(r"Completed 1 of 1 iteration: " + tail, lines[1])
    assert lines[2] == "Reached convergence after 1 iteration"
    # With early stopping every clustering iteration prints its line, numbered from 1; the window
    # is first tested in the fourth, where a clustering that no longer moves stops.
    call(harmonize, PCs, batch, Y0, original=original, max_iterations=15, tolerance=float("-inf"), verbose=True)
    lines = capsys.readouterr().out.splitlines()
    runs, current = [], []
    for line in lines[1:-1]:
        if line.startswith("Completed "):
            runs.append(current)
            current = []
        else:
            current.append(line)
    assert len(runs) == 15 and lines[-1] == "Failed to converge after 15 iterations"
    for clustering in runs:
        assert len(clustering) >= 4
        assert all(re.fullmatch(rf"Clustering iteration {i + 1}: " + tail, line) for i, line in enumerate(clustering))
    assert min(map(len, runs)) == 4


class Enough(Exception):
    pass


def stop_after(monkeypatch, prefix, count):
    """Replaces print: records lines, and raises Enough at the count-th line that starts with prefix."""
    lines = []

    def fake_print(*args, **kwargs):
        lines.append(" ".join(map(str, args)))
        if sum(line.startswith(prefix) for line in lines) == count:
            raise Enough(lines[-1])

    monkeypatch.setattr(builtins, "print", fake_print)
    return lines


@pytest.mark.parametrize("original", [False, True], ids=["harmony", "harmony_original"])
def test_counts_and_the_unbounded_iteration_line(harmonize, monkeypatch, original):
    PCs, batch, _ = batches_of_types(40, d=3, num_batches=2, seed=2)
    Y0 = start_centroids(PCs, 2)
    fast = dict(original=original, max_clustering_iterations=1, early_stopping=False, tolerance=float("-inf"),
                verbose=True, num_threads=None if original else 1)
    lines = stop_after(monkeypatch, "Completed ", 1000)
    name = "harmony_original" if original else "harmony"
    with pytest.raises(Enough, match="^Completed 1,000 of 2,500 iterations: objective = ") as e:
        call(harmonize, PCs, batch, Y0, max_iterations=2500, **fast)
    assert entries(e) == [f"{PATH}.{name}"]
    assert lines[1].startswith("Completed 1 of 2,500 iterations: ")
    lines = stop_after(monkeypatch, "Completed ", 3)
    with pytest.raises(Enough, match="^Completed 3 iterations: "):
        call(harmonize, PCs, batch, Y0, max_iterations=2147483647, **fast)
    assert lines[1].startswith("Completed 1 iteration: ") and lines[2].startswith("Completed 2 iterations: ")


def test_a_clustering_line_that_fails(harmonize, small, monkeypatch):
    PCs, batch, Y0 = small
    stop_after(monkeypatch, "Clustering iteration ", 2)
    with pytest.raises(Enough, match="^Clustering iteration 2: ") as e:
        call(harmonize, PCs, batch, Y0, verbose=True)
    assert entries(e) == [f"{PATH}.harmony", f"{PATH}.harmony_clustering"]


# --- arguments -------------------------------------------------------------------------------------------------------


@pytest.mark.parametrize("original", [False, True], ids=["harmony", "harmony_original"])
def test_empty_scratch_and_inconsistent_arguments(harmonize, small, original):
    PCs, batch, Y0 = small
    N, K = len(PCs), len(Y0)
    name = "harmony_original" if original else "harmony"

    def attempt(PCs=PCs, Z=unit(PCs), Y=Y0, R=None, batch=batch, num_batches=3, num_threads=2, **kw):
        R = np.full((len(Z), len(Y)), 5.0, np.float32) if R is None else R
        Zin, Yin, Rin = Z.copy(), Y.copy(), R.copy()
        args = dict(DEFAULTS, **kw)
        with pytest.raises((ValueError, TypeError)) as e:
            if original:
                harmonize.harmony_original(PCs, Z, Y, R, batch, num_batches, **args)
            else:
                harmonize.harmony(PCs, Z, Y, R, batch, num_batches, **args, num_threads=num_threads)
        assert entries(e) == [f"{PATH}.{name}"]
        # Nothing has been written.
        np.testing.assert_array_equal(Z, Zin)
        np.testing.assert_array_equal(Y, Yin)
        np.testing.assert_array_equal(R, Rin)
        return str(e.value)

    empty = "cannot create an array view of an empty scratch buffer"
    assert attempt(num_batches=0) == empty
    assert attempt(block_proportion=0.0) == empty
    assert attempt(block_proportion=float("nan")) == empty
    assert attempt(Z=np.zeros((0, PCs.shape[1]), np.float32)) == empty
    assert attempt(Y=Y0[:0]) == empty
    if not original:
        assert attempt(num_threads=0) == empty
    assert attempt(chunk_size=0) == "chunk_size is 0, but a chunk holds at least one cell"
    assert attempt(PCs=PCs[1:]) == f"PCs has shape ({N - 1}, 12), but the call needs ({N}, 12)"
    assert attempt(Y=np.ascontiguousarray(Y0[:, 1:])) == f"Y has shape ({K}, 11), but the call needs ({K}, 12)"
    assert attempt(R=np.zeros((N, K + 1), np.float32)) == f"R has shape ({N}, {K + 1}), but the call needs ({N}, {K})"
    assert attempt(batch=batch[1:]) == f"batch_labels has {N - 1} entries, but Z has {N} rows"
    bad = batch.copy()
    bad[17] = 3
    assert attempt(batch=bad) == "batch_labels[17] is 3, which is not below num_batches (3)"


def test_interface(harmonize, small):
    PCs, batch, Y0 = small
    Z, Y, R = unit(PCs), Y0.copy(), np.zeros((len(PCs), len(Y0)), np.float32)
    values = [PCs, Z, Y, R, batch, 3] + list(DEFAULTS.values())
    with pytest.raises(TypeError, match=r"^harmony\(\) takes exactly 20 positional arguments \(19 given\)$"):
        harmonize.harmony(*values)
    with pytest.raises(TypeError, match=r"^harmony_original\(\) takes exactly 19 positional arguments \(20 given\)$"):
        harmonize.harmony_original(*values, 1)
    with pytest.raises(ValueError, match="^Buffer dtype mismatch"):
        harmonize.harmony(PCs.astype(np.float64), *values[1:], 1)
    read_only = Z.copy()
    read_only.flags.writeable = False
    with pytest.raises(ValueError):
        harmonize.harmony(PCs, read_only, *values[2:], 1)
    with pytest.raises(OverflowError, match="^can't convert negative value to "):
        harmonize.harmony(*values[:-2], -1, False, 1)
    # Read-only PCs and batch labels are accepted, and so are keywords; a float count is truncated.
    PCs_ro, batch_ro = PCs.copy(), batch.copy()
    PCs_ro.flags.writeable = batch_ro.flags.writeable = False
    harmonize.harmony(PCs=PCs_ro, Z=Z, Y=Y, R=R, batch_labels=batch_ro, num_batches=3.9, **dict(DEFAULTS, verbose=[]),
                      num_threads=2)
    assert np.isfinite(Z).all()


# --- threads of BLAS, interrupts ---------------------------------------------------------------------------------


def subprocess_run(N, d, K, body, **args):
    """Runs `body` in a fresh interpreter after a set-up of N random unit rows of d values as PCs and
    Z, K of them as centroids, two batches, and `args` (with DEFAULTS) as `args`."""
    settings = dict(DEFAULTS, num_batches=2, **args)
    tolerance = settings.pop("tolerance")
    return run_python(
        f"""
        import os, signal, threading, traceback
        import numpy as np
        from vardle.x86_64_v{BEST_LEVEL} import harmonize
        rng = np.random.default_rng(0)
        N, d, K = {N}, {d}, {K}
        PCs = rng.standard_normal((N, d)).astype(np.float32)
        Z = PCs / np.linalg.norm(PCs, axis=1, keepdims=True)
        labels = (np.arange(N) % 2).astype(np.uint32)
        args = dict({settings!r}, tolerance=float({repr(tolerance)!r}))
        """, body, timeout=60)


def test_blas_runs_on_the_calling_thread():
    # The products of a team of one would otherwise start OpenBLAS's own threads.
    out = subprocess_run(20000, 50, 100, """
        harmonize.harmony_original(PCs, Z.copy(), Z[:K].copy(), np.empty((N, K), np.float32), labels, **args)
        harmonize.harmony(PCs, Z.copy(), Z[:K].copy(), np.empty((N, K), np.float32), labels, **args, num_threads=1)
        print(len(os.listdir("/proc/self/task")))
        """, max_iterations=1, max_clustering_iterations=1, early_stopping=False, block_proportion=0.5,
                         chunk_size=20000)
    assert out.returncode == 0, out.stderr
    assert out.stdout.split() == ["1"]


@pytest.mark.no_sanitizer
@pytest.mark.parametrize("name", ["harmony", "harmony_original"])
def test_sigint_stops_a_run(name):
    # An endless run (tolerance -inf, 2^31 - 1 iterations); SIGINT after 0.3 s is handled at the
    # next poll and leaves the call with KeyboardInterrupt.
    out = subprocess_run(3000, 10, 10, f"""
        extra = {{"num_threads": 2}} if "{name}" == "harmony" else {{}}
        threading.Timer(0.3, os.kill, (os.getpid(), signal.SIGINT)).start()
        try:
            harmonize.{name}(PCs, Z, Z[:K].copy(), np.empty((N, K), np.float32), labels, **args, **extra)
        except KeyboardInterrupt as e:
            names = [entry.name.rsplit(".", 1)[1] for entry in traceback.extract_tb(e.__traceback__)
                     if entry.name.startswith("vardle.")]
            print("KeyboardInterrupt", *names)
        """, max_iterations=2147483647, max_clustering_iterations=5, early_stopping=False, block_proportion=0.1,
                         chunk_size=128, tolerance=float("-inf"))
    assert out.returncode == 0, out.stderr
    # Noticed at a clustering poll or at the poll after an outer iteration.
    words = out.stdout.split()
    assert words[:2] == ["KeyboardInterrupt", name] and set(words[2:]) <= {"harmony_clustering"}
