"""Column indexing (csr_column_index1/2) against SciPy's A[:, cols], and outer indexing
(csr_outer_index1/2) against A[np.ix_(rows, cols)]."""

import numpy as np
import pytest
import scipy.sparse as sp

from csr_testing import (INDEX, INTEGER, THREADS, VALUES, assert_same_csr, column_index, column_order, empty_outputs,
                         outer_index, random_csr)

rng = np.random.default_rng(11)
COLUMNS = {
    "repeats, any order": rng.integers(0, 60, 150),
    "all, reversed": np.arange(59, -1, -1),
    "one": np.array([17]),
    "none": np.zeros(0, np.int64),
}
ROWS = {
    "repeats, any order": rng.integers(0, 200, 300),
    "all, reversed": np.arange(199, -1, -1),
    "none": np.zeros(0, np.int64),
}


def requests_prefix(cols, n_col):
    return np.cumsum(np.bincount(np.asarray(cols, np.int64), minlength=n_col))


@pytest.mark.parametrize("index", INDEX)
@pytest.mark.parametrize("value, bits", VALUES)
@pytest.mark.parametrize("num_threads", THREADS)
@pytest.mark.parametrize("canonical", [True, False])
def test_column_index_matches_scipy(csrcore, index, value, bits, num_threads, canonical):
    A = random_csr(200, 60, 0.15, index, value, canonical=canonical)
    for name, cols in COLUMNS.items():
        B, col_offsets = column_index(csrcore, A, cols, num_threads)
        assert_same_csr(B, A[:, cols])
        np.testing.assert_array_equal(col_offsets, requests_prefix(cols, 60))


@pytest.mark.parametrize("integer", INTEGER)
def test_column_index_accepts_every_integer_type(csrcore, integer):
    A = random_csr(100, 60, 0.2)
    cols = COLUMNS["repeats, any order"].astype(integer)
    assert_same_csr(column_index(csrcore, A, cols, 3)[0], A[:, cols.astype(np.int64)])


@pytest.mark.parametrize("index", INDEX)
@pytest.mark.parametrize("value, bits", VALUES)
@pytest.mark.parametrize("num_threads", THREADS)
@pytest.mark.parametrize("canonical", [True, False])
def test_outer_index_matches_scipy(csrcore, index, value, bits, num_threads, canonical):
    A = random_csr(200, 60, 0.15, index, value, canonical=canonical)
    for rows in ROWS.values():
        for cols in COLUMNS.values():
            B, col_offsets = outer_index(csrcore, A, rows, cols, num_threads)
            assert_same_csr(B, A[np.ix_(rows, cols)])
            np.testing.assert_array_equal(col_offsets, requests_prefix(cols, 60))


@pytest.mark.parametrize("row_type, col_type", [(np.int32, np.uint64), (np.uint32, np.int32), (np.uint64, np.int64)])
def test_outer_index_roles_are_independent(csrcore, row_type, col_type):
    A = random_csr(200, 60, 0.15, np.int64, np.float32)
    rows, cols = ROWS["repeats, any order"].astype(row_type), COLUMNS["repeats, any order"].astype(col_type)
    B, _ = outer_index(csrcore, A, rows, cols, 2)
    assert_same_csr(B, A[np.ix_(rows.astype(np.int64), cols.astype(np.int64))])


def one_row(columns):
    values = np.array([1.5, -2.5], np.float32)  # a, b
    return sp.csr_matrix((values, np.array(columns, np.int32), np.array([0, 2], np.int32)), shape=(1, 6))


