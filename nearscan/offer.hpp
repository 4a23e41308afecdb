// Offering a row of candidate distances to a bounded max-heap: the comparison with the heap's
// largest key, vectorised, in front of basekit's heap replacement.
#pragma once

#include "../common/basekit_ops.hpp"
#include "../common/simd.hpp"

#include <cfloat>
#include <cstdint>

namespace vardle::nearscan {

// The key of a heap slot that no candidate has filled, and the id written with it.
inline constexpr float kEmptyKey = FLT_MAX;
inline constexpr uint32_t kEmptyId = UINT32_MAX;
// A candidate index that no row has: nothing is skipped.
inline constexpr uint32_t kSkipNone = UINT32_MAX;

// Offers candidates j = 0 ... n − 1, in ascending j, with keys base + part[j] (part[j] when
// !WithBase) to the max-heap (ids, keys) of `size` slots whose largest key is keys[0]: a key
// enters when it is strictly below keys[0] (NaN never does), replacing the root, and keys[0] is
// read again after each entry. Candidate `skip` is passed over; id(j) is what enters for j.
// Most candidates cost one lane of a vector comparison: only lanes below the root at the start
// of their group are looked at one by one, which gives the entries of the one-by-one loop.
template <bool WithBase, class Id>
void offer(const float* part, uint32_t n, float base, uint32_t skip, uint32_t* ids, float* keys, uint32_t size,
           Id&& id) {
    using namespace simd;
    auto key_of = [&](uint32_t j) { return WithBase ? base + part[j] : part[j]; };
    auto consider = [&](uint32_t j, float& worst) {
        const float key = key_of(j);
        if (j == skip || !(key < worst)) return;
        basekit::max_heap_replace_top(ids, keys, id(j), key, size);
        worst = keys[0];
    };
    float worst = keys[0];
    const V add = vset1(base);
    auto below_worst = [&](uint32_t j, V bound) {
        V v = vload(part + j);
        if constexpr (WithBase) v = vadd(add, v);
        return less_mask(v, bound);
    };
    auto consider_lanes = [&](uint32_t j, unsigned below) {
        for (; below != 0; below &= below - 1) consider(j + static_cast<uint32_t>(__builtin_ctz(below)), worst);
    };
    uint32_t j = 0;
    // Two vectors a step: once the heap is full, most steps find nothing and cost one branch.
    for (V bound = vset1(worst); j + 2 * kW <= n; j += 2 * kW) {
        const unsigned low = below_worst(j, bound), high = below_worst(j + kW, bound);
        if ((low | high) == 0) continue;
        consider_lanes(j, low | (high << kW));
        bound = vset1(worst);
    }
    if (j + kW <= n) {
        consider_lanes(j, below_worst(j, vset1(worst)));
        j += kW;
    }
    for (; j < n; ++j) consider(j, worst);
}

}  // namespace vardle::nearscan
