"""doublets, simulation and calls: simulated doublets against the rows of the drawn cell pairs
(the pairs and coin flips replayed through basekit's streams), the bound that replays the same
pairs, and the singlet flags by threshold and by expected fraction."""

import ctypes

import numpy as np
import pytest
import scipy.sparse as sp

from conftest import import_level

NUMERIC = [np.int32, np.uint32, np.int64, np.uint64, np.float32, np.float64]
INDEX_TYPES = [np.int32, np.int64]


@pytest.fixture(scope="module")
def doublets():
    return import_level("doublets")


class Streams:
    """basekit's srand, randint and rand through their capsules, to replay a call's draws."""

    def __init__(self, basekit):
        api = ctypes.pythonapi
        api.PyCapsule_GetName.restype = ctypes.c_char_p
        api.PyCapsule_GetName.argtypes = [ctypes.py_object]
        api.PyCapsule_GetPointer.restype = ctypes.c_void_p
        api.PyCapsule_GetPointer.argtypes = [ctypes.py_object, ctypes.c_char_p]
        u32, u64 = ctypes.c_uint32, ctypes.c_uint64

        def bind(entry, *proto):
            capsule = basekit.__vardle_native__[entry]
            return ctypes.CFUNCTYPE(*proto)(api.PyCapsule_GetPointer(capsule, api.PyCapsule_GetName(capsule)))

        self._srand = bind("srand", u64, u64)
        self._randint = bind("randint", u32, u32, ctypes.POINTER(u64))
        self._rand = bind("rand", u32, ctypes.POINTER(u64))

    def stream(self, seed):
        return ctypes.c_uint64(self._srand(seed % 2**64))

    def randint(self, n, state):
        return self._randint(n, ctypes.byref(state))

    def coin(self, state):
        return self._rand(ctypes.byref(state)) & 1


@pytest.fixture(scope="module")
def streams(basekit):
    return Streams(basekit)


def drawn_pairs(streams, num_cells, seed):
    state = streams.stream(seed)
    return [(streams.randint(num_cells, state), streams.randint(num_cells, state)) for _ in range(num_cells)]


def expected_doublets(streams, X, seed):
    """The doublets of the drawn pairs, each gene of one cell only with a count of at most 1 kept
    on the next coin flip, in ascending gene order, doublet after doublet."""
    n = X.shape[0]
    coins = streams.stream(seed + 1)
    rows = []
    for i, j in drawn_pairs(streams, n, seed):
        a = dict(zip(X.indices[X.indptr[i] : X.indptr[i + 1]], X.data[X.indptr[i] : X.indptr[i + 1]]))
        b = dict(zip(X.indices[X.indptr[j] : X.indptr[j + 1]], X.data[X.indptr[j] : X.indptr[j + 1]]))
        row = []
        for g in sorted(set(a) | set(b)):
            if g in a and g in b:
                row.append(g)
            else:
                count = a[g] if g in a else b[g]
                if count > 1 or streams.coin(coins):
                    row.append(g)
        rows.append(row)
    return rows


def counts_matrix(value_type, index_type, n_cells=60, n_genes=30, seed=0):
    """Canonical CSR counts with explicit zeros, ones, twos and (signed types) negative counts, and
    empty rows."""
    rng = np.random.default_rng(seed)
    dense = rng.random((n_cells, n_genes)) < 0.25
    dense[::9] = False
    values = rng.choice([0, 1, 1, 1, 2, 5], size=dense.sum())
    if np.issubdtype(value_type, np.floating):
        values = rng.choice([0.0, 0.5, 1.0, 1.0, 1.5, 3.0], size=dense.sum())
    elif np.issubdtype(value_type, np.signedinteger):
        values[::7] = -3
    rows, cols = np.nonzero(dense)
    X = sp.csr_matrix((values.astype(value_type), (rows, cols)), shape=(n_cells, n_genes))
    X.sort_indices()
    X.indices, X.indptr = X.indices.astype(index_type), X.indptr.astype(index_type)
    return X


