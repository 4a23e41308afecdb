// Interrupt polls for the placement loops, spaced by elapsed time rather than by loop counts: a
// sweep or a repair cycle costs from microseconds (ten labels) to tens of milliseconds (thousands
// of labels, each tested against all others), so no fixed count of steps keeps Ctrl-C prompt
// without polling the small cases thousands of times a second.
#pragma once

#include "../common/team.hpp"

#include <chrono>
#include <cstdint>

namespace vardle::labels {

class SpacedPolls {
public:
    SpacedPolls() : last_(Clock::now()) {}

    // A poll that the call makes whatever the time; the next spaced one waits a full spacing.
    void poll() {
        poll_interrupt();
        last_ = Clock::now();
    }

    // Counts `work` box or point tests; every 2^16 of them (tens of microseconds) it reads the
    // clock, and it polls once 50 ms have passed since the last poll. Reading the clock costs
    // some 20 ns, so the loops lose well under 0.1 %, and an interrupt waits at most about
    // 50 ms plus one look's worth of tests.
    void step(uint64_t work) {
        pending_ += work;
        if (pending_ < kWorkPerLook) return;
        pending_ = 0;
        const Clock::time_point now = Clock::now();
        if (now - last_ < kSpacing) return;
        poll_interrupt();
        last_ = Clock::now();
    }

private:
    using Clock = std::chrono::steady_clock;
    static constexpr uint64_t kWorkPerLook = uint64_t{1} << 16;
    static constexpr std::chrono::milliseconds kSpacing{50};

    Clock::time_point last_;
    uint64_t pending_ = 0;
};

}  // namespace vardle::labels
