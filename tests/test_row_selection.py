"""csr_row_index and csr_row_index_check against SciPy's fancy row indexing."""

import os
import signal
import subprocess
import sys
import traceback

import numpy as np
import pytest
import scipy.sparse as sp

from csr_testing import INTEGER, VALUES, assert_same_csr, random_csr, row_order_matrix
from support import run_python

def select(f, A, rows, num_threads, bits):
    lengths = np.diff(A.indptr.astype(np.int64))[rows.astype(np.int64)]
    Bp = np.concatenate([[0], np.cumsum(lengths)]).astype(A.indptr.dtype)
    Bj = np.full(Bp[-1], -1, A.indptr.dtype)
    Bx = np.full(Bp[-1], 0xFF, A.data.dtype)
    result = f(len(rows), rows, A.indptr, A.indices, A.data.view(bits), Bp, Bj, Bx.view(bits), num_threads)
    return result, sp.csr_matrix((Bx, Bj, Bp), shape=(len(rows), A.shape[1]))


@pytest.mark.parametrize("integer", INTEGER)
@pytest.mark.parametrize("index", [np.int32, np.int64])
@pytest.mark.parametrize("value, bits", VALUES)
@pytest.mark.parametrize("num_threads", [1, 2, 7, 8])
def test_matches_scipy(csrcore, integer, index, value, bits, num_threads):
    A = random_csr(300, 50, 0.1, index, value)
    rows = np.random.default_rng(1).integers(0, 300, 1000).astype(integer)  # repeats, any order
    flags, B = select(csrcore.csr_row_index_check, A, rows, num_threads, bits)
    assert flags == (True, True)
    assert_same_csr(B, A[rows.astype(np.int64)])
    assert select(csrcore.csr_row_index, A, rows, num_threads, bits)[0] is None


def test_serial_and_parallel_write_the_same(csrcore):
    A = random_csr(20000, 100, 0.05, np.int64, np.float64, seed=3)
    rows = np.random.default_rng(4).permutation(20000)[:17000][::-1].copy()
    outputs = [select(csrcore.csr_row_index, A, rows, t, np.uint64)[1] for t in (0, 1, 3, 8, 64)]
    for B in outputs:
        assert_same_csr(B, outputs[0])
    assert_same_csr(outputs[0], A[rows])


@pytest.mark.parametrize(
    "rows, flags",
    [
        ([0, 5, 0, 3, 4], (True, True)),
        ([1], (False, True)),
        ([2], (False, False)),
        ([3, 4, 1, 0], (False, True)),
        ([5, 2, 1], (False, False)),
    ],
)
@pytest.mark.parametrize("num_threads", [1, 4])
def test_check_flags_compare_within_source_rows(csrcore, rows, flags, num_threads):
    A = row_order_matrix()
    rows = np.array(rows, np.int32)
    result, B = select(csrcore.csr_row_index_check, A, rows, num_threads, np.uint32)
    assert result == flags
    assert_same_csr(B, A[rows])


@pytest.mark.parametrize("num_threads", [0, 1, 8])
def test_no_rows_reads_and_writes_nothing(csrcore, num_threads):
    Bj = np.full(3, 7, np.int32)
    args = (0, None, None, None, None, None, Bj, np.zeros(3, np.uint32), num_threads)
    assert csrcore.csr_row_index(*args) is None
    assert csrcore.csr_row_index_check(*args) == (True, True)
    assert (Bj == 7).all()


def test_none_where_data_is_needed(csrcore):
    A = row_order_matrix()
    with pytest.raises(TypeError, match="rows is None, but the call needs 2 of its entries"):
        csrcore.csr_row_index(
            2, None, A.indptr, A.indices, A.data.view(np.uint32), None, np.zeros(6, np.int32), np.zeros(6, np.uint32), 1
        )


def test_first_error_of_the_team_wins(csrcore):
    # Both threads meet a bad row; the call raises one of the two errors and nothing else.
    A = row_order_matrix()
    rows = np.array([7] + [0] * 10 + [8], np.int64)
    with pytest.raises(IndexError, match=r"rows\[(0\] = 7|11\] = 8) is out of bounds"):
        csrcore.csr_row_index(
            12, rows, A.indptr, A.indices, A.data.view(np.uint32), np.arange(0, 40, 3, dtype=np.int32),
            np.zeros(40, np.int32), np.zeros(40, np.uint32), 2,
        )


def test_serial_path_packs_rows_and_ignores_bp(csrcore):
    A = row_order_matrix()
    rows = np.array([2], np.int32)
    Bp = np.array([5, 99], np.int32)  # not read with one row (always serial)
    Bj = np.full(3, -1, np.int32)
    Bx = np.zeros(3, np.uint32)
    csrcore.csr_row_index(1, rows, A.indptr, A.indices, A.data.view(np.uint32), Bp, Bj, Bx, 8)
    np.testing.assert_array_equal(Bj, [2, 8, 6])


