"""The team frame through its test probe: sums that do not depend on the team size, signal
handlers during long regions, and SciPy's BLAS and LAPACK bound at import."""

import os
import signal

import numpy as np
import pytest

from conftest import import_level
from support import BEST_LEVEL, run_python

TEAM_SIZES = [1, 2, 3, 8, 64]


@pytest.fixture(scope="module")
def probe():
    return import_level("_frame_probe")


def sums_for_team_sizes(probe, x, X, block):
    out = {}
    for T in TEAM_SIZES:
        columns = np.zeros(X.shape[1], np.float32)
        probe.blocked_column_sums(X, block, columns, T)
        out[T] = (np.float32(probe.blocked_sum(x, block, T)).tobytes(), columns.tobytes())
    return out


@pytest.mark.parametrize("n, block", [(0, 7), (1, 1), (1000, 7), (100_003, 4096), (64, 100)])
def test_blocked_sums_are_the_same_for_every_team_size(probe, n, block):
    rng = np.random.default_rng(n)
    # Values of mixed magnitude, so that any regrouping of the float32 additions shows in the bits.
    x = (rng.standard_normal(n) * 10.0 ** rng.integers(-4, 5, n)).astype(np.float32)
    X = (rng.standard_normal((max(n // 10, 1), 5)) * 1000).astype(np.float32)
    got = sums_for_team_sizes(probe, x, X, block)
    assert len(set(got.values())) == 1
    # The blocks' sums, added in block order.
    partial = [np.float32(np.sum(x[b : b + block], dtype=np.float32)) for b in range(0, n, block)]
    if partial:
        expected = partial[0]
        for p in partial[1:]:
            expected = np.float32(expected + p)
        assert abs(float(np.frombuffer(got[1][0], np.float32)[0]) - float(expected)) <= 1e-3 * (abs(float(expected)) + 1)


def test_blocked_sums_under_a_thread_limit():
    # Two OS threads carry every logical thread of the larger teams.
    out = run_python(
        f"""
        import numpy as np
        import vardle.x86_64_v{BEST_LEVEL}._frame_probe as p
        rng = np.random.default_rng(3)
        x = (rng.standard_normal(50_000) * 10.0 ** rng.integers(-4, 5, 50_000)).astype(np.float32)
        print(len({{np.float32(p.blocked_sum(x, 1000, T)).tobytes() for T in {TEAM_SIZES}}}))
        """,
        env={"OMP_THREAD_LIMIT": "2"},
    )
    assert out.stdout.split() == ["1"], out.stderr


def test_blocked_sum_refuses_an_empty_block(probe):
    with pytest.raises(ValueError, match="^block must be at least 1$"):
        probe.blocked_sum(np.ones(3, np.float32), 0, 2)


def region_sending_sigusr1(probe):
    # 4 threads over 100,000 items of 8 values: the calling thread sends itself SIGUSR1 after its
    # item 100 and polls after item 8191, where the handler runs; the region goes on afterwards.
    x = np.ones(800_000, np.float32)
    return lambda: probe.poll_loop(x, 8, True, 3, 100, int(signal.SIGUSR1), 4), 3 * x.size


def test_a_handler_that_returns_does_not_stop_the_region(probe):
    calls = []
    old = signal.signal(signal.SIGUSR1, lambda *a: calls.append(1))
    run, expected = region_sending_sigusr1(probe)
    try:
        assert run() == expected
    finally:
        signal.signal(signal.SIGUSR1, old)
    assert calls == [1]


def test_a_handler_that_raises_stops_the_region_with_its_exception(probe):
    def handler(*args):
        raise ValueError("from the handler")

    old = signal.signal(signal.SIGUSR1, handler)
    run, _ = region_sending_sigusr1(probe)
    try:
        with pytest.raises(ValueError, match="^from the handler$") as e:
            run()
    finally:
        signal.signal(signal.SIGUSR1, old)
    assert [entry.name for entry in e.traceback[-2:]] == [f"vardle.x86_64_v{BEST_LEVEL}._frame_probe.poll_loop", "handler"]


# --- SciPy's BLAS and LAPACK -----------------------------------------------------------------------


def test_products_and_singular_values_match_numpy(probe):
    rng = np.random.default_rng(0)
    A = rng.standard_normal((37, 19)).astype(np.float32)
    B = rng.standard_normal((19, 23)).astype(np.float32)
    C = np.full((37, 23), np.nan, np.float32)
    probe.matmul(A, B, C)
    np.testing.assert_allclose(C, A.astype(np.float64) @ B, rtol=1e-4, atol=1e-4)
    x = rng.standard_normal(19).astype(np.float32)
    y = np.full(37, np.nan, np.float32)
    probe.matvec(A, x, y)
    np.testing.assert_allclose(y, A.astype(np.float64) @ x, rtol=1e-4, atol=1e-4)
    for shape in [(37, 19), (19, 37), (1, 5)]:
        M = rng.standard_normal(shape).astype(np.float32)
        s = np.zeros(min(shape), np.float32)
        probe.singular_values(M, s)
        np.testing.assert_allclose(s, np.linalg.svd(M.astype(np.float64), compute_uv=False), rtol=1e-4)


def test_empty_products_make_no_blas_call(probe):
    # SciPy's BLAS reports an illegal argument (a leading dimension of 0) as a Python error.
    C = np.zeros((0, 4), np.float32)
    probe.matmul(np.zeros((0, 3), np.float32), np.zeros((3, 4), np.float32), C)
    C = np.full((2, 4), 5.0, np.float32)
    probe.matmul(np.zeros((2, 0), np.float32), np.zeros((0, 4), np.float32), C)
    assert (C == 0).all()


def test_blas_inside_a_team_runs_on_the_team_threads(probe):
    # OpenBLAS's OpenMP build calls from inside a region single-threaded: the team's products
    # start no threads beyond the team's own.
    rng = np.random.default_rng(1)
    A = rng.standard_normal((512, 256)).astype(np.float32)
    B = rng.standard_normal((256, 256)).astype(np.float32)
    C = np.zeros((512, 256), np.float32)
    probe.matmul_in_team(A, B, C, 4)  # the team's threads exist from here on
    before = len(os.listdir("/proc/self/task"))
    most = probe.matmul_in_team(A, B, C, 4)
    assert most <= before
    np.testing.assert_allclose(C, A.astype(np.float64) @ B, rtol=1e-3, atol=1e-3)


FAKE_SCIPY = """
import ctypes, importlib, sys, types
def fake(name, table):
    module = types.ModuleType(name)
    module.__pyx_capi__ = table
    sys.modules[name] = module
real_blas = importlib.import_module("scipy.linalg.cython_blas").__pyx_capi__
real_lapack = importlib.import_module("scipy.linalg.cython_lapack").__pyx_capi__
api = ctypes.pythonapi
api.PyCapsule_New.restype = ctypes.py_object
api.PyCapsule_New.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_void_p]
"""


@pytest.mark.parametrize(
    "setup, error, message",
    [
        ("fake('scipy.linalg.cython_blas', {k: v for k, v in real_blas.items() if k != 'sgemv'})", "ImportError",
         "scipy.linalg.cython_blas does not export expected C function sgemv"),
        ("fake('scipy.linalg.cython_lapack', {'sgesdd': api.PyCapsule_New(1, b'void (int)', None)})", "TypeError",
         "C function scipy.linalg.cython_lapack.sgesdd has wrong signature (expected void (char *, int *, int *, "
         "__pyx_t_5scipy_6linalg_13cython_lapack_s *"),
        ("sys.modules['scipy.linalg.cython_blas'] = None", "ModuleNotFoundError", "import of scipy.linalg.cython_blas"),
    ],
)
def test_binding_errors_fail_the_import(setup, error, message):
    out = run_python(
        FAKE_SCIPY,
        setup,
        f"""
        try:
            import vardle.x86_64_v{BEST_LEVEL}._frame_probe
        except Exception as e:
            print(type(e).__name__)
            print(e)
        """,
    )
    lines = out.stdout.splitlines()
    assert lines[0] == error, out.stderr
    assert lines[1].startswith(message) or message in lines[1]


def test_small_calls_start_no_os_threads():
    # A team whose work is too small for a second OS thread runs its logical threads in the
    # calling thread; the same call on a large input starts the OpenMP team.
    out = run_python(
        f"""
        import os
        import numpy as np
        import vardle.x86_64_v{BEST_LEVEL}.csrcore as c
        threads = lambda: len(os.listdir("/proc/self/task"))
        small, out = np.arange(8, dtype=np.float32), np.zeros(8, np.float64)
        before = threads()
        c.cast(small, out, 8)
        print(threads() == before, out.tolist() == list(range(8)))
        big = np.ones(1 << 22, np.float32)
        c.cast(big, np.zeros(big.size, np.float64), 8)
        print(threads() > before)
        """,
        env={"OMP_NUM_THREADS": "8", "OMP_WAIT_POLICY": "passive"},
    )
    assert out.stdout.split() == ["True", "True", "True"], out.stderr
