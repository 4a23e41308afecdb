"""csr_row_slice and csr_row_slice_check against SciPy's row slicing."""

import traceback

import numpy as np
import pytest
import scipy.sparse as sp

from csr_testing import INDEX, THREADS, VALUES, assert_same_csr, random_csr, row_order_matrix, row_slice

SLICES = [(0, 200, 1), (3, 200, 7), (199, -1, -1), (150, 2, -13), (40, 41, 1), (0, 200, 2**31 - 1)]


@pytest.mark.parametrize("index", INDEX)
@pytest.mark.parametrize("value, bits", VALUES)
@pytest.mark.parametrize("num_threads", THREADS)
@pytest.mark.parametrize("start, stop, step", SLICES)
def test_matches_scipy(csrcore, index, value, bits, num_threads, start, stop, step):
    A = random_csr(200, 60, 0.1, index, value)
    expected = A[start:stop:step] if stop >= 0 else A[start::step]
    result, B, _ = row_slice(csrcore.csr_row_slice_check, A, start, stop, step, num_threads)
    assert result == (True, True)
    assert_same_csr(B, expected)
    result, B, _ = row_slice(csrcore.csr_row_slice, A, start, stop, step, num_threads)
    assert result is None
    assert_same_csr(B, expected)


@pytest.mark.parametrize(
    "start, stop, step, flags",
    [
        (0, 6, 5, (True, True)),  # rows 0 and 5: only pairs within a row count
        (1, 2, 1, (False, True)),
        (4, 0, -3, (False, True)),  # rows 4 and 1
        (0, 6, 2, (False, False)),  # rows 0, 2 and 4
        (3, 5, 1, (True, True)),
        (2, 0, 1, (True, True)),  # empty
    ],
)
@pytest.mark.parametrize("num_threads", [1, 4])
def test_check_flags_compare_within_source_rows(csrcore, start, stop, step, flags, num_threads):
    A = row_order_matrix()
    result, B, _ = row_slice(csrcore.csr_row_slice_check, A, start, stop, step, num_threads)
    assert result == flags
    assert_same_csr(B, A[start:stop:step])


@pytest.mark.parametrize("start, stop, step", [(3, 3, 1), (5, 2, 1), (2, 5, -1), (0, 5, 0)])
@pytest.mark.parametrize("num_threads", [0, 1, 8])
def test_empty_ranges_and_step_zero_write_nothing(csrcore, start, stop, step, num_threads):
    A = row_order_matrix()
    Bj, Bx = np.full(4, -7, np.int32), np.full(4, 7, np.uint32)
    args = (start, stop, step, A.indptr, A.indices, A.data.view(np.uint32), np.zeros(4, np.int32), Bj, Bx,
            num_threads)
    assert csrcore.csr_row_slice_check(*args) == (True, True)
    if step == 0:
        # The interpreter's range refuses the step before anything is copied.
        with pytest.raises(ValueError, match="must not be zero"):
            csrcore.csr_row_slice(*args)
    else:
        assert csrcore.csr_row_slice(*args) is None
    assert (Bj == -7).all() and (Bx == 7).all()


def test_serial_path_packs_rows_and_ignores_bp(csrcore):
    A = row_order_matrix()
    Bp = np.array([4, 0, 9], np.int32)  # not the running sums: only the parallel path follows it
    _, _, Bj = row_slice(csrcore.csr_row_slice, A, 0, 3, 2, 1, Bp=Bp)
    np.testing.assert_array_equal(Bj[:6], [1, 4, 7, 2, 8, 6])
    _, _, Bj = row_slice(csrcore.csr_row_slice_check, A, 0, 3, 2, 1, Bp=Bp)
    np.testing.assert_array_equal(Bj[:6], [1, 4, 7, 2, 8, 6])
    _, _, Bj = row_slice(csrcore.csr_row_slice, A, 0, 3, 2, 2, Bp=Bp)
    np.testing.assert_array_equal(Bj[[4, 5, 6, 0, 1, 2]], [1, 4, 7, 2, 8, 6])


