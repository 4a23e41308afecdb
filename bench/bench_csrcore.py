"""csrcore kernels against SciPy's equivalent operations."""

import numpy as np

from harness import best_time, cells_by_genes, module


def run(report, scale, threads):
    csrcore = module("csrcore")
    A = cells_by_genes(int(200_000 * scale), 20_000, 1500)
    n_row = A.shape[0]
    bits = np.uint32
    Ax = A.data.view(bits)

    # Row selection: half as many random rows as A has, with repeats, A[rows].
    rows = np.random.default_rng(1).integers(0, n_row, n_row // 2).astype(np.int32)
    lengths = np.diff(A.indptr)[rows]
    Bp = np.zeros(rows.size + 1, A.indptr.dtype)
    np.cumsum(lengths, out=Bp[1:])
    Bj = np.empty(Bp[-1], A.indices.dtype)
    Bx = np.empty(Bp[-1], bits)
    peer = best_time(lambda: A[rows], repeat=2)
    nbytes = 2 * int(Bp[-1]) * (A.indices.itemsize + A.data.itemsize)
    for t in (1, threads):
        ours = best_time(lambda: csrcore.csr_row_index(rows.size, rows, A.indptr, A.indices, Ax, Bp, Bj, Bx, t))
        report.add("csr_row_index", t, ours, peer, "A[rows]", nbytes)

    # Per-call overhead: a one-row selection, selection and conversion included.
    one = rows[:1]
    calls = 20000
    ours = best_time(lambda: [csrcore.csr_row_index(1, one, A.indptr, A.indices, Ax, Bp, Bj, Bx, 1) for _ in range(calls)])
    peer = best_time(lambda: [A[one] for _ in range(200)]) * calls / 200
    report.add("csr_row_index, one row (per call)", 1, ours / calls, peer / calls, "A[[row]]")
    del Bj, Bx

    run_indexing(report, A, threads)


def run_indexing(report, A, threads):
    """Row slicing, submatrices, column and outer indexing and value sampling against SciPy's
    indexing of the same matrix."""
    c = module("csrcore")
    bits = np.uint32
    Ax = A.data.view(bits)
    n_row, n_col = A.shape
    rng = np.random.default_rng(2)
    row_lengths = np.diff(A.indptr)

    # Row slicing: every second row, A[0:n:2].
    lengths = row_lengths[0:n_row:2]
    Bp = np.zeros(lengths.size + 1, A.indptr.dtype)
    np.cumsum(lengths, out=Bp[1:])
    Bj = np.empty(Bp[-1], A.indices.dtype)
    Bx = np.empty(Bp[-1], bits)
    peer = best_time(lambda: A[0:n_row:2], repeat=2)
    nbytes = 2 * int(Bp[-1]) * (A.indices.itemsize + A.data.itemsize)
    for name in ("csr_row_slice", "csr_row_slice_check"):
        f = getattr(c, name)
        for t in (1, threads):
            ours = best_time(lambda: f(0, n_row, 2, A.indptr, A.indices, Ax, Bp, Bj, Bx, t))
            report.add(f"{name}, step 2", t, ours, peer, "A[::2]", nbytes)
    del Bj, Bx

    # Submatrix: the middle 80% of the rows and half of the columns, A[r0:r1, c0:c1].
    r0, r1, c0, c1 = n_row // 10, n_row - n_row // 10, n_col // 4, n_col - n_col // 4
    sel = int(A.indptr[r1] - A.indptr[r0])
    Bp = np.empty(r1 - r0 + 1, A.indptr.dtype)
    peer = best_time(lambda: A[r0:r1, c0:c1], repeat=2)
    c.get_csr_submatrix1(n_row, n_col, A.indptr, A.indices, r0, r1, c0, c1, Bp, 1)
    kept = int(Bp[-1])
    Bj = np.empty(kept, A.indices.dtype)
    Bx = np.empty(kept, bits)
    args1 = (n_row, n_col, A.indptr, A.indices, r0, r1, c0, c1, Bp)
    args2 = (n_row, n_col, A.indptr, A.indices, Ax, r0, r1, c0, c1, Bp, Bj, Bx)
    for variant, scan_bytes, fill_bytes in (("", sel * 4, sel * 4 + kept * 12), ("_sorted", None, kept * 16)):
        count = getattr(c, "get_csr_submatrix1" + variant)
        fill = getattr(c, "get_csr_submatrix2" + variant)
        for t in (1, threads):
            first = best_time(lambda: count(*args1, t))
            second = best_time(lambda: fill(*args2, t))
            report.add(f"get_csr_submatrix1{variant}", t, first, peer, "A[r0:r1, c0:c1]", scan_bytes)
            report.add(f"get_csr_submatrix2{variant}", t, second, peer, "A[r0:r1, c0:c1]", fill_bytes)
            report.add(f"get_csr_submatrix{variant}, both", t, first + second, peer, "A[r0:r1, c0:c1]")
    for t in (1, threads):
        report.add("get_csr_submatrix1_check", t, best_time(lambda: c.get_csr_submatrix1_check(*args1, t)), peer,
                   "A[r0:r1, c0:c1]", sel * 4)
    del Bj, Bx

    for n_cols in (5000, 500):
        cols = rng.choice(n_col, n_cols, replace=False).astype(np.int64)
        run_column_index(report, A, threads, cols)
        # Outer indexing: a quarter of the cells in random order, the same genes.
        run_outer_index(report, A, threads, rng.permutation(n_row)[: n_row // 4].astype(np.int64), cols)

    # Value sampling: 1,000,000 (row, column) pairs, half of them stored entries, A[Bi, Bj].
    n = 1_000_000
    Bi = rng.integers(0, n_row, n)
    hits = rng.integers(0, 1500, n) % np.maximum(row_lengths[Bi], 1)
    Bjs = np.where(np.arange(n) % 2 == 0, A.indices[np.minimum(A.indptr[Bi] + hits, A.nnz - 1)],
                   rng.integers(0, n_col, n))
    peer = best_time(lambda: A[Bi, Bjs], repeat=2)
    scanned = int(row_lengths[Bi].sum()) * 4
    for name, values, out, nbytes in (("csr_sample_values", A.data, np.empty(n, A.data.dtype), scanned),
                                      ("csr_sample_values_sorted", A.data, np.empty(n, A.data.dtype), None),
                                      ("csr_sample_values_canonical", Ax, np.empty(n, bits), None)):
        f = getattr(c, name)
        for t in (1, threads):
            ours = best_time(lambda: f(n_row, A.indptr, A.indices, values, n, Bi, Bjs, out, t))
            report.add(name, t, ours, peer, "A[Bi, Bj]", nbytes)


def value_lines(A, cols, rows=None):
    """The cache lines of A.data that hold an entry of the given columns (in the given rows, all
    rows by default): a fill pass reads each of them whole, however few of its entries it copies,
    so the value traffic is these lines x 64 bytes, not the copied entries x 4."""
    if rows is None:
        positions = np.flatnonzero(np.isin(A.indices, cols))
    else:
        starts, lengths = A.indptr[rows], np.diff(A.indptr)[rows]
        positions = np.repeat(starts - np.cumsum(lengths) + lengths, lengths) + np.arange(lengths.sum())
        positions = positions[np.isin(A.indices[positions], cols)]
    return np.unique((A.data.ctypes.data + positions * A.data.itemsize) // 64).size


def run_column_index(report, A, threads, cols):
    """Column indexing A[:, cols] (cols in random order): each pass on its own and both as the
    caller runs them, with fresh output arrays and col_order built between the passes."""
    c = module("csrcore")
    bits = np.uint32
    Ax = A.data.view(bits)
    n_row, n_col = A.shape
    label = f"A[:, {cols.size} cols]"
    col_order = np.argsort(cols).astype(np.int64)
    col_offsets = np.empty(n_col, A.indptr.dtype)
    Bp = np.empty(n_row + 1, A.indptr.dtype)
    peer = best_time(lambda: A[:, cols], repeat=2)
    c.csr_column_index1(cols.size, cols, n_row, n_col, A.indptr, A.indices, col_offsets, Bp, 1)
    out = int(Bp[-1])
    Bj = np.empty(out, A.indices.dtype)
    Bx = np.empty(out, bits)
    count_bytes, fill_bytes = A.nnz * 4, A.nnz * 4 + out * 12
    # The same pass counted with the value lines it must read (see value_lines).
    line_bytes = A.nnz * 4 + value_lines(A, cols) * 64 + out * 8
    for t in (1, threads):
        first = best_time(lambda: c.csr_column_index1(cols.size, cols, n_row, n_col, A.indptr, A.indices,
                                                      col_offsets, Bp, t))
        second = best_time(lambda: c.csr_column_index2(col_order, col_offsets, A.nnz, A.indptr, A.indices, Ax, Bp,
                                                       Bj, Bx, t))
        report.add(f"csr_column_index1, {cols.size} cols", t, first, peer, label, count_bytes)
        report.add(f"csr_column_index2, {cols.size} cols", t, second, peer, label, fill_bytes)
        report.add(f"csr_column_index2, {cols.size} cols, value lines", t, second, peer, label, line_bytes)
        report.add(f"csr_column_index, both, {cols.size}", t, first + second, peer, label, count_bytes + fill_bytes)

        def whole():
            p = np.empty(n_row + 1, A.indptr.dtype)
            offsets = np.empty(n_col, A.indptr.dtype)
            c.csr_column_index1(cols.size, cols, n_row, n_col, A.indptr, A.indices, offsets, p, t)
            order = np.argsort(cols).astype(np.int64)
            j, x = np.empty(p[-1], A.indices.dtype), np.empty(p[-1], bits)
            c.csr_column_index2(order, offsets, A.nnz, A.indptr, A.indices, Ax, p, j, x, t)

        report.add(f"csr_column_index, as called, {cols.size}", t, best_time(whole, repeat=3), peer, label,
                   count_bytes + fill_bytes)


def run_outer_index(report, A, threads, rows, cols):
    """Outer indexing A[rows][:, cols], as run_column_index."""
    c = module("csrcore")
    bits = np.uint32
    Ax = A.data.view(bits)
    n_col = A.shape[1]
    label = f"A[rows][:, {cols.size} cols]"
    col_order = np.argsort(cols).astype(np.int64)
    col_offsets = np.empty(n_col, A.indptr.dtype)
    sel = int(np.diff(A.indptr)[rows].sum())
    Bp = np.empty(rows.size + 1, A.indptr.dtype)
    peer = best_time(lambda: A[rows][:, cols], repeat=2)
    c.csr_outer_index1(rows, cols, n_col, A.indptr, A.indices, col_offsets, Bp, 1)
    out = int(Bp[-1])
    Bj = np.empty(out, A.indices.dtype)
    Bx = np.empty(out, bits)
    count_bytes, fill_bytes = sel * 4, sel * 4 + out * 12
    line_bytes = sel * 4 + value_lines(A, cols, rows) * 64 + out * 8
    for t in (1, threads):
        first = best_time(lambda: c.csr_outer_index1(rows, cols, n_col, A.indptr, A.indices, col_offsets, Bp, t))
        second = best_time(lambda: c.csr_outer_index2(rows, col_order, col_offsets, A.nnz, A.indptr, A.indices, Ax,
                                                      Bp, Bj, Bx, t))
        report.add(f"csr_outer_index1, {cols.size} cols", t, first, peer, label, count_bytes)
        report.add(f"csr_outer_index2, {cols.size} cols", t, second, peer, label, fill_bytes)
        report.add(f"csr_outer_index2, {cols.size} cols, value lines", t, second, peer, label, line_bytes)
        report.add(f"csr_outer_index, both, {cols.size}", t, first + second, peer, label, count_bytes + fill_bytes)

        def whole():
            p = np.empty(rows.size + 1, A.indptr.dtype)
            offsets = np.empty(n_col, A.indptr.dtype)
            c.csr_outer_index1(rows, cols, n_col, A.indptr, A.indices, offsets, p, t)
            order = np.argsort(cols).astype(np.int64)
            j, x = np.empty(p[-1], A.indices.dtype), np.empty(p[-1], bits)
            c.csr_outer_index2(rows, order, offsets, A.nnz, A.indptr, A.indices, Ax, p, j, x, t)

        report.add(f"csr_outer_index, as called, {cols.size}", t, best_time(whole, repeat=3), peer, label,
                   count_bytes + fill_bytes)
