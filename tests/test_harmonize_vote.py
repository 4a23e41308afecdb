"""harmonize's row normalization and label transfer against NumPy."""

import traceback

import numpy as np
import pytest

from conftest import import_level
from support import BEST_LEVEL

PATH = f"vardle.x86_64_v{BEST_LEVEL}.harmonize"


@pytest.fixture(scope="module")
def harmonize():
    return import_level("harmonize")


def entries(excinfo):
    return [entry.name for entry in traceback.extract_tb(excinfo.value.__traceback__)]


def ulps(a, b):
    """Distance in float32 units in the last place."""
    ia = a.astype(np.float32).view(np.int32).astype(np.int64)
    ib = b.astype(np.float32).view(np.int32).astype(np.int64)
    return np.abs(ia - ib)


# --- normalize_rows ----------------------------------------------------------------------------------------------

# (num_threads, is_mac): serial with the lock, a team of one, the OpenMP default, teams capped by the rows.
PATHS = [(0, False), (1, False), (1, True), (0, True), (4, False), (64, True)]


@pytest.mark.parametrize("columns", [1, 3, 4, 5, 9, 50])
def test_rows_have_unit_length_on_every_path(harmonize, columns):
    rng = np.random.default_rng(columns)
    arr = (rng.standard_normal((37, columns)) * rng.uniform(0.01, 100, (37, 1))).astype(np.float32)
    reference = arr / np.linalg.norm(arr.astype(np.float64), axis=1, keepdims=True)
    outs = []
    for num_threads, is_mac in PATHS:
        out = np.full((37, columns), np.nan, np.float32)
        harmonize.normalize_rows(arr, out, num_threads, is_mac)
        outs.append(out)
    for out in outs:
        np.testing.assert_array_equal(out, outs[0])
    # One estimate refined by one Newton step: a few units in the last place of the exact value.
    assert ulps(outs[0], reference).max() <= 4
    # In place, one array as both arguments, gives the same bits.
    inplace = arr.copy()
    harmonize.normalize_rows(inplace, inplace, 3, False)
    np.testing.assert_array_equal(inplace, outs[0])


def test_three_four_and_degenerate_rows(harmonize):
    tiny = np.float32(1e-20)  # its square is below the smallest normal float
    arr = np.array([[3, 4, 0], [0, 0, 0], [tiny, tiny, 0], [1e20, 1, 0], [np.inf, 1, 0], [np.nan, 1, 0]],
                   np.float32)
    out = np.zeros_like(arr)
    harmonize.normalize_rows(arr, out, 1, False)
    assert ulps(out[0, :2], np.array([0.6, 0.8])).max() <= 4 and out[0, 2] == 0
    # s = 0, subnormal (treated as 0) or overflowing: 0 x inf or inf x 0 = NaN; an infinite or NaN value likewise.
    assert np.isnan(out[1:]).all()


def test_wider_output_and_empty_inputs(harmonize):
    arr = np.arange(1, 13, dtype=np.float32).reshape(4, 3)
    out = np.full((5, 4), -1.0, np.float32)
    harmonize.normalize_rows(arr, out, 2, False)
    np.testing.assert_allclose(out[:4, :3], arr / np.linalg.norm(arr, axis=1, keepdims=True), rtol=1e-6)
    assert (out[4] == -1).all() and (out[:, 3] == -1).all()
    # No rows, no columns, None: nothing is written, whatever the path.
    for num_threads, is_mac in PATHS:
        harmonize.normalize_rows(np.zeros((0, 3), np.float32), out, num_threads, is_mac)
        harmonize.normalize_rows(np.zeros((4, 0), np.float32), out, num_threads, is_mac)
        harmonize.normalize_rows(None, None, num_threads, is_mac)
    assert (out[4] == -1).all() and (out[:, 3] == -1).all()


def test_normalize_rows_arguments(harmonize):
    arr = np.ones((4, 3), np.float32)
    with pytest.raises(ValueError, match=r"^out has shape \(3, 3\), but the call needs at least \(4, 3\)$") as e:
        harmonize.normalize_rows(arr, np.zeros((3, 3), np.float32), 1, False)
    assert entries(e)[-1] == f"{PATH}.normalize_rows"
    with pytest.raises(TypeError, match="^out is None"):
        harmonize.normalize_rows(arr, None, 1, False)
    with pytest.raises(ValueError, match="^Buffer dtype mismatch"):
        harmonize.normalize_rows(arr.astype(np.float64), arr, 1, False)
    with pytest.raises(ValueError, match=r"^Buffer has wrong number of dimensions \(expected 2, got 1\)$"):
        harmonize.normalize_rows(arr.ravel(), arr, 1, False)
    with pytest.raises(ValueError, match="C-contiguous"):
        harmonize.normalize_rows(np.ones((3, 4), np.float32).T, arr, 1, False)
    read_only = arr.copy()
    read_only.flags.writeable = False
    harmonize.normalize_rows(read_only, arr, 1, False)
    with pytest.raises(ValueError):
        harmonize.normalize_rows(arr, read_only, 1, False)
    with pytest.raises(OverflowError, match="^can't convert negative value to unsigned int$"):
        harmonize.normalize_rows(arr, arr, -1, False)
    with pytest.raises(TypeError, match=r"^normalize_rows\(\) takes exactly 4 positional arguments \(3 given\)$"):
        harmonize.normalize_rows(arr, arr, 1)
    harmonize.normalize_rows(arr=arr, out=arr, num_threads=2, is_mac=[1])
    np.testing.assert_allclose(arr, np.full((4, 3), 3 ** -0.5), rtol=1e-6)


