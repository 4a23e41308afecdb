// The team that runs a kernel's loops: the team-size rules, logical threads, the splits of work
// (static shares, basekit's line ranges, blocks), phases with barriers, the first error of a
// region, interrupt polls, per-thread tables, and sums whose result does not depend on the team
// size. Kernels see no interpreter: the module frame tells the team how to release and retake
// the interpreter lock and how to run signal handlers (InterpreterHooks).
#pragma once

#include "basekit_ops.hpp"
#include "error.hpp"

#include <dirent.h>
#include <omp.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <mutex>
#include <span>
#include <utility>
#include <vector>

namespace vardle {

// Items [begin, end) of one thread.
struct ItemRange {
    uint64_t begin;
    uint64_t end;
    uint64_t size() const { return end - begin; }
};

// Hands out consecutive ranges of `chunk` items of [0, n) to whichever thread asks next, for work
// whose results do not depend on which thread takes which items (exact sums into per-thread
// tables): a thread that the machine slows takes fewer ranges instead of holding up its team.
class ItemClaims {
public:
    ItemClaims(uint64_t n, uint64_t chunk) : n_(n), chunk_(std::max<uint64_t>(chunk, 1)) {}

    // Runs of about 2^18 stored entries' worth of items of entries_per_item entries each (rows,
    // columns, selected cells or entries themselves), a couple of megabytes of a matrix: a slowed
    // thread then holds up its team by a millisecond or so, not by its whole share.
    static ItemClaims of_entries(uint64_t n, uint64_t entries_per_item) {
        constexpr uint64_t kRunEntries = uint64_t{1} << 18;
        return {n, kRunEntries / std::max<uint64_t>(entries_per_item, 1)};
    }

