"""labels on real matplotlib figures (Agg): the placement's promises (no overlapping boxes, no
crossing leaders, points kept out of the boxes once the clean-up has settled), reproducibility,
what reaches matplotlib's artists, every level alike, and an interrupt during the placement."""

import matplotlib

matplotlib.use("Agg")

import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402
import pytest  # noqa: E402
from matplotlib.lines import Line2D  # noqa: E402
from matplotlib.text import Text  # noqa: E402

import labels_reference as reference  # noqa: E402
from conftest import import_level  # noqa: E402
from support import LEVELS, run_python  # noqa: E402

f32 = np.float32


@pytest.fixture(scope="module")
def labels():
    return import_level("labels")


def scatter_figure(case, n_points, n_labels, level=None, **kwargs):
    """A scatter on a fresh figure and label() on n_labels of its points (the scatter passed as
    background, so it holds the anchors too)."""
    rng = np.random.default_rng(case)
    X = rng.normal(size=(n_points, 2)) * [3.0, 0.5]
    fig, ax = plt.subplots(figsize=(8, 6), dpi=100)
    ax.scatter(X[:, 0], X[:, 1], s=3)
    chosen = rng.choice(n_points, n_labels, replace=False)
    texts = [f"type {i}" * int(rng.integers(1, 3)) for i in range(n_labels)]
    import_level("labels", level).label(ax, X[chosen, 0], X[chosen, 1], texts, X[:, 0], X[:, 1], **kwargs)
    return fig, ax, X, chosen, texts


def layout(ax, X, chosen, box_padding=4.0):
    """Pixel centres, padded half sizes, anchors and background points (sorted by x) as float32."""
    renderer = ax.figure.canvas.get_renderer()
    texts = [a for a in ax.get_children() if isinstance(a, Text) and a.get_text()][: len(chosen)]
    centres = ax.transData.transform([t.get_position() for t in texts]).astype(f32)
    sizes = np.array([t.get_window_extent(renderer).size for t in texts], f32)
    half = f32(0.5) * sizes + f32(box_padding)
    anchors = ax.transData.transform(X[chosen]).astype(f32)
    others = np.setdiff1d(np.arange(len(X)), chosen)
    background = ax.transData.transform(X[others]).astype(f32)
    return centres, half, anchors, background[np.argsort(background[:, 0])]


def padded_leader_ends(centres, half, anchors):
    return np.clip(anchors, centres - half, centres + half)


# Cases whose clean-up settles (it may not: a box pushed off a point can be pushed back by the
# overlap or axes stage every cycle, and then the cycle limit ends it).
@pytest.mark.parametrize("case, n_points, n_labels", [(0, 40, 8), (4, 40, 8), (5, 60, 10), (1, 30, 15), (0, 100, 12)])
def test_settled_layout_keeps_its_promises(case, n_points, n_labels):
    fig, ax, X, chosen, _ = scatter_figure(case, n_points, n_labels)
    C, half, A, S = layout(ax, X, chosen)
    n, tol = len(C), 1e-3
    # The clean-up has settled: one more cycle from here changes nothing.
    bounds = [f32(v) for v in ax.bbox.bounds]
    box = (bounds[0], bounds[1], bounds[0] + bounds[2], bounds[1] + bounds[3])
    again = [list(c) for c in C]
    assert reference.clear(again, [list(a) for a in A], list(half[:, 0]), list(half[:, 1]),
                           [tuple(s) for s in S], box, f32(4.0)) == 1
    gap = np.minimum(C[:, None] + half[:, None], C[None] + half[None]) - np.maximum(C[:, None] - half[:, None],
                                                                                    C[None] - half[None])
    overlapping = (gap[..., 0] > tol) & (gap[..., 1] > tol)
    assert not overlapping[~np.eye(n, dtype=bool)].any()
    E = padded_leader_ends(C, half, A)
    for i in range(n):
        for j in range(i + 1, n):
            assert not reference.properly_cross(A[i], E[i], A[j], E[j])
    for i in range(n):
        for points in (S, np.delete(A, i, axis=0)):
            inside = (np.abs(points - C[i]) < half[i] - tol).all(axis=1)
            assert not inside.any()
        # Its own anchor at least `padding` off the box.
        assert (np.abs(A[i] - C[i]) >= half[i] + 4.0 - tol).any()
        lo, hi = C[i] - half[i], C[i] + half[i]
        assert (lo >= [box[0] - tol, box[1] - tol]).all() and (hi <= [box[2] + tol, box[3] + tol]).all()
    plt.close(fig)


def drawn(ax):
    return [a for a in ax.get_children() if isinstance(a, (Text, Line2D)) and not (isinstance(a, Text) and
                                                                                   not a.get_text())]


