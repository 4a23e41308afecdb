"""The frame's own costs: an interrupt poll after every item of a memory-bound loop, against the
same loop without polls (the peer), on one thread and on a team. An item is 256 float32 values
(1 KiB, a short CSR row): the smallest unit of work after which the kernels poll."""

import numpy as np

from harness import best_time, module

NEVER = 2**64 - 1  # no signal sent


def run(report, scale, threads):
    probe = module("_frame_probe")
    x = np.ones(int(64_000_000 * max(scale, 0.25)), np.float32)  # well beyond the caches
    for t in (1, threads):
        plain = best_time(lambda: probe.poll_loop(x, 256, False, 1, NEVER, 0, t), repeat=7)
        polled = best_time(lambda: probe.poll_loop(x, 256, True, 1, NEVER, 0, t), repeat=7)
        report.add("poll after every 1 KiB item", t, polled, plain, "the loop without polls", x.nbytes)
