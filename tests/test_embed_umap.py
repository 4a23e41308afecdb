"""embed's UMAP functions: membership weights against umap-learn's smooth_knn_dist, the layout
against umap-learn's own on digits, and a NumPy float32 replay of the serial optimisation with
basekit's streams."""

import numpy as np
import pytest
import scipy.sparse as sp

from conftest import import_level
from embed_testing import Streams

f32 = np.float32
A, B = 1.5769434604035877, 0.8950608780665811  # umap-learn's find_ab_params(1.0, 0.1)


@pytest.fixture(scope="module")
def embed():
    return import_level("embed")


@pytest.fixture(scope="module")
def digits():
    from sklearn.datasets import load_digits
    from sklearn.neighbors import NearestNeighbors

    data = load_digits()
    X = data.data.astype(np.float32)
    d, i = NearestNeighbors(n_neighbors=16).fit(X).kneighbors(X)
    return X, data.target, np.ascontiguousarray(d[:, 1:], np.float32), i[:, 1:]


# --- membership weights ----------------------------------------------------------------------------


@pytest.fixture(scope="module")
def umap_memberships(digits):
    """umap-learn's (sigma, rho) of the digits rows. Its loop skips column 0 (the cell itself), so
    the rows go in behind a column of zeros."""
    from umap.umap_ import smooth_knn_dist

    D = digits[2]
    sigma, rho = smooth_knn_dist(np.hstack([np.zeros((len(D), 1), np.float32), D]), D.shape[1])
    return sigma, rho


@pytest.mark.parametrize("num_threads", [1, 4, 0])
def test_weights_follow_umap_learns_bandwidths(embed, digits, umap_memberships, num_threads):
    D = digits[2]
    N, K = D.shape
    w = np.full(N * K, -1, np.float32)
    embed.umap_fuzzy_weights(D, w, num_threads)
    w = w.reshape(N, K)
    sigma, rho = umap_memberships
    # umap-learn takes the first non-zero distance as rho (duplicate digits have 0) and floors sigma
    # with the mean over one more column; compare the rows where both read the same.
    rows = (D[:, 0] > 0) & (sigma > 2e-3 * D.mean(1))
    assert rows.mean() > 0.9
    assert np.array_equal(rho[rows], D[rows, 0])
    assert np.all(w[:, 0] == 1)
    # sigma from the smallest weight of each row: w = exp((rho - d) / sigma).
    j = w.argmin(1)
    with np.errstate(divide="ignore", invalid="ignore"):
        ours = (D[:, 0] - D[np.arange(N), j]) / np.log(w[np.arange(N), j].astype(np.float64))
    np.testing.assert_allclose(ours[rows], sigma[rows], rtol=1e-3)
    expected = np.exp(-(D - rho[:, None]) / sigma[:, None])
    np.testing.assert_allclose(w[rows], expected[rows], rtol=2e-3, atol=1e-6)


@pytest.mark.parametrize("D", [
    np.arange(1, 9, dtype=np.float32)[:, None],           # K = 1: target 0, every step halves
    np.full((5, 4), 2.5, np.float32),                     # equal distances
    np.zeros((3, 6), np.float32),                         # zero distances: the floor is 0
    np.zeros((0, 6), np.float32),                         # no cells
], ids=["K=1", "equal", "zero", "no cells"])
@pytest.mark.parametrize("num_threads", [1, 3])
def test_rows_without_spread_weigh_one(embed, D, num_threads):
    w = np.full(D.size + 2, -1, np.float32)
    embed.umap_fuzzy_weights(D, w, num_threads)
    assert np.all(w[:D.size] == 1) and np.all(w[D.size:] == -1)


def test_weights_with_no_columns_write_nothing(embed):
    w = np.full(3, -1, np.float32)
    embed.umap_fuzzy_weights(np.zeros((3, 0), np.float32), w, 1)
    assert np.all(w == -1)


def test_weights_need_room_for_every_row(embed):
    with pytest.raises(ValueError, match="data has 11 entries, fewer than the 12"):
        embed.umap_fuzzy_weights(np.ones((3, 4), np.float32), np.empty(11, np.float32), 2)


# --- layout quality against umap-learn ------------------------------------------------------------


def fuzzy_union_graph(embed, D, I, epochs):
    """UMAP's graph of the weights: their fuzzy union, edges below 1/epochs of the largest weight
    dropped, weights relative to the largest (the probability of using an edge in an epoch)."""
    N, K = D.shape
    w = np.empty(N * K, np.float32)
    embed.umap_fuzzy_weights(D, w, 1)
    G = sp.csr_matrix((w, I.ravel(), np.arange(0, N * K + 1, K)), shape=(N, N))
    G = (G + G.T - G.multiply(G.T)).tocoo()
    keep = G.data >= G.data.max() / epochs
    return G.row[keep].astype(np.int32), G.col[keep].astype(np.int32), (G.data[keep] / G.data.max()).astype(f32)


