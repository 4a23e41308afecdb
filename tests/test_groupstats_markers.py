"""groupstats: detection rates, fold changes and candidate flags against NumPy float32 arithmetic in
the same order, and the Pareto front against brute-force dominance."""

import traceback

import numpy as np
import pytest

from conftest import import_level

THREADS = [0, 1, 2, 3, 8, 64]
NAN = float("nan")


@pytest.fixture(scope="module")
def gs():
    return import_level("groupstats")


def f32(x):
    return np.asarray(x).astype(np.float32)


def expected_rates(count, total_count, num_cells, total_num_cells, min_rate=0.0, min_fold_change=0.0):
    """The rates, fold changes and flags in float32, operation by operation."""
    count = count.astype(np.uint32)
    with np.errstate(all="ignore"):
        reciprocal = np.float32(1) / f32(num_cells)
        background_cells = f32(np.uint32(total_num_cells) - num_cells.astype(np.uint32))
        rate = f32(count) * reciprocal[:, None]
        background_count = total_count.astype(np.uint32)[None, :] - count
        fold_change = (rate * background_cells[:, None]) / f32(background_count)
        flags = (rate >= np.float32(min_rate)) & (fold_change >= np.float32(min_fold_change))
    return rate, fold_change, flags.astype(np.uint8)


def counts_problem(n_types=7, n_genes=50, seed=0):
    """Detection counts of cell types with a type of no cells, one of every cell, genes detected
    only inside one type, genes detected nowhere, and a count above its total (wraps)."""
    rng = np.random.default_rng(seed)
    num_cells = rng.integers(1, 200, n_types).astype(np.uint32)
    num_cells[1] = 0
    count = (rng.random((n_types, n_genes)) * num_cells[:, None]).astype(np.uint32)
    count[rng.random((n_types, n_genes)) < 0.2] = 0
    count[1, :3] = [1, 2, 0]  # counts of an empty type
    count[:, 5:7] = 0
    count[2, 5] = 17  # only in type 2; gene 6 nowhere
    total_count = count.sum(0).astype(np.uint32)
    total_num_cells = int(num_cells.sum())
    count[-1, 7] = total_count[7] + 1  # inconsistent: the background count wraps
    return count, total_count, num_cells, total_num_cells


def run_rates(gs, name, count, total_count, num_cells, total_num_cells, num_threads, thresholds=(0.1, 1.5)):
    n_types, n_genes = count.shape
    rate = np.full((n_types, n_genes + 1), 7, np.float32)  # one column more than the counts
    fold = np.full((n_types, n_genes + 1), 7, np.float32)
    flags = np.full((n_types, n_genes + 1), 9, np.uint8)
    head = (count, total_count, num_cells, total_num_cells)
    if name == "get_detection_rate":
        gs.get_detection_rate(*head, rate, num_threads)
    elif name == "get_detection_rate_and_fold_change":
        gs.get_detection_rate_and_fold_change(*head, rate, fold, num_threads)
    else:
        gs.get_detection_rate_and_fold_change_and_pareto_candidates(*head, *thresholds, rate, fold, flags,
                                                                    num_threads)
    return rate, fold, flags


RATE_FUNCTIONS = ["get_detection_rate", "get_detection_rate_and_fold_change",
                  "get_detection_rate_and_fold_change_and_pareto_candidates"]


@pytest.mark.parametrize("name", RATE_FUNCTIONS)
def test_rates_match_numpy(gs, name):
    count, total_count, num_cells, total_num_cells = counts_problem()
    num_cells[4] = total_num_cells  # every cell: no background cells (and a wrapped total elsewhere)
    rate, fold, flags = expected_rates(count, total_count, num_cells, total_num_cells, 0.1, 1.5)
    n = count.shape[1]
    for t in THREADS:
        got_rate, got_fold, got_flags = run_rates(gs, name, count, total_count, num_cells, total_num_cells, t)
        np.testing.assert_array_equal(got_rate[:, :n], rate)
        assert (got_rate[:, n] == 7).all()
        if name == "get_detection_rate":
            assert (got_fold == 7).all()
            continue
        np.testing.assert_array_equal(got_fold[:, :n], fold)
        assert (got_fold[:, n] == 7).all()
        if name.endswith("candidates"):
            np.testing.assert_array_equal(got_flags[:, :n], flags)
            assert (got_flags[:, n] == 9).all()
        else:
            assert (got_flags == 9).all()
    # The special cases are there: an empty type, infinite fold changes, NaN ones.
    assert np.isinf(rate[1]).any() and np.isnan(rate[1]).any()
    assert np.isinf(fold[2, 5]) and np.isnan(fold).any()


