"""label() against the plain NumPy/matplotlib computation: the placement on an axes double (no
drawing) against the same force sweeps vectorised over labels in NumPy float32, and the whole call
on a real figure against matplotlib drawing the same texts and lines."""

import os
import sys

import numpy as np

from harness import ROOT, best_time, module

sys.path.insert(0, os.path.join(ROOT, "tests"))
from labels_testing import FakeAxes  # noqa: E402


def cells(n_points, seed=0):
    """Two-dimensional embedding-like points: 12 blobs of varying spread, in pixels of a
    640 x 480 axes (the double maps data to pixels with scale 1)."""
    rng = np.random.default_rng(seed)
    centres = rng.uniform([80, 60], [560, 420], (12, 2))
    which = rng.integers(0, 12, n_points)
    return (centres[which] + rng.normal(0, 1, (n_points, 2)) * rng.uniform(8, 30, 12)[which][:, None]).astype(np.float32)


def numpy_sweeps(anchors, sizes, bounds, sweeps, attraction=0.05, repulsion=1e-6, padding=4.0, box_padding=4.0):
    """The simulation's force law, spring, damping, clamp and leash for all labels at once per
    sweep (Jacobi order, no background points, no swaps), as NumPy float32 array operations."""
    f = np.float32
    hw = (sizes[:, 0] * f(0.5) + f(box_padding)).astype(f)
    hh = (sizes[:, 1] * f(0.5) + f(box_padding)).astype(f)
    width = 2 * hw
    width = (width - width.min()) / np.ptp(width) if np.ptp(width) > 0 else np.full_like(width, 0.5)
    x0, y0, bw, bh = (f(v) for v in bounds)
    area = bw * bh
    g = f(repulsion * float(area * np.sqrt(area)))
    C = anchors.copy()
    V = np.zeros_like(C)
    label_strength, spring = f(0.99999) * g, f(0.9999) * f(attraction)
    for _ in range(sweeps):
        d = C[:, None, :] - C[None, :, :]
        touch = (np.abs(d[..., 0]) < hw[:, None] + hw[None]) & (np.abs(d[..., 1]) < hh[:, None] + hh[None])
        np.fill_diagonal(touch, False)
        da = C[:, None, :] - anchors[None, :, :]
        near = (np.abs(da[..., 0]) <= padding + hw[:, None]) & (np.abs(da[..., 1]) <= padding + hh[:, None])
        force = np.zeros_like(C)
        for mask, diff, strength in ((touch, d, label_strength), (near, da, label_strength * f(padding * 100))):
            d2 = np.maximum((diff * diff).sum(-1), f(area * f(0.0004)))
            k = np.where(mask, strength / (d2 * np.sqrt(d2)), f(0))[..., None]
            wide = np.abs(diff[..., :1]) > np.abs(diff[..., 1:])
            force += (diff * k * np.where(wide, [f(1), f(2)], [f(2), f(1)])).sum(1)
        contacts = touch.sum(1) + near.sum(1)
        force = np.where(contacts[:, None] == 0, spring * (anchors - C), force)
        pressure = np.where(contacts <= 10, f(1) + f(0.05) * contacts, f(1.5)).astype(f)
        V = ((f(1e-6) + width) * f(0.7) * pressure)[:, None] * V + force
        C = C + V
        C[:, 0] = np.clip(C[:, 0], x0 + hw, x0 + bw - hw)
        C[:, 1] = np.clip(C[:, 1], y0 + hh, y0 + bh - hh)
        off = C - anchors
        dist = np.sqrt((off * off).sum(1))
        far = dist > 2 * hw
        C[far] = anchors[far] + off[far] * (2 * hw[far] / dist[far])[:, None]
        label_strength *= f(0.99999)
        spring *= f(0.9999)
    return C


def run(report, scale, threads):
    labels = module("labels")
    bounds = (0.0, 0.0, 640.0, 480.0)
    for n_labels, n_points in ((12, 0), (30, 0), (30, max(1000, int(50_000 * scale))), (100, 0)):
        sweeps = 4000 if n_labels <= 30 else 1000
        points = cells(max(n_points, n_labels))
        anchors = points[:: max(1, len(points) // n_labels)][:n_labels]
        texts = [f"cell type {i}" for i in range(n_labels)]
        sizes = {t: (7.0 * len(t), 12.0) for t in texts}

        def ours():
            ax = FakeAxes(sizes, bounds=bounds, scale=(1.0, 1.0), offset=(0.0, 0.0))
            background = (points[:, 0], points[:, 1]) if n_points else (None, None)
            labels.label(ax, anchors[:, 0], anchors[:, 1], texts, *background, max_iter=sweeps)

        size_array = np.array([sizes[t] for t in texts], np.float32)
        peer = best_time(lambda: numpy_sweeps(anchors, size_array, bounds, sweeps), repeat=1)
        report.add(f"label {n_labels} labels, {n_points} points, {sweeps} sweeps", 1, best_time(ours), peer,
                   "NumPy sweeps, no points")
    figure_row(report, labels, scale)


def figure_row(report, labels, scale):
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    points = cells(max(2000, int(50_000 * scale)), seed=1)
    anchors = points[::100][:30]
    texts = [f"cell type {i}" for i in range(len(anchors))]

    def figure():
        fig, ax = plt.subplots(figsize=(6.4, 4.8), dpi=100)
        ax.scatter(points[:, 0], points[:, 1], s=1)
        return fig, ax

    def ours():
        fig, ax = figure()
        labels.label(ax, anchors[:, 0], anchors[:, 1], texts, points[:, 0], points[:, 1])
        fig.canvas.draw()
        plt.close(fig)

    def peer():
        fig, ax = figure()
        for (x, y), t in zip(anchors, texts):
            ax.text(x, y + 10, t, fontsize=10.0, ha="center", va="center")
            ax.plot([x, x], [y, y + 10], lw=0.6, color="0.45")
        fig.canvas.draw()
        fig.canvas.draw()
        plt.close(fig)

    report.add(f"label on a figure, 30 labels, {len(points)} points", 1, best_time(ours), best_time(peer),
               "matplotlib: 2 draws, texts, lines")
