"""basekit's native operations, called through their capsules with ctypes."""

import ctypes

import numpy as np
import pytest

u32, u64, f32, i32 = ctypes.c_uint32, ctypes.c_uint64, ctypes.c_float, ctypes.c_int


class Span(ctypes.Structure):
    _fields_ = [("data", ctypes.c_void_p), ("size", ctypes.c_size_t)]


class ThreadRange(ctypes.Structure):
    _fields_ = [("start", ctypes.c_uint32), ("end", ctypes.c_uint32)]


def span(a):
    return Span(a.ctypes.data, a.size)


def ptr(a):
    return ctypes.c_void_p(a.ctypes.data)


@pytest.fixture(scope="module")
def ops(basekit):
    api = ctypes.pythonapi
    api.PyCapsule_GetName.restype = ctypes.c_char_p
    api.PyCapsule_GetName.argtypes = [ctypes.py_object]
    api.PyCapsule_GetPointer.restype = ctypes.c_void_p
    api.PyCapsule_GetPointer.argtypes = [ctypes.py_object, ctypes.c_char_p]
    prototypes = {
        "get_thread_offset[0]": (ThreadRange, Span, u32, u32),
        "get_thread_offset[1]": (ThreadRange, Span, u32, u32),
        "get_thread_offsets[0]": (None, Span, Span, u32),
        "get_thread_offsets[1]": (None, Span, Span, u32),
        "srand": (u64, u64),
        "rand": (u32, ctypes.POINTER(u64)),
        "randint": (u32, u32, ctypes.POINTER(u64)),
        "random_uniform": (f32, ctypes.POINTER(u64)),
        "random_normal": (f32, ctypes.POINTER(u64)),
        "norm": (f32, Span),
        "sgemm": (None, ctypes.c_char, ctypes.c_char, i32, i32, i32, f32, ctypes.c_void_p, i32, ctypes.c_void_p, i32,
                  f32, ctypes.c_void_p, i32),
        "sgemv": (None, ctypes.c_char, i32, i32, f32, ctypes.c_void_p, i32, ctypes.c_void_p, i32, f32,
                  ctypes.c_void_p, i32),
        "max_heap_replace_top": (None, ctypes.c_void_p, ctypes.c_void_p, u32, f32, u32),
        "max_heap_pop": (None, ctypes.c_void_p, ctypes.c_void_p, u32),
        "max_heap_sort": (None, ctypes.c_void_p, ctypes.c_void_p, u32),
        "partial_distances": (None,) + (ctypes.c_void_p,) * 4 + (u32,) * 4,
        "bin_count_nogil[0]": (None, Span, Span, u32),
        "bin_count_nogil[1]": (None, Span, Span, u32),
        "bin_count_nogil[2]": (None, Span, Span, u32),
        "bin_count_nogil[3]": (None, Span, Span, u32),
    }
    table = basekit.__vardle_native__
    # bind_blas runs with the interpreter lock held, as modules call it while they are imported.
    assert set(table) == set(prototypes) | {"bind_blas"}
    out = {}
    for entry, proto in prototypes.items():
        capsule = table[entry]
        address = api.PyCapsule_GetPointer(capsule, api.PyCapsule_GetName(capsule))
        out[entry] = ctypes.CFUNCTYPE(*proto)(address)
    capsule = table["bind_blas"]
    out["bind_blas"] = ctypes.PYFUNCTYPE(ctypes.c_int)(api.PyCapsule_GetPointer(capsule, api.PyCapsule_GetName(capsule)))
    return out


INDPTRS = {
    "balanced": np.arange(0, 1001 * 5, 5),
    "skewed": np.concatenate([[0], np.cumsum(np.r_[np.full(10, 10_000), np.ones(990)])]),
    "empty rows": np.zeros(101),
    "one row": np.array([0, 7]),
    "no rows": np.array([0]),
    "decreasing": np.array([0, 9, 3, 12, 1, 20]),
}


@pytest.mark.parametrize("dtype, variant", [(np.int32, 0), (np.int64, 1)])
@pytest.mark.parametrize("name", INDPTRS)
@pytest.mark.parametrize("T", [1, 2, 3, 8, 64])
def test_thread_ranges_partition_the_rows(ops, dtype, variant, name, T):
    indptr = INDPTRS[name].astype(dtype)
    n = indptr.size - 1
    ranges = [ops[f"get_thread_offset[{variant}]"](span(indptr), t, T) for t in range(T)]
    starts = [r.start for r in ranges]
    ends = [r.end for r in ranges]
    assert starts[0] == 0 and ends[-1] == n
    assert all(ends[t] == starts[t + 1] for t in range(T - 1))
    assert all(s <= e for s, e in zip(starts, ends))
    offsets = np.zeros(T + 1, np.uint32)
    ops[f"get_thread_offsets[{variant}]"](span(indptr), span(offsets), T)
    assert offsets.tolist() == starts + [n]
    if name in ("balanced", "skewed"):
        # Balanced by stored entries, not by rows.
        weights = [indptr[e] - indptr[s] + (e - s) for s, e in zip(starts, ends)]
        total = indptr[-1] + n
        heaviest_row = np.diff(indptr).max() + 1
        assert max(weights) <= total / T + heaviest_row


