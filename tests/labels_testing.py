"""An axes double for label(): fixed text sizes, an affine data-to-pixel transform and recorded
text and plot calls, so that a test knows every input of the placement; and a stand-in for the
module's `np` whose generator returns a chosen jitter."""

import types

import numpy as np


class Extent:
    def __init__(self, size):
        self.size = np.asarray(size, np.float64)


class FakeText:
    def __init__(self, axes, x, y, s, **kwargs):
        self.axes, self.xy, self.s, self.kwargs = axes, (x, y), s, kwargs

    def set_text(self, s):
        self.s = s

    def get_window_extent(self, renderer):
        assert renderer is self.axes.renderer
        return Extent(self.axes.sizes[self.s])

    def remove(self):
        self.axes.calls.append(("remove", self))


class Affine:
    """pixels = data * scale + offset (powers of two keep it exact)."""

    def __init__(self, scale, offset):
        self.scale, self.offset = np.asarray(scale, np.float64), np.asarray(offset, np.float64)

    def transform(self, points):
        return np.asarray(points, np.float64) * self.scale + self.offset

    def inverted(self):
        return Affine(1 / self.scale, -self.offset / self.scale)


class FakeAxes:
    def __init__(self, sizes, bounds=(0.0, 0.0, 400.0, 300.0), scale=(2.0, 4.0), offset=(10.0, -8.0)):
        self.sizes = sizes
        self.renderer = object()
        self.transData = Affine(scale, offset)
        self.bbox = types.SimpleNamespace(bounds=bounds)
        self.calls = []
        canvas = types.SimpleNamespace(draw=lambda: self.calls.append(("draw",)), get_renderer=lambda: self.renderer)
        self.figure = types.SimpleNamespace(canvas=canvas)

    def text(self, x, y, s, **kwargs):
        artist = FakeText(self, x, y, s, **kwargs)
        self.calls.append(("text", artist))
        return artist

    def plot(self, xs, ys, **kwargs):
        self.calls.append(("plot", xs, ys, kwargs))
        return []

    def drawn(self):
        """The drawn texts and leaders, in call order (the measuring artist excluded)."""
        measuring = [c[1] for c in self.calls if c[0] == "remove"]
        return [c for c in self.calls if c[0] == "plot" or (c[0] == "text" and c[1] not in measuring)]

    def placement(self):
        """Text centres and leader ends in pixels, and the leaders' start points in data."""
        drawn = self.drawn()
        texts = [c[1] for c in drawn if c[0] == "text"]
        lines = [c for c in drawn if c[0] == "plot"]
        to_px = self.transData.transform
        centres = to_px([[float(t.xy[0]), float(t.xy[1])] for t in texts]).reshape(-1, 2)
        ends = to_px([[float(c[1][1]), float(c[2][1])] for c in lines]).reshape(-1, 2)
        starts = np.array([[float(c[1][0]), float(c[2][0])] for c in lines]).reshape(-1, 2)
        return centres, ends, starts


class Jitter:
    """A generator whose normal() returns the given offsets (and records its arguments)."""

    def __init__(self, offsets):
        self.offsets, self.calls = np.asarray(offsets, np.float64), []

    def default_rng(self, seed):
        self.calls.append(("default_rng", seed))
        return self

    def normal(self, loc, scale, size):
        self.calls.append(("normal", loc, scale, size))
        return self.offsets.reshape(size)


def numpy_with_jitter(offsets):
    """A stand-in for the module's `np` with numpy's functions and the chosen jitter."""
    jitter = Jitter(offsets)
    proxy = types.SimpleNamespace(**{name: getattr(np, name) for name in ("c_", "float32", "ptp", "argsort")})
    proxy.random = jitter
    return proxy, jitter
