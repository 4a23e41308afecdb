"""The main job: every built kernel timed against its peer on generated data.

    /usr/bin/python3 bench/run.py [--scale S] [--threads T] [module ...]

--scale shrinks the generated datasets (1.0: 200,000 cells x 20,000 genes, 1,500 entries per cell).
"""

import argparse
import importlib
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from harness import LEVEL, Report, triad_bandwidth  # noqa: E402

BENCHMARKS = ["frame", "csrcore", "csrcore_maintenance", "bulkread", "screen", "genevar", "tmmscale", "eigenbasis",
              "nearscan", "sharegraph", "modclust", "embed", "doublets", "groupstats", "labels", "harmonize", "contention"]


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--scale", type=float, default=1.0)
    parser.add_argument("--threads", type=int, default=8)
    parser.add_argument("modules", nargs="*", default=BENCHMARKS)
    args = parser.parse_args()
    print(f"x86-64 level v{LEVEL}, {args.threads} threads, scale {args.scale}")
    print(f"triad bandwidth: {triad_bandwidth(1) / 1e9:.1f} GB/s on 1 thread, "
          f"{triad_bandwidth(args.threads) / 1e9:.1f} GB/s on {args.threads}")
    print("ratio = peer time / our time; triad = our bytes per second / triad bandwidth of as many threads")
    report = Report()
    Report.header()
    for name in args.modules:
        importlib.import_module(f"bench_{name}").run(report, args.scale, args.threads)


if __name__ == "__main__":
    main()