def simulate(doublets, X, seed, num_cells=None, extra=0):
    n = X.shape[0] if num_cells is None else num_cells
    max_nnz = doublets.get_simulated_doublets_max_nnz(X.indptr, n, seed)
    sim_indices = np.full(max_nnz + extra, -1, X.indices.dtype)
    sim_indptr = np.full(n + 1, -1, X.indptr.dtype)
    doublets.simulate_doublets(X.data, X.indices, X.indptr, sim_indices, sim_indptr, n, seed)
    return max_nnz, sim_indices, sim_indptr


@pytest.mark.parametrize("value_type", NUMERIC)
@pytest.mark.parametrize("index_type", INDEX_TYPES)
def test_simulation_replays_the_drawn_pairs(doublets, streams, value_type, index_type):
    X = counts_matrix(value_type, index_type)
    seed = 2024
    max_nnz, sim_indices, sim_indptr = simulate(doublets, X, seed)
    pairs = drawn_pairs(streams, X.shape[0], seed)
    lengths = np.diff(X.indptr)
    assert max_nnz == sum(int(lengths[i]) + int(lengths[j]) for i, j in pairs)
    assert sim_indptr[0] == 0 and sim_indptr[-1] <= max_nnz
    got = [sim_indices[sim_indptr[k] : sim_indptr[k + 1]].tolist() for k in range(X.shape[0])]
    assert got == expected_doublets(streams, X, seed)
    assert (sim_indices[sim_indptr[-1] :] == -1).all()


def test_simulated_rows_lie_between_the_shared_genes_and_the_pair_sums(doublets, streams):
    X = counts_matrix(np.float32, np.int32, n_cells=400, n_genes=80, seed=1)
    seed = 7
    _, sim_indices, sim_indptr = simulate(doublets, X, seed)
    pairs = np.array(drawn_pairs(streams, X.shape[0], seed))
    stored = sp.csr_matrix((np.ones(X.nnz), X.indices, X.indptr), X.shape).toarray() > 0  # zeros included
    big = X.toarray() > 1
    pair_sum = stored[pairs[:, 0]].astype(int) + stored[pairs[:, 1]]
    must = (pair_sum == 2) | big[pairs[:, 0]] | big[pairs[:, 1]]
    sim = sp.csr_matrix((np.ones(sim_indptr[-1]), sim_indices[: sim_indptr[-1]], sim_indptr), X.shape).toarray() > 0
    assert not (sim & (pair_sum == 0)).any()
    assert not (must & ~sim).any()
    for k in range(X.shape[0]):
        assert (np.diff(sim_indices[sim_indptr[k] : sim_indptr[k + 1]]) > 0).all()
    # the coins are fair: about half of the one-sided genes with a count of at most 1 survive
    optional = (pair_sum == 1) & ~must
    assert 0.4 < sim[optional].mean() < 0.6


def test_pairs_depend_on_the_seed_and_the_pointers_only(doublets, streams):
    X = counts_matrix(np.int64, np.int64, seed=3)
    Y = X.copy()
    Y.data = np.full_like(Y.data, 9)  # every gene kept, no coin drawn
    max_nnz, sim_indices, sim_indptr = simulate(doublets, Y, 5)
    assert max_nnz == doublets.get_simulated_doublets_max_nnz(X.indptr, X.shape[0], 5)
    lengths = np.diff(X.indptr)
    for k, (i, j) in enumerate(drawn_pairs(streams, X.shape[0], 5)):
        union = np.union1d(X.indices[X.indptr[i] : X.indptr[i + 1]], X.indices[X.indptr[j] : X.indptr[j + 1]])
        np.testing.assert_array_equal(sim_indices[sim_indptr[k] : sim_indptr[k + 1]], union)
        if len(union) < lengths[i] + lengths[j]:
            assert sim_indptr[-1] < max_nnz


