// Loops over the static split that hand each thread whole blocks of items, so that the work on a
// block can vectorise, and the early-stopping scan of the checks and format tests.
#pragma once

#include "../common/parallel.hpp"

#include <algorithm>
#include <cstdint>

namespace vardle::csrcore {

// Runs `share(begin, end)` once per thread over its static share of items [0, n): in the
// calling thread with the GIL held when T < 2, else on a team of T threads (an empty share is
// skipped). Errors of the team are re-raised after the region.
template <class Share>
void for_each_static_share(uint64_t T, uint64_t n, Share&& share) {
    if (T < 2) {
        if (n > 0) share(uint64_t{0}, n);
        return;
    }
    ParallelErrorSlot slot;
    const auto team = static_cast<uint32_t>(T);
    run_region(slot, team, [&](uint32_t t) {
        const ItemRange mine = static_share(n, team, t);
        if (mine.begin < mine.end) share(mine.begin, mine.end);
    });
    slot.rethrow_if_failed();
}

// Looks through items [0, n) in blocks of at most `block` items until `found(begin, end)` says
// that its block settles the call's answer; returns whether one did. Serially (T < 2) the blocks
// are taken in order and the first answer ends the scan. On a team each thread takes its static
// share block by block, and the first answer marks the region returned, which every thread sees
// before its next block. Several threads may find an answer; the caller keeps whichever it stored
// last. A status check per block instead of per item keeps the work on a block vectorised; a
// block is a few microseconds of work, so a failing check still stops almost at once.
template <class Found>
bool scan_until(uint64_t T, uint64_t n, uint64_t block, Found&& found) {
    if (T < 2) {
        for (uint64_t begin = 0; begin < n; begin += block)
            if (found(begin, std::min(n, begin + block))) return true;
        return false;
    }
    ParallelErrorSlot slot;
    const auto team = static_cast<uint32_t>(T);
    run_region(slot, team, [&](uint32_t t) {
        const ItemRange mine = static_share(n, team, t);
        for (uint64_t begin = mine.begin; begin < mine.end; begin += block) {
            if (slot.stopped()) return;
            if (found(begin, std::min(mine.end, begin + block))) {
                // An error stored meanwhile keeps the failed status and is raised instead.
                if (!slot.failed()) slot.mark_returned();
                return;
            }
        }
    });
    slot.rethrow_if_failed();
    return slot.status() == ParallelErrorSlot::kReturned;
}

// One bit per item set by `test`, ORed over a block; written for the vectoriser.
template <class T, class Test>
inline bool any_of(const T* x, uint64_t n, Test test) {
    unsigned acc = 0;
#pragma omp simd reduction(| : acc)
    for (uint64_t i = 0; i < n; ++i) acc |= static_cast<unsigned>(test(x[i]));
    return acc != 0;
}

// The position of the first item of x[0 ... n) that passes `test`, or n.
template <class T, class Test>
inline uint64_t first_of(const T* x, uint64_t n, Test test) {
    for (uint64_t i = 0; i < n; ++i)
        if (test(x[i])) return i;
    return n;
}

}  // namespace vardle::csrcore