    // The next range; empty once every item is taken.
    ItemRange claim() {
        const uint64_t begin = next_.fetch_add(chunk_, std::memory_order_relaxed);
        if (begin >= n_) return {n_, n_};
        return {begin, std::min(n_, begin + chunk_)};
    }

private:
    std::atomic<uint64_t> next_{0};
    const uint64_t n_, chunk_;
};

// The static split of n items over T threads: the first n mod T threads take n / T + 1
// consecutive items, the others n / T.
inline ItemRange static_share(uint64_t n, uint64_t T, uint64_t t) {
    const uint64_t q = n / T, r = n % T;
    if (t < r) return {t * (q + 1), t * (q + 1) + q + 1};
    const uint64_t begin = t * q + r;
    return {begin, begin + q};
}

// Items [floor(n t / T), floor(n (t + 1) / T)) of thread t: the proportional split, for work whose
// items are bytes or whole datasets. The products are formed in 128 bits.
inline ItemRange proportional_share(uint64_t n, uint64_t T, uint64_t t) {
    using wide = unsigned __int128;
    return {static_cast<uint64_t>(wide{n} * t / T), static_cast<uint64_t>(wide{n} * (t + 1) / T)};
}

// What a team needs of the interpreter. The module frame fills it in when the module is imported.
struct InterpreterHooks {
    // Releases the interpreter lock held by the calling thread; returns its saved state.
    void* (*release)() = nullptr;
    void (*reacquire)(void* saved) = nullptr;
    // With the lock held: runs the pending signal handlers; throws Error::pending() when one raised.
    void (*check_signals)() = nullptr;
    // With the lock held: drops a Python exception set in the calling thread, if any.
    void (*discard_pending)() = nullptr;
    // With the lock held: prints one line through the interpreter's print() (progress lines).
    void (*print_line)(const char* text) = nullptr;
    // From any thread: reports an error that a routine may not raise, as the interpreter reports
    // an unraisable exception (its traceback printed, then the unraisable-error hook called with
    // the routine's path, "vardle.x86_64_vN.<module>.<routine>", as the object it occurred in).
    void (*report_unraisable)(const Error& error, const char* routine_path) = nullptr;
};
inline InterpreterHooks interpreter;

// Nanoseconds of the monotonic clock (a vDSO read of some 20 ns).
inline int64_t steady_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The time since the last poll, for loops whose own poll positions can lie seconds apart (a block
// of neighbour searches over a 400,000-row cluster takes 0.2 s, 128 of them between two positions):
// such a loop also polls once kIntervalNs has passed, so that Ctrl-C is seen within about 0.1 s
// plus one item. The interval is long enough that a loop whose positions come every few
// milliseconds, as in every interrupt test, never polls by time.
class PollTimer {
public:
    static constexpr int64_t kIntervalNs = 100'000'000;

    bool due() const { return steady_ns() - last_ns_ >= kIntervalNs; }
    void restart() { last_ns_ = steady_ns(); }

private:
    int64_t last_ns_ = steady_ns();
};

// The polls of a calling thread whose interpreter lock is released (as `saved`): each takes the
// lock back, runs the pending signal handlers and releases it again. Uncontended, taking the lock
// costs about a microsecond. While another Python thread runs bytecode, though, the interpreter
// hands the lock over only at its switch interval (5 ms by default), and a call that polled every
// millisecond or so waited that long at every poll: irlba ran 14 times slower beside one busy
// thread. So the polls keep an estimate of the wait (the last one, or half the estimate before it
// if that is more: a lucky quick take between two waits does not reset it), and while it is
// kContendedNs or more they skip the lock until kSpacing times the estimate has passed, at most
// kMaxSpacingNs. A contended wait then costs the call some 3 % of its time, and a Ctrl-C is
// still seen within about 0.15 s. Where nothing contends every poll takes the lock, at the
// positions the kernels give.
class ReleasedPolls {
public:
    static constexpr int64_t kContendedNs = 50'000;
    static constexpr int64_t kSpacing = 30;
    static constexpr int64_t kMaxSpacingNs = 150'000'000;

    // Runs the pending handlers unless contention spaces this poll out; throws Error::pending()
    // when one raised, with the lock released again.
    void operator()(void* saved) {
        const int64_t start = steady_ns();
        if (start < resume_ns_) return;
        interpreter.reacquire(saved);
        const int64_t waited = steady_ns() - start;
        wait_ns_ = std::max(waited, wait_ns_ / 2);
        resume_ns_ = wait_ns_ < kContendedNs ? 0 : start + std::min(kSpacing * wait_ns_, kMaxSpacingNs);
        struct Release {
            ~Release() { interpreter.release(); }  // returns `saved` again: the same thread state
        } release;
        // The exception a handler raised stays in the thread state while the lock is released,
        // and is current once the caller has it back.
        interpreter.check_signals();
    }

private:
    int64_t resume_ns_ = 0;
    int64_t wait_ns_ = 0;
};

class LockReleased;
namespace detail {
// The scope that released the calling thread's lock, while one does.
inline thread_local const LockReleased* released_scope = nullptr;
}  // namespace detail

// The calling thread without the interpreter lock from construction to destruction, on every path,
// for a stretch of regions; poll() retakes the lock only to run pending signal handlers (see
// ReleasedPolls). Teams that run inside it neither release nor retake the lock, and their polls,
// like poll_interrupt() between their regions, go through this scope's. The code inside must do
// without the interpreter otherwise. A scope inside another leaves the lock to the outer one.
class LockReleased {
public:
    LockReleased() : outer_(detail::released_scope) {
        if (outer_) return;
        saved_ = interpreter.release();
        detail::released_scope = this;
    }
    ~LockReleased() {
        if (outer_) return;
        detail::released_scope = nullptr;
        interpreter.reacquire(saved_);
    }
    LockReleased(const LockReleased&) = delete;
    LockReleased& operator=(const LockReleased&) = delete;

    void poll() const {
        if (outer_)
            outer_->poll();
        else
            polls_(saved_);
    }

    // Runs fn() with the lock taken back for it.
    template <class Fn>
    void with_lock(Fn&& fn) const {
        if (outer_) return outer_->with_lock(fn);
        interpreter.reacquire(saved_);
        struct Release {
            ~Release() { interpreter.release(); }
        } release;
        fn();
    }

private:
    const LockReleased* outer_;
    void* saved_ = nullptr;
    mutable ReleasedPolls polls_;
};

// The first error of one region, and the status that tells the team to wind down: 0 while the
// region runs, 3 once a thread has produced the call's result early, 4 once an error was stored.
class ErrorSlot {
public:
    static constexpr uint32_t kRunning = 0;
    static constexpr uint32_t kReturned = 3;
    static constexpr uint32_t kFailed = 4;

    uint32_t status() const { return status_.load(std::memory_order_relaxed); }
    bool stopped() const { return status() != kRunning; }
    bool failed() const { return status() == kFailed; }
    // Whether a signal handler raised at a poll of this region.
    bool interrupted() const { return interrupted_.load(std::memory_order_relaxed); }
    void mark_interrupted() { interrupted_.store(true, std::memory_order_relaxed); }
    void mark_returned() {
        uint32_t running = kRunning;
        status_.compare_exchange_strong(running, kReturned, std::memory_order_relaxed);
    }

    // Keeps the region's first error; later ones are dropped.
    void store(std::exception_ptr error) noexcept {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (!first_) first_ = std::move(error);
        }
        status_.store(kFailed, std::memory_order_relaxed);
    }

    // With the lock held, after the join: drops a Python exception that the calling thread's poll
    // set after another thread's error, so that the stored error is the one raised.
    void discard_later_python_error() {
        if (!failed() || !first_ || !interpreter.discard_pending) return;
        try {
            std::rethrow_exception(first_);
        } catch (const Error& e) {
            if (e.kind() == ErrorKind::pending) return;
        } catch (...) {
        }
        interpreter.discard_pending();
    }

    // In the calling thread after the join: raises the stored error.
    void rethrow_first() {
        if (!failed()) return;
        if (!first_) throw Error(RuntimeError, "Unknown exception", SourcePos::here());
        std::rethrow_exception(first_);
    }

private:
    std::atomic<uint32_t> status_{kRunning};
    std::atomic<bool> interrupted_{false};
    std::mutex mutex_;
    std::exception_ptr first_;
};

class Team;

namespace detail {

// The logical thread that the current OS thread runs, while it runs one.
struct Member {
    const Team* team = nullptr;
    uint32_t t = 0;
};
inline thread_local Member member;

// More OS threads than this buy nothing; logical threads beyond it share OS threads.
inline int os_team_limit(uint64_t team_size) {
    const int procs = omp_get_num_procs();
    const uint64_t limit = std::max<uint64_t>(64, 4 * static_cast<uint64_t>(procs > 0 ? procs : 1));
    return static_cast<int>(std::clamp<uint64_t>(team_size, 1, limit));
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

inline bool teams_unavailable() { return forked_after_threads.load(std::memory_order_relaxed); }

}  // namespace detail

// A team of logical threads 0 ... size() - 1 for one call. A serial team (size 1, not parallel)
// runs everything in the calling thread with the interpreter lock held; a parallel team runs each
// region on OpenMP threads with the lock released. If the runtime starts fewer OS threads than
// the team's size, each OS thread carries several logical thread numbers in turn, so every
// logical thread always runs and results stay those of the full team. Logical thread 0 is the
// calling thread.
class Team {
public:
    // Polls look for an interrupt after every item i with i mod kPollPeriod = kPollPeriod - 1.
    static constexpr uint64_t kPollPeriod = 8192;

