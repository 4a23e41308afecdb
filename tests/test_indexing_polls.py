"""Where the indexing kernels poll for interrupts: a timer signal arrives during a long call, its
handler raises, and the outputs show after which item the call stopped (or that it never polled)."""

import signal
import time
import traceback

import numpy as np
import pytest
import scipy.sparse as sp

N_ROW = 2**21  # rows of 4 entries, one in each column
PER_ROW = 4


class Alarm(Exception):
    pass


@pytest.fixture(scope="module")
def matrix():
    indices = np.tile(np.arange(PER_ROW, dtype=np.int32), N_ROW)
    indptr = np.arange(0, PER_ROW * (N_ROW + 1), PER_ROW, dtype=np.int32)
    return sp.csr_matrix((np.ones(indices.size, np.float32), indices, indptr), shape=(N_ROW, PER_ROW))


def run_with_alarm(f, args, outputs, delay=0.001):
    """Runs f(*args) (one kernel call) with a timer signal due `delay` seconds in, whose handler
    raises Alarm. Returns True when the kernel stopped at one of its polls, False when it ran to its
    end with the signal pending, so that the handler ran just after it. Each output array in
    `outputs` is filled with its sentinel before every attempt; an attempt that leaves them all
    untouched had the handler run before the kernel began, and is repeated."""
    t0 = time.perf_counter()
    f(*args)
    assert time.perf_counter() - t0 > 3 * delay, "the call is too short for the signal to arrive during it"

    def handler(signum, frame):
        raise Alarm

    old = signal.signal(signal.SIGALRM, handler)
    try:
        for _ in range(5):
            for array, sentinel in outputs:
                array[:] = sentinel
            try:
                signal.setitimer(signal.ITIMER_REAL, delay)
                f(*args)  # the arguments are ready: nothing else runs before the kernel
                time.sleep(1)
            except Alarm as e:
                if any(".csrcore." in entry.name for entry in traceback.extract_tb(e.__traceback__)):
                    return True
                if not all((array == sentinel).all() for array, sentinel in outputs):
                    return False
        pytest.fail("the signal never arrived during the call")
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, old)


def written(a, sentinel):
    """The number of leading entries of `a` that differ from the sentinel; the rest must be untouched."""
    k = int(np.argmax(a == sentinel)) if (a == sentinel).any() else a.size
    assert (a[k:] == sentinel).all()
    return k


def test_row_slice_polls_at_source_rows(csrcore, matrix):
    A = matrix
    for start, step, polls in ((0, 3, True), (2, 2, False)):
        n = len(range(start, N_ROW, step))
        Bp = np.arange(0, PER_ROW * (n + 1), PER_ROW, dtype=np.int32)
        Bj = np.full(PER_ROW * n, -7, np.int32)
        args = (start, N_ROW, step, A.indptr, A.indices, A.data.view(np.uint32), Bp, Bj, np.zeros(Bj.size, np.uint32), 1)
        raised = run_with_alarm(csrcore.csr_row_slice, args, [(Bj, -7)])
        assert raised == polls
        rows = written(Bj, -7) // PER_ROW
        if polls:
            # The last copied row is a source row r with r mod 8192 = 8191.
            assert 0 < rows < n and (start + (rows - 1) * step) % 8192 == 8191
        else:
            assert rows == n  # even rows never have the polling remainder


ROW_POLLS = [
    # name, polls: each call is serial and selects all rows
    ("csr_row_slice_check", True),
    ("get_csr_submatrix1", True),
    ("get_csr_submatrix1_check", True),
    ("get_csr_submatrix1_sorted", False),
    ("get_csr_submatrix2", True),
    ("get_csr_submatrix2_sorted", False),
    ("csr_column_index1", False),
    ("csr_outer_index1", False),
    ("csr_outer_index2", True),
]


