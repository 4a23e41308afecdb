"""labels: label()'s placement replayed in NumPy float32 on an axes double whose every input is
known, its interface (signature, defaults, conversions, errors), and its promises on real
matplotlib figures (no overlapping boxes, no crossing leaders, points kept out of the boxes)."""

import traceback
import types

import numpy as np
import pytest

from conftest import import_level
from labels_reference import place
from labels_testing import FakeAxes, numpy_with_jitter
from support import LEVELS


@pytest.fixture(scope="module")
def labels():
    return import_level("labels")


def random_case(seed, n=None, m=None):
    """Anchors, text sizes, background points (in pixels, float32-exact, x distinct), a jitter and
    the keyword arguments of one call."""
    rng = np.random.default_rng(seed)
    n = int(rng.integers(1, 8)) if n is None else n
    m = int(rng.integers(0, 30)) if m is None else m
    anchors = np.float32(rng.uniform([40, 30], [360, 270], (n, 2)))
    sizes = np.float32(np.c_[rng.uniform(15, 90, n), rng.uniform(9, 16, n)])
    scatter = np.float32(rng.uniform([0, 0], [400, 300], (m, 2)))
    spread = rng.choice([1e-6, 3.0, 40.0])
    jitter = rng.normal(0, spread, (n, 2))
    kwargs = dict(max_iter=int(rng.choice([0, 1, 4, 5, 12, 60])), repulsion=float(rng.choice([1e-7, 1e-6, 1e-5])),
                  attraction=float(rng.choice([0.05, 0.3])), padding=float(rng.choice([0.0, 4.0, 9.0])),
                  box_padding=float(rng.choice([0.0, 4.0])))
    return anchors, sizes, scatter, jitter, kwargs


def run_on_double(labels, monkeypatch, anchors, sizes, scatter, jitter, bounds=(0.0, 0.0, 400.0, 300.0), **kwargs):
    """label() on a FakeAxes; returns the axes and the jitter stand-in."""
    texts = [f"t{i}" for i in range(len(anchors))]
    ax = FakeAxes({t: tuple(s) for t, s in zip(texts, sizes)}, bounds=bounds)
    proxy, rng = numpy_with_jitter(jitter)
    monkeypatch.setattr(labels, "np", proxy)
    data = ax.transData.inverted().transform(np.asarray(anchors, np.float64))
    background = ax.transData.inverted().transform(np.asarray(scatter, np.float64).reshape(-1, 2))
    labels.label(ax, data[:, 0], data[:, 1], texts, background[:, 0] if len(scatter) else None,
                 background[:, 1] if len(scatter) else None, **kwargs)
    return ax, rng


@pytest.mark.parametrize("seed, m", [(seed, None) for seed in range(40)] + [(seed, 400) for seed in range(40, 44)])
def test_placement_matches_a_float32_replay(labels, monkeypatch, seed, m):
    anchors, sizes, scatter, jitter, kwargs = random_case(seed, m=m)
    ax, _ = run_on_double(labels, monkeypatch, anchors, sizes, scatter, jitter, **kwargs)
    order = np.argsort(scatter[:, 0], kind="stable")
    centres, ends, _, _ = place(anchors, sizes, (0, 0, 400, 300), scatter[order], jitter, **kwargs)
    got_centres, got_ends, starts = ax.placement()
    np.testing.assert_allclose(got_centres, centres, atol=1e-3, rtol=0)
    np.testing.assert_allclose(got_ends, ends, atol=1e-3, rtol=0)
    np.testing.assert_array_equal(starts, ax.transData.inverted().transform(np.float64(anchors)))


# --- interface ----------------------------------------------------------------------------------

KWDEFAULTS = {"attraction": 0.05, "repulsion": 1e-06, "max_iter": 4000, "seed": 0, "padding": 4.0,
              "box_padding": 4.0, "fontsize": 10.0, "linewidth": 0.6, "linecolor": "0.45"}


def test_signature_defaults_annotations_and_documentation(labels):
    f = labels.label
    assert f.__defaults__ == (None, None)
    assert f.__kwdefaults__ == KWDEFAULTS
    assert all(type(v) is type(KWDEFAULTS[k]) for k, v in f.__kwdefaults__.items())
    assert f.__annotations__ == {**{k: "float" for k in ("attraction", "repulsion", "padding", "box_padding",
                                                          "fontsize", "linewidth")},
                                 "max_iter": "int", "seed": "int", "return": "None"}
    assert f.__doc__.startswith("label(ax, x, y, texts, x_scatter=None, y_scatter=None, *, attraction=0.05, ")
    for phrase in ("overlap", "crossing", "rescaled", "display", "pixels", "jitter", "seed", "same layout",
                   "shortest line", "minimum gap", "RGBA", "grey level"):
        assert phrase in f.__doc__
    for phrase in ("overlap", "cross", "seed"):
        assert phrase in labels.__doc__
    assert labels.np is np
    assert f.__module__ == labels.__name__ and f.__name__ == "label"


