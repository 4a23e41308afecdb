"""The kernels whose rows basekit's thread ranges divide give the same result for any division
basekit may choose and for any team size: runs with test libraries in place of get_thread_offset."""

import pathlib

import pytest

from support import BEST_LEVEL, compile_shared_library, fake_basekit_code, run_python

SPLITS = """
#include <cstdint>
#include <span>

namespace vardle::basekit {
struct ThreadRange {
    uint32_t start;
    uint32_t end;
};
}  // namespace vardle::basekit
using vardle::basekit::ThreadRange;

// Boundaries growing with the square of the thread number, each even one repeated: every odd
// thread gets nothing and the last threads get most of the rows.
template <class I>
static uint32_t skewed(std::span<const I> p, uint32_t t, uint32_t T) {
    const uint64_t n = p.empty() ? 0 : p.size() - 1;
    if (t >= T) return static_cast<uint32_t>(n);
    const uint64_t s = t - t % 2;
    return static_cast<uint32_t>(n * s * s / (uint64_t{T} * T));
}

// Every row to the last thread.
template <class I>
static uint32_t last(std::span<const I> p, uint32_t t, uint32_t T) {
    return t >= T ? static_cast<uint32_t>(p.empty() ? 0 : p.size() - 1) : 0;
}

extern "C" ThreadRange skewed_int32(std::span<const int32_t> p, uint32_t t, uint32_t T) {
    return {skewed(p, t, T), skewed(p, t + 1, T)};
}
extern "C" ThreadRange skewed_int64(std::span<const int64_t> p, uint32_t t, uint32_t T) {
    return {skewed(p, t, T), skewed(p, t + 1, T)};
}
extern "C" ThreadRange last_int32(std::span<const int32_t> p, uint32_t t, uint32_t T) {
    return {last(p, t, T), last(p, t + 1, T)};
}
extern "C" ThreadRange last_int64(std::span<const int64_t> p, uint32_t t, uint32_t T) {
    return {last(p, t, T), last(p, t + 1, T)};
}
"""

CHECKS = f"""
import sys
sys.path.insert(0, {str(pathlib.Path(__file__).parent)!r})
import numpy as np
import vardle.x86_64_v{BEST_LEVEL}.csrcore as csrcore
from csr_testing import assert_same_csr, column_index, random_csr, submatrix

failures = []
for index in (np.int32, np.int64):
    for canonical in (True, False):
        A = random_csr(300, 50, 0.2, index, np.float32, seed=8, canonical=canonical)
        cols = np.random.default_rng(9).integers(0, 50, 80)
        expected_columns = A[:, cols]
        for T in (2, 3, 8, 40):
            for count, fill in (("get_csr_submatrix1", "get_csr_submatrix2"),
                                ("get_csr_submatrix1_check", "get_csr_submatrix2"),
                                ("get_csr_submatrix1_sorted", "get_csr_submatrix2_sorted")):
                if count.endswith("sorted") and not canonical:
                    continue
                flags, B = submatrix(csrcore, A, 13, 290, 4, 45, T, count, fill)
                try:
                    assert_same_csr(B, A[13:290, 4:45])
                    assert flags in (None, (canonical, canonical))
                except AssertionError as e:
                    failures.append((count, index.__name__, canonical, T, str(e)[:200]))
            for threads in ((T, T), (1, T), (T, 1)):
                B, _ = column_index(csrcore, A, cols, *threads)
                try:
                    assert_same_csr(B, expected_columns)
                except AssertionError as e:
                    failures.append(("column", index.__name__, canonical, threads, str(e)[:200]))
print("failures:", failures)
"""


@pytest.fixture(scope="module")
def splits(tmp_path_factory):
    return compile_shared_library(tmp_path_factory.mktemp("splits"), "splits", SPLITS)


@pytest.mark.parametrize("split", ["skewed", "last"])
def test_results_do_not_depend_on_the_split(splits, split):
    replaced = {f"get_thread_offset[{v}]": (str(splits), f"{split}_{t}") for v, t in ((0, "int32"), (1, "int64"))}
    out = run_python(fake_basekit_code(BEST_LEVEL, replaced=replaced), CHECKS)
    assert out.stdout.strip() == "failures: []", out.stdout + out.stderr


@pytest.mark.parametrize("env", [{"OMP_THREAD_LIMIT": "2"}, {"OMP_DYNAMIC": "true", "OMP_THREAD_LIMIT": "3"}])
def test_smaller_runtime_teams_still_run_every_range(env):
    out = run_python(CHECKS, env=env)
    assert out.stdout.strip() == "failures: []", out.stdout + out.stderr
