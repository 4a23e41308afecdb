// Team-size rules, the static split, and parallel regions run with the GIL released.
#pragma once

#include "errors.hpp"

#include <omp.h>
#include <dirent.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <utility>

namespace vardle {

// min(num_threads, work items), compared unsigned; below 2 the work runs serially.
inline uint32_t capped_team_size(uint32_t num_threads, uint32_t num_items) {
    return num_threads < num_items ? num_threads : num_items;
}
inline uint64_t capped_team_size(uint32_t num_threads, uint64_t num_items) {
    return num_threads < num_items ? num_threads : num_items;
}

// 1 means serial, 0 the OpenMP default team size, anything else that many threads.
inline uint32_t requested_team_size(uint32_t num_threads) {
    if (num_threads != 0) return num_threads;
    int max_threads = omp_get_max_threads();
    return max_threads > 0 ? static_cast<uint32_t>(max_threads) : 1;
}

// Items [begin, end) of thread t under the static split of n items over T threads: the first
// n mod T threads take n / T + 1 consecutive items, the others n / T.
struct ItemRange {
    uint64_t begin;
    uint64_t end;
    uint64_t size() const { return end - begin; }
};
inline ItemRange static_share(uint64_t n, uint32_t T, uint32_t t) {
    uint64_t q = n / T, r = n % T;
    if (t < r) return {t * (q + 1), t * (q + 1) + q + 1};
    uint64_t begin = t * q + r;
    return {begin, begin + q};
}

// Items [floor(n t / T), floor(n (t + 1) / T)) of thread t: the proportional split, for work whose
// items are bytes or whole datasets. The products are formed in 128 bits, so that a byte count
// times the team size cannot overflow.
inline ItemRange proportional_share(uint64_t n, uint32_t T, uint32_t t) {
    using wide = unsigned __int128;
    return {static_cast<uint64_t>(wide{n} * t / T), static_cast<uint64_t>(wide{n} * (t + 1) / T)};
}

// Runs `item(i)` for the items of thread t in ascending order, stopping before the next item
// once the region has failed or returned.
template <class Item>
inline void for_static_share(const ParallelErrorSlot& slot, uint64_t n, uint32_t T, uint32_t t, Item&& item) {
    ItemRange share = static_share(n, T, t);
    for (uint64_t i = share.begin; i < share.end; ++i) {
        if (slot.stopped()) return;
        item(i);
    }
}

// Releases the GIL for the lifetime of the object (the calling thread keeps its thread state).
class GilRelease {
public:
    GilRelease() : state_(PyEval_SaveThread()) {}
    ~GilRelease() { PyEval_RestoreThread(state_); }
    GilRelease(const GilRelease&) = delete;
    GilRelease& operator=(const GilRelease&) = delete;

private:
    PyThreadState* state_;
};

namespace detail {

// More OS threads than this buy nothing; logical threads beyond it share OS threads.
inline int os_team_limit(uint32_t team_size) {
    int procs = omp_get_num_procs();
    uint32_t limit = std::max<uint32_t>(64, 4 * static_cast<uint32_t>(procs > 0 ? procs : 1));
    return static_cast<int>(std::clamp<uint32_t>(team_size, 1, limit));
}

// Runs one phase for every logical thread t that this OS thread carries. A failure stops the
// OS thread's remaining logical threads of this and of later phases.
// Runs one phase for every logical thread t that this OS thread carries. A logical thread that
// fails ends only its own share of the phase; the other logical threads of this OS thread still
// run theirs, as they would on an OS thread of their own. The thread numbers are counted in 64
// bits, so that a team of nearly 2^32 logical threads cannot wrap around.
template <class Phase>
inline void run_phase(ParallelErrorSlot& slot, uint64_t T, uint64_t first, uint64_t step, Phase& phase) {
    for (uint64_t t = first; t < T; t += step) {
        try {
            phase(static_cast<uint32_t>(t));
        } catch (const RegionStop&) {
        } catch (...) {
            GilLock gil;
            set_error_from_current_exception();
            slot.store_current_exception(SourcePos::here());
        }
    }
}

// GNU OpenMP's thread pool does not survive fork(): in a child forked after the parent had team
// threads, a new team waits forever for threads that no longer exist. Such a child runs its
// regions in the calling thread, logical thread after logical thread, which gives the results of
// the full team by construction. Whether the parent had team threads is read from the number of
// its threads at the fork: any module's team, or another library's, leaves threads behind, while
// a parent that never had a second thread hands its child a runtime that works. The handlers are
// registered when the module is loaded, so that they run even before its first region.
inline std::atomic<bool> parent_had_threads{false};
inline std::atomic<bool> forked_after_threads{false};

inline bool process_has_other_threads() {
    DIR* tasks = ::opendir("/proc/self/task");
    if (!tasks) return true;  // unknown: assume the worst
    int count = 0;
    while (const dirent* entry = ::readdir(tasks))
        if (entry->d_name[0] != '.') ++count;
    ::closedir(tasks);
    return count > 1;
}
inline void before_fork() { parent_had_threads.store(process_has_other_threads(), std::memory_order_relaxed); }
inline void in_forked_child() {
    if (parent_had_threads.load(std::memory_order_relaxed)) forked_after_threads.store(true, std::memory_order_relaxed);
}
inline const int fork_handlers_registered = pthread_atfork(before_fork, nullptr, in_forked_child);

}  // namespace detail

// Runs the phases one after another on a team of T logical threads with the GIL released, each
// phase as `phase(t)` for t = 0 ... T - 1, with a barrier between phases. A failure recorded in
// one phase is seen by every thread in the phases after it; within a phase, a thread that tests
// the slot may or may not see a failure of another thread of the same phase, so a phase that must
// run to its end whatever its peers do does not test it. Thread 0 is the calling
// thread. If the runtime starts fewer OS threads than T, each OS thread carries several logical
// thread numbers in turn, so every t always runs and results stay those of the full team.
// Errors go to `slot`; the caller raises them with `slot.rethrow_if_failed()` after the region.
template <class... Phases>
inline void run_region(ParallelErrorSlot& slot, uint32_t T, Phases&&... phases) {
    GilRelease nogil;
    if (detail::forked_after_threads.load(std::memory_order_relaxed)) {
        ParallelErrorSlot* outer = std::exchange(current_region_slot, &slot);
        (detail::run_phase(slot, T, 0, 1, phases), ...);
        current_region_slot = outer;
        return;
    }
#pragma omp parallel num_threads(detail::os_team_limit(T))
    {
        ParallelErrorSlot* outer = std::exchange(current_region_slot, &slot);
        const auto first_thread = static_cast<uint64_t>(omp_get_thread_num());
        const auto step = static_cast<uint64_t>(omp_get_num_threads());
        bool first = true;
        auto one = [&](auto& phase) {
            if (!first) {
#pragma omp barrier
            }
            first = false;
            detail::run_phase(slot, T, first_thread, step, phase);
        };
        (one(phases), ...);
        current_region_slot = outer;
    }
}

// The common shape of a kernel loop over n independent items: serially in the calling thread
// with the GIL held when T < 2, otherwise on a team of T threads with the static split. `item(i)`
// may poll and raise through the frame's functions; errors of the team are re-raised here.
template <class Item>
inline void static_loop(uint64_t T, uint64_t n, Item&& item) {
    if (T < 2) {
        for (uint64_t i = 0; i < n; ++i) item(i);
        return;
    }
    ParallelErrorSlot slot;
    const auto team = static_cast<uint32_t>(T);
    run_region(slot, team, [&](uint32_t t) { for_static_share(slot, n, team, t, item); });
    slot.rethrow_if_failed();
}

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

}  // namespace vardle
