// Row slicing B = A[start:stop:step] into caller-allocated arrays, with the optional row-order check.
#pragma once

#include "../common/team.hpp"
#include "row_copy.hpp"

namespace vardle::csrcore {

// len(range(start, stop, step)), exact for all 32-bit arguments (the difference needs 33 bits).
inline uint32_t slice_length(int32_t start, int32_t stop, int32_t step) {
    const int64_t a = start, b = stop, s = step;
    if (s > 0 && a < b) return static_cast<uint32_t>((b - a + s - 1) / s);
    if (s < 0 && a > b) return static_cast<uint32_t>((a - b - s - 1) / -s);
    return 0;
}

// csr_row_slice, and with Check csr_row_slice_check, which returns the row-order flags.
template <bool Check, class Index, class Bits>
auto row_slice(int32_t start, int32_t stop, int32_t step, std::span<const Index> Ap, std::span<const Index> Aj,
               std::span<const Bits> Ax, std::span<Index> Bp, std::span<Index> Bj, std::span<Bits> Bx,
               uint32_t num_threads) {
    RowOrderFlags flags;
    const SourceRows<Index, Bits> A{Ap, Aj, Ax};
    const DestRows<Index, Bits> B{Bj, Bx};
    const uint32_t n = slice_length(start, stop, step);

    auto source = [&](int64_t row) {
        if (row < 0 || static_cast<uint64_t>(row) >= A.num_rows())
            raise(IndexError, format("row %lld of range(%d, %d, %d) is out of bounds for a matrix of %" PRIu64
                                           " rows",
                                           static_cast<long long>(row), start, stop, step, A.num_rows()));
        return A.entries(static_cast<uint64_t>(row));
    };
    auto copy = [&](std::pair<size_t, size_t> src, auto dest) {
        if constexpr (Check) flags.scan(Aj.data() + src.first, src.second - src.first);
        B.copy(A, src, dest);
        return src.second - src.first;
    };
    auto output_row = [&](uint64_t i) { return int64_t{start} + static_cast<int64_t>(i) * step; };

    const Team team = Team::capped(num_threads, n);
    if (team.parallel()) {
        // Each output row goes to the block that Bp gives it, so threads never overlap.
        require_entries(Bp, n + uint64_t{1}, "Bp");
        team.for_static(n, [&](uint64_t i) {
            copy(source(output_row(i)), Bp[i]);
            poll_every(i);
        });
    } else if constexpr (Check) {
        // Serially the rows are packed one after another; Bp is not read.
        uint64_t dest = 0;
        for (uint64_t i = 0; i < n; ++i) {
            dest += copy(source(output_row(i)), dest);
            poll_every(i);
        }
    } else {
        // The rows of range(start, stop, step) in its order, each taken as an unsigned 32-bit row
        // number, with the messages of Python's range and of the unsigned conversion: a step of 0
        // is refused before anything is copied, a negative row when the iteration reaches it.
        if (step == 0) raise(ValueError, "range() arg 3 must not be zero");
        uint64_t dest = 0;
        for (uint64_t i = 0; i < n; ++i) {
            const int64_t row = output_row(i);
            if (row < 0) raise(OverflowError, "can't convert negative value to unsigned int");
            dest += copy(source(row), dest);
            poll_every(static_cast<uint64_t>(row));
        }
    }
    if constexpr (Check) return flags.result();
}

}  // namespace vardle::csrcore