@pytest.mark.parametrize("num_threads", [1, 2])
def test_copies_follow_storage_then_col_order(csrcore, num_threads):
    # Columns 2 (a) and 5 (b), col_idxs [5, 2, 5], col_order [1, 0, 2]: columns 1, 0, 2 with a, b, b.
    A = one_row([2, 5])
    A = sp.vstack([A, A], format="csr")  # two rows, so that two threads can share them
    col_offsets, Bp = np.zeros(6, np.int32), np.zeros(3, np.int32)
    cols = np.array([5, 2, 5])
    csrcore.csr_column_index1(3, cols, 2, 6, A.indptr, A.indices, col_offsets, Bp, num_threads)
    np.testing.assert_array_equal(col_offsets, [0, 0, 1, 1, 1, 3])
    np.testing.assert_array_equal(Bp, [0, 3, 6])
    Bj, Bx = np.zeros(6, np.int32), np.zeros(6, np.float32)
    csrcore.csr_column_index2(np.array([1, 0, 2]), col_offsets, 4, A.indptr, A.indices, A.data.view(np.uint32), Bp,
                              Bj, Bx.view(np.uint32), num_threads)
    np.testing.assert_array_equal(Bj, [1, 0, 2] * 2)
    np.testing.assert_array_equal(Bx, [1.5, -2.5, -2.5] * 2)
    # Outer: columns 4 (a) then 1 (b) stored in this order, col_indices [1, 4, 4]: columns 1, 2, 0.
    A = one_row([4, 1])
    rows = np.array([0, 0])
    csrcore.csr_outer_index1(rows, np.array([1, 4, 4]), 5, A.indptr, A.indices, col_offsets, Bp, num_threads)
    np.testing.assert_array_equal(col_offsets[:5], [0, 1, 1, 1, 3])
    np.testing.assert_array_equal(Bp, [0, 3, 6])
    csrcore.csr_outer_index2(rows, np.array([0, 1, 2]), col_offsets, 2, A.indptr, A.indices, A.data.view(np.uint32),
                             Bp, Bj, Bx.view(np.uint32), num_threads)
    np.testing.assert_array_equal(Bj, [1, 2, 0] * 2)
    np.testing.assert_array_equal(Bx, [1.5, 1.5, -2.5] * 2)


def test_int32_output_columns_are_the_low_bits_of_col_order(csrcore):
    A = one_row([2, 5])
    col_offsets, Bp = np.zeros(6, np.int32), np.zeros(2, np.int32)
    csrcore.csr_column_index1(2, np.array([2, 5]), 1, 6, A.indptr, A.indices, col_offsets, Bp, 1)
    Bj, Bx = np.zeros(2, np.int32), np.zeros(2, np.uint32)
    col_order = np.array([2**32 + 7, -(2**32) + 1])
    csrcore.csr_column_index2(col_order, col_offsets, 2, A.indptr, A.indices, A.data.view(np.uint32), Bp, Bj, Bx, 1)
    np.testing.assert_array_equal(Bj, [7, 1])
    csrcore.csr_outer_index2(np.array([0]), col_order, col_offsets, 2, A.indptr, A.indices, A.data.view(np.uint32),
                             Bp, Bj, Bx, 1)
    np.testing.assert_array_equal(Bj, [7, 1])


@pytest.mark.parametrize("num_threads, extra", [(1, 0), (2, -7)])
def test_offsets_beyond_the_columns(csrcore, num_threads, extra):
    # Serially all of col_offsets is cleared; a team clears only the counted columns.
    A = random_csr(20, 6, 0.5)
    cols = np.array([5, 0, 3])
    for count in ("column", "outer"):
        col_offsets, Bp = np.full(9, -7, np.int32), np.zeros(21, np.int32)
        if count == "column":
            csrcore.csr_column_index1(3, cols, 20, 6, A.indptr, A.indices, col_offsets, Bp, num_threads)
        else:
            csrcore.csr_outer_index1(np.arange(20), cols, 6, A.indptr, A.indices, col_offsets, Bp, num_threads)
        np.testing.assert_array_equal(col_offsets, [1, 1, 1, 2, 2, 3, extra, extra, extra])
        np.testing.assert_array_equal(Bp, A[:, cols].indptr)


