// The MALAT1 cell mask: whether each CSR row stores an entry in the MALAT1 column, by binary
// search of sorted rows, by a scan that stops at the first match, or by a full scan that also
// reports whether the rows are canonical and sorted.
#pragma once

#include "cell_sums.hpp"

#include <atomic>
#include <type_traits>
#include <utility>

namespace vardle::screen {

enum class Malat1Search { sorted, scan, check };

// (has_canonical_format, has_sorted_indices) of every row: both start true and are only cleared.
struct RowOrder {
    std::atomic<bool> canonical{true};
    std::atomic<bool> sorted{true};
};

template <Malat1Search Search, class Index>
uint8_t row_holds(const Index* indices, size_t first, size_t last, Index v, RowOrder& order) {
    if constexpr (Search == Malat1Search::sorted) {
        // Lower bound: the first position whose index is not below v.
        size_t lo = first;
        int64_t len = static_cast<int64_t>(last - first);
        while (len > 0) {
            const int64_t half = len / 2;
            if (indices[lo + half] < v) {
                lo += half + 1;
                len -= half + 1;
            } else {
                len = half;
            }
        }
        return lo != last && indices[lo] == v;
    } else if constexpr (Search == Malat1Search::scan) {
        for (size_t j = first; j < last; ++j)
            if (indices[j] == v) return 1;
        return 0;
    } else {
        // Or-ing the comparisons as integers of the index's width, rather than and-ing bools, lets
        // the loop vectorise: 2 instructions an entry instead of 14.
        using U = std::make_unsigned_t<Index>;
        U found = indices[first] == v, repeated_or_decreasing = 0, decreasing = 0;
#pragma omp simd reduction(| : found, repeated_or_decreasing, decreasing)
        for (size_t j = first + 1; j < last; ++j) {
            const Index prev = indices[j - 1], cur = indices[j];
            repeated_or_decreasing |= static_cast<U>(prev >= cur);
            decreasing |= static_cast<U>(prev > cur);
            found |= static_cast<U>(cur == v);
        }
        if (repeated_or_decreasing) order.canonical.store(false, std::memory_order_relaxed);
        if (decreasing) order.sorted.store(false, std::memory_order_relaxed);
        return found != 0;
    }
}

// malat1_mask_csr (Malat1Search::sorted), malat1_mask_csr_scan (scan) and malat1_mask_csr_check
// (check, which returns the row-order flags).
template <Malat1Search Search, class Index>
auto malat1_mask(std::span<const Index> indices, std::span<const Index> indptr, Index MALAT1_index,
                                  std::span<Flag> MALAT1_mask, uint32_t num_threads) {
    const uint64_t num_cells = counted_lines(indptr, "cells");
    require_entries(MALAT1_mask, num_cells, "MALAT1_mask");
    // Only the structure is read, so the rows need only lie inside indices.
    const LinePointers<Index> rows{indptr, indices.size(), indices.size(), "row"};
    RowOrder order;
    Team::capped(num_threads, num_cells).for_lines(indptr, [&](uint64_t row) {
        const auto [first, last] = rows(row);
        MALAT1_mask[row].value = first < last ? row_holds<Search>(indices.data(), first, last, MALAT1_index, order) : 0;
    });
    if constexpr (Search == Malat1Search::check)
        return std::pair{order.canonical.load(std::memory_order_relaxed), order.sorted.load(std::memory_order_relaxed)};
}

}  // namespace vardle::screen
