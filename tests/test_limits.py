"""Calls a careless or hostile caller makes: malformed row pointers, extreme team sizes, forked
children, corrupt pointers handed to the thread ranges, None outputs."""

import numpy as np
import pytest

from support import BEST_LEVEL, SANITIZED, run_python

GUARD = 8


def guarded(values, dtype):
    """A view of `values` with GUARD sentinel cells on either side in the same buffer."""
    full = np.full(len(values) + 2 * GUARD, 77, dtype)
    full[GUARD : GUARD + len(values)] = values
    return full, full[GUARD : GUARD + len(values)]


def guards_untouched(full):
    return (full[:GUARD] == 77).all() and (full[-GUARD:] == 77).all()


# Row pointers that overlap (a row starting before the previous one ends) or decrease.
MALFORMED_POINTERS = [[0, 5, 1, 5], [0, 3, 2, 5], [0, 4, 4, 1]]


@pytest.mark.parametrize("Ap", MALFORMED_POINTERS)
@pytest.mark.parametrize("function", ["csr_eliminate_zeros", "csr_sort_indices", "csr_tocsc"])
@pytest.mark.parametrize("num_threads", [1, 4])
@pytest.mark.parametrize("index", [np.int32, np.int64])
def test_decreasing_row_pointers_are_refused_without_writing_outside(csrcore, Ap, function, num_threads, index):
    n_row, n_col = len(Ap) - 1, 4
    Ap_full, Ap_view = guarded(Ap, index)
    Aj_full, Aj = guarded([3, 2, 1, 0, 3], index)
    Ax_full, Ax = guarded([0, 1, 0, 2, 3], np.uint32)
    outputs = [Ap_full, Aj_full, Ax_full]
    with pytest.raises(ValueError, match="pointers must not decrease"):
        if function == "csr_eliminate_zeros":
            csrcore.csr_eliminate_zeros(n_row, n_col, Ap_view, Aj, Ax.view(np.int32))
        elif function == "csr_sort_indices":
            csrcore.csr_sort_indices(n_row, Ap_view, Aj, Ax, num_threads)
        else:
            Bp_full, Bp = guarded(np.zeros(n_col + 1), index)
            Bi_full, Bi = guarded(np.zeros(5), index)
            Bx_full, Bx = guarded(np.zeros(5), np.uint32)
            outputs += [Bp_full, Bi_full, Bx_full]
            csrcore.csr_tocsc(n_row, n_col, Ap_view, Aj, Ax, Bp, Bi, Bx, num_threads)
    assert all(guards_untouched(o) for o in outputs)
    if function == "csr_eliminate_zeros":
        # Nothing moves before every pointer has been checked.
        np.testing.assert_array_equal(Ap_view, Ap)
        np.testing.assert_array_equal(Aj, [3, 2, 1, 0, 3])


@pytest.mark.skipif(SANITIZED, reason="thousands of threads under AddressSanitizer take too long")
@pytest.mark.parametrize("call", [
    *(f"c.cast(x, out := np.zeros(10, np.float32), {T}); print((out == x).all())" for T in (2**31, 2**32 - 64, 2**32 - 1)),
    # A team of exactly 2^32 - 1 logical threads, every one of them run: their numbers must not wrap.
    f"print(p.blocked_sum(x.astype(np.float32), 4, {2**32 - 1}) == x.sum())",
], ids=["cast 2^31", "cast 2^32-64", "cast 2^32-1", "team of 2^32-1"])
def test_huge_team_sizes_return(call):
    out = run_python(
        f"""
        import numpy as np
        import vardle.x86_64_v{BEST_LEVEL}.csrcore as c
        import vardle.x86_64_v{BEST_LEVEL}._frame_probe as p
        x = np.arange(10, dtype=np.float64)
        """,
        call,
        timeout=60,
    )
    assert out.stdout.split() == ["True"], out.stderr


@pytest.mark.parametrize("parent_threads", [1, 4])
@pytest.mark.parametrize("child_threads", [1, 4])
def test_forked_children_finish_their_calls(parent_threads, child_threads):
    # GNU OpenMP's pool does not survive fork(); a child forked after its parent had threads runs
    # its regions in one thread, with the results of the full team.
    out = run_python(
        f"""
        import os, signal
        import numpy as np
        import vardle.x86_64_v{BEST_LEVEL}.csrcore as c
        import vardle.x86_64_v{BEST_LEVEL}.genevar as g
        rng = np.random.default_rng(0)
        x = rng.random(100_000); out = np.zeros_like(x, np.float32)
        n, G = 2000, 50
        indptr = np.arange(0, 5 * n + 1, 5, dtype=np.int32)
        indices = rng.integers(0, G, 5 * n).astype(np.int32)
        data = rng.integers(0, 9, 5 * n).astype(np.float32)
        def work(threads):
            c.cast(x, out, threads)
            s = np.zeros(G, np.float32), np.zeros(G, np.float32)
            g.clipped_sum_csr(data, indices, indptr, n, G, None, np.full(G, 4, np.float32), *s, threads)
            return out.tobytes() + s[0].tobytes() + s[1].tobytes()
        parent = work({parent_threads})
        pid = os.fork()
        if pid == 0:
            signal.alarm(10)
            os._exit(0 if work({child_threads}) == parent else 3)
        _, status = os.waitpid(pid, 0)
        print(os.waitstatus_to_exitcode(status))
        """,
        timeout=60,
    )
    assert out.stdout.split() == ["0"], out.stderr


@pytest.mark.parametrize("first", [-(2**31), 2**31 - 1])
@pytest.mark.parametrize("index", [np.int32, np.int64])
def test_extreme_pointers_reach_the_thread_ranges_safely(csrcore, first, index):
    # The thread ranges see pointers whose differences overflow the index type.
    if index is np.int64:
        first = first * 2**32
    Ap = np.array([first, 0, 2, np.iinfo(index).max], index)
    Aj = np.zeros(4, index)
    with pytest.raises(ValueError):
        csrcore.csr_sort_indices(3, Ap, Aj, np.zeros(4, np.uint32), 2)


def test_csc_outputs_given_as_none(level):
    from conftest import import_level

    screen = import_level("screen")
    data, indices, indptr = np.ones(2, np.float32), np.int32([0, 1]), np.int32([0, 1, 2])
    mt = np.zeros(2, bool)
    with pytest.raises(TypeError, match="^num_counts is None, but the call needs its entries$"):
        screen.screen_metrics_csc(data, indices, indptr, mt, None, np.zeros(2, np.uint32), np.zeros(2, np.float32), 2)
    with pytest.raises(TypeError, match="^mito_mask is None, but the call needs its entries$"):
        screen.mito_mask_csc(data, indices, indptr, mt, 0.5, None, 1)