def test_no_rows(csrcore):
    A = random_csr(20, 6, 0.5)
    col_offsets, Bp = np.full(6, -7, np.int32), np.full(3, -7, np.int32)
    csrcore.csr_column_index1(2, np.array([1, 1]), 0, 6, A.indptr, A.indices, col_offsets, Bp, 4)
    np.testing.assert_array_equal(col_offsets, [0, 2, 2, 2, 2, 2])
    np.testing.assert_array_equal(Bp, [0, -7, -7])
    col_offsets[:] = Bp[:] = -7
    csrcore.csr_outer_index1(np.zeros(0, np.int32), np.array([1, 1]), 6, A.indptr, A.indices, col_offsets, Bp, 4)
    np.testing.assert_array_equal(col_offsets, [0, 2, 2, 2, 2, 2])
    np.testing.assert_array_equal(Bp, [0, -7, -7])
    Bj = np.full(3, -7, np.int32)
    csrcore.csr_outer_index2(np.zeros(0, np.int32), np.array([0, 1]), col_offsets, 0, A.indptr, A.indices,
                             A.data.view(np.uint32), Bp, Bj, np.zeros(3, np.uint32), 8)
    assert (Bj == -7).all()


@pytest.mark.parametrize("num_threads", [1, 3])
def test_fill_team_is_capped_by_the_rows_of_a(csrcore, num_threads):
    # One selected row of a 100-row matrix (a team of 8), five selected rows of a 1-row matrix (serial).
    for A, rows in ((random_csr(100, 30, 0.3), np.array([42])), (random_csr(1, 30, 0.5), np.zeros(5, np.int64))):
        cols = np.arange(29, -1, -1)
        assert_same_csr(outer_index(csrcore, A, rows, cols, num_threads, fill_threads=8)[0], A[np.ix_(rows, cols)])


def test_serial_column_fill_reads_neither_ap_nor_bp(csrcore):
    A = random_csr(50, 20, 0.3, seed=4)
    cols = np.array([3, 19, 3, 0])
    B, col_offsets = column_index(csrcore, A, cols, 1)
    Bj, Bx = np.full(B.nnz, -7, np.int32), np.zeros(B.nnz, np.uint32)
    csrcore.csr_column_index2(column_order(cols), col_offsets, A.nnz, np.array([0], np.int32), A.indices,
                              A.data.view(np.uint32), None, Bj, Bx, 1)
    np.testing.assert_array_equal(Bj, B.indices)


def column_args(csrcore, **changes):
    """Valid arguments of both column passes over a small matrix, with some replaced."""
    A = random_csr(30, 10, 0.4, seed=6)
    cols = np.array([1, 9, 4, 4])
    B, col_offsets = column_index(csrcore, A, cols, 1)
    first = dict(n_idx=4, col_idxs=cols, n_row=30, n_col=10, Ap=A.indptr, Aj=A.indices,
                 col_offsets=np.zeros(10, np.int32), Bp=np.zeros(31, np.int32))
    second = dict(col_order=column_order(cols), col_offsets=col_offsets, nnz=A.nnz, Ap=A.indptr, Aj=A.indices,
                  Ax=A.data.view(np.uint32), Bp=B.indptr.astype(np.int32), Bj=np.zeros(B.nnz, np.int32),
                  Bx=np.zeros(B.nnz, np.uint32))
    for key, value in changes.items():
        target = first if key.startswith("1:") else second
        target[key[2:]] = value
    return first, second


def bad_aj(n):
    A = random_csr(30, 10, 0.4, seed=6)
    Aj = A.indices.copy()
    Aj[n] = 10
    return Aj