def quality(X, labels, E):
    from sklearn.manifold import trustworthiness
    from sklearn.neighbors import NearestNeighbors

    i = NearestNeighbors(n_neighbors=11).fit(E).kneighbors(E)[1][:, 1:]
    return trustworthiness(X, E, n_neighbors=10), (labels[i] == labels[:, None]).mean()


@pytest.fixture(scope="module")
def digits_layouts(embed, digits):
    """The digits graph, its initial layout (two principal components, rescaled to [0, 10] as
    umap-learn does before optimising) and umap-learn's layout of it."""
    from sklearn.decomposition import PCA
    from umap.umap_ import make_epochs_per_sample, optimize_layout_euclidean

    X, labels, D, I = digits
    head, tail, weights = fuzzy_union_graph(embed, D, I, 200)
    Y = PCA(2, random_state=0).fit_transform(X).astype(np.float32)
    init = np.ascontiguousarray(10 * (Y - Y.min(0)) / (Y.max(0) - Y.min(0)), np.float32)
    E = init.copy()
    rng_state = np.random.RandomState(0).randint(np.iinfo(np.int32).min + 1, np.iinfo(np.int32).max - 1, 3)
    optimize_layout_euclidean(E, E, head, tail, 200, len(E), make_epochs_per_sample(weights, 200), A, B,
                              rng_state.astype(np.int64), 1.0, 1.0, 5.0, parallel=False)
    return (head, tail, weights), init, quality(X, labels, E)


@pytest.mark.parametrize("num_threads", [1, 4])
def test_layout_is_as_good_as_umap_learns(embed, digits, digits_layouts, num_threads):
    (head, tail, weights), init, (their_trust, their_accuracy) = digits_layouts
    E = init.copy()
    embed.umap_optimize(E, head.astype(np.int64), tail.astype(np.int64), weights, 200, A, B, 1.0, 1.0, 5, 1,
                        num_threads)
    trust, accuracy = quality(digits[0], digits[1], E)
    assert their_trust > 0.97
    assert trust > their_trust - 0.01
    assert accuracy > their_accuracy - 0.02


# --- serial replay ----------------------------------------------------------------------------------


def clip4(v):
    return np.maximum(np.minimum(v, f32(4)), f32(-4))


def replay_layout(E, head, tail, weights, epochs, a, b, gamma, alpha0, nsr, seed):
    """umap_optimize's serial form in float32 scalars, drawing from basekit's streams."""
    a, b, gamma, alpha0 = f32(a), f32(b), f32(gamma), f32(alpha0)
    E = E.astype(f32).copy()
    n = len(E)
    ops = Streams()
    streams = [ops.stream((seed + v) % 2**32) for v in range(n)]
    m = f32(0)
    for v in range(n):
        for c in range(2):
            m = max(m, abs(E[v, c]))
    s = f32(1) if m == 0 else f32(10) / m
    for v in range(n):
        for c in range(2):
            E[v, c] = E[v, c] * s + f32(0.0001) * streams[v].normal()
    for c in range(2):
        lo = hi = E[0, c]
        for x in E[:, c]:
            if x < lo:
                lo = x
            elif x > hi:
                hi = x
        scale = f32(10) / (hi - lo) if hi > lo else f32(0)
        E[:, c] = (E[:, c] - lo) * scale
    attraction, repulsion = f32(-2) * a * b, f32(2) * b * gamma
    inv = f32(1) / f32(epochs) if epochs else f32(np.inf)
    for e in range(epochs):
        alpha = (f32(1) - f32(e) * inv) * alpha0
        At, Rt = attraction * alpha, repulsion * alpha
        for h, t, w in zip(head, tail, weights):
            stream = streams[h]
            if stream.uniform() > w:
                continue
            cur, oth = E[h].copy(), E[t].copy()
            d = cur - oth
            d2 = d[0] * d[0] + d[1] * d[1]
            if d2 != 0:
                p = np.power(d2, b - f32(1))
                g = At * p / (a * d2 * p + f32(1))
                for c in range(2):
                    mv = clip4((cur[c] - oth[c]) * g)
                    cur[c] += mv
                    oth[c] -= mv
            E[t] = oth
            for _ in range(nsr):
                k = stream.randint(n)
                if k == h:
                    continue
                q = cur - E[k]
                q2 = q[0] * q[0] + q[1] * q[1]
                if q2 == 0:
                    continue
                g = Rt / ((a * np.power(q2, b) + f32(1)) * (q2 + f32(0.001)))
                for c in range(2):
                    cur[c] += clip4((cur[c] - E[k, c]) * g)
            E[h] = cur
    return E


def small_graph(seed=3, n=12, m=40):
    rng = np.random.default_rng(seed)
    head, tail = rng.integers(0, n, m), rng.integers(0, n, m)
    head[0] = tail[0] = 5  # a self-loop
    # Weights of 1 or more are always used, 0 almost never, negative never.
    weights = rng.uniform(-0.2, 1.3, m).astype(f32)
    weights[1:4] = (0, 1, 2)
    return rng.normal(0, 3, (n, 2)).astype(f32), head, tail, weights