    // A minimum for for_work where the items are the elements of a streaming loop (about a
    // nanosecond each): below 32768 of them (tens of microseconds) an extra OS thread costs more
    // than it saves; casting 8 values on 8 threads took 8 us against 1.5 us in one thread.
    static constexpr uint64_t kStreamedPerOsThread = 32768;

    // capped_team_size: min(num_threads, num_items) compared unsigned; below 2 the team is serial,
    // so 0 and 1 both mean serial.
    static Team capped(uint32_t num_threads, uint64_t num_items) {
        const uint64_t T = std::min<uint64_t>(num_threads, num_items);
        return T < 2 ? serial() : Team(static_cast<uint32_t>(T), true);
    }
    // requested_team_size: 1 means serial, 0 the OpenMP default team size, anything else that many.
    static Team requested(uint32_t num_threads) {
        if (num_threads == 1) return serial();
        return Team(num_threads == 0 ? default_size() : num_threads, true);
    }
    // A parallel team of exactly `size` threads, even of one (0: the OpenMP default), for the
    // calls that take the parallel path whatever their thread count.
    static Team exactly(uint32_t size) { return Team(size == 0 ? default_size() : size, true); }
    static Team serial() { return Team(1, false); }

    // The OpenMP runtime's default team size.
    static uint32_t default_size() {
        const int max_threads = omp_get_max_threads();
        return max_threads > 0 ? static_cast<uint32_t>(max_threads) : 1;
    }

