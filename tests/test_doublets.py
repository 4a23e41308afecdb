"""doublets, co-expression scoring: gene selection, discordance counts against dense boolean
products, binomial tails against scipy.stats, cxds scores replayed in float32, and the whole
chain of calls on generated data with planted doublets."""

import math
import traceback

import numpy as np
import pytest
import scipy.sparse as sp
import scipy.stats as st

from conftest import import_level
from support import LEVELS

INDEX_TYPES = [np.int32, np.int64]
THREADS = [0, 1, 2, 3, 7, 64]


@pytest.fixture(scope="module")
def doublets():
    return import_level("doublets")


def random_pattern(n_cells, n_genes, density, seed, index=np.int32):
    """A canonical CSR pattern (indices, indptr) and its dense boolean matrix, with some empty
    and single-entry rows."""
    rng = np.random.default_rng(seed)
    dense = rng.random((n_cells, n_genes)) < rng.uniform(0.3, 1.7, n_genes) * density
    dense[:: max(n_cells // 7, 1)] = False
    single = rng.integers(0, n_genes, n_cells // 11 + 1)
    for r, g in zip(range(3, n_cells, 11), single):
        dense[r] = False
        dense[r, g] = True
    X = sp.csr_matrix(dense)
    X.sort_indices()
    return X.indices.astype(index), X.indptr.astype(index), dense


# ------------------------------------------------------------------------------------------------
# Gene selection


def genevars(doublets, counts, num_cells, num_genes, num_total_genes=None):
    counts = np.asarray(counts, np.uint32)
    num_total_genes = len(counts) if num_total_genes is None else num_total_genes
    kept = np.full(num_genes + 2, 777, np.uint32)
    genes = np.full(num_genes + 2, 777, np.uint32)
    distances = np.zeros(num_genes + 2, np.float32)
    count = doublets.get_genevars(counts, kept, genes, distances, num_cells, num_total_genes, num_genes)
    assert (kept[count:] == 777).all()
    return count, genes[:count], kept[:count]


def float32_distances(counts, num_cells):
    inverse = np.float32(1) / np.float32(num_cells)
    return np.abs(np.asarray(counts).astype(np.float32) * inverse - np.float32(0.5))


@pytest.mark.parametrize("counts, num_cells, num_genes, expected", [
    ([1, 3], 4, 1, [0]),                    # equal distances: the first gene stays
    ([4, 2, 0], 4, 3, [1]),                 # genes in every cell and in none leave from the root
    ([0, 5, 9, 10, 3, 10, 0, 7], 10, 8, [1, 2, 4, 7]),
    # 2^24 + 3 rounds to 2^24 + 4 in float32, so 2^24 - 3 is nearer one half
    ([2**24 + 3, 2**24 - 3], 2**25, 1, [1]),
])
def test_gene_selection_cases(doublets, counts, num_cells, num_genes, expected):
    count, genes, kept = genevars(doublets, counts, num_cells, num_genes)
    assert count == len(expected)
    np.testing.assert_array_equal(genes, expected)
    np.testing.assert_array_equal(kept, np.asarray(counts)[expected])


@pytest.mark.parametrize("seed", range(3))
def test_gene_selection_keeps_the_genes_nearest_one_half(doublets, seed):
    rng = np.random.default_rng(seed)
    num_cells, num_total = 100_000, 5000
    counts = rng.permutation(np.arange(1, num_cells, 13))[:num_total].astype(np.uint32)
    num_genes = 300
    distance = float32_distances(counts, num_cells)
    order = np.argsort(distance, kind="stable")
    assert distance[order[num_genes - 1]] < distance[order[num_genes]]  # no tie at the boundary
    count, genes, kept = genevars(doublets, counts, num_cells, num_genes)
    assert count == num_genes
    np.testing.assert_array_equal(genes, np.sort(order[:num_genes]))
    np.testing.assert_array_equal(kept, counts[genes])


def test_gene_selection_looks_at_the_first_num_total_genes_only(doublets):
    counts = np.array([3, 9, 5, 5], np.uint32)
    count, genes, _ = genevars(doublets, counts, 10, 2, num_total_genes=2)
    assert count == 2 and genes.tolist() == [0, 1]


@pytest.mark.parametrize("value", [0, 6])
def test_every_gene_in_no_cell_or_all_cells(doublets, value):
    counts = np.array([value, 0, 6, value], np.uint32)
    kept = np.full(3, 5, np.uint32)
    with pytest.raises(ValueError, match=r"^all genes are present in either 0% or 100% of cells$") as e:
        doublets.get_genevars(counts, kept, np.zeros(3, np.uint32), np.zeros(3, np.float32), 6, 4, 3)
    assert (kept == 5).all()
    assert traceback.extract_tb(e.value.__traceback__)[-1].name.endswith(".doublets.get_genevars")


@pytest.mark.parametrize("args, message", [
    ((4, 2, 3), r"num_genes is 3, more than the 2 candidate genes \(num_total_genes\)"),
    ((4, 2, 0), "num_genes is 0; at least one gene must be kept"),
    ((0, 2, 1), "num_cells is 0; the detection rates need at least one cell"),
    ((4, 3, 1), "all_detection_counts has 2 entries, fewer than the 3 the call needs"),
])
def test_gene_selection_refuses_sizes_that_leave_heap_slots_empty(doublets, args, message):
    with pytest.raises(ValueError, match=message):
        doublets.get_genevars(np.array([1, 3], np.uint32), np.zeros(3, np.uint32), np.zeros(3, np.uint32),
                              np.zeros(3, np.float32), *args)


def test_gene_selection_refuses_read_only_counts(doublets):
    counts = np.array([1, 3], np.uint32)
    counts.flags.writeable = False
    with pytest.raises(ValueError, match="read-only"):
        doublets.get_genevars(counts, np.zeros(1, np.uint32), np.zeros(1, np.uint32), np.zeros(1, np.float32), 4, 2, 1)


# ------------------------------------------------------------------------------------------------
# Discordance counts


def obs_oracle(dense, detection_counts=None):
    d = dense.sum(0).astype(np.int64) if detection_counts is None else detection_counts.astype(np.int64)
    both = dense.astype(np.int64).T @ dense.astype(np.int64)
    return ((d[:, None] + d[None, :] - 2 * both) % 2**32).astype(np.uint32)


def run_obs(doublets, indices, indptr, detection_counts, num_threads, size=None, sentinel=0xDEADBEEF):
    G = len(detection_counts)
    size = G if size is None else size
    obs = np.full((size, size), sentinel, np.uint32)
    doublets.compute_obs(detection_counts, indices, indptr, obs, num_threads)
    return obs


def test_obs_small_case(doublets):
    indices = np.array([0, 1, 1, 0, 1, 2], np.int32)
    indptr = np.array([0, 2, 3, 6], np.int32)
    obs = run_obs(doublets, indices, indptr, np.array([2, 3, 1], np.uint32), 1)
    assert (obs[0, 1], obs[0, 2], obs[1, 2]) == (1, 1, 2)
    assert (obs[np.tril_indices(3)] == 0xDEADBEEF).all()


@pytest.mark.parametrize("index", INDEX_TYPES)
def test_obs_against_dense_products(doublets, index):
    indices, indptr, dense = random_pattern(300, 150, 0.3, seed=1, index=index)
    d = dense.sum(0).astype(np.uint32)
    expected = obs_oracle(dense)
    upper = np.triu_indices(150, 1)
    for t in THREADS + [5]:
        obs = run_obs(doublets, indices, indptr, d, t)
        np.testing.assert_array_equal(obs[upper], expected[upper])
        assert (obs[np.tril_indices(150)] == 0xDEADBEEF).all()


def test_obs_wraps_modulo_2_32(doublets):
    # Counts that disagree with the matrix: d(i) + d(j) - 2 x both, modulo 2^32.
    indices, indptr, dense = random_pattern(50, 6, 0.5, seed=2)
    d = np.array([0, 1, 2**32 - 1, 0, 5, 2**31], np.uint32)
    upper = np.triu_indices(6, 1)
    for t in (1, 4):
        np.testing.assert_array_equal(run_obs(doublets, indices, indptr, d, t)[upper], obs_oracle(dense, d)[upper])


@pytest.mark.parametrize("num_genes, row", [(0, []), (1, [0]), (1, [0, 0])], ids=["none", "one", "one twice"])
def test_obs_with_fewer_than_two_genes_writes_nothing(doublets, num_genes, row):
    indptr = np.array([0, len(row), len(row)], np.int64)
    indices = np.array(row, np.int64)
    for t in (1, 4):
        obs = np.full((2, 2), 9, np.uint32)
        doublets.compute_obs(np.ones(num_genes, np.uint32), indices, indptr, obs, t)
        assert (obs == 9).all()
        doublets.compute_obs(np.ones(num_genes, np.uint32), indices, indptr, None, t)


@pytest.mark.parametrize("indices, indptr, obs_size, error, message", [
    ([0, 3], [0, 2], 3, ValueError, r"indices\[1\] = 3 is out of range for the 3 genes of detection_counts"),
    ([0, -1], [0, 2], 3, ValueError, r"indices\[1\] = -1 is out of range for the 3 genes"),
    ([0, 1], [0, 3], 3, ValueError, r"indptr\[0\] = 0 and indptr\[1\] = 3 do not delimit a row of indices"),
    ([0, 1], [], 3, ValueError, "indptr is empty or None"),
    ([0, 1], [0, 2], 2, ValueError, r"obs has shape \(2, 2\), but the call needs at least \(3, 3\)"),
])
def test_obs_refuses_what_would_reach_outside_the_arrays(doublets, indices, indptr, obs_size, error, message):
    obs = np.full((obs_size, obs_size), 9, np.uint32)
    for t in (1, 2):
        with pytest.raises(error, match=message):
            doublets.compute_obs(np.ones(3, np.uint32), np.array(indices, np.int32), np.array(indptr, np.int32), obs, t)
        assert (obs == 9).all()


# ------------------------------------------------------------------------------------------------
# Binomial tails


def run_S(doublets, obs, counts, n, num_threads=1, sentinel=-5.0):
    G = len(counts)
    S = np.full((G, G), sentinel, np.float32)
    doublets.compute_S(obs, np.asarray(counts, np.uint32), n, S, num_threads)
    return S


def pair_S(doublets, n, c_i, c_j, o):
    obs = np.zeros((2, 2), np.uint32)
    obs[0, 1] = o
    return run_S(doublets, obs, [c_i, c_j], n)[0, 1]


@pytest.mark.parametrize("n, c, o, expected", [
    (10, 5, 10, 10 * math.log(0.5)),
    (10, 5, 5, math.log(638 / 1024)),
    (10, 5, 1, math.log(1023 / 1024)),
    (20, 10, 15, -3.8778760),      # n p = 10 exactly: the exact sum
    (1000, 500, 500, -0.668233),   # series branch
    (1000, 500, 520, -2.21885),    # erfc branch
    (1000, 500, 700, -83.0607),    # large-z branch
    (1000, 500, 0, 0.0),
    (7, 0, 0, 0.0),
])
def test_tail_cases(doublets, n, c, o, expected):
    assert pair_S(doublets, n, c, c, o) == pytest.approx(expected, rel=2e-6, abs=1e-30)


def pair_parameters(n, c_i, c_j):
    p = (c_j * (n - c_i) + c_i * (n - c_j)) / (n * n)
    return p, n * p > 10 and n * (1 - p) > 10


@pytest.mark.parametrize("n", [12, 40, 300, 5000, 200_000])
def test_tails_against_scipy(doublets, n):
    rng = np.random.default_rng(n)
    G = 60
    counts = rng.integers(0, n + 1, G)
    counts[:8] = rng.integers(0, 4, 8)            # rare genes: small n p, the exact sum
    counts[8:12] = n - rng.integers(0, 3, 4)      # near-ubiquitous genes
    obs = rng.integers(0, n + 1, (G, G)).astype(np.uint32)
    S = run_S(doublets, obs, counts, n)
    exact_seen = normal_seen = 0
    for i in range(G):
        for j in range(i + 1, G):
            o = int(obs[i, j])
            p, normal = pair_parameters(n, int(counts[i]), int(counts[j]))
            if o == 0:
                assert S[i, j] == 0.0
                continue
            if not 0 < p < 1:  # genes in no cell and in every cell: IEEE NaN from ln 0
                continue
            if normal:
                # the normal tail with continuity correction, which the Part computes
                z = (o - 0.5 - n * p) / math.sqrt(n * p * (1 - p))
                expected = st.norm.logsf(z)
                normal_seen += 1
            else:
                expected = st.binom.logsf(o - 1, n, p)
                exact_seen += 1
            if np.isfinite(expected) and expected > -700:
                assert S[i, j] == pytest.approx(expected, rel=3e-6, abs=1e-6), (i, j, o, p)
    assert exact_seen > 0 and (n < 40 or normal_seen > 0)


def test_normal_approximation_follows_the_binomial_in_the_bulk(doublets):
    n, c = 5000, 1500
    p, normal = pair_parameters(n, c, c)
    assert normal
    for o in range(int(n * p) - 60, int(n * p) + 120, 20):
        S = pair_S(doublets, n, c, c, o)
        assert S == pytest.approx(st.binom.logsf(o - 1, n, p), rel=0.03, abs=2e-3)


def spec_log_gamma(x):
    if x <= 12:
        return math.log(math.factorial(max(x - 1, 0)))
    t = 1.0 / (x * x)
    base = (x - 0.5) * math.log(x) - x + 0.9189385332046728
    if x > 100_000_000:
        return base
    if x >= 1000:
        return base + ((0.0007936507936507937 * t - 0.002777777777777778) * t + 0.08333333333333333) / x
    a = (((0.0008116141674705085 * t - 0.0005950619042843014) * t + 0.0007936503404577169) * t
         - 0.002777777777300997) * t + 0.08333333333333319
    return base + a / x


def full_exact_sum(n, p, o):
    """The exact branch as written, every term from o to n."""
    lp, lq = math.log(p), math.log1p(-p)
    lg = spec_log_gamma(n + 1)

    def log_pmf(k):
        return lg - spec_log_gamma(k + 1) - spec_log_gamma(n - k + 1) + k * lp + (n - k) * lq

    f = math.floor(p * (n + 1))
    m = max(o, f)
    lm = log_pmf(m)
    total = 0.0
    for k in range(o, n + 1):
        total = total + math.exp(log_pmf(k) - lm)
    return np.float32(math.log(total) + lm)


@pytest.mark.parametrize("n, c_i, c_j, o", [(20_000, 1, 2, 1), (20_000, 3, 4, 5), (3000, 2, 0, 2), (800, 1, 1, 2),
                                            (15, 3, 4, 12)])
def test_exact_tail_equals_the_full_sum(doublets, n, c_i, c_j, o):
    p, normal = pair_parameters(n, c_i, c_j)
    assert not normal
    assert pair_S(doublets, n, c_i, c_j, o) == full_exact_sum(n, p, o)


def test_tails_do_not_depend_on_the_team(doublets):
    rng = np.random.default_rng(5)
    G, n = 70, 900
    counts = rng.integers(1, n, G)
    obs = rng.integers(0, n, (G, G)).astype(np.uint32)
    results = [run_S(doublets, obs, counts, n, t) for t in THREADS]
    for S in results:
        np.testing.assert_array_equal(S.view(np.uint32), results[0].view(np.uint32))
        assert (S[np.tril_indices(G)] == -5.0).all()


@pytest.mark.parametrize("G", [0, 1])
def test_tails_with_fewer_than_two_genes_write_nothing(doublets, G):
    S = np.full((2, 2), 3.0, np.float32)
    doublets.compute_S(np.zeros((2, 2), np.uint32), np.ones(G, np.uint32), 5, S, 3)
    assert (S == 3.0).all()


@pytest.mark.parametrize("n", [2**32 - 1, 2**32, 2**32 + 10, 2**64 - 1])
@pytest.mark.parametrize("G", [0, 3])
def test_tails_refuse_counts_that_32_bits_cannot_hold(doublets, n, G):
    # The binomial size is n's low 32 bits: 2**32 + 10 cells would be read as 10.
    obs = np.triu(np.full((3, 3), 4, np.uint32), 1)
    S = np.full((3, 3), 3.0, np.float32)
    with pytest.raises(ValueError, match=rf"^num_cells is {n}; it must be below 2\*\*32 - 1$"):
        doublets.compute_S(obs, np.full(G, 5, np.uint32), n, S, 2)
    assert (S == 3.0).all()


def test_tails_take_the_largest_count_below_the_bound(doublets):
    n = 2**32 - 2
    S = pair_S(doublets, n, n // 2, n // 2, n // 2)  # p = 1/2, o at the mean: the series branch
    assert S == pytest.approx(st.norm.logsf((n // 2 - 0.5 - n / 2) / math.sqrt(n / 4)), rel=1e-5)


@pytest.mark.parametrize("obs_shape, S_shape, message", [
    ((2, 3), (3, 3), r"obs has shape \(2, 3\)"),
    ((3, 3), (3, 2), r"S has shape \(3, 2\)"),
])
def test_tails_refuse_small_matrices(doublets, obs_shape, S_shape, message):
    S = np.full(S_shape, 3.0, np.float32)
    with pytest.raises(ValueError, match=message):
        doublets.compute_S(np.ones(obs_shape, np.uint32), np.ones(3, np.uint32), 5, S, 2)
    assert (S == 3.0).all()


# ------------------------------------------------------------------------------------------------
# cxds scores


def cxds_replay(indices, indptr, S):
    """Each row's score, subtracting in the row's pair order in float32."""
    out = np.empty(len(indptr) - 1, np.float32)
    for r in range(len(out)):
        genes = indices[indptr[r] : indptr[r + 1]]
        score = np.float32(0)
        for a in range(len(genes)):
            for b in range(a + 1, len(genes)):
                score = np.float32(score - S[genes[a], genes[b]])
        out[r] = score
    return out


def random_S(G, seed):
    rng = np.random.default_rng(seed)
    return (-rng.exponential(3.0, (G, G)) * 10.0 ** rng.integers(-3, 3, (G, G))).astype(np.float32)


@pytest.mark.parametrize("index", INDEX_TYPES)
def test_cxds_replayed_in_float32(doublets, index):
    indices, indptr, dense = random_pattern(400, 30, 0.3, seed=3, index=index)
    S = random_S(30, 4)
    expected = cxds_replay(indices, indptr, S)
    upper = np.triu(S.astype(np.float64), 1)
    np.testing.assert_allclose(expected, -np.einsum("ri,ij,rj->r", dense, upper, dense), rtol=1e-4)
    for t in THREADS:
        scores = np.full(401, 8.0, np.float32)
        doublets.compute_cxds(indices, indptr, S, scores, t)
        np.testing.assert_array_equal(scores[:400].view(np.uint32), expected.view(np.uint32))
        assert scores[400] == 8.0
    assert (expected[dense.sum(1) <= 1] == 0.0).all()


def test_cxds_order_of_subtractions(doublets):
    S = np.zeros((3, 3), np.float32)
    S[0, 1], S[0, 2], S[1, 2] = 1e8, -1e8, 1.0
    scores = np.zeros(1, np.float32)
    doublets.compute_cxds(np.array([0, 1, 2], np.int32), np.array([0, 3], np.int32), S, scores, 1)
    assert scores[0] == np.float32(np.float32(np.float32(0 - 1e8) + 1e8) - 1.0) == -1.0


def test_cxds_without_cells_writes_nothing(doublets):
    scores = np.full(2, 4.0, np.float32)
    doublets.compute_cxds(np.zeros(0, np.int64), np.zeros(1, np.int64), np.zeros((2, 2), np.float32), scores, 4)
    assert (scores == 4.0).all()


@pytest.mark.parametrize("indices, indptr, S_shape, n_scores, message", [
    ([0, 2], [0, 2], (3, 2), 1, r"indices\[1\] = 2 is out of range for the 2 genes of S"),
    ([0, 1], [0, 1, 3], (2, 2), 2, r"indptr\[1\] = 1 and indptr\[2\] = 3 do not delimit a row of indices"),
    ([0, 1], [0, 2], (2, 2), 0, "cxds_scores has 0 entries, fewer than the 1 the call needs"),
])
def test_cxds_refuses_what_would_reach_outside_the_arrays(doublets, indices, indptr, S_shape, n_scores, message):
    scores = np.full(n_scores, 4.0, np.float32)
    for t in (1, 2):
        with pytest.raises(ValueError, match=message):
            doublets.compute_cxds(np.array(indices, np.int32), np.array(indptr, np.int32), np.zeros(S_shape, np.float32),
                                  scores, t)
        assert (scores == 4.0).all()


@pytest.mark.parametrize("level", LEVELS)
def test_every_level_computes_the_same_bits(doublets, level):
    other = import_level("doublets", level)
    indices, indptr, dense = random_pattern(200, 25, 0.4, seed=6)
    d = dense.sum(0).astype(np.uint32)
    results = []
    for module in (doublets, other):
        obs = np.zeros((25, 25), np.uint32)
        module.compute_obs(d, indices, indptr, obs, 3)
        S = np.zeros((25, 25), np.float32)
        module.compute_S(obs, d, 200, S, 3)
        scores = np.zeros(200, np.float32)
        module.compute_cxds(indices, indptr, S, scores, 3)
        results.append((np.triu(obs, 1), np.triu(S, 1), scores))
    for a, b in zip(*results):
        np.testing.assert_array_equal(a, b)


# ------------------------------------------------------------------------------------------------
# Argument handling


def test_dispatch_and_argument_errors(doublets, level):
    S = np.zeros((2, 2), np.float32)
    with pytest.raises(TypeError, match="^No matching signature found$"):
        doublets.compute_cxds(np.zeros(2, np.float32), np.zeros(2, np.float32), S, np.zeros(1, np.float32), 1)
    with pytest.raises(ValueError, match="^Buffer dtype mismatch, expected 'const int' but got 'long'"):
        doublets.compute_obs(np.ones(2, np.uint32), np.zeros(2, np.int32), np.zeros(2, np.int64), S, 1)
    with pytest.raises(TypeError, match=r"^compute_S\(\) takes exactly 5 positional arguments \(4 given\)$"):
        doublets.compute_S(np.zeros((2, 2), np.uint32), np.ones(2, np.uint32), 5, S)
    with pytest.raises(OverflowError, match="can't convert negative value to unsigned int") as e:
        doublets.compute_S(np.zeros((2, 2), np.uint32), np.ones(2, np.uint32), 5, S, -1)
    assert traceback.extract_tb(e.value.__traceback__)[-1].name == f"vardle.x86_64_v{level}.doublets.compute_S"
    read_only = np.zeros(1, np.float32)
    read_only.flags.writeable = False
    with pytest.raises(ValueError, match="read-only"):
        doublets.compute_cxds(np.zeros(0, np.int32), np.zeros(2, np.int32), S, read_only, 1)


# ------------------------------------------------------------------------------------------------
# The chain of calls, on generated data with planted doublets


def planted_dataset(seed=0, n_types=5, cells_per_type=400, n_genes=600, n_doublets=200):
    """Counts of cell types that each express their own gene programme, and doublets made by
    adding the counts of two cells of different types."""
    rng = np.random.default_rng(seed)
    base = rng.gamma(0.3, 0.6, n_genes)
    programme = np.zeros((n_types, n_genes))
    for t in range(n_types):
        genes = rng.choice(n_genes, 120, replace=False)
        programme[t, genes] = rng.gamma(2.0, 1.5, 120)
    labels = np.repeat(np.arange(n_types), cells_per_type)
    depth = rng.uniform(0.6, 1.4, len(labels))[:, None]
    singlets = rng.poisson(depth * (base + programme[labels]))
    a = rng.integers(0, len(labels), n_doublets)
    b = (a + cells_per_type * rng.integers(1, n_types, n_doublets)) % len(labels)
    cells = np.vstack([singlets, singlets[a] + singlets[b]])
    truth = np.r_[np.zeros(len(labels), bool), np.ones(n_doublets, bool)]
    order = rng.permutation(len(cells))
    X = sp.csr_matrix(cells[order].astype(np.float32))
    X.sort_indices()
    return X, truth[order]


def test_pipeline_finds_planted_doublets(doublets):
    X, truth = planted_dataset()
    n_cells, n_genes = X.shape
    num_genes = 200
    all_counts = np.diff(sp.csc_matrix(X).indptr).astype(np.uint32)
    detection, genes = np.zeros(num_genes, np.uint32), np.zeros(num_genes, np.uint32)
    count = doublets.get_genevars(all_counts, detection, genes, np.zeros(num_genes, np.float32), n_cells, n_genes,
                                  num_genes)
    genes, detection = genes[:count], detection[:count]
    Xg = X[:, genes].tocsr()
    Xg.sort_indices()
    np.testing.assert_array_equal(np.diff(sp.csc_matrix(Xg).indptr), detection)

    obs = np.zeros((count, count), np.uint32)
    doublets.compute_obs(detection, Xg.indices, Xg.indptr, obs, 4)
    S = np.zeros((count, count), np.float32)
    doublets.compute_S(obs, detection, n_cells, S, 4)
    scores = np.zeros(n_cells, np.float32)
    doublets.compute_cxds(Xg.indices, Xg.indptr, S, scores, 4)

    seed = 11
    max_nnz = doublets.get_simulated_doublets_max_nnz(Xg.indptr, n_cells, seed)
    sim_indices = np.zeros(max_nnz, Xg.indices.dtype)
    sim_indptr = np.zeros(n_cells + 1, Xg.indptr.dtype)
    doublets.simulate_doublets(Xg.data, Xg.indices, Xg.indptr, sim_indices, sim_indptr, n_cells, seed)
    sim_scores = np.zeros(n_cells, np.float32)
    doublets.compute_cxds(sim_indices[: sim_indptr[-1]], sim_indptr, S, sim_scores, 4)

    # Real doublets score like the simulated ones and above the singlets.
    ranks = st.rankdata(scores)
    auc = (ranks[truth].sum() - truth.sum() * (truth.sum() + 1) / 2) / (truth.sum() * (~truth).sum())
    assert auc > 0.95
    assert np.median(sim_scores) > np.quantile(scores[~truth], 0.7)

    singlets = np.zeros(n_cells, np.uint8)
    order = np.zeros(n_cells, np.uint32)
    fraction = truth.mean()
    doublets.call_doublets(scores, 0.0, None, order, singlets, None, fraction, 4)
    called = singlets == 0
    assert called.sum() == int(np.float32(n_cells) * np.float32(fraction))
    assert (called & truth).sum() >= 0.9 * truth.sum()

    doublets.call_doublets(scores, float(np.median(sim_scores)), None, order, singlets, None, -1.0, 4)
    assert (singlets[truth] == 0).mean() > 0.7
    assert (singlets[~truth] == 1).mean() > 0.95