def test_functions_without_defaults_keep_their_attributes():
    row_index = import_level("csrcore").csr_row_index
    for name in ("__defaults__", "__kwdefaults__", "__annotations__"):
        assert not hasattr(row_index, name)


@pytest.mark.parametrize("args, kwargs, message", [
    ((), {}, r"label\(\) takes at least 4 positional arguments \(0 given\)"),
    ((1, 2, 3), {}, r"label\(\) takes at least 4 positional arguments \(3 given\)"),
    ((1, 2, 3, 4, 5, 6, 7), {}, r"label\(\) takes at most 6 positional arguments \(7 given\)"),
    ((1, 2), {"y": 3, "seed": 1}, r"label\(\) takes at least 4 positional arguments \(3 given\)"),
    ((1, 2, 3, 4), {"colour": 1}, r"label\(\) got an unexpected keyword argument 'colour'"),
    ((1, 2, 3, 4), {"x": 1}, r"label\(\) got multiple values for keyword argument 'x'"),
    ((1, 2, 3, 4, 5, 6), {"x_scatter": 1}, r"got multiple values for keyword argument 'x_scatter'"),
    ((1, 2, 3, 4), {"max_iter": "4000"}, r"Argument 'max_iter' has incorrect type \(expected int, got str\)"),
    ((1, 2, 3, 4), {"seed": [1]}, r"Argument 'seed' has incorrect type \(expected int, got list\)"),
    ((1, 2, 3, 4), {"padding": "4"}, r"must be real number, not str"),
])
def test_argument_errors_come_before_any_work(labels, args, kwargs, message):
    with pytest.raises(TypeError, match=message) as e:
        labels.label(*args, **kwargs)  # ax = 1: any work would fail on it differently
    assert traceback.extract_tb(e.value.__traceback__)[-1].name == f"{labels.__name__}.label"


def test_float_parameters_take_the_float_protocol(labels, monkeypatch):
    anchors, sizes, scatter, jitter, _ = random_case(3, n=3)

    class Half:
        def __float__(self):
            return 0.5

    ax, _ = run_on_double(labels, monkeypatch, anchors, sizes, scatter, jitter, attraction=Half(), padding=4,
                          fontsize=np.float32(12), linewidth=Half())
    text, line = ax.drawn()[:2]
    assert text[1].kwargs == {"fontsize": 12.0, "ha": "center", "va": "center"}
    assert line[3] == {"lw": 0.5, "color": "0.45"}
    a, _ = run_on_double(labels, monkeypatch, anchors, sizes, scatter, jitter, attraction=0.5)
    np.testing.assert_array_equal(ax.placement()[0], a.placement()[0])


# --- conversions and errors on the axes double ----------------------------------------------------


def test_max_iter_and_seed_stay_python_integers(labels, monkeypatch):
    anchors, sizes, scatter, jitter, _ = random_case(5, n=4)
    runs = {}
    for max_iter in (2, 2.7, np.int16(2), 3):
        ax, rng = run_on_double(labels, monkeypatch, anchors, sizes, scatter, jitter, max_iter=max_iter,
                                seed=np.uint8(7) if max_iter == 3 else 9.9)
        runs[repr(max_iter)] = ax.placement()[0]
        (_, seed), (_, loc, scale, size) = rng.calls
        assert type(seed) is int and seed == (7 if max_iter == 3 else 9)
        assert (loc, scale, size) == (0.0, 1e-06, (4, 2))
    np.testing.assert_array_equal(runs["2"], runs["2.7"])
    np.testing.assert_array_equal(runs["2"], runs[repr(np.int16(2))])
    assert not np.array_equal(runs["2"], runs["3"])


@pytest.mark.parametrize("max_iter, message", [
    (-1, "can't convert negative value to unsigned int"),
    (2**32, "value too large to convert to unsigned int"),
])
def test_max_iter_out_of_range_fails_after_measuring(labels, monkeypatch, max_iter, message):
    anchors, sizes, scatter, jitter, _ = random_case(1, n=3)
    with pytest.raises(OverflowError, match=message):
        run_on_double(labels, monkeypatch, anchors, sizes, scatter, jitter, max_iter=max_iter)


def double_with(labels, monkeypatch, n=3, **changes):
    anchors, sizes, _, jitter, _ = random_case(2, n=n)
    texts = [f"t{i}" for i in range(n)]
    ax = FakeAxes({t: tuple(s) for t, s in zip(texts, sizes)})
    for name, value in changes.items():
        setattr(ax, name, value)
    monkeypatch.setattr(labels, "np", numpy_with_jitter(jitter)[0])
    return ax, anchors[:, 0], anchors[:, 1], texts