@pytest.mark.parametrize(
    "rows, Bj_len, Bp, error, match",
    [
        ([0, 6], 6, None, IndexError, r"rows\[1\] = 6 is out of bounds for a matrix of 6 rows"),
        ([0, -1], 6, None, IndexError, r"rows\[1\] = -1 is negative"),
        ([0, 1], 5, None, ValueError, "too short"),
        ([0, 1], 6, [0, 3], ValueError, "Bp has 2 entries, fewer than the 3 the call needs"),
        ([0, 1], 6, [0, 4, 7], ValueError, "too short"),
    ],
)
@pytest.mark.parametrize("num_threads", [1, 2])
def test_invalid_rows_and_destinations_are_refused(csrcore, rows, Bj_len, Bp, error, match, num_threads):
    A = row_order_matrix()
    rows = np.array(rows, np.int64)
    Bp = np.array(Bp if Bp is not None else [0, 3, 6], np.int32)
    if num_threads == 1 and (Bp.size == 2 or Bp[1] == 4):
        pytest.skip("the serial path does not read Bp")
    with pytest.raises(error, match=match) as e:
        csrcore.csr_row_index(
            2, rows, A.indptr, A.indices, A.data.view(np.uint32), Bp, np.zeros(Bj_len, np.int32),
            np.zeros(Bj_len, np.uint32), num_threads,
        )
    assert traceback.extract_tb(e.value.__traceback__)[-1].name.endswith("csrcore.csr_row_index")


def test_pointers_outside_the_arrays_are_refused(csrcore):
    indptr = np.array([0, 2, 9], np.int32)  # row 1 runs past Aj
    indices = np.arange(4, dtype=np.int32)
    with pytest.raises(ValueError, match=r"Ap\[1\] = 2 and Ap\[2\] = 9 do not delimit a row"):
        csrcore.csr_row_index(
            1, np.array([1]), indptr, indices, np.zeros(4, np.uint32), np.array([0, 7], np.int32),
            np.zeros(9, np.int32), np.zeros(9, np.uint32), 1,
        )


@pytest.mark.no_sanitizer
@pytest.mark.parametrize("num_threads", [1, 2])
def test_sigint_stops_at_a_polling_row(csrcore, num_threads):
    # One source row of 4 entries selected 2,000,000 times; SIGINT arrives during the copy.
    n, width = 2_000_000, 4
    A = sp.csr_matrix(np.arange(1, width + 1, dtype=np.float32)[None, :])
    rows = np.zeros(n, np.int32)
    Bp = np.arange(0, width * (n + 1), width, dtype=np.int32)
    Bj = np.full(width * n, -1, np.int32)
    Bx = np.zeros(width * n, np.uint32)
    Ax = A.data.view(np.uint32)
    # The signal comes from another process: a thread of ours could not run while the serial
    # path holds the interpreter lock. Once ready, it starts sending when it reads a byte.
    sender = subprocess.Popen(
        [sys.executable, "-c",
         "import os, signal, sys, time\n"
         "print('ready', flush=True)\n"
         "sys.stdin.read(1)\n"
         "time.sleep(0.0005)\n"
         f"while True:\n    os.kill({os.getpid()}, signal.SIGINT)\n    time.sleep(0.0002)\n"],
        stdin=subprocess.PIPE,
        stdout=subprocess.PIPE,
    )
    assert sender.stdout.readline() == b"ready\n"

    # The default handler, which raises KeyboardInterrupt, but only once: further signals of the
    # sender must not reach the test itself.
    seen = []

    def once(signum, frame):
        if not seen:
            seen.append(signum)
            signal.default_int_handler(signum, frame)

    old = signal.signal(signal.SIGINT, once)
    try:
        with pytest.raises(KeyboardInterrupt) as e:
            sender.stdin.write(b"x")
            sender.stdin.flush()
            csrcore.csr_row_index(n, rows, A.indptr, A.indices, Ax, Bp, Bj, Bx, num_threads)
    finally:
        sender.kill()
        sender.wait()
        signal.signal(signal.SIGINT, old)
    names = [entry.name for entry in traceback.extract_tb(e.value.__traceback__)]
    assert any(name.endswith("csrcore.csr_row_index") for name in names)
    copied = (Bj.reshape(n, width) >= 0).all(axis=1)
    if num_threads == 1:
        # Serially the call stops right after a polling row: rows 0 ... 8192 k - 1 are copied.
        k = copied.sum()
        assert 0 < k < n and k % 8192 == 0
        assert copied[:k].all() and not copied[k:].any()
    else:
        # Only thread 0 (rows 0 ... 999,999) can see the signal, after one of its polling rows.
        assert not copied[: n // 2].all()


@pytest.mark.parametrize("env", [{"OMP_THREAD_LIMIT": "2"}, {"OMP_DYNAMIC": "true", "OMP_THREAD_LIMIT": "3"}])
def test_smaller_runtime_teams_do_the_whole_work(level, env):
    # When the OpenMP runtime starts fewer threads than asked, every thread number still runs.
    out = run_python(
        f"""
        import numpy as np, scipy.sparse as sp
        import vardle.x86_64_v{level}.csrcore as c
        A = sp.random(5000, 300, density=0.05, format="csr", random_state=0, dtype=np.float32)
        rows = np.random.default_rng(0).integers(0, 5000, 20000).astype(np.int32)
        lengths = np.diff(A.indptr)[rows]
        Bp = np.concatenate([[0], np.cumsum(lengths)]).astype(np.int32)
        Bj = np.full(Bp[-1], -1, np.int32); Bx = np.zeros(Bp[-1], np.float32)
        c.csr_row_index(len(rows), rows, A.indptr, A.indices, A.data.view(np.uint32), Bp, Bj, Bx.view(np.uint32), 8)
        B = sp.csr_matrix((Bx, Bj, Bp), shape=(len(rows), 300))
        print((B != A[rows]).nnz, (Bj >= 0).all())
        """,
        env=env,
    )
    assert out.stdout.split() == ["0", "True"], out.stderr