    Team(const Team&) = delete;
    Team& operator=(const Team&) = delete;
    Team(Team&&) = default;

    // For callers that run without the interpreter lock (basekit's operations): regions neither
    // release nor retake it, and polls find nothing to run.
    Team&& without_lock() && {
        locked_ = false;
        return std::move(*this);
    }

    // Lets at most one OS thread per `min_per_os_thread` units of the call's `work` (at least one)
    // carry the team's logical threads, so that a small call does not wake a whole team: starting
    // and joining an OS thread costs microseconds on an idle machine and milliseconds on a loaded
    // one. The logical threads, their shares and their results stay those of the full team; a
    // team left with one OS thread runs them in the calling thread, with the lock released as
    // for any region.
    Team&& for_work(uint64_t work, uint64_t min_per_os_thread) && {
        const uint64_t most = min_per_os_thread == 0 ? work : work / min_per_os_thread;
        os_threads_ = static_cast<uint32_t>(std::clamp<uint64_t>(most, 1, os_threads_));
        return std::move(*this);
    }

    uint32_t size() const { return size_; }
    bool parallel() const { return parallel_; }
    // The most OS threads that may carry the logical threads (for_work).
    uint32_t os_threads() const { return os_threads_; }

    // Runs the phases one after another, each as phase(t) for every logical thread t, with a barrier
    // between phases. A serial team runs phase(0) of each in the calling thread, and an error
    // leaves at once. On a parallel team a thread whose phase fails stores the error and ends its
    // share of that phase; the others carry on, and the first error is raised after the region. A
    // failure is seen by every thread in the phases after the one it happened in (stopped());
    // within its own phase another thread may or may not see it, so a phase that must run to its
    // end whatever its peers do does not ask.
    //
    // Returns the region's final status: ErrorSlot::kReturned when a thread marked it returned.
    // Regions do not nest: a phase never runs a region of its own.
    template <class... Phases>
    uint32_t run(Phases&&... phases) const {
        const Phase refs[] = {Phase{&call_phase<std::remove_reference_t<Phases>>, &phases}...};
        return run_phases(refs, sizeof...(Phases));
    }

    // Inside a region: whether every logical thread has an OS thread of its own, so that one may
    // wait for the others (otherwise some run after it on its own OS thread).
    bool each_on_own_os_thread() const { return omp_get_num_threads() >= static_cast<int>(size_); }

    // Whether the running region has failed or returned early.
    bool stopped() const { return slot_ && slot_->stopped(); }
    bool failed() const { return slot_ && slot_->failed(); }
    // Whether a signal handler raised at a poll of the running region: loops whose threads finish
    // their own items after another thread's error stop at an interrupt instead, since finishing a
    // share can take minutes.
    bool interrupted() const { return slot_ && slot_->interrupted(); }
    // A thread that found the call's result ends the region early (unless it has failed).
    void mark_returned() const {
        if (slot_) slot_->mark_returned();
    }

    // The static share of logical thread t.
    ItemRange share(uint64_t n, uint32_t t) const { return static_share(n, size_, t); }

