// The order of column indices within rows: the canonical-format and sorted-indices tests.
#pragma once

#include "../common/team.hpp"
#include "entry_access.hpp"
#include "scan.hpp"

#include <algorithm>
#include <cstdint>
#include <span>

namespace vardle::csrcore {

// ---------------------------------------------------------------------------------------------
// Format tests

// Whether row i breaks the canonical format (Canonical) or the sorted order of its column indices.
template <bool Canonical, class Index>
bool row_breaks_order(std::span<const Index> Ap, std::span<const Index> Aj, uint64_t i) {
    const Index start = Ap[i], end = Ap[i + 1];
    if (Canonical && start > end) return true;
    // Only rows of two or more positions are read.
    if (!(start < end) || start + 1 == end) return false;
    line_extent(i, start, end, Aj.size(), LineNames{"Ap", "row", "Aj"});
    const Index* cols = Aj.data() + start;
    const uint64_t pairs = static_cast<uint64_t>(end - start) - 1;
    unsigned broken = 0;
#pragma omp simd reduction(| : broken)
    for (uint64_t k = 0; k < pairs; ++k) {
        if constexpr (Canonical)
            broken |= static_cast<unsigned>(cols[k + 1] <= cols[k]);
        else
            broken |= static_cast<unsigned>(cols[k + 1] < cols[k]);
    }
    return broken != 0;
}

// csr_has_canonical_format (Canonical) and csr_has_sorted_indices.
template <bool Canonical, class Index>
bool rows_in_order(uint32_t n_row, std::span<const Index> Ap, std::span<const Index> Aj, uint32_t num_threads) {
    if (n_row == 0) return true;
    require_entries(Ap, n_row + uint64_t{1}, "Ap");
    // One row per block: the region's status is looked at before every row.
    return !Team::capped(num_threads, n_row).scan_until(n_row, 1, [&](uint64_t begin, uint64_t end) {
        for (uint64_t i = begin; i < end; ++i)
            if (row_breaks_order<Canonical>(Ap, Aj, i)) return true;
        return false;
    });
}

}  // namespace vardle::csrcore
