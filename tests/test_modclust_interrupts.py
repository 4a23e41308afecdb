"""modclust's interrupts: signal handlers at the single form's checks, the wake-up socket of the
multi-resolution form (SIGINT, other threads, set-up and teardown failures), in subprocesses."""

import signal

import pytest

from support import BEST_LEVEL, run_python

PATH = f"vardle.x86_64_v{BEST_LEVEL}.modclust"

# A ring of n cells, each joined to its next five with random weights: about 0.1 s per run for
# 140,000 cells, whose passes reach the check after node 131071.
PRELUDE = f"""
import os, signal, socket, threading, time, traceback
import numpy as np, scipy.sparse as sp
import vardle.x86_64_v{BEST_LEVEL}.modclust as mc

def ring(n, reach=5, seed=0):
    rng = np.random.default_rng(seed)
    rows = np.repeat(np.arange(n), reach)
    cols = (rows + np.tile(np.arange(1, reach + 1), n)) % n
    A = sp.coo_matrix((rng.uniform(0.1, 1.0, len(rows)).astype(np.float32), (rows, cols)), shape=(n, n))
    return (A + A.T).tocsr()

def multi(G, num_resolutions, num_threads=2):
    out = np.zeros((num_resolutions, G.shape[0]), np.uint32)
    counts = np.full(num_resolutions, 0xFFFFFFFF, np.uint32)
    flags = mc.modclust_multiresolution(G.data, G.indices, G.indptr, None, out, counts,
                                        np.linspace(0.5, 2.0, num_resolutions).astype(np.float32), 1, 0, num_threads)
    return flags, counts

def fds():
    return sorted(os.listdir("/proc/self/fd"))

def outcome(e):
    names = [entry.name for entry in traceback.extract_tb(e.__traceback__)]
    return type(e).__name__, e.args, [name.rsplit(".", 1)[1] for name in names if name.startswith("vardle.")]

probe_r, probe_w = socket.socketpair()
probe_w.setblocking(False)
signal.set_wakeup_fd(probe_w.fileno())
"""

HANDLERS = {
    # SIGINT handler installed by the test, what the multi-resolution call raises, and whether it
    # stopped before half of its runs
    "default": ("signal.default_int_handler", "KeyboardInterrupt () ['modclust_multiresolution']", True),
    "raising": ("raising", "LookupError ('from the handler',) ['modclust_multiresolution']", True),
    "silent": ("lambda signum, frame: None", "completed", False),
}


@pytest.mark.parametrize("handler", HANDLERS)
def test_sigint_stops_a_multiresolution_call(handler):
    # 200 runs of about 0.1 s on two threads; SIGINT after 0.3 s. The handler runs once, inside the
    # call, and what it raises leaves the call; a handler that raises nothing lets the call finish.
    installed, raised, stopped = HANDLERS[handler]
    out = run_python(
        PRELUDE,
        f"""
        def raising(signum, frame):
            raise LookupError("from the handler")
        signal.signal(signal.SIGINT, {installed})
        G = ring(140_000)
        before = fds()
        timer = threading.Timer(0.3, os.kill, (os.getpid(), signal.SIGINT))
        timer.start()
        out = np.zeros((200, G.shape[0]), np.uint32)
        counts = np.full(200, 0xFFFFFFFF, np.uint32)
        try:
            mc.modclust_multiresolution(G.data, G.indices, G.indptr, None, out, counts,
                                        np.full(200, 1.0, np.float32), 1, 0, 2)
            print("completed")
        except BaseException as e:
            name, args, entries = outcome(e)
            print(name, args, entries)
        timer.join()
        # A second exception for the same signal would surface here.
        total = sum(range(200000))
        print("after", total)
        print((counts != 0xFFFFFFFF).sum() < 100, signal.set_wakeup_fd(-1) == probe_w.fileno(), fds() == before)
        """,
        timeout=600,
    )
    assert out.stdout.splitlines() == [raised, f"after {sum(range(200000))}", f"{stopped} True True"], out.stderr
    assert "ResourceWarning" not in out.stderr and "Exception ignored" not in out.stderr, out.stderr


def test_sigint_stops_a_single_call():
    # One run on 1,000,000 cells lasts about a second; its first check comes after 131072 nodes.
    # The call holds the interpreter lock, so the signal comes from another process.
    out = run_python(
        PRELUDE,
        """
        import subprocess
        G = ring(1_000_000)
        labels = np.zeros(G.shape[0], np.uint32)
        sender = subprocess.Popen(["sh", "-c", f"sleep 0.2; kill -INT {os.getpid()}"])
        try:
            mc.modclust(G.data, G.indices, G.indptr, None, labels, 1.0, 1, 0, False)
            print("completed")
        except KeyboardInterrupt as e:
            print(*outcome(e))
        sender.wait()
        print(signal.set_wakeup_fd(-1) == probe_w.fileno())
        """,
    )
    assert out.stdout.splitlines() == ["KeyboardInterrupt () ['modclust']", "True"], out.stderr