def test_texts_and_keywords_reach_the_artists():
    fig, ax, X, chosen, texts = scatter_figure(5, 50, 6, fontsize=7.5, linewidth=1.25, linecolor=(0.2, 0.4, 0.6))
    artists = drawn(ax)
    assert [type(a) for a in artists] == [Text, Line2D] * 6  # a text, then its leader
    for i, (text, line) in enumerate(zip(artists[::2], artists[1::2])):
        assert text.get_text() == texts[i]
        assert text.get_fontsize() == 7.5
        assert (text.get_ha(), text.get_va()) == ("center", "center")
        assert line.get_linewidth() == 1.25
        assert matplotlib.colors.to_rgba(line.get_color()) == (0.2, 0.4, 0.6, 1.0)
        xs, ys = line.get_data()
        assert (xs[0], ys[0]) == tuple(X[chosen[i]])  # the leader starts at the point itself
        # ... and ends on the text's own box, where it is nearest the point.
        box = text.get_window_extent(fig.canvas.get_renderer())
        end = ax.transData.transform([xs[1], ys[1]])
        anchor = ax.transData.transform(X[chosen[i]])
        expected = np.clip(anchor, [box.x0, box.y0], [box.x1, box.y1])
        np.testing.assert_allclose(end, expected, atol=1e-3)
    assert len(ax.texts) == 6 and len(ax.lines) == 6  # the measuring artist is gone
    plt.close(fig)


def test_default_leader_colour_and_width():
    fig, ax, *_ = scatter_figure(6, 20, 2)
    assert all(line.get_color() == "0.45" and line.get_linewidth() == 0.6 for line in ax.lines)
    assert all(t.get_fontsize() == 10.0 for t in ax.texts)
    plt.close(fig)


def positions(ax):
    return np.array([t.get_position() for t in ax.texts])


def test_same_seed_same_layout():
    one, ax1, *_ = scatter_figure(7, 80, 10, seed=3)
    two, ax2, *_ = scatter_figure(7, 80, 10, seed=3)
    np.testing.assert_array_equal(positions(ax1), positions(ax2))
    plt.close(one), plt.close(two)


def test_the_same_call_twice_on_one_figure_repeats_its_layout(labels):
    fig, ax, X, chosen, texts = scatter_figure(8, 60, 7)
    ax.set_xlim(ax.get_xlim()), ax.set_ylim(ax.get_ylim())  # the first leaders may not rescale the axes
    first = positions(ax)
    labels.label(ax, X[chosen, 0], X[chosen, 1], texts, X[:, 0], X[:, 1])
    np.testing.assert_array_equal(positions(ax)[len(first):], first)
    plt.close(fig)


@pytest.mark.parametrize("level", LEVELS)
def test_every_level_places_alike(level):
    base, ax, *_ = scatter_figure(9, 120, 12)
    other, ax_level, *_ = scatter_figure(9, 120, 12, level=level)
    np.testing.assert_array_equal(positions(ax_level), positions(ax))
    plt.close(base), plt.close(other)


def test_max_iter_zero_still_cleans_up_and_draws():
    fig, ax, X, chosen, _ = scatter_figure(10, 40, 8, max_iter=0)
    C, half, A, _ = layout(ax, X, chosen)
    assert len(ax.texts) == 8 and len(ax.lines) == 8
    assert not (np.abs(C - A) < 1e-3).all(axis=1).any()  # every box was moved off its point
    plt.close(fig)


@pytest.mark.no_sanitizer
def test_an_interrupt_during_placement_draws_nothing(level):
    out = run_python(
        f"""
        import signal, traceback, types
        import matplotlib; matplotlib.use("Agg")
        import matplotlib.pyplot as plt, numpy as np
        from vardle.x86_64_v{level} import labels

        signal.signal(signal.SIGALRM, signal.default_int_handler)
        real = np.random.default_rng
        class Random:
            def default_rng(self, seed):
                # The generator is made just before the simulation, which holds the lock for
                # longer than this: only a timer of the kernel can signal meanwhile.
                signal.setitimer(signal.ITIMER_REAL, 0.02)
                return real(seed)
        labels.np = types.SimpleNamespace(c_=np.c_, float32=np.float32, ptp=np.ptp, argsort=np.argsort,
                                          random=Random())
        rng = np.random.default_rng(0)
        X = rng.normal(size=(2000, 2))
        fig, ax = plt.subplots()
        ax.scatter(X[:, 0], X[:, 1])
        try:
            labels.label(ax, X[:200, 0], X[:200, 1], [str(i) for i in range(200)], X[:, 0], X[:, 1])
        except KeyboardInterrupt as e:
            print("interrupted in", traceback.extract_tb(e.__traceback__)[-1].name, len(ax.texts), len(ax.lines))
        """,
        timeout=300,
    )
    assert out.stdout.strip() == f"interrupted in vardle.x86_64_v{level}.labels.label 0 0", out.stderr