def test_a_cell_paired_with_itself_is_that_cell(doublets, streams):
    X = sp.csr_matrix(np.array([[0, 1, 1, 0, 3]], np.float64))
    X.data[:] = [1.0, 0.0, 1.0]  # an explicitly stored zero is a detected gene
    X.indices, X.indptr = X.indices.astype(np.int32), X.indptr.astype(np.int32)
    max_nnz, sim_indices, sim_indptr = simulate(doublets, X, 0)
    assert max_nnz == 6
    assert sim_indptr.tolist() == [0, 3] and sim_indices[:3].tolist() == [1, 2, 4]


def test_seed_at_the_top_of_the_range_wraps_for_the_coins(doublets, streams):
    X = counts_matrix(np.uint32, np.int32, seed=4)
    seed = 2**64 - 1
    _, sim_indices, sim_indptr = simulate(doublets, X, seed)
    got = [sim_indices[sim_indptr[k] : sim_indptr[k + 1]].tolist() for k in range(X.shape[0])]
    assert got == expected_doublets(streams, X, seed)


def test_no_cells(doublets):
    sim_indptr = np.full(3, 7, np.int64)
    doublets.simulate_doublets(np.zeros(0), np.zeros(0, np.int64), None, np.zeros(0, np.int64), sim_indptr, 0, 1)
    assert sim_indptr.tolist() == [0, 7, 7]
    assert doublets.get_simulated_doublets_max_nnz(np.zeros(1, np.int32), 0, 3) == 0


def test_bound_counts_rows_with_decreasing_pointers_as_empty(doublets, streams):
    indptr = np.array([0, 4, 2, 6], np.int32)  # row 1 runs backwards
    pairs = drawn_pairs(streams, 3, 9)
    lengths = [4, 0, 4]
    assert doublets.get_simulated_doublets_max_nnz(indptr, 3, 9) == sum(lengths[i] + lengths[j] for i, j in pairs)


@pytest.mark.parametrize("case, error, message", [
    ("short sim_indices", ValueError, r"sim_indices has \d+ entries, fewer than the \d+ that "
                                      "get_simulated_doublets_max_nnz gives"),
    ("short sim_indptr", ValueError, "sim_indptr has 60 entries, fewer than the 61 the call needs"),
    ("short indptr", ValueError, "indptr has 60 entries, fewer than the 61 the call needs"),
    ("row outside indices", ValueError, r"indptr\[\d+\] = \d+ and indptr\[\d+\] = \d+ do not delimit a row"),
    ("too many cells", ValueError, r"num_cells is 4294967296; it must be below 2\*\*32"),
])
def test_simulation_refuses_what_would_reach_outside_the_arrays(doublets, case, error, message):
    X = counts_matrix(np.float32, np.int32)
    n = X.shape[0]
    data, indices, indptr = X.data, X.indices, X.indptr.copy()
    max_nnz = doublets.get_simulated_doublets_max_nnz(indptr, n, 1)
    sim_indices, sim_indptr = np.full(max_nnz, -1, np.int32), np.full(n + 1, -1, np.int32)
    if case == "short sim_indices":
        sim_indices = sim_indices[:-1]
    elif case == "short sim_indptr":
        sim_indptr = sim_indptr[:-1]
    elif case == "short indptr":
        indptr = indptr[:-1]
    elif case == "row outside indices":
        data, indices = data[:-5], indices[:-5]
    else:
        n = 2**32
    with pytest.raises(error, match=message):
        doublets.simulate_doublets(data, indices, indptr, sim_indices, sim_indptr, n, 1)
    assert (sim_indices == -1).all() and (sim_indptr == -1).all()


def test_simulation_argument_errors(doublets):
    indptr = np.zeros(3, np.int32)
    with pytest.raises(TypeError, match="^Function call with ambiguous argument types$"):
        doublets.simulate_doublets(np.zeros(0, np.float16), np.zeros(0, np.int32), indptr, indptr, indptr, 2, 0)
    with pytest.raises(ValueError, match="^Buffer dtype mismatch, expected 'int' but got 'long'"):
        doublets.simulate_doublets(np.zeros(0), np.zeros(0, np.int32), indptr, indptr, indptr.astype(np.int64), 2, 0)
    with pytest.raises(OverflowError, match="^can't convert negative value to "):
        doublets.get_simulated_doublets_max_nnz(indptr, 2, -1)
    with pytest.raises(ValueError, match=r"num_cells is 4294967296; it must be below 2\*\*32"):
        doublets.get_simulated_doublets_max_nnz(indptr, 2**32, 0)


