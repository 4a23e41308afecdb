// Random streams: every random choice is drawn from an explicit stream, a basekit RngState made
// by srand from a seed value and advanced in place by the draws. No module keeps a generator
// between calls or seeds from the clock, so what a call draws is a function of its `seed`, its
// data and, only where a module says so, its team size.
//
// The convention, shared by every module:
//   - one stream per call, from `seed` itself (eigenbasis' start vector, the shuffles of modclust
//     and harmonize, the cell pairs of doublet simulation, with its coin flips on `seed` + 1);
//   - one stream per item (cell, vertex, resolution) where items are handled by different threads,
//     from the seed value item_seed(seed, index) = seed + index modulo 2^64 (umap_optimize: seed +
//     index modulo 2^32, widened afterwards), so that an item draws the same numbers whichever
//     thread handles it and results do not depend on the team size;
//   - a stream's draws are taken strictly in the order its module states, and a draw that the
//     caller rejects still advances the stream.
// Streams made from consecutive seed values are unrelated (srand mixes the seed), so per-item
// streams can be used side by side.
#pragma once

#include "basekit_ops.hpp"

#include <cstdint>
#include <span>

namespace vardle {

// The seed value of item `index`'s stream: seed + index modulo 2^64.
inline uint64_t item_seed(uint64_t seed, uint64_t index) { return seed + index; }
// The 32-bit form: (seed + index) modulo 2^32, then widened.
inline uint64_t item_seed_32(uint32_t seed, uint32_t index) { return uint64_t{static_cast<uint32_t>(seed + index)}; }

// One random stream; copies are independent continuations of the same state.
class Stream {
public:
    explicit Stream(uint64_t seed_value) : state_(basekit::srand(seed_value)) {}

    // Uniform in [0, n), n at least 1.
    uint32_t randint(uint32_t n) { return basekit::randint(n, &state_); }
    // Uniform in [0, 1).
    float uniform() { return basekit::random_uniform(&state_); }
    // Standard normal.
    float normal() { return basekit::random_normal(&state_); }
    // A fair coin: the lowest bit of one raw draw.
    bool coin() { return (basekit::rand(&state_) & 1u) != 0; }

    basekit::RngState& state() { return state_; }

private:
    basekit::RngState state_;
};

// The inside-out Fisher-Yates shuffle: for i = 0, 1, ... in order, j = randint(i + 1), order[i] =
// order[j], order[j] = i. Draws exactly order.size() values, with bounds 1, 2, ..., n; no entry is
// read before this shuffle wrote it.
inline void shuffle_inside_out(Stream& stream, std::span<uint32_t> order) {
    for (uint64_t i = 0; i < order.size(); ++i) {
        const uint32_t j = stream.randint(static_cast<uint32_t>(i + 1));
        order[i] = order[j];
        order[j] = static_cast<uint32_t>(i);
    }
}

}  // namespace vardle