def crowded_scene(seed, n_points, n_labels=60):
    """label() on a crowded plot: n_points in 12 clusters of spread 0.8, n_labels of them labelled,
    in a 6 x 5 inch figure at 100 dpi."""
    rng = np.random.default_rng(seed)
    centres = rng.uniform(-10, 10, (12, 2))
    X = centres[rng.integers(0, 12, n_points)] + rng.normal(0, 0.8, (n_points, 2))
    fig, ax = plt.subplots(figsize=(6, 5), dpi=100)
    ax.scatter(X[:, 0], X[:, 1], s=2)
    chosen = rng.choice(n_points, n_labels, replace=False)
    import_level("labels").label(ax, X[chosen, 0], X[chosen, 1], [f"cell {i}" for i in range(n_labels)],
                                 X[:, 0], X[:, 1])
    return fig, ax, X, chosen


# Scenes whose repair cycles end at their limit with stages 4 and 5 undoing each other: before the
# last phase, 8 overlapping pairs of boxes were left at (9, 20000), 39 overlapping pairs and 6
# crossing pairs of leaders at (4, 20000), 17 overlapping pairs at (4, 3000), and crossing leaders
# at (5, 3000) and (9, 3000). Seed 4 packs a column of boxes between the bottom and top of the
# axes, which only the crosswise passes of the last phase split.
@pytest.mark.parametrize("seed, n_points", [(9, 20_000), (4, 20_000), (5, 3_000), (9, 3_000), (4, 3_000)])
def test_crowded_plot_keeps_boxes_apart_and_leaders_uncrossed(seed, n_points):
    fig, ax, X, chosen = crowded_scene(seed, n_points)
    C, half, A, _ = layout(ax, X, chosen)
    n = len(C)
    # The padded boxes (box_padding is the least gap between labels), hence the text boxes too.
    gap = np.minimum(C[:, None] + half[:, None], C[None] + half[None]) - np.maximum(C[:, None] - half[:, None],
                                                                                    C[None] - half[None])
    overlapping = (gap[..., 0] > 0) & (gap[..., 1] > 0) & ~np.eye(n, dtype=bool)
    assert not overlapping.any(), np.argwhere(overlapping)
    E = padded_leader_ends(C, half, A)
    crossing = [(i, j) for i in range(n) for j in range(i + 1, n) if reference.properly_cross(A[i], E[i], A[j], E[j])]
    assert not crossing
    x0, y0, w, h = ax.bbox.bounds
    assert (C - half >= [x0 - 1e-3, y0 - 1e-3]).all() and (C + half <= [x0 + w + 1e-3, y0 + h + 1e-3]).all()
    plt.close(fig)


@pytest.mark.no_sanitizer
def test_ctrl_c_stops_a_long_placement_promptly(level):
    """SIGINT about a second into the simulation of 1,500 labels (which runs for minutes) raises
    KeyboardInterrupt within 2 s, with nothing drawn, and the interpreter goes on."""
    import select
    import signal
    import subprocess
    import sys
    import time

    from support import BUILD_DIR

    code = f"""
import sys, types; sys.path.insert(0, {str(BUILD_DIR)!r})
import matplotlib; matplotlib.use("Agg")
import matplotlib.pyplot as plt, numpy as np
from vardle.x86_64_v{level} import labels
real = np.random.default_rng
class Random:
    def default_rng(self, seed):
        print("placing", flush=True)  # the measuring is done; the simulation starts
        return real(seed)
labels.np = types.SimpleNamespace(c_=np.c_, float32=np.float32, ptp=np.ptp, argsort=np.argsort, random=Random())
rng = np.random.default_rng(1)
X = rng.normal(size=(20000, 2))
fig, ax = plt.subplots(figsize=(8, 6))
ax.scatter(X[:, 0], X[:, 1], s=2)
try:
    labels.label(ax, X[:1500, 0], X[:1500, 1], [f"cell {{i}}" for i in range(1500)], X[:, 0], X[:, 1])
    print("finished", flush=True)
except KeyboardInterrupt:
    print("interrupted", len(ax.texts), len(ax.lines), flush=True)
labels.np = np
fig2, ax2 = plt.subplots()
labels.label(ax2, [0.0, 1.0], [0.0, 1.0], ["a", "b"])
print("usable", len(ax2.texts), sum(range(10)), flush=True)
"""
    proc = subprocess.Popen([sys.executable, "-c", code], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        def line(timeout):
            ready, _, _ = select.select([proc.stdout], [], [], timeout)
            return proc.stdout.readline().strip() if ready else None

        assert line(120) == "placing", proc.stderr.read() if proc.poll() is not None else ""
        time.sleep(1.03)
        sent = time.monotonic()
        proc.send_signal(signal.SIGINT)
        answer = line(60)
        waited = time.monotonic() - sent
        assert answer == "interrupted 0 0"
        assert waited < 2.0, waited
        assert line(60) == "usable 2 45"
    finally:
        proc.kill()
        proc.wait()
