// Loops over the lines of a sparse matrix (CSR rows or CSC columns) divided among a team by
// basekit's thread ranges over their pointers.
#pragma once

#include "basekit_abi.hpp"
#include "parallel.hpp"

#include <cstdint>
#include <span>

namespace vardle {

// Runs `line(k)` for every line k of `indptr` (n + 1 pointers of n lines): in the calling thread,
// in order, with the GIL held when T < 2; otherwise on a team of T threads, thread t over the lines
// of get_thread_offset(indptr, t, T) in ascending order. A thread that raises leaves its own range,
// the others finish theirs, and the first error is raised here.
template <class Index, class Line>
void for_each_line(uint64_t T, std::span<const Index> indptr, Line&& line) {
    if (T < 2) {
        const uint64_t n = indptr.empty() ? 0 : indptr.size() - 1;
        for (uint64_t k = 0; k < n; ++k) line(k);
        return;
    }
    const auto team = static_cast<uint32_t>(T);
    ParallelErrorSlot slot;
    run_region(slot, team, [&](uint32_t t) {
        const basekit::ThreadRange range = basekit::get_thread_offset<Index>(indptr, t, team);
        for (uint64_t k = range.start; k < range.end; ++k) line(k);
    });
    slot.rethrow_if_failed();
}

}  // namespace vardle