def test_random_streams(ops):
    a = u64(ops["srand"](12345))
    b = u64(ops["srand"](12345))
    first = [ops["rand"](ctypes.byref(a)) for _ in range(100)]
    assert first == [ops["rand"](ctypes.byref(b)) for _ in range(100)]
    # Streams of consecutive seeds are unrelated.
    streams = []
    for seed in range(8):
        s = u64(ops["srand"](seed))
        streams.append(np.array([ops["rand"](ctypes.byref(s)) for _ in range(2000)], np.float64))
    c = np.corrcoef(streams)
    assert np.abs(c[np.triu_indices(8, 1)]).max() < 0.1
    bits = np.concatenate([(x.astype(np.uint32) & 1) for x in streams])
    assert abs(bits.mean() - 0.5) < 0.02


def test_randint_is_uniform_and_in_range(ops):
    state = u64(ops["srand"](7))
    for n in (1, 2, 3, 10, 2**31 + 1, 2**32 - 1):
        draws = [ops["randint"](n, ctypes.byref(state)) for _ in range(500)]
        assert 0 <= min(draws) and max(draws) < n
    draws = np.array([ops["randint"](6, ctypes.byref(state)) for _ in range(60000)])
    counts = np.bincount(draws, minlength=6)
    chi2 = ((counts - 10000) ** 2 / 10000).sum()
    assert chi2 < 25  # 5 degrees of freedom, p < 1e-4


def test_uniform_and_normal_draws(ops):
    state = u64(ops["srand"](99))
    u = np.array([ops["random_uniform"](ctypes.byref(state)) for _ in range(50000)])
    assert u.min() >= 0 and u.max() < 1
    assert abs(u.mean() - 0.5) < 0.01
    z = np.array([ops["random_normal"](ctypes.byref(state)) for _ in range(50000)])
    assert abs(z.mean()) < 0.02 and abs(z.std() - 1) < 0.02
    assert abs(np.mean(z**3)) < 0.05 and abs(np.mean(z**4) - 3) < 0.15


def test_norm(ops):
    x = np.random.default_rng(0).standard_normal(1001).astype(np.float32)
    assert ops["norm"](span(x)) == pytest.approx(np.linalg.norm(x.astype(np.float64)), rel=1e-6)
    big = np.full(4, 3e30, np.float32)
    assert ops["norm"](span(big)) == pytest.approx(6e30, rel=1e-6)


@pytest.mark.parametrize("ta, tb", [(b"N", b"N"), (b"T", b"N"), (b"N", b"T"), (b"T", b"T")])
def test_sgemm(ops, ta, tb):
    rng = np.random.default_rng(1)
    m, n, k = 7, 5, 9
    A = rng.standard_normal((k, m) if ta == b"T" else (m, k)).astype(np.float32)
    B = rng.standard_normal((n, k) if tb == b"T" else (k, n)).astype(np.float32)
    opA = A.T if ta == b"T" else A
    opB = B.T if tb == b"T" else B
    Af, Bf = np.asfortranarray(A), np.asfortranarray(B)
    C = np.asfortranarray(np.full((m, n), np.nan, np.float32))
    ops["sgemm"](ta, tb, m, n, k, 2.0, ptr(Af), Af.shape[0], ptr(Bf), Bf.shape[0], 0.0, ptr(C), m)
    np.testing.assert_allclose(C, 2 * opA @ opB, rtol=1e-5, atol=1e-5)
    C0 = C.copy()
    ops["sgemm"](ta, tb, m, n, k, 1.0, ptr(Af), Af.shape[0], ptr(Bf), Bf.shape[0], 0.5, ptr(C), m)
    np.testing.assert_allclose(C, 0.5 * C0 + opA @ opB, rtol=1e-5, atol=1e-5)


@pytest.mark.parametrize("trans", [b"N", b"T"])
def test_sgemv(ops, trans):
    rng = np.random.default_rng(2)
    A = np.asfortranarray(rng.standard_normal((6, 4)).astype(np.float32))
    x = rng.standard_normal(4 if trans == b"N" else 6).astype(np.float32)
    y = np.full(6 if trans == b"N" else 4, np.nan, np.float32)
    ops["sgemv"](trans, 6, 4, 1.5, ptr(A), 6, ptr(x), 1, 0.0, ptr(y), 1)
    expected = 1.5 * (A if trans == b"N" else A.T) @ x
    np.testing.assert_allclose(y, expected, rtol=1e-5, atol=1e-5)