    // item(i) for i in [0, n): serially in order, or each thread over its static share in order,
    // every thread stopping before its next item once the region has failed.
    template <class Item>
    void for_static(uint64_t n, Item&& item) const {
        if (!parallel_) {
            for (uint64_t i = 0; i < n; ++i) item(i);
            return;
        }
        run([&](uint32_t t) {
            const ItemRange mine = share(n, t);
            for (uint64_t i = mine.begin; i < mine.end; ++i) {
                if (stopped()) return;
                item(i);
            }
        });
    }

    // share(begin, end) once per thread over its non-empty static share of [0, n).
    template <class Share>
    void for_shares(uint64_t n, Share&& fn) const {
        if (!parallel_) {
            if (n > 0) fn(uint64_t{0}, n);
            return;
        }
        run([&](uint32_t t) {
            const ItemRange mine = share(n, t);
            if (mine.begin < mine.end) fn(mine.begin, mine.end);
        });
    }

    // line(k) for every line k of `indptr` (n + 1 pointers of n lines): serially in order, or thread
    // t over the lines of basekit's get_thread_offset(indptr, t, size()) in order. A thread that
    // fails leaves its own range; the others finish theirs.
    template <class Index, class Line>
    void for_lines(std::span<const Index> indptr, Line&& line) const {
        if (!parallel_) {
            const uint64_t n = indptr.empty() ? 0 : indptr.size() - 1;
            for (uint64_t k = 0; k < n; ++k) line(k);
            return;
        }
        run([&](uint32_t t) {
            const basekit::ThreadRange range = basekit::get_thread_offset<Index>(indptr, t, size_);
            for (uint64_t k = range.start; k < range.end; ++k) line(k);
        });
    }

    // Looks through items [0, n) in blocks of at most `block` items until found(begin, end) says
    // that its block settles the call's answer; returns whether one did. Serially the blocks are
    // taken in order and the first answer ends the scan; on a team each thread takes its static
    // share block by block, and the first answer marks the region returned, which every thread
    // sees before its next block. A status check per block keeps the work on a block vectorised.
    template <class Found>
    bool scan_until(uint64_t n, uint64_t block, Found&& found) const {
        if (!parallel_) {
            for (uint64_t begin = 0; begin < n; begin += block)
                if (found(begin, std::min(n, begin + block))) return true;
            return false;
        }
        return run([&](uint32_t t) {
            const ItemRange mine = share(n, t);
            for (uint64_t begin = mine.begin; begin < mine.end; begin += block) {
                if (stopped()) return;
                if (found(begin, std::min(mine.end, begin + block))) {
                    mark_returned();
                    return;
                }
            }
               }) == ErrorSlot::kReturned;
    }

    // The sum over the blocks [b × block, min(n, (b + 1) × block)) of items [0, n) of
    // block_sum(begin, end): the team computes the blocks' partial results (static split over the
    // blocks) and the calling thread adds them in block order, starting from the first. The block
    // edges depend on `block` alone, so the result is the same for every team size.
    template <class T, class BlockSum>
    T blocked_sum(uint64_t n, uint64_t block, BlockSum&& block_sum) const {
        if (n == 0) return T{};
        const uint64_t num_blocks = (n - 1) / block + 1;
        std::vector<T> partial(num_blocks);
        for_static(num_blocks, [&](uint64_t b) { partial[b] = block_sum(b * block, std::min(n, (b + 1) * block)); });
        T total = partial[0];
        for (uint64_t b = 1; b < num_blocks; ++b) total = total + partial[b];
        return total;
    }