def test_huge_step_selects_one_row(csrcore):
    # len(range(0, 3, 2**31 - 2)) is 1: the naive 32-bit count would overflow. One row is serial.
    A = row_order_matrix()
    result, B, _ = row_slice(csrcore.csr_row_slice_check, A, 0, 3, 2**31 - 2, 4)
    assert result == (True, True)
    assert_same_csr(B, A[0:1])


def test_iteration_count_needs_64_bits(csrcore):
    # range(2**31 - 1, -2**31, -1) has 2**32 - 1 rows: the parallel path needs a Bp of 2**32 entries.
    A = row_order_matrix()
    args = (2**31 - 1, -(2**31), -1, A.indptr, A.indices, A.data.view(np.uint32), np.zeros(7, np.int32),
            np.zeros(12, np.int32), np.zeros(12, np.uint32))
    with pytest.raises(ValueError, match="Bp has 7 entries, fewer than the 4294967296 the call needs"):
        csrcore.csr_row_slice(*args, 8)
    with pytest.raises(IndexError, match=r"row 2147483647 of range\(2147483647, -2147483648, -1\) is out of bounds"):
        csrcore.csr_row_slice_check(*args, 1)


@pytest.mark.parametrize(
    "name, num_threads, error, match",
    [
        ("csr_row_slice", 1, OverflowError, "can't convert negative value to unsigned int"),
        ("csr_row_slice_check", 1, IndexError, r"row -1 of range\(1, -3, -1\) is out of bounds for a matrix of 6"),
        ("csr_row_slice", 2, IndexError, r"row -1 of range\(1, -3, -1\) is out of bounds"),
    ],
)
def test_negative_rows_are_refused(csrcore, name, num_threads, error, match):
    A = row_order_matrix()
    Bp = np.array([0, 3, 6, 6, 6], np.int32)
    Bj, Bx = np.full(6, -7, np.int32), np.zeros(6, np.uint32)
    with pytest.raises(error, match=match) as e:
        getattr(csrcore, name)(1, -3, -1, A.indptr, A.indices, A.data.view(np.uint32), Bp, Bj, Bx, num_threads)
    assert traceback.extract_tb(e.value.__traceback__)[-1].name.endswith(f"csrcore.{name}")
    if num_threads == 1:
        # Serially the rows before the negative one are copied.
        np.testing.assert_array_equal(Bj, [3, 5, 5, 1, 4, 7])


@pytest.mark.parametrize("name", ["csr_row_slice", "csr_row_slice_check"])
@pytest.mark.parametrize(
    "start, stop, step, Bp, Bj_len, error, match",
    [
        (5, 7, 1, [0, 2, 2], 4, IndexError, r"row 6 of range\(5, 7, 1\) is out of bounds for a matrix of 6 rows"),
        (0, 2, 1, [0, 3, 6], 5, ValueError, "too short"),
        (0, 2, 1, [0, 3], 6, ValueError, "Bp has 2 entries, fewer than the 3 the call needs"),
        (0, 2, 1, [0, 4, 7], 6, ValueError, "too short"),
    ],
)
@pytest.mark.parametrize("num_threads", [1, 2])
def test_rows_and_destinations_outside_the_arrays_are_refused(csrcore, name, start, stop, step, Bp, Bj_len, error,
                                                              match, num_threads):
    if num_threads == 1 and Bp in ([0, 3], [0, 4, 7]):
        pytest.skip("the serial path does not read Bp")
    A = row_order_matrix()
    with pytest.raises(error, match=match):
        getattr(csrcore, name)(start, stop, step, A.indptr, A.indices, A.data.view(np.uint32), np.array(Bp, np.int32),
                               np.zeros(Bj_len, np.int32), np.zeros(Bj_len, np.uint32), num_threads)
