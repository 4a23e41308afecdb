// Interrupt polls for the placement loops, spaced by elapsed time rather than by loop counts: a
// sweep or a repair cycle costs from microseconds (ten labels) to tens of milliseconds (thousands
// of labels, each tested against all others), so no fixed count of steps keeps Ctrl-C prompt
// without polling the small cases thousands of times a second.
#pragma once

#include "../common/team.hpp"

#include <cstdint>

namespace vardle::labels {

class SpacedPolls {
public:
    // A poll that the call makes whatever the time; the next spaced one waits a full interval.
    void poll() {
        poll_interrupt();
        timer_.restart();
    }

    // Counts `work` box or point tests; every 2^16 of them (tens of microseconds) it reads the
    // clock, and it polls once the frame's interval (PollTimer) has passed since the last poll.
    // Reading the clock costs some 20 ns, so the loops lose well under 0.1 %, and an interrupt
    // waits at most about 0.1 s plus one look's worth of tests.
    void step(uint64_t work) {
        pending_ += work;
        if (pending_ < kWorkPerLook) return;
        pending_ = 0;
        poll_if_due(timer_);
    }

private:
    static constexpr uint64_t kWorkPerLook = uint64_t{1} << 16;

    PollTimer timer_;
    uint64_t pending_ = 0;
};

}  // namespace vardle::labels