    // out[j] = the sum in block order of partial_b[j] over the blocks b of items [0, n) (as in
    // blocked_sum), where block_partial(begin, end, partial_b) fills the zeroed vector partial_b of
    // out.size() entries. The team fills the blocks' vectors, then adds them entry by entry; the
    // result is the same for every team size.
    template <class T, class BlockPartial>
    void blocked_vector_sum(uint64_t n, uint64_t block, std::span<T> out, BlockPartial&& block_partial) const {
        const uint64_t width = out.size();
        if (n == 0) {
            std::fill(out.begin(), out.end(), T{});
            return;
        }
        const uint64_t num_blocks = (n - 1) / block + 1;
        std::vector<T> partials(num_blocks * width, T{});
        for_static(num_blocks, [&](uint64_t b) {
            block_partial(b * block, std::min(n, (b + 1) * block), std::span<T>(partials.data() + b * width, width));
        });
        for_shares(width, [&](uint64_t first, uint64_t last) {
            for (uint64_t j = first; j < last; ++j) {
                T total = partials[j];
                for (uint64_t b = 1; b < num_blocks; ++b) total = total + partials[b * width + j];
                out[j] = total;
            }
        });
    }

    // Polls for an interrupt after item i when i mod kPollPeriod = kPollPeriod - 1 (see poll_now).
    void poll(uint64_t i) const {
        if (i % kPollPeriod == kPollPeriod - 1) poll_now();
    }

    // Serially, and in the calling thread outside a region: runs the pending signal handlers with
    // the lock held, and leaves with the exception one of them raised. In a region only the calling
    // thread (logical thread 0) can run handlers, since the interpreter runs them on its main
    // thread alone: it retakes the lock for the poll. Any other thread's poll costs a test.
    void poll_now() const {
        if (!locked_) return;
        const LockReleased* scope = detail::released_scope;
        if (!parallel_ || slot_ == nullptr) {
            timer_.restart();
            if (scope)
                scope->poll();
            else
                interpreter.check_signals();
        } else if (runs_handlers()) {
            timer_.restart();
            try {
                if (scope)
                    scope->poll();
                else
                    released_polls_(saved_);
            } catch (...) {
                slot_->mark_interrupted();
                throw;
            }
        }
    }

    // Polls after item i at the loop's own positions (i mod period = period - 1), and after any
    // other item once PollTimer's interval has passed since the last poll: for loops whose items
    // take so long that their positions can lie seconds apart.
    void poll_at(uint64_t i, uint64_t period) const {
        if (i % period == period - 1)
            poll_now();
        else
            poll_if_due();
    }

    // Polls only by elapsed time (PollTimer), for loops that have no positions of their own.
    // Any thread but the one that runs handlers returns at once.
    void poll_if_due() const {
        if (!locked_ || (parallel_ && slot_ != nullptr && !runs_handlers())) return;
        if (timer_.due()) poll_now();
    }

private:
    Team(uint32_t size, bool parallel) : size_(size), parallel_(parallel), os_threads_(size) {}

    // Whether the current thread is logical thread 0 of this team's running region.
    bool runs_handlers() const { return detail::member.t == 0 && detail::member.team == this; }

    // A phase as the region runs it: one indirect call per logical thread, so that the region's
    // machinery below is compiled once rather than for every kernel.
    struct Phase {
        void (*call)(void* fn, uint32_t t);
        void* fn;
    };
    template <class F>
    static void call_phase(void* fn, uint32_t t) {
        (*static_cast<F*>(fn))(t);
    }

