// Parallel regions whose rows are divided by basekit's thread ranges over row pointers.
#pragma once

#include "../common/basekit_abi.hpp"
#include "../common/parallel.hpp"

#include <algorithm>
#include <cstdint>
#include <span>

namespace vardle::csrcore {

// Runs `row(k)` on a team of T threads, thread t taking the rows of get_thread_offset(indptr, t, T)
// in ascending order; indptr holds the n + 1 pointers of the rows 0 ... n - 1. A thread that
// raises leaves its own range, the others finish theirs, and the first error is raised here.
template <class Index, class Row>
void for_thread_ranges(uint32_t T, std::span<const Index> indptr, Row&& row) {
    const uint64_t n = indptr.empty() ? 0 : indptr.size() - 1;
    ParallelErrorSlot slot;
    run_region(slot, T, [&](uint32_t t) {
        const basekit::ThreadRange range = basekit::get_thread_offset<Index>(indptr, t, T);
        // A range reaching past the last row would make the kernels write past their arrays.
        const uint64_t end = std::min<uint64_t>(range.end, n);
        for (uint64_t k = range.start; k < end; ++k) row(k);
    });
    slot.rethrow_if_failed();
}

// Sets counts[0 ... n) to zero on a team of T threads, each clearing its block of the static split.
template <class Index>
void clear_in_parallel(std::span<Index> counts, uint64_t n, uint32_t T) {
    if (n == 0) return;
    ParallelErrorSlot slot;
    run_region(slot, T, [&](uint32_t t) {
        const ItemRange share = static_share(n, T, t);
        std::fill(counts.data() + share.begin, counts.data() + share.end, Index{0});
    });
    slot.rethrow_if_failed();
}

}  // namespace vardle::csrcore
