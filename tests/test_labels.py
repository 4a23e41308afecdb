"""labels: label()'s placement replayed in NumPy float32 on an axes double whose every input is
known, its interface (signature, defaults, conversions, errors), and its promises on real
matplotlib figures (no overlapping boxes, no crossing leaders, points kept out of the boxes)."""

import numpy as np
import pytest

from conftest import import_level
from labels_reference import place
from labels_testing import FakeAxes, numpy_with_jitter
from support import LEVELS


@pytest.fixture(scope="module")
def labels():
    return import_level("labels")


def random_case(seed, n=None):
    """Anchors, text sizes, background points (in pixels, float32-exact, x distinct), a jitter and
    the keyword arguments of one call."""
    rng = np.random.default_rng(seed)
    n = int(rng.integers(1, 8)) if n is None else n
    m = int(rng.integers(0, 30))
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


@pytest.mark.parametrize("seed", range(40))
def test_placement_matches_a_float32_replay(labels, monkeypatch, seed):
    anchors, sizes, scatter, jitter, kwargs = random_case(seed)
    ax, _ = run_on_double(labels, monkeypatch, anchors, sizes, scatter, jitter, **kwargs)
    order = np.argsort(scatter[:, 0], kind="stable")
    centres, ends, _, _ = place(anchors, sizes, (0, 0, 400, 300), scatter[order], jitter, **kwargs)
    got_centres, got_ends, starts = ax.placement()
    np.testing.assert_allclose(got_centres, centres, atol=1e-3, rtol=0)
    np.testing.assert_allclose(got_ends, ends, atol=1e-3, rtol=0)
    np.testing.assert_array_equal(starts, ax.transData.inverted().transform(np.float64(anchors)))
