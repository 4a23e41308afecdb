// The workers' side of the wake-up socket pair (the binding layer's WakeupSocketInterrupt makes
// and installs it): a non-blocking receive of at most one byte per poll, and the shared flag that
// records that a signal arrived. Needs no interpreter lock.
//
// The interpreter writes a byte for every signal that has a Python-level handler, whatever that
// handler does. Two ways to take it: poll() stops the call at any byte; poll_handlers() only
// learns that handlers wait, lets the calling thread run them (the interpreter runs handlers on
// its main thread alone) and stops the call once one of them has raised, so that a handler that
// returns (a SIGALRM that counts, a SIGINT handler that only logs) lets the call go on.
#pragma once

#include <pthread.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace vardle {

class WakeupPoll {
public:
    WakeupPoll() : caller_(pthread_self()) {}
    WakeupPoll(const WakeupPoll&) = delete;
    WakeupPoll& operator=(const WakeupPoll&) = delete;
    virtual ~WakeupPoll() = default;

    // One receive of at most one byte, never blocking; true once any thread has received one.
    bool poll() noexcept {
        unsigned char signal_byte;
        if (::recv(read_fd_, &signal_byte, 1, 0) > 0) interrupted_.fetch_or(1, std::memory_order_relaxed);
        return interrupted();
    }
    bool interrupted() const noexcept { return interrupted_.load(std::memory_order_relaxed) != 0; }

    // One receive of at most one byte, never blocking, which marks handlers as waiting; in the
    // calling thread, the waiting handlers then run. True once one of them has raised.
    bool poll_handlers() noexcept {
        unsigned char signal_byte;
        if (::recv(read_fd_, &signal_byte, 1, 0) > 0) waiting_.store(true, std::memory_order_relaxed);
        if (pthread_equal(pthread_self(), caller_) && waiting_.exchange(false, std::memory_order_relaxed) &&
            run_handlers())
            interrupted_.fetch_or(1, std::memory_order_relaxed);
        return interrupted();
    }

    // The calling thread's share of a region may end long before the others' (one resolution of
    // many may take most of a call): it then keeps running the handlers that signals wake, every
    // kServePeriod at the latest, until the other `workers` threads have left.
    static constexpr std::chrono::milliseconds kServePeriod{20};
    void expect_workers(uint32_t workers) {
        std::lock_guard<std::mutex> lock(mutex_);
        workers_ = workers;
    }
    void worker_left() {
        std::lock_guard<std::mutex> lock(mutex_);
        --workers_;
        left_.notify_all();
    }
    void serve_handlers_while_workers_run() noexcept {
        for (;;) {
            {
                std::unique_lock<std::mutex> lock(mutex_);
                if (left_.wait_for(lock, kServePeriod, [&] { return workers_ == 0; })) return;
            }
            poll_handlers();
        }
    }

protected:
    // Runs the waiting handlers in the calling thread; true when one raised. The binding layer
    // provides it; without, no handler runs and nothing stops the call.
    virtual bool run_handlers() noexcept { return false; }

    int read_fd_ = -1;
    std::atomic<int32_t> interrupted_{0};

private:
    pthread_t caller_;
    std::atomic<bool> waiting_{false};
    std::mutex mutex_;
    std::condition_variable left_;
    uint32_t workers_ = 0;
};

}  // namespace vardle