    [[gnu::noinline]] uint32_t run_phases(const Phase* phases, size_t count) const {
        ErrorSlot slot;
        ErrorSlot* outer_slot = std::exchange(slot_, &slot);
        if (!parallel_) {
            const detail::Member outer = std::exchange(detail::member, {this, 0});
            try {
                for (size_t p = 0; p < count; ++p) phases[p].call(phases[p].fn, 0);
            } catch (...) {
                detail::member = outer;
                slot_ = outer_slot;
                throw;
            }
            detail::member = outer;
            slot_ = outer_slot;
            return slot.status();
        }
        // Inside a LockReleased scope the lock is already released, and stays so.
        const LockReleased* scope = locked_ ? detail::released_scope : nullptr;
        const bool takes_lock = locked_ && scope == nullptr;
        if (takes_lock) saved_ = interpreter.release();
        if (os_threads_ == 1 || detail::teams_unavailable()) {
            for (size_t p = 0; p < count; ++p) run_members(slot, 0, 1, phases[p]);
        } else {
#pragma omp parallel num_threads(static_cast<int>(std::min<uint64_t>(detail::os_team_limit(size_), os_threads_)))
            {
                const auto first = static_cast<uint64_t>(omp_get_thread_num());
                const auto step = static_cast<uint64_t>(omp_get_num_threads());
                for (size_t p = 0; p < count; ++p) {
                    if (p > 0) {
#pragma omp barrier
                    }
                    run_members(slot, first, step, phases[p]);
                }
            }
        }
        if (takes_lock) {
            interpreter.reacquire(saved_);
            saved_ = nullptr;
        }
        slot_ = outer_slot;
        // With the lock, a Python exception that thread 0's poll set after another thread's error
        // gives way to that error.
        if (takes_lock)
            slot.discard_later_python_error();
        else if (scope && slot.failed())
            scope->with_lock([&] { slot.discard_later_python_error(); });
        slot.rethrow_first();
        return slot.status();
    }

    void run_members(ErrorSlot& slot, uint64_t first, uint64_t step, const Phase& phase) const {
        for (uint64_t t = first; t < size_; t += step) {
            const detail::Member outer = std::exchange(detail::member, {this, static_cast<uint32_t>(t)});
            try {
                phase.call(phase.fn, static_cast<uint32_t>(t));
            } catch (...) {
                slot.store(std::current_exception());
            }
            detail::member = outer;
        }
    }

    uint32_t size_;
    bool parallel_;
    uint32_t os_threads_;  // at most this many OS threads carry the logical threads
    bool locked_ = true;  // the calling thread holds the interpreter lock
    mutable ErrorSlot* slot_ = nullptr;  // the running region's
    mutable void* saved_ = nullptr;      // the calling thread's interpreter state while the lock is released
    mutable ReleasedPolls released_polls_;  // logical thread 0's polls inside regions
    mutable PollTimer timer_;               // since the last poll of the thread that runs handlers
};

// Polls for an interrupt through the team whose region the current thread runs, or, outside any
// region, in the calling thread with the lock held.
inline void poll_interrupt() {
    if (const Team* team = detail::member.team)
        team->poll_now();
    else if (const LockReleased* scope = detail::released_scope)
        scope->poll();
    else
        interpreter.check_signals();
}

// Polls (poll_interrupt) once PollTimer's interval has passed since `timer` last restarted, for
// loops outside a team's regions whose own poll positions can lie far apart.
inline void poll_if_due(PollTimer& timer) {
    if (!timer.due()) return;
    timer.restart();
    poll_interrupt();
}

// Whether the current thread runs a logical thread of a parallel team's region.
inline bool in_parallel_region() {
    const Team* team = detail::member.team;
    return team != nullptr && team->parallel();
}

// Polls after item i when i mod Team::kPollPeriod = Team::kPollPeriod - 1.
inline void poll_every(uint64_t i) {
    if (i % Team::kPollPeriod == Team::kPollPeriod - 1) poll_interrupt();
}

// One table of `width` entries per logical thread of a team. The calling thread creates the
// outer table (so that its failure raises before any region); each thread sizes its own table
// inside the region, so that an allocation failure is that thread's error.
template <class T>
class PerThread {
public:
    explicit PerThread(const Team& team) : tables_(team.size()) {}

    std::span<T> make(uint32_t t, size_t width, const T& fill = T{}) {
        tables_[t].assign(width, fill);
        return tables_[t];
    }
    std::span<T> operator[](uint32_t t) { return tables_[t]; }
    std::span<const T> operator[](uint32_t t) const { return tables_[t]; }
    uint32_t size() const { return static_cast<uint32_t>(tables_.size()); }

    // The sum over the threads, in thread order, of entry i.
    template <class Total = T>
    Total sum(size_t i) const {
        Total total{};
        for (const std::vector<T>& table : tables_) total += table[i];
        return total;
    }

private:
    std::vector<std::vector<T>> tables_;
};

}  // namespace vardle
