"""csr_sample_values, _sorted and _canonical against the dense matrix A.toarray()[Bi, Bj]."""

import numpy as np
import pytest
import scipy.sparse as sp

from csr_testing import INDEX, INTEGER, THREADS, bits_of, random_csr

NUMERIC = [np.int32, np.uint32, np.int64, np.uint64, np.float32, np.float64]


def samples(A, n=400, seed=3):
    """Rows and columns of n samples: half of them stored entries, the others anywhere."""
    rng = np.random.default_rng(seed)
    rows = rng.integers(0, A.shape[0], n)
    cols = rng.integers(0, A.shape[1], n)
    stored = np.repeat(np.arange(A.shape[0]), np.diff(A.indptr))
    pick = rng.integers(0, A.nnz, n // 2)
    rows[: n // 2], cols[: n // 2] = stored[pick], A.indices[pick]
    return rows, cols


def sample(f, A, Bi, Bj, num_threads, values=None, n_samples=None):
    values = A.data if values is None else values
    Bx = np.full(len(Bi), 77, values.dtype)
    f(A.shape[0], A.indptr, A.indices, values, len(Bi) if n_samples is None else n_samples, Bi, Bj, Bx, num_threads)
    return Bx


def as_bits(x):
    return x.view(bits_of(x.dtype))


@pytest.mark.parametrize("index", INDEX)
@pytest.mark.parametrize("value", NUMERIC)
@pytest.mark.parametrize("num_threads", THREADS)
def test_scan_and_sorted_match_the_dense_matrix(csrcore, index, value, num_threads):
    # Values are small integers, so sums of duplicates are exact; a NaN or -0.0 entry makes dense
    # and sampled values differ only in bits that arithmetic may change, so compare with ==.
    A = random_csr(150, 40, 0.2, index, value, canonical=False)
    Bi, Bj = samples(A)
    expected = A.toarray()[Bi, Bj]
    np.testing.assert_array_equal(sample(csrcore.csr_sample_values, A, Bi, Bj, num_threads), expected)
    A.sort_indices()  # duplicates stay, now in runs
    np.testing.assert_array_equal(sample(csrcore.csr_sample_values_sorted, A, Bi, Bj, num_threads), expected)
    np.testing.assert_array_equal(sample(csrcore.csr_sample_values, A, Bi, Bj, num_threads), expected)


@pytest.mark.parametrize("index", INDEX)
@pytest.mark.parametrize("value", [np.float32, np.float64, np.int64])
@pytest.mark.parametrize("num_threads", THREADS)
def test_canonical_copies_the_stored_bits(csrcore, index, value, num_threads):
    A = random_csr(150, 40, 0.2, index, value)  # with NaN payloads, -0.0 and subnormals
    Bi, Bj = samples(A)
    stored = {(i, j): b for i, j, b in zip(np.repeat(np.arange(150), np.diff(A.indptr)), A.indices,
                                             as_bits(A.data))}
    expected = np.array([stored.get((i, j), 0) for i, j in zip(Bi, Bj)], bits_of(value))
    bits = A.data.view(bits_of(value))
    np.testing.assert_array_equal(sample(csrcore.csr_sample_values_canonical, A, Bi, Bj, num_threads, bits), expected)
    for f in (csrcore.csr_sample_values, csrcore.csr_sample_values_sorted):
        # A single stored value passes unchanged through the sum too, except that 0 + (-0.0) is 0.
        got = as_bits(sample(f, A, Bi, Bj, num_threads))
        negative_zero = expected == (1 << (8 * np.dtype(value).itemsize - 1))
        np.testing.assert_array_equal(got[~negative_zero], expected[~negative_zero])


@pytest.mark.parametrize("row_type, col_type", [(np.int32, np.uint64), (np.uint32, np.int32), (np.uint64, np.uint32),
                                                (np.int64, np.int64)])
def test_coordinate_roles_are_independent(csrcore, row_type, col_type):
    A = random_csr(150, 40, 0.2, np.int64, np.float64)
    Bi, Bj = samples(A)
    got = sample(csrcore.csr_sample_values_sorted, A, Bi.astype(row_type), Bj.astype(col_type), 2)
    np.testing.assert_array_equal(got, A.toarray()[Bi, Bj])


def one_row_matrix(columns, values, dtype):
    indices = np.array(columns, np.int32)
    return sp.csr_matrix((np.array(values, dtype), indices, np.array([0, len(columns)], np.int32)), shape=(1, 10))


@pytest.mark.parametrize(
    "dtype, columns, values, j, scan, sorted_, canonical",
    [
        # Integer sums wrap around.
        (np.int32, [3, 3], [2147483647, 1], 3, -(2**31), -(2**31), 2147483647),
        (np.uint64, [3, 3], [2**64 - 1, 2], 3, 1, 1, 2**64 - 1),
        # float32 sums round after every addition: 1 + 2^-24 + 2^-24 stays 1.
        (np.float32, [1, 1, 1], [1.0, 2.0**-24, 2.0**-24], 1, 1.0, 1.0, 1.0),
        # A run of three in a sorted row; the neighbours are not added. Canonical takes the first.
        (np.float64, [0, 4, 4, 4, 7], [100, 1, 2, 4, 200], 4, 7, 7, 1),
        # Duplicates apart in an unsorted row: the scan finds both, the search only the second.
        (np.float64, [4, 1, 4], [1, 10, 2], 4, 3, 2, 2),
        # Columns that match nothing.
        (np.float64, [0, 4], [1, 2], 5, 0, 0, 0),
        (np.float64, [0, 4], [1, 2], -1, 0, 0, 0),
    ],
)
def test_sample_values_of_one_row(csrcore, dtype, columns, values, j, scan, sorted_, canonical):
    A = one_row_matrix(columns, values, dtype)
    Bi, Bj = np.zeros(3, np.int64), np.full(3, j, np.int64)  # the same pair three times
    for f, expected in ((csrcore.csr_sample_values, scan), (csrcore.csr_sample_values_sorted, sorted_)):
        np.testing.assert_array_equal(sample(f, A, Bi, Bj, 2), np.full(3, expected, dtype))
    bits = bits_of(dtype)
    got = sample(csrcore.csr_sample_values_canonical, A, Bi, Bj, 1, A.data.view(bits))
    np.testing.assert_array_equal(got.view(dtype), np.full(3, canonical, dtype))


def test_empty_and_reversed_rows_sample_zero(csrcore):
    A = sp.csr_matrix((np.array([5.0, 6.0]), np.array([1, 2], np.int32), np.array([0, 1, 1, 2], np.int32)),
                      shape=(3, 3))
    A.indptr = np.array([0, 1, 0, 2], np.int32)  # row 1 empty by its pointers, row 2 runs from 0 to 2
    Bi, Bj = np.array([0, 1, 1, 2]), np.array([1, 1, 0, 2])
    for f in (csrcore.csr_sample_values, csrcore.csr_sample_values_sorted):
        np.testing.assert_array_equal(sample(f, A, Bi, Bj, 1), [5, 0, 0, 6])
    np.testing.assert_array_equal(
        sample(csrcore.csr_sample_values_canonical, A, Bi, Bj, 2, A.data.view(np.uint64)).view(np.float64), [5, 0, 0, 6])


@pytest.mark.parametrize("name", ["csr_sample_values", "csr_sample_values_sorted", "csr_sample_values_canonical"])
@pytest.mark.parametrize("n_samples", [0, -5])
@pytest.mark.parametrize("num_threads", [1, 8])
def test_no_samples_write_nothing(csrcore, name, n_samples, num_threads):
    A = one_row_matrix([1], [3], np.float64)
    values = A.data.view(np.uint64) if name.endswith("canonical") else A.data
    got = sample(getattr(csrcore, name), A, np.zeros(2, np.int64), np.ones(2, np.int64), num_threads, values, n_samples)
    assert (got == 77).all()


def test_wide_columns_keep_their_low_bits(csrcore):
    # A column that int32 cannot hold is converted to its low 32 bits.
    A = one_row_matrix([5], [3], np.float32)
    got = sample(csrcore.csr_sample_values, A, np.zeros(1, np.uint64), np.array([2**32 + 5], np.uint64), 1)
    np.testing.assert_array_equal(got, [3])


@pytest.mark.parametrize(
    "Bi, n_samples, Bx_len, error, match",
    [
        ([0, 2, 1], 3, 3, IndexError, r"Bi\[1\] = 2 is out of bounds for a matrix of 2 rows"),
        ([0, -1, 1], 3, 3, IndexError, r"Bi\[1\] = -1 is negative"),
        ([0, 2**32, 1], 3, 3, IndexError, r"Bi\[1\] = 4294967296 is out of bounds"),
        ([0, 1, 1], 4, 4, ValueError, "Bi has 3 entries, fewer than the 4 the call needs"),
        ([0, 1, 1], 3, 2, ValueError, "Bx has 2 entries, fewer than the 3 the call needs"),
    ],
)
@pytest.mark.parametrize("name", ["csr_sample_values", "csr_sample_values_sorted", "csr_sample_values_canonical"])
@pytest.mark.parametrize("num_threads", [1, 2])
def test_samples_outside_the_arrays_are_refused(csrcore, Bi, n_samples, Bx_len, error, match, name, num_threads):
    A = sp.csr_matrix(np.array([[1.0, 0, 2], [0, 3, 0]]))
    values = A.data.view(np.uint64) if name.endswith("canonical") else A.data
    with pytest.raises(error, match=match):
        getattr(csrcore, name)(2, A.indptr, A.indices, values, n_samples, np.array(Bi, np.int64),
                               np.array([0, 1, 2, 0]), np.zeros(Bx_len, values.dtype), num_threads)


def test_row_pointers_outside_aj_are_refused(csrcore):
    A = sp.csr_matrix(np.array([[1.0, 0, 2], [0, 3, 0]]))
    with pytest.raises(ValueError, match=r"Ap\[1\] = 2 and Ap\[2\] = 5 do not delimit a row of the stored entries \(3 entries\)"):
        csrcore.csr_sample_values(2, np.array([0, 2, 5], np.int32), A.indices, A.data, 1, np.array([1]),
                                  np.array([1]), np.zeros(1), 1)