# --- label_transfer ----------------------------------------------------------------------------------------------


def vote_oracle(neighbors, types, num_cell_types):
    counts = np.zeros((len(neighbors), num_cell_types), np.int64)
    for i, row in enumerate(neighbors):
        counts[i] = np.bincount(types[row], minlength=num_cell_types)
    best = counts.argmax(1)  # the first (lowest) index of the largest count
    masked = counts.copy()
    masked[np.arange(len(best)), best] = -1
    second = masked.argmax(1)
    k = np.float32(neighbors.shape[1])
    inv = np.float32(1) / k
    return (best, counts.max(1).astype(np.float32) * inv, second,
            counts[np.arange(len(second)), second].astype(np.float32) * inv)


def transfer(harmonize, neighbors, types, num_cell_types, num_threads, next_best=True):
    n = len(neighbors)
    out = [np.full(n, 99, np.uint32), np.full(n, -1, np.float32)]
    extra = [np.full(n, 99, np.uint32), np.full(n, -1, np.float32)] if next_best else [None, None]
    harmonize.label_transfer(neighbors, types, num_cell_types, *out, *extra, num_threads)
    return out + extra


@pytest.mark.parametrize("num_threads", [0, 1, 2, 7])
@pytest.mark.parametrize("num_cell_types", [2, 5, 40])
def test_votes_match_numpy(harmonize, num_threads, num_cell_types):
    rng = np.random.default_rng(num_cell_types)
    num_reference = 300
    # Skewed types, so that ties and clear winners both occur.
    types = rng.choice(num_cell_types, num_reference, p=rng.dirichlet(np.ones(num_cell_types))).astype(np.uint32)
    neighbors = rng.integers(0, num_reference, (500, 15)).astype(np.uint32)
    got = transfer(harmonize, neighbors, types, num_cell_types, num_threads)
    for g, want in zip(got, vote_oracle(neighbors, types, num_cell_types)):
        np.testing.assert_array_equal(g, want)
    # The most-common-only mode writes the same first two outputs.
    got_first = transfer(harmonize, neighbors, types, num_cell_types, num_threads, next_best=False)
    np.testing.assert_array_equal(got_first[0], got[0])
    np.testing.assert_array_equal(got_first[1], got[1])


@pytest.mark.parametrize("row_types, best, second", [
    ([0, 0, 0, 1, 1, 1, 1, 1, 2, 2, 2, 2, 2], 1, 2),  # counts [3, 5, 5]
    ([0] * 5 + [1] * 5 + [2] * 5, 0, 1),               # counts [5, 5, 5]
    ([2] * 6, 2, 0),                                   # all of type 2 among four: next best 0, with 0
    ([0] * 6, 0, 1),                                   # all of type 0: next best 1
    ([3, 3, 1, 1, 2], 1, 3),                           # the tie for first place among later types
])
def test_ties_go_to_the_lower_type(harmonize, row_types, best, second):
    k = len(row_types)
    types = np.array(row_types, np.uint32)
    neighbors = np.arange(k, dtype=np.uint32)[None, :]
    got = transfer(harmonize, neighbors, types, 4, 1)
    counts = np.bincount(types, minlength=4)
    inv = np.float32(1) / np.float32(k)
    assert (got[0][0], got[2][0]) == (best, second)
    assert got[1][0] == np.float32(counts[best]) * inv and got[3][0] == np.float32(counts[second]) * inv


def test_next_best_outputs_are_optional(harmonize):
    types = np.array([0, 1, 1], np.uint32)
    neighbors = np.array([[0, 1, 2], [1, 2, 0]], np.uint32)
    cell_types, confidences = np.zeros(2, np.uint32), np.zeros(2, np.float32)
    untouched = np.full(2, 7.0, np.float32)
    for num_threads in (1, 2):
        # A zero-length next_best_cell_types turns the mode off: next_best_confidences is not touched.
        harmonize.label_transfer(neighbors, types, 2, cell_types, confidences, np.zeros(0, np.uint32), untouched,
                                 num_threads)
        harmonize.label_transfer(neighbors, types, 2, cell_types, confidences, None, None, num_threads)
        assert cell_types.tolist() == [1, 1] and (untouched == 7).all()
        np.testing.assert_array_equal(confidences, np.float32(2) * (np.float32(1) / np.float32(3)))