@pytest.mark.parametrize(
    "min_rate, min_fold_change, flag",
    [(0.25, 1.0, 1), (0.26, 1.0, 0), (0.25, np.nextafter(np.float32(1), np.float32(2)), 0), (NAN, 1.0, 0),
     (0.25, NAN, 0), (-np.inf, -np.inf, 1)],
)
def test_worked_example(gs, min_rate, min_fold_change, flag):
    # 4 cells of the type, detected in 1 of them and in 3 of the 12 others: rate 0.25, fold change
    # (0.25 x 12) / 3 = 1; both thresholds inclusive.
    rate, fold, flags = run_rates(gs, RATE_FUNCTIONS[2], np.uint32([[1]]), np.uint32([4]), np.uint32([4]), 16, 1,
                                  (min_rate, min_fold_change))
    assert rate[0, 0] == 0.25 and fold[0, 0] == 1.0
    assert flags[0, 0] == flag


def test_infinite_fold_change_is_flagged(gs):
    # Detected only inside the type while other cells exist: +inf, flagged by finite thresholds.
    _, fold, flags = run_rates(gs, RATE_FUNCTIONS[2], np.uint32([[3, 0]]), np.uint32([3, 0]), np.uint32([5]), 20, 2,
                               (0.5, 1e30))
    assert fold[0, 0] == np.inf and flags[0, 0] == 1
    assert np.isnan(fold[0, 1]) and flags[0, 1] == 0


@pytest.mark.parametrize("shape", [(0, 5), (3, 0), (0, 0)])
@pytest.mark.parametrize("name", RATE_FUNCTIONS)
def test_empty_counts_write_nothing(gs, name, shape):
    count = np.zeros(shape, np.uint32)
    for t in (0, 1, 4):
        rate, fold, flags = run_rates(gs, name, count, np.zeros(0, np.uint32), np.zeros(0, np.uint32), 0, t)
        assert (rate == 7).all() and (fold == 7).all() and (flags == 9).all()


def test_flag_buffers_of_any_byte_kind(gs):
    count, total_count, num_cells, total_num_cells = counts_problem(4, 10, seed=1)
    expected = expected_rates(count, total_count, num_cells, total_num_cells, 0.1, 1.5)[2]
    for dtype in (bool, np.int8, np.uint8):
        flags = np.zeros(count.shape, dtype)
        gs.get_detection_rate_and_fold_change_and_pareto_candidates(
            count, total_count, num_cells, total_num_cells, 0.1, 1.5, np.zeros(count.shape, np.float32),
            np.zeros(count.shape, np.float32), flags, 2)
        np.testing.assert_array_equal(flags.view(np.uint8), expected)
    with pytest.raises(ValueError, match="Buffer dtype mismatch, expected 'char' but got 'unsigned short'"):
        gs.pareto_front(np.zeros((1, 1), np.float32), np.zeros((1, 1), np.float32), np.zeros((1, 1), np.uint16), 1)


def last_entry(excinfo):
    return traceback.extract_tb(excinfo.value.__traceback__)[-1].name


RATE_ERRORS = [
    # (function index, argument position, replacement, exception, message)
    (0, 2, np.zeros(2, np.uint32), ValueError, "num_cells_per_cell_type has 2 entries, fewer than the 3"),
    (1, 1, np.zeros(3, np.uint32), ValueError, "total_detection_count has 3 entries, fewer than the 4"),
    (2, 1, None, TypeError, "total_detection_count is None, but the call needs 4"),
    (0, 4, np.zeros((3, 3), np.float32), ValueError, r"detection_rate has shape \(3, 3\), but the call needs at least"),
    (1, 5, np.zeros((2, 4), np.float32), ValueError, r"fold_change has shape \(2, 4\)"),
    (2, 8, None, TypeError, "is_pareto is None"),
    (2, 4, "a", TypeError, "must be real number, not str"),
    (0, 3, -1, OverflowError, "can't convert negative value to unsigned int"),
]


