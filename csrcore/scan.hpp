// Block tests written for the vectoriser, for the scans of the checks and format tests.
#pragma once

#include <cstdint>

namespace vardle::csrcore {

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
