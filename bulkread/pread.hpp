// pread_fully: the retrying positioned read of every reading region, and the words through which
// its threads report.
#pragma once

#include "../common/wakeup_poll.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>

namespace vardle::bulkread {

// A single request never exceeds this, so that a long range is polled for interrupts regularly.
inline constexpr uint64_t kMaxPiece = uint64_t{32} << 20;
inline constexpr int kEndOfFile = -1;
inline constexpr int kMaxEagain = 50;
inline constexpr int kMaxEio = 6;

// What the threads of one call share while they read: the descriptor, the wake-up socket's poll,
// and `error` (0; kEndOfFile; or the errno of the last read that was given up).
struct ReadState {
    int fd;
    WakeupPoll& wakeup;
    std::atomic<int32_t> error{0};

    bool interrupted() const { return wakeup.interrupted(); }
    bool failed() const { return error.load(std::memory_order_relaxed) != 0; }
    bool stopped() const { return interrupted() || failed(); }
};

// Copies bytes [offset, offset + count) of the file to `dest`. Stops early at the end of the
// file, on an error that lasts, or once any thread has been interrupted; returns whether the
// whole range was read. `count` is never 0.
inline bool pread_fully(ReadState& state, void* dest, uint64_t count, uint64_t offset) {
    auto* out = static_cast<unsigned char*>(dest);
    uint64_t done = 0;
    int eagain = 0, eio = 0;  // per range; a successful piece does not reset them
    while (done < count) {
        const size_t request = static_cast<size_t>(std::min(count - done, kMaxPiece));
        const ssize_t n = ::pread(state.fd, out + done, request, static_cast<off_t>(offset + done));
        if (n > 0) {
            done += static_cast<uint64_t>(n);
            state.wakeup.poll();
            if (state.interrupted()) return false;
            continue;
        }
        if (n == 0) {
            state.error.exchange(kEndOfFile);
            return false;
        }
        const int e = errno;
        if (e == EINTR) continue;
        if (e == EAGAIN && eagain < kMaxEagain) {
            ::usleep(static_cast<useconds_t>((eagain + 2) * 1000));  // 2, 3, ... 51 ms
            ++eagain;
            continue;
        }
        if (e == EIO && ++eio <= kMaxEio) {
            ::usleep(static_cast<useconds_t>((10 << eio) * 1000));  // 20, 40, ... 640 ms
            continue;
        }
        state.error.exchange(e);
        return false;
    }
    return true;
}

}  // namespace vardle::bulkread