@pytest.mark.parametrize("which, position, replacement, error, message", RATE_ERRORS)
def test_rate_errors(gs, which, position, replacement, error, message):
    count = np.ones((3, 4), np.uint32)
    outputs = [np.full((3, 4), 7, np.float32), np.full((3, 4), 7, np.float32), np.full((3, 4), 9, np.uint8)]
    head = [count, np.full(4, 5, np.uint32), np.full(3, 2, np.uint32), 6]
    args = [head + [outputs[0], 1], head + outputs[:2] + [1], head + [0.1, 1.0] + outputs + [1]][which]
    args[position] = replacement
    name = RATE_FUNCTIONS[which]
    with pytest.raises(error, match=message) as e:
        getattr(gs, name)(*args)
    assert last_entry(e) == f"{gs.__package__}.groupstats.{name}"
    assert all((o == o.flat[0]).all() for o in outputs)  # nothing written


def test_detection_rate_only_acquires_the_totals(gs):
    # get_detection_rate reads no total detection counts, but their buffer must still be of uint32.
    rate = np.zeros((1, 2), np.float32)
    gs.get_detection_rate(np.uint32([[1, 2]]), np.zeros(0, np.uint32), np.uint32([4]), 2**32 - 1, rate, 1)
    np.testing.assert_array_equal(rate, [[0.25, 0.5]])
    with pytest.raises(ValueError, match="Buffer dtype mismatch"):
        gs.get_detection_rate(np.uint32([[1, 2]]), np.zeros(0, np.int32), np.uint32([4]), 0, rate, 1)
    with pytest.raises(OverflowError, match="value too large to convert to unsigned int"):
        gs.get_detection_rate(np.uint32([[1, 2]]), np.zeros(0, np.uint32), np.uint32([4]), 2**32, rate, 1)


# --- Pareto front ---------------------------------------------------------------------------------


def brute_force_front(rate, fold, flags, dominators):
    """Flags cleared where some gene allowed by `dominators` (a mask per row) dominates: both values
    at least as high and either higher, or equal values at a higher index. NumPy, O(n^2) per row."""
    out = flags.copy()
    n = rate.shape[1]
    index = np.arange(n)
    for t in range(rate.shape[0]):
        r, f = rate[t], fold[t]
        at_least = (r[None, :] >= r[:, None]) & (f[None, :] >= f[:, None])  # [j, k]: k at least j
        differ = (r[None, :] != r[:, None]) | (f[None, :] != f[:, None]) | (index[None, :] > index[:, None])
        dominates = at_least & differ & dominators[t][None, :]
        out[t][(flags[t] != 0) & dominates.any(1)] = 0
    return out


def front_problem(n_types=6, n_genes=300, seed=0, density=0.3):
    """Scores on a coarse grid (many ties) with infinite fold changes, and a random candidate mask."""
    rng = np.random.default_rng(seed)
    rate = (rng.integers(0, 20, (n_types, n_genes)) / 20).astype(np.float32)
    fold = (rng.integers(0, 30, (n_types, n_genes)) / 3).astype(np.float32)
    fold[rng.random((n_types, n_genes)) < 0.02] = np.inf
    flags = (rng.random((n_types, n_genes)) < density).astype(np.uint8)
    return rate, fold, flags


@pytest.mark.parametrize("density", [0.05, 0.5, 1.0])
@pytest.mark.parametrize("seed", [0, 1])
def test_front_matches_brute_force(gs, density, seed):
    rate, fold, flags = front_problem(seed=seed, density=density)
    serial = brute_force_front(rate, fold, flags, flags != 0)  # the genes flagged on input dominate
    parallel = brute_force_front(rate, fold, flags, np.ones_like(flags, bool))  # every gene dominates
    for t in THREADS:
        got = flags.copy()
        gs.pareto_front(rate, fold, got, t)
        np.testing.assert_array_equal(got, serial if t == 1 else parallel)
    if density < 1.0:
        assert not np.array_equal(serial, parallel)  # unflagged dominators clear only in parallel


