// The workers' side of the wake-up socket pair (the binding layer's WakeupSocketInterrupt makes
// and installs it): a non-blocking receive of at most one byte per poll, and the shared flag that
// records that a signal arrived. Needs no interpreter lock.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <cstdint>

namespace vardle {

class WakeupPoll {
public:
    // One receive of at most one byte, never blocking; true once any thread has received one.
    bool poll() noexcept {
        unsigned char signal_byte;
        if (::recv(read_fd_, &signal_byte, 1, 0) > 0) interrupted_.fetch_or(1, std::memory_order_relaxed);
        return interrupted();
    }
    bool interrupted() const noexcept { return interrupted_.load(std::memory_order_relaxed) != 0; }

protected:
    int read_fd_ = -1;
    std::atomic<int32_t> interrupted_{0};
};

}  // namespace vardle