def test_a_call_on_another_thread_cannot_be_interrupted():
    out = run_python(
        PRELUDE,
        """
        hits = []
        signal.signal(signal.SIGINT, lambda signum, frame: hits.append(signum))
        G = ring(140_000)
        results = []
        worker = threading.Thread(target=lambda: results.append(multi(G, 8)))
        worker.start()
        time.sleep(0.2)
        os.kill(os.getpid(), signal.SIGINT)
        worker.join()
        (flags, counts), = results
        print(flags, (counts != 0xFFFFFFFF).all(), hits, signal.set_wakeup_fd(-1) == probe_w.fileno(),
              len(probe_r.recv(16)))
        """,
    )
    assert out.stdout.strip() == f"(False, False) True [{int(signal.SIGINT)}] True 1", out.stderr


FAILURES = {
    # name replaced in the module, its replacement, the call's outcome, and the wake-up descriptor
    # afterwards ("probe": the test's own one is back; "none": none is installed; "open": the
    # call's write end stays installed and open)
    "socketpair fails": ("socketpair", "def replacement(): raise OSError(24, 'Too many open files')",
                         "OSError (24, 'Too many open files')", "probe"),
    "socketpair gives three": ("socketpair", "def replacement(): return (*real(), None)",
                               "ValueError ('too many values to unpack (expected 2)',)", "probe"),
    "socketpair gives one": ("socketpair", "def replacement(): return real()[:1]",
                             "ValueError ('need more than 1 value to unpack',)", "probe"),
    "socketpair gives none": ("socketpair", "def replacement(): return []",
                              "ValueError ('need more than 0 values to unpack',)", "probe"),
    "install fails": ("set_wakeup_fd", "def replacement(fd): raise ValueError('refused')",
                      "ValueError ('refused',)", "probe"),
    # The restore fails: its error stands, the call's write end is taken out before it is closed.
    "restore fails": ("set_wakeup_fd", "calls = []\ndef replacement(fd):\n    calls.append(fd)\n"
                                       "    if len(calls) == 2: raise RuntimeError('restore failed')\n"
                                       "    return real(fd)", "RuntimeError ('restore failed',)", "none"),
    # Neither the restore nor taking the write end out works: it stays open, not closed.
    "restore and removal fail": ("set_wakeup_fd", "calls = []\ndef replacement(fd):\n    calls.append(fd)\n"
                                                  "    if len(calls) >= 2: raise RuntimeError(f'call {len(calls)}')\n"
                                                  "    return real(fd)", "RuntimeError ('call 2',)", "open"),
    # Closing the read end fails: the write end is still closed, and the first error raised.
    "close fails": ("socketpair", "class Refusing:\n    def __init__(self, s): self.s = s\n"
                                  "    def __getattr__(self, name): return getattr(self.s, name)\n"
                                  "    def close(self):\n        self.s.close()\n"
                                  "        raise OSError('close refused')\n"
                                  "def replacement():\n    r, w = real()\n    return Refusing(r), Refusing(w)",
                    "OSError ('close refused',)", "probe"),
}


@pytest.mark.parametrize("case", FAILURES)
@pytest.mark.parametrize("failing_run", [False, True])
def test_wakeup_setup_and_teardown_failures(case, failing_run):
    name, code, raised, afterwards = FAILURES[case]
    out = run_python(
        PRELUDE,
        f"""
        real = getattr(mc, {name!r})
        """,
        code,
        f"""
        setattr(mc, {name!r}, replacement)
        before = fds()
        # A run that fails has its own error pending during the teardown, which a teardown error replaces.
        G = sp.csr_matrix((4, 4), dtype=np.float32) if {failing_run} else ring(300)
        try:
            multi(G, 2)
            print("completed")
        except Exception as e:
            name, args, entries = outcome(e)
            print(name, args, entries[0])
        setattr(mc, {name!r}, real)
        installed = signal.set_wakeup_fd(-1)
        state = {{probe_w.fileno(): "probe", -1: "none"}}.get(installed, "open")
        if state == "open":
            os.fstat(installed)
            os.close(installed)
        print(state, fds() == before)
        """,
    )
    # Set-up failures come before the run; a teardown failure replaces the run's error.
    assert out.stdout.splitlines() == [f"{raised} modclust_multiresolution", f"{afterwards} True"], out.stderr


