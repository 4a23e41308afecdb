// A loop of one scattered update an item, written four items a step.
#pragma once

#include <cstddef>

namespace vardle {

// Calls f(k) for k = 0 ... n - 1 in order, four calls a step: in loops whose body is one add into
// a table, the loop's own instructions were a third of the work.
template <class F>
[[gnu::always_inline]] inline void for_each_by_four(size_t n, F&& f) {
    size_t k = 0;
    for (; k + 4 <= n; k += 4) {
        f(k);
        f(k + 1);
        f(k + 2);
        f(k + 3);
    }
    for (; k < n; ++k) f(k);
}

}  // namespace vardle