@pytest.mark.parametrize("num_threads", [1, 4])
def test_front_cases(gs, num_threads):
    rows = [
        # (rates, fold changes, flags, flags after)
        ([0.5, 0.5], [2.0, 3.0], [1, 1], [0, 1]),
        ([0.6, 0.5], [2.0, 3.0], [1, 1], [1, 1]),
        ([0.3, 0.1, 0.3, 0.2, 0.1, 0.3, 0.0, 0.3], [2, 1, 2, 1, 1, 2, 0, 2], [0, 1, 1, 1, 0, 1, 0, 1],
         [0, 0, 0, 0, 0, 0, 0, 1]),  # identical at 2, 5 and 7: only 7 stays
        ([0.9, 0.8, 0.7, 0.1], [np.inf, 50.0, np.inf, 2.0], [1, 1, 1, 1], [1, 0, 0, 0]),
        ([0.9, 0.5], [1.0, 1.0], [7, 255], [7, 0]),  # any non-zero marks a candidate
    ]
    for rates, folds, flags, after in rows:
        is_pareto = np.array([flags], np.uint8)
        gs.pareto_front(f32([rates]), f32([folds]), is_pareto, num_threads)
        np.testing.assert_array_equal(is_pareto[0], after)


def test_unflagged_dominator_clears_only_in_parallel(gs):
    rate, fold = f32([[0.9, 0.6]]), f32([[9.0, 2.0]])
    for t, expected in [(1, [0, 1]), (0, [0, 0]), (2, [0, 0]), (7, [0, 0])]:
        flags = np.uint8([[0, 1]])
        gs.pareto_front(rate, fold, flags, t)
        np.testing.assert_array_equal(flags, [expected])


def test_front_of_the_candidates_is_the_same_on_both_paths(gs):
    # Flags as the candidate function writes them: unflagged genes never dominate a flagged one.
    count, total_count, num_cells, total_num_cells = counts_problem(12, 400, seed=3)
    count[1] = 0
    shape = count.shape
    rate, fold, flags = np.zeros(shape, np.float32), np.zeros(shape, np.float32), np.zeros(shape, np.uint8)
    gs.get_detection_rate_and_fold_change_and_pareto_candidates(count, total_count, num_cells, total_num_cells, 0.05,
                                                                1.2, rate, fold, flags, 4)
    assert flags.sum() > 100
    fronts = []
    for t in (1, 4, 0):
        front = flags.copy()
        gs.pareto_front(rate, fold, front, t)
        fronts.append(front)
    np.testing.assert_array_equal(fronts[0], fronts[1])
    np.testing.assert_array_equal(fronts[0], fronts[2])
    np.testing.assert_array_equal(fronts[0], brute_force_front(rate, fold, flags, np.ones(shape, bool)))


def test_nan_scores_on_the_parallel_path(gs):
    # A flagged gene with a NaN score is neither cleared nor clears another.
    rate, fold = f32([[NAN, 0.5, 0.2, 0.9]]), f32([[3.0, NAN, 1.0, 0.1]])
    flags = np.uint8([[1, 1, 1, 0]])
    gs.pareto_front(rate, fold, flags, 3)
    np.testing.assert_array_equal(flags, [[1, 1, 1, 0]])


@pytest.mark.parametrize("shape", [(0, 4), (3, 0)])
def test_front_without_rows_or_genes(gs, shape):
    for t in (0, 1, 3):
        flags = np.full((3, 4), 1, np.uint8)
        gs.pareto_front(np.zeros(shape, np.float32), None, flags, t)
        assert (flags == 1).all()


def test_front_shapes(gs):
    rate = np.zeros((2, 3), np.float32)
    with pytest.raises(ValueError, match=r"fold_change has shape \(2, 2\), but the call needs at least \(2, 3\)"):
        gs.pareto_front(rate, np.zeros((2, 2), np.float32), np.ones((2, 3), np.uint8), 2)
    with pytest.raises(TypeError, match="is_pareto is None"):
        gs.pareto_front(rate, rate, None, 1)
    ro = rate.copy()
    ro.flags.writeable = False
    with pytest.raises(ValueError, match="read-only"):
        gs.pareto_front(ro, rate, np.ones((2, 3), np.uint8), 1)
    # Wider score and flag matrices are read row by row at their own widths.
    wide_rate = np.zeros((2, 5), np.float32)
    wide_rate[:, :3] = [[0.1, 0.2, 0.3], [0.3, 0.2, 0.1]]
    flags = np.ones((2, 4), np.uint8)
    gs.pareto_front(rate + wide_rate[:, :3], wide_rate, flags, 2)
    np.testing.assert_array_equal(flags, [[0, 0, 1, 1], [1, 0, 0, 1]])
