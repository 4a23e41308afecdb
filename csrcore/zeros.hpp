// Removal of explicitly stored zeros from a CSR matrix, in place.
#pragma once

#include "entry_access.hpp"

#include <algorithm>
#include <cstdint>
#include <span>

namespace vardle::csrcore {

// Keeps every entry whose value differs from zero; for floating-point values 0.0 and -0.0 go
// while NaN stays, since a stored NaN marks a missing value, not a zero.
template <class Index, class Value>
void csr_eliminate_zeros(uint32_t n_row, uint32_t /* n_col */, std::span<Index> Ap, std::span<Index> Aj,
                         std::span<Value> Ax) {
    if (n_row == 0) return;
    require_entries(Ap, n_row + uint64_t{1}, "Ap");
    const uint64_t stored = std::min(Aj.size(), Ax.size());
    // Each row starts where the previous one ended before the rewrite, the first at 0. The entries
    // kept are packed to the front, which stays behind the rows still to be read only while the
    // pointers never decrease: they are all checked before anything moves.
    for (uint64_t i = 0; i < n_row; ++i) {
        const Index start = i == 0 ? Index{0} : Ap[i], end = Ap[i + 1];
        if (i > 0) require_ordered_line(i, start, end, kRowsOfA);
        line_extent(i, start, end, stored, kRowsOfA);
    }
    Index nnz = 0, row_end = 0;
    for (uint64_t i = 0; i < n_row; ++i) {
        Index jj = row_end;
        row_end = Ap[i + 1];
        for (; jj < row_end; ++jj) {
            const Value x = Ax[jj];
            if (x != Value(0)) {
                Aj[nnz] = Aj[jj];
                Ax[nnz] = x;
                ++nnz;
            }
        }
        Ap[i + 1] = nnz;
    }
}

}  // namespace vardle::csrcore
