"""screen, genevar and tmmscale when a thread of a region cannot allocate its own sums or scratch."""

import pytest

from support import run_python

N = 20_000_000

CASES = [
    # module, call, MB left under the address-space limit (one thread's buffers fit, two do not),
    # whether the outputs must be untouched
    ("genevar", "m.gene_mean_and_variance_csr(data, indices, indptr, None, 2, n, f1, f2, u1, 2)", 900, True),
    ("genevar", "m.clipped_sum_csr(data, indices, indptr, 2, n, None, f3, f1, f2, 2)", 900, True),
    ("screen", "m.screen_metrics_csc(data, indices, indptr, flags, u1, u2, f1, 2)", 350, True),
    ("screen", "m.mito_mask_csc(data, indices, indptr, flags, 0.5, b1, 2)", 250, True),
    # Samples are written as they are done, so only the error is checked.
    ("tmmscale", "m.calc_tmmscale(X, 0.3, 0.05, -1e10, 0, f1, np.ones(2), 2)", 750, False),
]


@pytest.mark.no_sanitizer
@pytest.mark.parametrize("module, call, headroom, untouched", CASES)
def test_failed_thread_allocation_raises_memory_error(level, module, call, headroom, untouched):
    out = run_python(
        f"""
        import resource, traceback
        import numpy as np
        import vardle.x86_64_v{level}.{module} as m
        n = {N}
        data, indices, indptr = np.ones(2, np.float32), np.int32([0, 1]), np.int32([0, 1, 2])
        flags = np.zeros(2, bool)
        f1, f2, f3 = np.full(n, 7, np.float32), np.full(n, 7, np.float32), np.full(n, 7, np.float32)
        u1, u2, b1 = np.full(n, 7, np.uint32), np.full(n, 7, np.uint32), np.full(n, 7, np.uint8)
        X = np.ones((2, n if "{module}" == "tmmscale" else 1), np.float32)
        with open("/proc/self/statm") as f:
            used = int(f.read().split()[0]) * resource.getpagesize()
        resource.setrlimit(resource.RLIMIT_AS, (used + {headroom} * 2**20, resource.RLIM_INFINITY))
        try:
            {call}
        except MemoryError as e:
            print("MemoryError", traceback.extract_tb(e.__traceback__)[-1].name)
        print(all((a == 7).all() for a in (f1, f2, u1, u2, b1)))
        """
    )
    function = call[2:].split("(")[0]
    lines = out.stdout.split()
    assert lines[:2] == ["MemoryError", f"vardle.x86_64_v{level}.{module}.{function}"], out.stdout + out.stderr
    if untouched:
        assert lines[2] == "True"