@pytest.mark.parametrize("name, polls", ROW_POLLS)
def test_serial_row_loops_poll_every_8192_rows(csrcore, matrix, name, polls):
    A = matrix
    Ax = A.data.view(np.uint32)
    Bp_full = A.indptr.copy()
    Bp = np.full(N_ROW + 1, -7, np.int32)
    Bj = np.full(A.nnz, -7, np.int32)
    Bx = np.zeros(A.nnz, np.uint32)
    cols, col_offsets, col_order = np.arange(PER_ROW), np.arange(1, PER_ROW + 1, dtype=np.int32), np.arange(PER_ROW)
    rows, counts = np.arange(N_ROW), np.zeros(PER_ROW, np.int32)
    arguments = {
        "csr_row_slice_check": (0, N_ROW, 1, A.indptr, A.indices, Ax, Bp_full, Bj, Bx, 1),
        "get_csr_submatrix1": (0, 0, A.indptr, A.indices, 0, N_ROW, 0, PER_ROW, Bp, 1),
        "get_csr_submatrix2": (0, 0, A.indptr, A.indices, Ax, 0, N_ROW, 0, PER_ROW, Bp_full, Bj, Bx, 1),
        "csr_column_index1": (PER_ROW, cols, N_ROW, PER_ROW, A.indptr, A.indices, counts, Bp, 1),
        "csr_outer_index1": (rows, cols, PER_ROW, A.indptr, A.indices, counts, Bp, 1),
        "csr_outer_index2": (rows, col_order, col_offsets, 0, A.indptr, A.indices, Ax, Bp_full, Bj, Bx, 1),
    }
    args = arguments.get(name) or arguments[name.rsplit("_", 1)[0]]
    assert run_with_alarm(getattr(csrcore, name), args, [(Bp, -7), (Bj, -7)]) == polls
    if name.startswith(("get_csr_submatrix1", "csr_column_index1", "csr_outer_index1")):
        done = written(Bp[1:], -7)  # Bp[k + 1] is stored for each row k
    else:
        done = written(Bj, -7) // PER_ROW
    if polls:
        assert 0 < done < N_ROW and done % 8192 == 0
    else:
        assert done == N_ROW


def test_serial_column_fill_polls_every_2_20_entries(csrcore, matrix):
    A = matrix
    Bj = np.full(A.nnz, -7, np.int32)
    col_offsets = np.arange(1, PER_ROW + 1, dtype=np.int32)  # every column once, in place
    args = (np.arange(PER_ROW), col_offsets, A.nnz, A.indptr, A.indices, A.data.view(np.uint32), A.indptr, Bj,
            np.zeros(A.nnz, np.uint32), 1)
    assert run_with_alarm(csrcore.csr_column_index2, args, [(Bj, -7)])
    entries = written(Bj, -7)
    assert 0 < entries < A.nnz and entries % 2**20 == 0


@pytest.mark.parametrize("name, polls", [("csr_sample_values", True), ("csr_sample_values_sorted", True),
                                         ("csr_sample_values_canonical", False)])
def test_sampling_polls_every_8192_samples(csrcore, matrix, name, polls):
    A = matrix
    n = N_ROW
    values = A.data.view(np.uint32) if name.endswith("canonical") else A.data
    Bx = np.zeros(n, values.dtype)
    Bi, Bj = np.arange(n), np.full(n, 2)
    args = (N_ROW, A.indptr, A.indices, values, n, Bi, Bj, Bx, 1)
    assert run_with_alarm(getattr(csrcore, name), args, [(Bx, 0)]) == polls
    done = written(Bx, 0)
    if polls:
        assert 0 < done < n and done % 8192 == 0
    else:
        assert done == n


def test_thread_range_regions_finish_the_other_ranges(csrcore, matrix):
    # Thread 0 notices the signal at one of its polls and leaves its range; thread 1 completes its own.
    A = matrix
    Bj = np.full(A.nnz, -7, np.int32)
    args = (0, 0, A.indptr, A.indices, A.data.view(np.uint32), 0, N_ROW, 0, PER_ROW, A.indptr, Bj,
            np.zeros(A.nnz, np.uint32), 2)
    assert run_with_alarm(csrcore.get_csr_submatrix2, args, [(Bj, -7)])
    rows = (Bj.reshape(N_ROW, PER_ROW) != -7).all(axis=1)
    assert rows[N_ROW // 2 :].all() and not rows[: N_ROW // 2].all()
