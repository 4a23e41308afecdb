"""cast against ndarray.astype, and the bounds checks and wrap-around against NumPy expressions."""

import traceback

import numpy as np
import pytest

NUMERIC = [np.int32, np.uint32, np.int64, np.uint64, np.float32, np.float64]
KEYS = {np.int32: "int", np.uint32: "unsigned int", np.int64: "long long", np.uint64: "unsigned long long",
        np.float32: "float", np.float64: "double"}


def last_entry(excinfo):
    return traceback.extract_tb(excinfo.value.__traceback__)[-1].name


# --- cast ----------------------------------------------------------------------------------------


def in_range_values(src, dst, n=20000, seed=0):
    """Random values of `src` whose conversion to `dst` is defined, with the ends of the range."""
    rng = np.random.default_rng(seed)
    if np.issubdtype(src, np.integer):
        info = np.iinfo(src)
        x = rng.integers(info.min, info.max, n, dtype=src, endpoint=True)
        ends = np.array([info.min, info.max, 0, 1, info.max // 2 + 1], src)
    elif np.issubdtype(dst, np.integer):
        # Truncation must be representable: keep inside the integer range, away from its edges
        # where the float type cannot tell the values apart.
        info = np.iinfo(dst)
        top = float(info.max) * (1 - 2.0 ** -20)
        bottom = float(info.min) * (1 - 2.0 ** -20)
        x = rng.uniform(bottom, top, n).astype(src)
        ends = [0.0, -0.0, 0.999, -0.999, 1.5, 2.5, float(np.finfo(src).tiny), 123456.75]
        ends = [e for e in ends if e >= 0 or info.min < 0] + ([-0.75] if info.min == 0 else [])
    else:
        x = (rng.standard_normal(n) * 10.0 ** rng.integers(-30, 30, n)).astype(src)
        ends = [0.0, -0.0, np.inf, -np.inf, float(np.finfo(np.float32).max), 1e-40]
    return np.concatenate([x, np.array(ends).astype(src)])


@pytest.mark.parametrize("src", NUMERIC, ids=lambda t: t.__name__)
@pytest.mark.parametrize("dst", NUMERIC, ids=lambda t: t.__name__)
@pytest.mark.parametrize("num_threads", [1, 3, 0])
def test_cast_matches_astype(csrcore, src, dst, num_threads):
    x = in_range_values(src, dst)
    out = np.zeros(x.size, dst)
    with np.errstate(all="ignore"):
        expected = x.astype(dst)
    assert csrcore.cast(x, out, num_threads) is None
    bits = {4: np.uint32, 8: np.uint64}[out.itemsize]
    np.testing.assert_array_equal(out.view(bits), expected.view(bits))


def test_cast_signatures(csrcore):
    sigs = csrcore.cast.__signatures__
    assert set(sigs) == {f"{KEYS[a]}|{KEYS[b]}" for a in NUMERIC for b in NUMERIC}
    x = np.array([1.5, -2.5], np.float64)
    out = np.zeros(2, np.float32)
    sigs["double|float"](x, out, 1)
    np.testing.assert_array_equal(out, [1.5, -2.5])


INF, NAN = float("inf"), float("nan")
I32, U32, I64, U64 = np.iinfo(np.int32), np.iinfo(np.uint32), np.iinfo(np.int64), np.iinfo(np.uint64)

EDGES = [
    # (input type, input value, output type, expected output value)
    (np.int32, -1, np.uint32, 2**32 - 1),
    (np.int32, -1, np.uint64, 2**64 - 1),
    (np.uint32, 2**32 - 1, np.int32, -1),
    (np.int64, 2**32 + 5, np.int32, 5),
    (np.uint32, 2**31, np.int64, 2**31),
    (np.uint64, 2**64 - 1, np.float64, 2.0**64),
    (np.int64, 2**53 + 1, np.float64, 2.0**53),
    (np.float64, -2.7, np.int32, -2),
    (np.float64, 2.7, np.int32, 2),
    (np.float64, 3e9, np.uint32, 3_000_000_000),
    (np.float64, -0.5, np.uint64, 0),
    (np.float64, 1e39, np.float32, INF),
    (np.float64, -1e39, np.float32, -INF),
    # Rounded once, from the integer itself: through double both would round to the even 2^60, 2^63.
    (np.int64, 2**60 + 2**36 + 1, np.float32, 2.0**60 + 2.0**37),
    (np.uint64, 2**63 + 2**39 + 1, np.float32, 2.0**63 + 2.0**40),
    (np.int32, 2**24 + 3, np.float32, 2.0**24 + 4),
    (np.uint64, 2**64 - 1, np.float32, 2.0**64),
    (np.float32, 2.0**31 - 128, np.int32, 2**31 - 128),
    (np.float64, 2.0**64 - 2048, np.uint64, 2**64 - 2048),
    (np.float64, -(2.0**63), np.int64, -(2**63)),
    # No representable truncation: NaN gives 0, everything else the nearer end of the type.
    (np.float64, NAN, np.int32, 0),
    (np.float32, NAN, np.uint64, 0),
    (np.float64, INF, np.int64, I64.max),
    (np.float64, -INF, np.int32, I32.min),
    (np.float32, INF, np.uint32, U32.max),
    (np.float64, -INF, np.uint64, 0),
    (np.float64, 5e9, np.int32, I32.max),
    (np.float64, 5e9, np.uint32, U32.max),
    (np.float32, 2.0**31, np.int32, I32.max),
    (np.float64, -3e9, np.int32, I32.min),
    (np.float64, -1.0, np.uint32, 0),
    (np.float32, 2.0**64, np.uint64, U64.max),
    (np.float64, 1e300, np.int64, I64.max),
]


@pytest.mark.parametrize("src, value, dst, expected", EDGES)
@pytest.mark.parametrize("num_threads", [1, 2])
def test_cast_edge_values(csrcore, src, value, dst, expected, num_threads):
    # Both the vector body and the scalar remainder of the loop see the value.
    x = np.full(37, value, src)
    out = np.zeros(37, dst)
    csrcore.cast(x, out, num_threads)
    assert all(v == expected for v in out.tolist())


def test_cast_keeps_nan_a_nan(csrcore):
    out = np.zeros(3, np.float32)
    csrcore.cast(np.array([NAN, -NAN, 1.0]), out, 1)
    assert np.isnan(out[:2]).all() and out[2] == 1.0


@pytest.mark.parametrize("num_threads", [0, 1, 8])
def test_cast_writes_only_the_input_length(csrcore, num_threads):
    out = np.full(10, 7, np.int64)
    csrcore.cast(np.array([1, 2, 3], np.int32), out, num_threads)  # 8 threads, 5 without work
    np.testing.assert_array_equal(out, [1, 2, 3] + [7] * 7)
    csrcore.cast(np.zeros(0, np.int32), out, num_threads)
    assert csrcore.cast(None, None, num_threads) is None
    np.testing.assert_array_equal(out, [1, 2, 3] + [7] * 7)


def test_cast_refuses_a_short_output(csrcore):
    with pytest.raises(ValueError, match="output has 2 entries, fewer than the 3 the call needs") as e:
        csrcore.cast(np.zeros(3, np.float32), np.zeros(2, np.float64), 4)
    assert last_entry(e).endswith("csrcore.cast")


@pytest.mark.parametrize(
    "args, error, message",
    [
        ((np.zeros(2, np.int16), np.zeros(2, np.int32), 1), TypeError, "Function call with ambiguous argument types"),
        ((np.zeros(2, np.int32), [0, 0], 1), TypeError, "Function call with ambiguous argument types"),
        ((np.zeros(2, np.int32), np.zeros(2, np.int32)), TypeError, "cast() takes exactly 3 positional arguments (2 given)"),
        ((np.zeros(2, np.int32), np.zeros(2, np.int32), -1), OverflowError, "can't convert negative value to unsigned int"),
    ],
)
def test_cast_argument_errors(csrcore, args, error, message):
    with pytest.raises(error) as e:
        csrcore.cast(*args)
    assert str(e.value) == message


def test_cast_refuses_read_only_output(csrcore):
    out = np.zeros(2, np.float64)
    out.flags.writeable = False
    with pytest.raises(ValueError, match="read-only"):
        csrcore.cast(np.zeros(2, np.float32), out, 1)


# --- bounds checks and wrap-around -------------------------------------------------------------------


def indices(dtype, n, length, seed, outside=()):
    """Indices in [-length, length) with out-of-bounds values planted at `outside`."""
    x = np.random.default_rng(seed).integers(-length, length, n).astype(dtype)
    for position in outside:
        x[position] = length + 3 if position % 2 else -length - 1
    return x


def wrapped(x, length):
    x = x.astype(np.int64)
    return np.where(x < 0, x + length, x)


SIZES = [(1, ()), (50_000, ()), (50_000, (0,)), (50_000, (4096,)), (50_000, (25_000, 9)), (50_000, (49_999,))]


@pytest.mark.parametrize("dtype", [np.int32, np.int64])
@pytest.mark.parametrize("n, outside", SIZES)
@pytest.mark.parametrize("num_threads", [1, 2, 7])
def test_signed_checks_match_numpy(csrcore, dtype, n, outside, num_threads):
    length = 1000
    x = indices(dtype, n, length, seed=n + len(outside), outside=outside)
    out_of_bounds = bool(((x < -length) | (x >= length)).any())
    negative = bool(((x < 0) & (x >= -length)).any())

    oob, neg = csrcore.check_bounds_and_negative_indices(x, length, num_threads)
    assert oob == out_of_bounds
    if not oob:
        assert neg == negative
    elif num_threads == 1:
        first = min(outside)
        assert neg == bool((x[:first] < 0).any())

    y = x.copy()
    assert csrcore.check_bounds_and_wrap_around(y, length, num_threads) == out_of_bounds
    if not oob:
        np.testing.assert_array_equal(y, wrapped(x, length))
    else:
        # Each element is as it was or wrapped; serially exactly those before the first bad one.
        assert ((y == x) | (y == wrapped(x, length))).all()
        if num_threads == 1:
            first = min(outside)
            np.testing.assert_array_equal(y[:first], wrapped(x[:first], length))
            np.testing.assert_array_equal(y[first:], x[first:])

    y = x.copy()
    assert csrcore.wrap_around(y, length, num_threads) is None
    np.testing.assert_array_equal(y, wrapped(x, length))


@pytest.mark.parametrize("bits", [np.uint32, np.uint64])
@pytest.mark.parametrize("n, outside", SIZES)
@pytest.mark.parametrize("num_threads", [1, 2, 7])
def test_unsigned_check_matches_numpy(csrcore, bits, n, outside, num_threads):
    length = 1000
    x = np.random.default_rng(n).integers(0, length, n).astype(bits)
    x[list(outside)] = length
    assert csrcore.check_bounds_only(x, length, num_threads) == bool((x >= length).any())


@pytest.mark.parametrize("num_threads", [1, 4])
def test_part_examples(csrcore, num_threads):
    f = csrcore.check_bounds_and_negative_indices
    a = lambda v, t=np.int64: np.array(v, t)
    for dtype in (np.int32, np.int64):
        assert f(a([-3], dtype), 3, num_threads) == (False, True)
        assert f(a([2], dtype), 3, num_threads) == (False, False)
        assert f(a([3], dtype), 3, num_threads) == (True, False)
        assert f(a([-4], dtype), 3, num_threads) == (True, False)
        for x in ([0], [-1, 2]):  # length 0: nothing is in bounds, nothing wrapped
            y = a(x, dtype)
            assert f(y, 0, num_threads)[0] and csrcore.check_bounds_and_wrap_around(y, 0, num_threads)
            csrcore.wrap_around(y, 0, num_threads)
            np.testing.assert_array_equal(y, x)
        y = a([-3], dtype)
        assert not csrcore.check_bounds_and_wrap_around(y, 3, num_threads) and y[0] == 0
        y = a([-5], dtype)
        csrcore.wrap_around(y, 3, num_threads)
        assert y[0] == -2
    # Serial early stop: the flags and the wraps cover only the elements before the first bad one.
    assert f(a([-1, 5]), 3, 1) == (True, True)
    assert f(a([5, -1]), 3, 1) == (True, False)
    y = a([-1, -2, 7, -3])
    assert csrcore.check_bounds_and_wrap_around(y, 3, 1) is True
    np.testing.assert_array_equal(y, [2, 1, 7, -3])
    u = np.array([2**32 - 2, 2**32 - 1, 2**40], np.uint64)
    assert not csrcore.check_bounds_only(u[:1], 2**32 - 1, num_threads)
    assert csrcore.check_bounds_only(u[1:2], 2**32 - 1, num_threads)
    assert csrcore.check_bounds_only(u[2:], 2**32 - 1, num_threads)


@pytest.mark.parametrize("dtype", [np.int32, np.int64])
def test_extreme_lengths(csrcore, dtype):
    info = np.iinfo(dtype)
    x = np.array([info.min, info.max, -1, 0], dtype)
    assert csrcore.check_bounds_and_negative_indices(x[:1], info.max, 1) == (True, False)
    assert csrcore.check_bounds_and_negative_indices(x[1:2], info.max, 1) == (True, False)
    assert csrcore.check_bounds_and_negative_indices(x[2:], info.max, 1) == (False, True)
    assert csrcore.check_bounds_and_negative_indices(x[3:], info.min, 1) == (True, False)
    y = x.copy()
    assert csrcore.check_bounds_and_wrap_around(y[1:], info.max, 1)
    # Wrap-around without a check adds modulo 2^w, whatever the length.
    csrcore.wrap_around(y, -1, 1)
    np.testing.assert_array_equal(y, [info.max, info.max, -2, 0])


@pytest.mark.parametrize("num_threads", [0, 1, 8])
def test_empty_input(csrcore, num_threads):
    for signed, unsigned in ((np.zeros(0, np.int64), np.zeros(0, np.uint64)), (None, None)):
        assert csrcore.check_bounds_and_negative_indices(signed, 5, num_threads) == (False, False)
        assert csrcore.check_bounds_and_wrap_around(signed, 5, num_threads) is False
        assert csrcore.wrap_around(signed, 5, num_threads) is None
        assert csrcore.check_bounds_only(unsigned, 5, num_threads) is False


@pytest.mark.parametrize(
    "function, args, error, message",
    [
        ("check_bounds_only", (np.zeros(2, np.int32), 5, 1), TypeError, "No matching signature found"),
        ("check_bounds_only", (np.zeros(2, np.float32), 5, 1), TypeError, "No matching signature found"),
        ("wrap_around", (np.zeros(2, np.uint32), 5, 1), TypeError, "No matching signature found"),
        ("check_bounds_and_negative_indices", ([0, 1], 5, 1), TypeError, "No matching signature found"),
        ("check_bounds_and_wrap_around", (np.zeros((2, 2), np.int64), 5, 1), TypeError, "No matching signature found"),
        ("check_bounds_only", (np.zeros(2, np.uint32), -1, 1), OverflowError, "can't convert negative value to unsigned int"),
        ("check_bounds_and_negative_indices", (np.zeros(2, np.int32), 2**31, 1), OverflowError,
         "value too large to convert to int"),
        ("wrap_around", (np.zeros(2, np.int32), -(2**31) - 1, 1), OverflowError, "value too large to convert to int"),
        ("check_bounds_and_wrap_around", (np.zeros(2, np.int64), 5), TypeError,
         "check_bounds_and_wrap_around() takes exactly 3 positional arguments (2 given)"),
    ],
)
def test_bounds_argument_errors(csrcore, function, args, error, message):
    with pytest.raises(error) as e:
        getattr(csrcore, function)(*args)
    assert str(e.value) == message


@pytest.mark.parametrize("function", ["check_bounds_and_wrap_around", "wrap_around"])
def test_rewriting_functions_refuse_read_only_x(csrcore, function):
    x = np.zeros(3, np.int64)
    x.flags.writeable = False
    with pytest.raises(ValueError, match="read-only") as e:
        getattr(csrcore, function)(x, 5, 1)
    assert last_entry(e).endswith(f"csrcore.{function}")
    assert csrcore.check_bounds_and_negative_indices(x, 5, 1) == (False, False)