@pytest.mark.parametrize(
    "changes, error, match",
    [
        ({"1:col_idxs": np.array([1, 9, 10, 4])}, IndexError, r"col_idxs\[2\] = 10 is out of bounds for a matrix of 10 columns"),
        ({"1:col_idxs": np.array([1, -1, 4, 4])}, IndexError, r"col_idxs\[1\] = -1 is negative"),
        ({"1:col_idxs": np.array([1, 9])}, ValueError, "col_idxs has 2 entries, fewer than the 4 the call needs"),
        ({"1:col_offsets": np.zeros(9, np.int32)}, ValueError, "col_offsets has 9 entries, fewer than the 10"),
        ({"1:Bp": np.zeros(30, np.int32)}, ValueError, "Bp has 30 entries, fewer than the 31"),
        ({"1:Ap": np.zeros(30, np.int32)}, ValueError, "Ap has 30 entries, fewer than the 31"),
        ({"1:Aj": bad_aj(5)}, IndexError, r"Aj\[5\] = 10 is out of bounds for a matrix of 10 columns"),
        ({"2:Bj": np.zeros(3, np.int32)}, ValueError, r"Bj \(3 entries\) and Bx \(\d+ entries\) are too short"),
        ({"2:col_order": np.zeros(3, np.int64)}, ValueError, "positions .* of col_order, which has 3 entries"),
        ({"2:Aj": bad_aj(5)}, IndexError, r"Aj\[5\] = 10 is out of bounds for col_offsets of 10 entries"),
        ({"2:nnz": 10**6}, ValueError, "Aj has .* entries, fewer than the 1000000 the call needs"),
        ({"2:Ap": np.zeros(0, np.int32)}, ValueError, "Ap has 0 entries, fewer than the 1"),
    ],
)
@pytest.mark.parametrize("num_threads", [1, 2])
def test_column_indices_outside_the_arrays_are_refused(csrcore, changes, error, match, num_threads):
    if num_threads == 2 and "2:nnz" in changes:
        pytest.skip("only the serial fill pass reads nnz")
    first, second = column_args(csrcore, **changes)
    with pytest.raises(error, match=match):
        if any(key.startswith("1:") for key in changes):
            csrcore.csr_column_index1(**first, num_threads=num_threads)
        else:
            csrcore.csr_column_index2(**second, num_threads=num_threads)


def outer_args(csrcore, **changes):
    A = random_csr(30, 10, 0.4, seed=6)
    rows, cols = np.array([3, 29, 3, 0]), np.array([1, 9, 4, 4])
    B, col_offsets = outer_index(csrcore, A, rows, cols, 1)
    first = dict(row_indices=rows, col_indices=cols, num_columns=10, Ap=A.indptr, Aj=A.indices,
                 col_offsets=np.zeros(10, np.int32), Bp=np.zeros(5, np.int32))
    second = dict(row_indices=rows, col_order=column_order(cols), col_offsets=col_offsets, nnz=0, Ap=A.indptr,
                  Aj=A.indices, Ax=A.data.view(np.uint32), Bp=B.indptr.astype(np.int32),
                  Bj=np.zeros(B.nnz, np.int32), Bx=np.zeros(B.nnz, np.uint32))
    for key, value in changes.items():
        target = first if key.startswith("1:") else second
        target[key[2:]] = value
    return first, second


@pytest.mark.parametrize(
    "changes, error, match",
    [
        ({"1:row_indices": np.array([3, 30, 0])}, IndexError, r"row_indices\[1\] = 30 is out of bounds for a matrix of 30 rows"),
        ({"1:row_indices": np.array([3, 2**32 + 1])}, IndexError, r"row_indices\[1\] = 4294967297 is out of bounds"),
        ({"1:col_indices": np.array([1, 10])}, IndexError, r"col_indices\[1\] = 10 is out of bounds for a matrix of 10 columns"),
        ({"1:col_offsets": np.zeros(9, np.int32)}, ValueError, "col_offsets has 9 entries, fewer than the 10"),
        ({"1:Bp": np.zeros(4, np.int32)}, ValueError, "Bp has 4 entries, fewer than the 5"),
        ({"1:Aj": bad_aj(0)}, IndexError, r"Aj\[0\] = 10 is out of bounds for a matrix of 10 columns"),
        ({"2:row_indices": np.array([3, -29, 3, 0])}, IndexError, r"row_indices\[1\] = -29 is negative"),
        ({"2:Bp": np.zeros(4, np.int32)}, ValueError, "Bp has 4 entries, fewer than the 5"),
        ({"2:Bj": np.zeros(2, np.int32)}, ValueError, r"Bj \(2 entries\) and Bx \(\d+ entries\) are too short"),
        ({"2:Bp": np.array([0, -1, 3, 5, 9], np.int32)}, ValueError, r"Bp\[1\] = -1 is a negative position"),
    ],
)
@pytest.mark.parametrize("num_threads", [1, 2])
def test_outer_indices_outside_the_arrays_are_refused(csrcore, changes, error, match, num_threads):
    first, second = outer_args(csrcore, **changes)
    with pytest.raises(error, match=match):
        if any(key.startswith("1:") for key in changes):
            csrcore.csr_outer_index1(**first, num_threads=num_threads)
        else:
            csrcore.csr_outer_index2(**second, num_threads=num_threads)