@pytest.mark.parametrize("seed", [7, 2**32 - 1])
@pytest.mark.parametrize("index_type", [np.int32, np.int64])
def test_serial_layout_replays_with_numpy(embed, seed, index_type):
    E0, head, tail, weights = small_graph()
    E = E0.copy()
    embed.umap_optimize(E, head.astype(index_type), tail.astype(index_type), weights, 4, A, B, 1.0, 1.0, 3, seed, 1)
    np.testing.assert_allclose(E, replay_layout(E0, head, tail, weights, 4, A, B, 1.0, 1.0, 3, seed), rtol=1e-5,
                               atol=1e-5)
    again = E0.copy()
    embed.umap_optimize(again, head.astype(index_type), tail.astype(index_type), weights, 4, A, B, 1.0, 1.0, 3,
                        seed, 1)
    assert np.array_equal(again, E)


@pytest.mark.parametrize("E0", [
    np.array([[1, 5], [2, 5], [-3, 5], [0.5, 5]], np.float32),  # a constant column becomes 0
    np.zeros((4, 2), np.float32),                                # all zero: no scale to divide by
    np.array([[3, -4]], np.float32),                             # one vertex: both coordinates 0
], ids=["constant column", "all zero", "one vertex"])
@pytest.mark.parametrize("num_threads", [1, 2])
def test_set_up_rescales_each_column_to_0_10(embed, E0, num_threads):
    E = E0.copy()
    edges = np.zeros(0, np.int32)
    embed.umap_optimize(E, edges, edges, np.zeros(0, f32), 3, A, B, 1.0, 1.0, 5, 11, num_threads)
    np.testing.assert_allclose(E, replay_layout(E0, [], [], [], 0, A, B, 1.0, 1.0, 5, 11), atol=1e-6)
    assert np.all(np.isfinite(E))
    for c in range(2):
        assert E[:, c].min() == 0 and (E[:, c].max() == 0 or abs(E[:, c].max() - 10) < 1e-5)


def test_extra_columns_are_left_alone(embed):
    E0, head, tail, weights = small_graph()
    E = np.hstack([E0, np.full((len(E0), 1), 42, f32)])
    embed.umap_optimize(E, head, tail, weights, 2, A, B, 1.0, 1.0, 2, 5, 1)
    np.testing.assert_allclose(E[:, :2], replay_layout(E0, head, tail, weights, 2, A, B, 1.0, 1.0, 2, 5),
                               rtol=1e-5, atol=1e-5)
    assert np.all(E[:, 2] == 42)


def test_parallel_layout_stays_finite_for_more_threads_than_vertices(embed):
    E0, head, tail, weights = small_graph()
    for num_threads in (64, 0):
        E = E0.copy()
        embed.umap_optimize(E, head, tail, weights, 20, A, B, 1.0, 1.0, 5, 0, num_threads)
        assert np.all(np.isfinite(E)) and not np.array_equal(E, E0)


# --- checks -----------------------------------------------------------------------------------------


def call_with(embed, **changes):
    E0, head, tail, weights = small_graph()
    args = dict(embedding=E0, head=head, tail=tail, weights=weights, num_iterations=2, a=A, b=B, gamma=1.0,
                initial_alpha=1.0, negative_sample_rate=5, seed=0, num_threads=1)
    args.update(changes)
    embed.umap_optimize(**args)


@pytest.mark.parametrize("changes, error, message", [
    ({"embedding": np.zeros((0, 2), f32), "head": np.zeros(0, np.int64), "tail": np.zeros(0, np.int64)},
     ValueError, "empty scratch buffer"),
    ({"embedding": np.zeros((12, 1), f32)}, ValueError, "embedding has 1 columns, but the layout needs 2"),
    ({"tail": np.zeros(39, np.int64)}, ValueError, "tail has 39 entries, fewer than the 40"),
    ({"weights": np.zeros(10, f32)}, ValueError, "weights has 10 entries, fewer than the 40"),
    ({"tail": np.full(40, 12)}, ValueError, r"tail\[0\] = 12 is not a vertex of the 12-vertex layout"),
    ({"head": np.r_[np.zeros(39), -1].astype(np.int32), "tail": np.zeros(40, np.int32)}, ValueError,
     r"head\[39\] = -1 is not a vertex"),
    ({"head": np.zeros(40, f32)}, TypeError, "No matching signature found"),
    ({"seed": 2**32}, OverflowError, "value too large to convert to unsigned int"),
])
def test_calls_that_cannot_be_laid_out(embed, changes, error, message):
    with pytest.raises(error, match=message):
        call_with(embed, **changes)


def test_argument_count(embed):
    with pytest.raises(TypeError, match=r"umap_optimize\(\) takes exactly 12 positional arguments \(11 given\)"):
        embed.umap_optimize(*([np.zeros((2, 2), f32), np.zeros(1, np.int32)] + [1] * 9))