@pytest.mark.parametrize("bounds, error, message", [
    ((0, 0, 400), ValueError, r"need more than 3 values to unpack"),
    (iter([400.0]), ValueError, r"need more than 1 value to unpack"),
    ((0, 0, 400, 300, 1), ValueError, r"too many values to unpack \(expected 4\)"),
    ((v for v in range(5)), ValueError, r"too many values to unpack \(expected 4\)"),
    ([0, 0, "wide", 300], TypeError, r"must be real number, not str"),
])
def test_axes_bounds_must_unpack_into_four_numbers(labels, monkeypatch, bounds, error, message):
    ax, x, y, texts = double_with(labels, monkeypatch, bbox=types.SimpleNamespace(bounds=bounds))
    with pytest.raises(error, match=message):
        labels.label(ax, x, y, texts)
    assert not ax.drawn()


def test_intermediate_results_must_be_arrays(labels, monkeypatch):
    class ListTransform:
        def transform(self, points):
            return np.asarray(points).tolist()

    ax, x, y, texts = double_with(labels, monkeypatch)
    ax.transData.inverted = lambda: ListTransform()
    with pytest.raises(TypeError, match=r"^Cannot convert list to numpy.ndarray$"):
        labels.label(ax, x, y, texts)
    assert not ax.drawn()


@pytest.mark.parametrize("x, texts", [([1.0, 2.0], ["a", "b", "c"]), (1.0, ["a", "b"]), ([1.0, 2.0, 3.0], ["a"])])
def test_one_point_per_text(labels, monkeypatch, x, texts):
    ax = FakeAxes({t: (10.0, 10.0) for t in texts})
    with pytest.raises(ValueError, match=r"label needs \(\d, 2\): one row of x and y per text"):
        labels.label(ax, x, x, texts)
    assert [c[0] for c in ax.calls] == ["draw"]  # refused before measuring


def test_no_labels_fail_in_numpy_ptp(labels):
    ax = FakeAxes({"": (0.0, 0.0)})
    with pytest.raises(ValueError, match="zero-size array"):
        labels.label(ax, [], [], [])
    assert not ax.drawn()


def test_negative_repulsion_is_refused_by_numpy(labels):
    ax = FakeAxes({"a": (20.0, 10.0)})
    with pytest.raises(ValueError, match="scale < 0"):
        labels.label(ax, [5.0], [5.0], ["a"], repulsion=-1.0)
    assert not ax.drawn()


def test_anchor_inside_a_box_that_cannot_leave_it_gets_a_zero_length_leader(labels, monkeypatch):
    # The box fills the axes: no side of its anchor leaves room for it.
    ax, rng = run_on_double(labels, monkeypatch, [[50.0, 50.0]], [[100.0, 100.0]], np.zeros((0, 2)), [[3.0, -2.0]],
                            bounds=(0.0, 0.0, 100.0, 100.0), box_padding=0.0)
    centres, ends, starts = ax.placement()
    np.testing.assert_array_equal(centres, [[50.0, 50.0]])
    np.testing.assert_array_equal(ends, [[50.0, 50.0]])


# --- background points ----------------------------------------------------------------------------


def test_background_points_on_anchors_are_dropped(labels, monkeypatch):
    anchors, sizes, scatter, jitter, kwargs = random_case(11, n=5)
    scatter = scatter[:8]
    base = run_on_double(labels, monkeypatch, anchors, sizes, scatter, jitter, **kwargs)[0].placement()
    with_anchors = np.r_[scatter[:3], anchors, scatter[3:]]
    same = run_on_double(labels, monkeypatch, anchors, sizes, with_anchors, jitter, **kwargs)[0].placement()
    np.testing.assert_array_equal(same[0], base[0])
    only_anchors = run_on_double(labels, monkeypatch, anchors, sizes, anchors[::-1], jitter, **kwargs)[0]
    alone = run_on_double(labels, monkeypatch, anchors, sizes, np.zeros((0, 2)), jitter, **kwargs)[0]
    np.testing.assert_array_equal(only_anchors.placement()[0], alone.placement()[0])
    # A point off an anchor by one step in one coordinate is a background point.
    near = anchors[:1] + [[0.0, np.spacing(np.float32(anchors[0, 1])) * 4]]
    moved = run_on_double(labels, monkeypatch, anchors, sizes, near, jitter, **kwargs)[0]
    assert not np.array_equal(moved.placement()[0], alone.placement()[0])


def test_y_scatter_is_ignored_without_x_scatter(labels, monkeypatch):
    ax, x, y, texts = double_with(labels, monkeypatch)
    labels.label(ax, x, y, texts, None, "not read")
    again, *_ = double_with(labels, monkeypatch)
    labels.label(again, x, y, texts)
    np.testing.assert_array_equal(ax.placement()[0], again.placement()[0])