# ------------------------------------------------------------------------------------------------
# Calls


def call(doublets, scores, median=0.0, batch=None, fraction=-1.0, num_threads=1, size=None, with_scores=True):
    n = len(scores)
    size = n if size is None else size
    order = np.full(n, 99, np.uint32)
    singlets = np.full(size, 7, np.uint8)
    out_scores = np.full(size, -9.0, np.float32) if with_scores else None
    doublets.call_doublets(np.asarray(scores, np.float32), median, batch, order, singlets, out_scores, fraction,
                           num_threads)
    return singlets, order, out_scores


def test_threshold_mode(doublets):
    scores = np.array([1.0, 2.0, np.nextafter(np.float32(2.0), np.float32(0)), 3.0], np.float32)
    singlets, order, out_scores = call(doublets, scores, median=2.0)
    assert singlets.tolist() == [1, 0, 1, 0]
    assert (order == 99).all() and (out_scores == -9.0).all()  # no batches: scores not copied


@pytest.mark.parametrize("fraction", [-1.0, 0.3])
def test_batches_write_at_their_positions(doublets, fraction):
    scores = np.array([5.0, 1.0, 4.0, 2.0, 3.0], np.float32)
    batch = np.array([7, 0, 3, 5, 2], np.uint32)
    singlets, _, out_scores = call(doublets, scores, median=3.5, batch=batch, fraction=fraction, size=9)
    expected = np.full(9, 7, np.uint8)
    expected[batch] = [0, 1, 0, 1, 1] if fraction == -1.0 else [0, 1, 1, 1, 1]
    np.testing.assert_array_equal(singlets, expected)
    expected_scores = np.full(9, -9.0, np.float32)
    expected_scores[batch] = scores
    np.testing.assert_array_equal(out_scores, expected_scores)
    # an empty batch array is no batch; no doublet_scores means no copy
    singlets, _, out_scores = call(doublets, scores, median=3.5, batch=np.zeros(0, np.uint32), fraction=fraction)
    assert (out_scores == -9.0).all()
    singlets, _, _ = call(doublets, scores, median=3.5, batch=batch, fraction=fraction, size=9, with_scores=False)
    assert (singlets[[1, 4, 6, 8]] == 7).all()


@pytest.mark.parametrize("n, fraction, expected", [(1000, 0.1, 100), (100, 0.53, 52), (50, 0.0, 0), (50, 1.0, 50),
                                                   (1, 0.5, 0), (0, 0.5, 0)])
def test_fraction_mode_counts(doublets, n, fraction, expected):
    scores = np.random.default_rng(n).standard_normal(n).astype(np.float32)
    singlets, order, _ = call(doublets, scores, fraction=fraction)
    assert (singlets == 0).sum() == expected
    np.testing.assert_array_equal(np.sort(order), np.arange(n))
    if expected == n:
        np.testing.assert_array_equal(order, np.arange(n))
    if 0 < expected < n:
        assert scores[order[:expected]].min() >= scores[order[expected:]].max()
    np.testing.assert_array_equal(singlets[order[:expected]], 0)


def test_fraction_mode_with_ties_calls_exactly_the_count(doublets):
    scores = np.array([1, 3, 3, 3, 3, 2, 3, 0], np.float32)
    singlets, order, _ = call(doublets, scores, fraction=0.25)  # 2 of the five cells at 3
    assert (singlets == 0).sum() == 2 and (scores[singlets == 0] == 3).all()


def test_nan_scores_rank_lowest(doublets):
    scores = np.array([np.nan, 4.0, np.nan, 1.0, 3.0, np.nan, 2.0, 0.0], np.float32)
    singlets, order, _ = call(doublets, scores, fraction=0.5)
    assert singlets.tolist() == [1, 0, 1, 0, 0, 1, 0, 1]
    assert sorted(order.tolist()) == list(range(8))