def copies_oracle(A, rows, cols, col_order):
    """B of A[rows][:, cols] for any col_order, built with NumPy: each stored entry of the selected
    rows repeated once per request of its column, in storage order, its copies in col_order order."""
    counts = np.bincount(np.asarray(cols, np.int64), minlength=A.shape[1])
    first_copy = np.cumsum(counts) - counts
    indptr = A.indptr.astype(np.int64)
    picked = np.concatenate([np.arange(indptr[r], indptr[r + 1]) for r in rows] + [np.zeros(0, np.int64)])
    columns = A.indices[picked].astype(np.int64)
    repeats = counts[columns]
    within = np.arange(repeats.sum()) - np.repeat(np.cumsum(repeats) - repeats, repeats)
    Bj = col_order[np.repeat(first_copy[columns], repeats) + within].astype(A.indptr.dtype)
    Bx = np.repeat(A.data[picked], repeats)
    row_sums = [counts[A.indices[indptr[r] : indptr[r + 1]]].sum() for r in rows]
    Bp = np.concatenate([[0], np.cumsum(row_sums, dtype=np.int64)]).astype(A.indptr.dtype)
    return Bp, Bj, Bx


def table_case(name):
    """(A, cols, col_order): matrices large and wide enough for the kernels' column tables, and
    requests at each of their limits."""
    rng = np.random.default_rng(5)
    if name == "more than 65,536 columns":
        A, cols = random_csr(40, 70_000, 0.02, seed=1), rng.integers(0, 70_000, 3000)
    elif name == "more than 8,192 copied columns":
        A, cols = random_csr(60, 20_000, 0.1, seed=2), rng.permutation(20_000)[:9000]
    elif name == "a column requested 300 times":
        A, cols = random_csr(100, 200, 0.2, seed=3), np.concatenate([rng.integers(0, 200, 40), np.full(300, 7)])
    else:  # output columns beyond 32 bits: int32 indices keep their low bits
        A, cols = random_csr(100, 100, 0.2, seed=4), rng.integers(0, 100, 60)
        return A, cols, column_order(cols) + np.int64(2**32) * rng.integers(-2, 3, 60)
    return A, cols, column_order(cols)


TABLE_CASES = ["more than 65,536 columns", "more than 8,192 copied columns", "a column requested 300 times",
               "output columns beyond 32 bits"]


@pytest.mark.parametrize("case", TABLE_CASES)
@pytest.mark.parametrize("index", INDEX)
@pytest.mark.parametrize("num_threads", [1, 3])
def test_column_tables_at_their_limits(csrcore, case, index, num_threads):
    A, cols, col_order = table_case(case)
    A.indptr, A.indices = A.indptr.astype(index), A.indices.astype(index)
    n_row, n_col = A.shape
    Ax = A.data.view(np.uint32)
    rows = np.random.default_rng(6).integers(0, n_row, n_row // 2)
    for selection in ("columns", "outer"):
        col_offsets = np.full(n_col, -7, index)
        if selection == "columns":
            Bp = np.full(n_row + 1, -7, index)
            csrcore.csr_column_index1(cols.size, cols, n_row, n_col, A.indptr, A.indices, col_offsets, Bp, num_threads)
            expected = copies_oracle(A, range(n_row), cols, col_order)
        else:
            Bp = np.full(rows.size + 1, -7, index)
            csrcore.csr_outer_index1(rows, cols, n_col, A.indptr, A.indices, col_offsets, Bp, num_threads)
            expected = copies_oracle(A, rows, cols, col_order)
        np.testing.assert_array_equal(Bp, expected[0])
        Bj, Bx = empty_outputs(int(Bp[-1]), index, np.float32)
        if selection == "columns":
            csrcore.csr_column_index2(col_order, col_offsets, A.nnz, A.indptr, A.indices, Ax, Bp, Bj, Bx, num_threads)
        else:
            csrcore.csr_outer_index2(rows, col_order, col_offsets, A.nnz, A.indptr, A.indices, Ax, Bp, Bj, Bx,
                                     num_threads)
        np.testing.assert_array_equal(Bj, expected[1])
        np.testing.assert_array_equal(Bx, expected[2].view(np.uint32))