def test_max_heap(ops):
    rng = np.random.default_rng(3)
    k = 16
    idx = np.arange(k, dtype=np.uint32) + 1000
    dist = np.full(k, np.finfo(np.float32).max, np.float32)
    values = rng.random(500).astype(np.float32)
    for i, d in enumerate(values):
        if d < dist[0]:
            ops["max_heap_replace_top"](ptr(idx), ptr(dist), i, float(d), k)
        assert dist[0] == dist.max()
    ops["max_heap_sort"](ptr(idx), ptr(dist), k)
    order = np.argsort(values)[:k]
    np.testing.assert_array_equal(dist, values[order])
    np.testing.assert_array_equal(idx, order)
    # Popping from a heap keeps the rest a heap.
    idx = np.arange(5, dtype=np.uint32)
    dist = np.array([5, 4, 3, 2, 1], np.float32)
    ops["max_heap_pop"](ptr(idx), ptr(dist), 5)
    assert dist[0] == 4 and sorted(dist[:4]) == [1, 2, 3, 4]


def call_partial_distances(ops, A, B, normsB, out, ld):
    ops["partial_distances"](ptr(A), ptr(B), ptr(normsB), ptr(out), A.shape[0], B.shape[0], ld, A.shape[1])


# Shapes around the edges of the micro-kernel (6 rows), the panel (8 or 16 rows of B) and the
# block of 256 dimensions.
@pytest.mark.parametrize("n_a, n_b, dims", [
    (5, 7, 13), (1, 1, 1), (6, 16, 8), (7, 17, 50), (13, 40, 50), (12, 33, 256), (3, 9, 257), (8, 5, 600),
    (4, 3, 0), (5, 0, 9),
])
def test_partial_distances(ops, n_a, n_b, dims):
    rng = np.random.default_rng(4 + n_a + n_b + dims)
    A = rng.standard_normal((n_a, dims)).astype(np.float32)
    B = rng.standard_normal((n_b, dims)).astype(np.float32)
    normsB = (B.astype(np.float64) ** 2).sum(1).astype(np.float32)
    ld = n_b + 3
    out = np.full((n_a, ld), -7, np.float32)
    call_partial_distances(ops, A, B, normsB, out, ld)
    dot = A.astype(np.float64) @ B.T.astype(np.float64)
    expected = normsB[None, :] - 2 * dot
    # A float32 sum of `dims` products errs by about dims × eps × sum |a_d b_d|.
    scale = np.abs(A.astype(np.float64)) @ np.abs(B.T.astype(np.float64))
    bound = 4 * (max(dims, 1) * 2.0**-24 * scale + 2.0**-24 * np.abs(expected)) + 1e-30
    assert (np.abs(out[:, :n_b] - expected) <= bound).all()
    assert (out[:, n_b:] == -7).all()
    # One pair's value does not depend on the other rows of the call.
    for i in range(n_a):
        row = np.full((1, ld), -7, np.float32)
        call_partial_distances(ops, A[i : i + 1].copy(), B, normsB, row, ld)
        np.testing.assert_array_equal(row, out[i : i + 1])
    if n_b > 1:
        tail = np.full((n_a, ld), -7, np.float32)
        call_partial_distances(ops, A, B[1:].copy(), normsB[1:].copy(), tail, ld)
        np.testing.assert_array_equal(tail[:, : n_b - 1], out[:, 1:n_b])


def test_partial_distances_of_a_point_to_itself(ops):
    # normsB − 2 ⟨b, b⟩ = −‖b‖², so the caller's sum with ‖b‖² is 0 up to rounding.
    B = np.random.default_rng(9).standard_normal((20, 50)).astype(np.float32)
    normsB = (B * B).sum(1, dtype=np.float32)
    out = np.empty((20, 20), np.float32)
    call_partial_distances(ops, B, B, normsB, out, 20)
    np.testing.assert_allclose(np.diag(out) + normsB, 0, atol=1e-4 * normsB.max())


@pytest.mark.parametrize("variant, dtype", enumerate([np.int32, np.uint32, np.int64, np.uint64]))
@pytest.mark.parametrize("num_threads", [1, 4])
def test_bin_count(ops, variant, dtype, num_threads):
    labels = np.random.default_rng(5).integers(0, 37, 300_000).astype(dtype)
    counts = np.full(37, 99, np.uint32)
    ops[f"bin_count_nogil[{variant}]"](span(labels), span(counts), num_threads)
    np.testing.assert_array_equal(counts, np.bincount(labels.astype(np.int64), minlength=37))