def test_no_resolutions_still_installs_and_restores_the_pair(monkeypatch):
    import socket as socket_module

    import numpy as np

    from conftest import import_level

    mc = import_level("modclust")
    calls, made = [], []

    def recording_set_wakeup_fd(fd):
        calls.append(fd)
        return signal.set_wakeup_fd(fd)

    def recording_socketpair():
        pair = socket_module.socketpair()
        made.append((pair, pair[1].fileno()))
        return pair

    monkeypatch.setattr(mc, "set_wakeup_fd", recording_set_wakeup_fd)
    monkeypatch.setattr(mc, "socketpair", recording_socketpair)
    before = signal.set_wakeup_fd(-1)
    signal.set_wakeup_fd(before)
    indptr = np.zeros(3, np.int32)
    assert mc.modclust_multiresolution(None, None, indptr, None, None, None, np.zeros(0, np.float32), 1, 0,
                                       4) == (False, False)
    (pair, write_fd), = made
    assert calls == [write_fd, before]
    assert [s.fileno() for s in pair] == [-1, -1] and signal.set_wakeup_fd(before) == before


def test_a_handler_that_returns_lets_the_call_go_on():
    # An interval timer's SIGALRM every 20 ms during about a second of runs, with a handler that only
    # counts: the call completes with the rows and counts of an undisturbed call, and the handler ran.
    out = run_python(
        PRELUDE,
        """
        G = ring(140_000)
        resolutions = np.linspace(0.5, 2.0, 12).astype(np.float32)
        def call():
            rows = np.zeros((12, G.shape[0]), np.uint32)
            counts = np.full(12, 0xFFFFFFFF, np.uint32)
            flags = mc.modclust_multiresolution(G.data, G.indices, G.indptr, None, rows, counts, resolutions, 1, 0, 2)
            return flags, rows, counts
        undisturbed = call()
        hits = []
        signal.signal(signal.SIGALRM, lambda signum, frame: hits.append(signum))
        before = fds()
        signal.setitimer(signal.ITIMER_REAL, 0.02, 0.02)
        try:
            disturbed = call()
            print("completed")
        except BaseException as e:
            disturbed = None
            print(*outcome(e))
        signal.setitimer(signal.ITIMER_REAL, 0)
        print(disturbed is not None and disturbed[0] == undisturbed[0] and (disturbed[1] == undisturbed[1]).all()
              and (disturbed[2] == undisturbed[2]).all(), len(hits) > 0)
        print(signal.set_wakeup_fd(-1) == probe_w.fileno(), fds() == before)
        """,
        timeout=300,
    )
    assert out.stdout.splitlines() == ["completed", "True True", "True True"], out.stderr


def test_a_raising_handler_stops_the_call_with_its_exception():
    # Two alarms whose handler returns, then one whose handler raises: the call stops at once with
    # the handler's exception, long before its 200 runs are done.
    out = run_python(
        PRELUDE,
        """
        alarms = []
        def alarm(signum, frame):
            alarms.append(signum)
            if len(alarms) == 3:
                raise TimeoutError("alarm 3")
        signal.signal(signal.SIGALRM, alarm)
        G = ring(140_000)
        before = fds()
        signal.setitimer(signal.ITIMER_REAL, 0.1, 0.1)
        try:
            flags, counts = multi(G, 200)
            print("completed")
        except BaseException as e:
            print(*outcome(e))
        signal.setitimer(signal.ITIMER_REAL, 0)
        print(signal.set_wakeup_fd(-1) == probe_w.fileno(), fds() == before)
        """,
        timeout=300,
    )
    assert out.stdout.splitlines() == ["TimeoutError ('alarm 3',) ['modclust_multiresolution']", "True True"], out.stderr


def test_handlers_run_while_the_calling_thread_waits_for_the_others():
    # The calling thread's 24 runs (resolution 40,000) take less than half as long as the other
    # thread's 24 (resolution 20,000). Once its last count is written it only waits, and still runs
    # the handlers: SIGUSR1's returns, SIGALRM's raises 0.15 s later, and the call stops before the
    # other thread's runs are done (about a third of them are left).
    out = run_python(
        PRELUDE,
        """
        G = ring(140_000)
        resolutions = np.array([40_000.0] * 24 + [20_000.0] * 24, np.float32)
        rows = np.zeros((48, G.shape[0]), np.uint32)
        counts = np.full(48, 0xFFFFFFFF, np.uint32)
        handled = []
        def alarm(signum, frame):
            raise TimeoutError("alarm")
        signal.signal(signal.SIGUSR1, lambda signum, frame: handled.append(signum))
        signal.signal(signal.SIGALRM, alarm)
        def watch():
            while counts[23] == 0xFFFFFFFF:
                time.sleep(0.001)
            os.kill(os.getpid(), signal.SIGUSR1)
            time.sleep(0.15)
            os.kill(os.getpid(), signal.SIGALRM)
        watcher = threading.Thread(target=watch)
        watcher.start()
        try:
            mc.modclust_multiresolution(G.data, G.indices, G.indptr, None, rows, counts, resolutions, 1, 0, 2)
            print("completed")
        except BaseException as e:
            print(*outcome(e))
        watcher.join()
        print(handled == [signal.SIGUSR1], (counts[24:] != 0xFFFFFFFF).sum() < 24)
        """,
        timeout=300,
    )
    assert out.stdout.splitlines() == ["TimeoutError ('alarm',) ['modclust_multiresolution']", "True True"], out.stderr
