// Row selection B = A[rows] into caller-allocated arrays, with the optional row-order check.
#pragma once

#include "../common/team.hpp"
#include "row_copy.hpp"

namespace vardle::csrcore {

// csr_row_index, and with Check csr_row_index_check, which returns the row-order flags.
template <bool Check, class Integer, class Index, class Bits>
auto row_index(uint32_t n_row_idx, std::span<const Integer> rows, std::span<const Index> Ap,
               std::span<const Index> Aj, std::span<const Bits> Ax, std::span<Index> Bp, std::span<Index> Bj,
               std::span<Bits> Bx, uint32_t num_threads) {
    RowOrderFlags flags;
    const SourceRows<Index, Bits> A{Ap, Aj, Ax};
    const DestRows<Index, Bits> B{Bj, Bx};
    require_entries(rows, n_row_idx, "rows");

    auto copy_row = [&](uint64_t i, auto dest) {
        auto src = A.row(rows[i], "rows", i);
        if constexpr (Check) flags.scan(Aj.data() + src.first, src.second - src.first);
        B.copy(A, src, dest);
        poll_every(i);
        return src.second - src.first;
    };

    const Team team = Team::capped(num_threads, n_row_idx);
    if (team.parallel()) {
        // Each output row goes to the block that Bp gives it, so threads never overlap.
        require_entries(Bp, n_row_idx + uint64_t{1}, "Bp");
        team.for_static(n_row_idx, [&](uint64_t i) { copy_row(i, Bp[i]); });
    } else {
        // Serially the rows are packed one after another; Bp is not read.
        uint64_t dest = 0;
        for (uint64_t i = 0; i < n_row_idx; ++i) dest += copy_row(i, dest);
    }
    if constexpr (Check) return flags.result();
}

}  // namespace vardle::csrcore