@pytest.mark.parametrize("n", [9999, 10_000, 12_000, 40_000])
@pytest.mark.parametrize("fraction", [-1.0, 0.07])
def test_calls_do_not_depend_on_the_team(doublets, n, fraction):
    rng = np.random.default_rng(n)
    scores = rng.standard_normal(n).astype(np.float32)
    batch = rng.permutation(n + 100)[:n].astype(np.uint32)
    reference = call(doublets, scores, median=0.25, batch=batch, fraction=fraction, size=n + 100)
    for t in (0, 2, 8, 16_000):
        result = call(doublets, scores, median=0.25, batch=batch, fraction=fraction, num_threads=t, size=n + 100)
        np.testing.assert_array_equal(result[0], reference[0])
        np.testing.assert_array_equal(result[2], reference[2])
        if fraction != -1.0:  # the selection always runs in the calling thread
            np.testing.assert_array_equal(result[1], reference[1])


@pytest.mark.parametrize("kwargs, message", [
    (dict(fraction=1.5), "doublet_fraction is 1.5; it must be between 0 and 1, or -1"),
    (dict(fraction=-0.5), "doublet_fraction is -0.5; it must be between 0 and 1, or -1"),
    (dict(fraction=float("nan")), "doublet_fraction is nan; it must be between 0 and 1, or -1"),
    (dict(batch=np.array([0, 1, 6], np.uint32), size=6), r"batch_indices\[2\] = 6 is out of range for singlets"),
    (dict(batch=np.array([0, 1], np.uint32), size=6), "batch_indices has 2 entries, fewer than the 3 the call needs"),
    (dict(size=2), "singlets has 2 entries, fewer than the 3 the call needs"),
])
def test_calls_refuse_what_would_reach_outside_the_arrays(doublets, kwargs, message):
    size = kwargs.pop("size", 3)
    singlets = np.full(size, 7, np.uint8)
    out_scores = np.full(size, -9.0, np.float32)
    order = np.full(3, 99, np.uint32)
    with pytest.raises(ValueError, match=message):
        doublets.call_doublets(np.ones(3, np.float32), 0.0, kwargs.get("batch"), order, singlets, out_scores,
                               kwargs.get("fraction", 0.5), 1)
    assert (singlets == 7).all() and (out_scores == -9.0).all() and (order == 99).all()


def test_batch_index_beyond_the_scores_array(doublets):
    singlets, out_scores = np.full(8, 7, np.uint8), np.full(4, -9.0, np.float32)
    with pytest.raises(ValueError, match=r"batch_indices\[1\] = 5 is out of range for doublet_scores \(4 entries\)"):
        doublets.call_doublets(np.ones(2, np.float32), 0.0, np.array([1, 5], np.uint32), np.zeros(2, np.uint32),
                               singlets, out_scores, -1.0, 1)
    assert (singlets == 7).all()


def test_call_arguments(doublets, level):
    scores = np.ones(3, np.float32)
    for flags in (np.zeros(3, bool), np.zeros(3, np.int8), np.zeros(3, np.uint8)):
        doublets.call_doublets(scores, 2.0, None, None, flags, None, -1.0, 1)
        assert flags.astype(int).tolist() == [1, 1, 1]
    with pytest.raises(ValueError, match="^Buffer dtype mismatch, expected 'char' but got 'short'$"):
        doublets.call_doublets(scores, 2.0, None, None, np.zeros(3, np.int16), None, -1.0, 1)
    with pytest.raises(TypeError, match="doublet_indices is None"):
        doublets.call_doublets(scores, 2.0, None, None, np.zeros(3, bool), None, 0.5, 1)
    with pytest.raises(OverflowError, match="value too large to convert to unsigned int"):
        doublets.call_doublets(scores, 2.0, None, None, np.zeros(3, bool), None, -1.0, 2**32)
    with pytest.raises(TypeError, match=r"^call_doublets\(\) takes exactly 8 positional arguments \(7 given\)$"):
        doublets.call_doublets(scores, 2.0, None, None, np.zeros(3, bool), None, -1.0)