def test_degenerate_neighbour_matrices(harmonize):
    types = np.array([1, 0, 1], np.uint32)
    for num_threads in (1, 3):
        # No columns: every count 0, 1 / 0 = inf, type 0 and next best 1, confidences 0 x inf = NaN.
        got = transfer(harmonize, np.zeros((4, 0), np.uint32), types, 3, num_threads)
        assert got[0].tolist() == [0] * 4 and got[2].tolist() == [1] * 4
        assert np.isnan(got[1]).all() and np.isnan(got[3]).all()
        # No rows: nothing to write, even into None.
        harmonize.label_transfer(np.zeros((0, 2), np.uint32), types, 3, None, None, None, None, num_threads)
        # Zero cell types: the empty counter vector, before anything is written.
        for neighbors in (np.zeros((0, 2), np.uint32), np.zeros((5, 2), np.uint32)):
            with pytest.raises(ValueError, match="empty scratch buffer") as e:
                transfer(harmonize, neighbors, types, 0, num_threads)
            assert entries(e)[-1] == f"{PATH}.label_transfer"
        # One cell type leaves no second counter to start the vote from.
        with pytest.raises(ValueError, match="^num_cell_types is 1, but the vote needs at least two cell types$"):
            transfer(harmonize, np.zeros((5, 2), np.uint32), types, 1, num_threads)


@pytest.mark.parametrize("num_threads", [1, 4])
def test_invalid_neighbours_are_refused_before_any_write(harmonize, num_threads):
    types = np.array([0, 1, 2, 1], np.uint32)
    neighbors = np.zeros((40, 3), np.uint32)
    neighbors[25, 1] = 4
    neighbors[31, 0] = 9
    n = len(neighbors)
    out = [np.full(n, 99, np.uint32), np.full(n, -1, np.float32), np.full(n, 99, np.uint32),
           np.full(n, -1, np.float32)]
    # The lowest offending row is reported, whatever the team.
    with pytest.raises(ValueError, match=r"^neighbors\[25, 1\] is 4, but original_cell_type_column has only 4 "
                                         r"entries$"):
        harmonize.label_transfer(neighbors, types, 3, *out, num_threads)
    neighbors[25, 1] = 2
    neighbors[31, 0] = 0
    with pytest.raises(ValueError, match=r"^original_cell_type_column\[2\] is 2, which is not below "
                                         r"num_cell_types \(2\)$"):
        harmonize.label_transfer(neighbors, types, 2, *out, num_threads)
    assert (out[0] == 99).all() and (out[1] == -1).all() and (out[2] == 99).all() and (out[3] == -1).all()
    # Cells that no neighbour names may carry any code.
    harmonize.label_transfer(np.zeros((3, 2), np.uint32), np.array([1, 77], np.uint32), 2, *[o[:3] for o in out],
                             num_threads)
    assert out[0][:3].tolist() == [1, 1, 1]


def test_label_transfer_lengths_and_arguments(harmonize):
    types = np.zeros(3, np.uint32)
    neighbors = np.zeros((4, 2), np.uint32)
    full, short = np.zeros(4, np.uint32), np.zeros(3, np.uint32)
    fullf, shortf = np.zeros(4, np.float32), np.zeros(3, np.float32)
    full2, fullf2 = np.zeros(4, np.uint32), np.zeros(4, np.float32)  # outputs may not share memory
    cases = [
        ((short, fullf, None, None), r"^cell_types has 3 entries, fewer than the 4 the call needs$"),
        ((full, shortf, None, None), r"^confidences has 3 entries"),
        ((full, fullf, short, fullf2), r"^next_best_cell_types has 3 entries"),
        ((full, fullf, full2, shortf), r"^next_best_confidences has 3 entries"),
    ]
    for outputs, message in cases:
        for num_threads in (1, 2):
            with pytest.raises(ValueError, match=message):
                harmonize.label_transfer(neighbors, types, 2, *outputs, num_threads)
    with pytest.raises(TypeError, match="^next_best_confidences is None"):
        harmonize.label_transfer(neighbors, types, 2, full, fullf, full2, None, 1)
    with pytest.raises(TypeError, match="^cell_types is None"):
        harmonize.label_transfer(neighbors, types, 2, None, fullf, None, None, 1)
    with pytest.raises(ValueError, match="^Buffer dtype mismatch"):
        harmonize.label_transfer(neighbors.astype(np.int32), types, 2, full, fullf, None, None, 1)
    with pytest.raises(TypeError, match=r"^label_transfer\(\) takes exactly 8 positional arguments \(7 given\)$"):
        harmonize.label_transfer(neighbors, types, 2, full, fullf, None, None)
    with pytest.raises(TypeError, match=r"^label_transfer\(\) got an unexpected keyword argument 'k'$"):
        harmonize.label_transfer(neighbors, types, 2, full, fullf, None, None, 1, k=3)
