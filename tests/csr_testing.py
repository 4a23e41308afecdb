"""Matrices and call sequences shared by the tests of csrcore's indexing kernels."""

import numpy as np
import scipy.sparse as sp

INDEX = [np.int32, np.int64]
INTEGER = [np.int32, np.uint32, np.int64, np.uint64]
# Value types with the unsigned type of their bits, as the kernels that only move values take them.
VALUES = [(np.float32, np.uint32), (np.float64, np.uint64), (np.int32, np.uint32), (np.int64, np.uint64)]
THREADS = [1, 2, 7, 8]

# Bit patterns that arithmetic would change: a NaN with a payload, negative zero, a subnormal.
SPECIAL_BITS = {np.float32: [0x7FC01234, 0x80000000, 0x00000001], np.float64: [0x7FF8000000001234, 1 << 63, 1]}


def bits_of(dtype):
    return np.uint32 if np.dtype(dtype).itemsize == 4 else np.uint64


def random_csr(n_row, n_col, density, index=np.int32, value=np.float32, seed=0, canonical=True):
    """A CSR matrix with empty rows among the others. Not canonical: columns drawn with repeats and
    stored in random order, so that rows hold duplicates and decreasing pairs. Values are small
    integers (sums are exact in any order), with a few special float bit patterns."""
    rng = np.random.default_rng(seed)
    lengths = rng.binomial(n_col, density, n_row) * (rng.random(n_row) > 0.1)
    rows = []
    for length in lengths:
        if canonical:
            rows.append(np.sort(rng.choice(n_col, length, replace=False)))
        else:
            rows.append(rng.integers(0, n_col, length))
    indptr = np.concatenate([[0], np.cumsum(lengths)]).astype(index)
    indices = np.concatenate(rows + [np.zeros(0, np.int64)]).astype(index)
    data = rng.integers(-500, 500, indices.size).astype(value)
    if value in SPECIAL_BITS and data.size > 10:
        bits = data.view(bits_of(value))
        for k, pattern in enumerate(SPECIAL_BITS[value]):
            bits[rng.integers(0, data.size, 3)] = pattern
    A = sp.csr_matrix((data, indices, indptr), shape=(n_row, n_col))
    A.indptr, A.indices = indptr, indices  # SciPy narrows small int64 index arrays to int32
    return A


def row_order_matrix():
    """Row 0: sorted, distinct. Row 1: a repeated index. Row 2: a decreasing pair. Row 3: empty.
    Row 4: one entry. Rows 0 and 5 are each sorted, but 5 starts below 0's end."""
    indptr = np.array([0, 3, 6, 9, 9, 10, 12], np.int32)
    indices = np.array([1, 4, 7, 3, 5, 5, 2, 8, 6, 9, 0, 2], np.int32)
    return sp.csr_matrix((np.arange(12, dtype=np.float32), indices, indptr), shape=(6, 10))


def assert_same_csr(B, expected):
    """Equal arrays, values compared bit for bit."""
    np.testing.assert_array_equal(B.indptr, expected.indptr)
    np.testing.assert_array_equal(B.indices, expected.indices)
    bits = bits_of(B.data.dtype)
    np.testing.assert_array_equal(B.data.view(bits), expected.data.view(bits))


def empty_outputs(n, index, value):
    """Bj and Bx of n entries filled with a sentinel, so that stray and missing writes show."""
    return np.full(n, -7, index), np.full(n, 0x5A, bits_of(value))


def row_slice(f, A, start, stop, step, num_threads, Bp=None):
    """Runs a row-slicing kernel with the Bp that the caller computes; returns (result, B, Bj)."""
    rows = list(range(start, stop, step))
    given = Bp is not None
    if not given:
        lengths = np.diff(A.indptr.astype(np.int64))[rows] if rows else np.zeros(0, np.int64)
        Bp = np.concatenate([[0], np.cumsum(lengths)]).astype(A.indptr.dtype)
    Bj, Bx = empty_outputs(int(Bp.max()), A.indptr.dtype, A.data.dtype)
    bits = bits_of(A.data.dtype)
    result = f(start, stop, step, A.indptr, A.indices, A.data.view(bits), Bp, Bj, Bx, num_threads)
    B = None if given else sp.csr_matrix((Bx.view(A.data.dtype), Bj, Bp), shape=(len(rows), A.shape[1]))
    return result, B, Bj


def submatrix(csrcore, A, ir0, ir1, ic0, ic1, num_threads, count="get_csr_submatrix1", fill="get_csr_submatrix2"):
    """The two passes of A[ir0:ir1, ic0:ic1]; returns (count pass result, B)."""
    index = A.indptr.dtype
    Bp = np.full(ir1 - ir0 + 2, -7, index)  # one entry more than needed: it must stay untouched
    n_row, n_col = A.shape
    result = getattr(csrcore, count)(n_row, n_col, A.indptr, A.indices, ir0, ir1, ic0, ic1, Bp, num_threads)
    assert Bp[-1] == -7
    Bp = Bp[:-1]
    Bj, Bx = empty_outputs(int(Bp[-1]), index, A.data.dtype)
    getattr(csrcore, fill)(n_row, n_col, A.indptr, A.indices, A.data.view(bits_of(A.data.dtype)), ir0, ir1, ic0, ic1,
                           Bp, Bj, Bx, num_threads)
    return result, sp.csr_matrix((Bx.view(A.data.dtype), Bj, Bp), shape=(ir1 - ir0, ic1 - ic0))


def column_order(cols):
    """What the caller builds between the passes: the positions of cols grouped by column."""
    return np.argsort(np.asarray(cols, np.int64)).astype(np.int64)


def column_index(csrcore, A, cols, num_threads, fill_threads=None):
    """The two passes of A[:, cols]; returns (B, col_offsets)."""
    index = A.indptr.dtype
    n_row, n_col = A.shape
    col_offsets = np.full(n_col, -7, index)
    Bp = np.full(n_row + 1, -7, index)
    csrcore.csr_column_index1(len(cols), cols, n_row, n_col, A.indptr, A.indices, col_offsets, Bp, num_threads)
    Bj, Bx = empty_outputs(int(Bp[-1]), index, A.data.dtype)
    csrcore.csr_column_index2(column_order(cols), col_offsets, A.nnz, A.indptr, A.indices,
                              A.data.view(bits_of(A.data.dtype)), Bp, Bj, Bx,
                              num_threads if fill_threads is None else fill_threads)
    return sp.csr_matrix((Bx.view(A.data.dtype), Bj, Bp), shape=(n_row, len(cols))), col_offsets


def outer_index(csrcore, A, rows, cols, num_threads, fill_threads=None):
    """The two passes of A[rows][:, cols]; returns (B, col_offsets)."""
    index = A.indptr.dtype
    col_offsets = np.full(A.shape[1], -7, index)
    Bp = np.full(len(rows) + 1, -7, index)
    csrcore.csr_outer_index1(rows, cols, A.shape[1], A.indptr, A.indices, col_offsets, Bp, num_threads)
    Bj, Bx = empty_outputs(int(Bp[-1]), index, A.data.dtype)
    csrcore.csr_outer_index2(rows, column_order(cols), col_offsets, A.nnz, A.indptr, A.indices,
                             A.data.view(bits_of(A.data.dtype)), Bp, Bj, Bx,
                             num_threads if fill_threads is None else fill_threads)
    return sp.csr_matrix((Bx.view(A.data.dtype), Bj, Bp), shape=(len(rows), len(cols))), col_offsets
