// Bounds checks of index arrays against an axis length, and the wrap-around of negative indices.
#pragma once

#include "../common/team.hpp"
#include "../common/arrays.hpp"
#include "scan.hpp"

#include <atomic>
#include <cstdint>
#include <span>
#include <type_traits>
#include <utility>

namespace vardle::csrcore {

// Elements per block of the scans; a block is tested as a whole first, and looked at element by
// element only when it holds an out-of-bounds index.
inline constexpr uint64_t kBoundsBlock = 4096;

// The signed test -length <= x < length as one unsigned comparison, free of overflow for every
// length; a length of 0 or below leaves no index in bounds.
template <class Index>
struct SignedAxis {
    using U = std::make_unsigned_t<Index>;
    U low;
    U width;

    explicit SignedAxis(Index length)
        : low(length > 0 ? U(0) - static_cast<U>(length) : U(0)), width(length > 0 ? U(2) * static_cast<U>(length) : U(0)) {}
    bool out(Index x) const { return static_cast<U>(x) - low >= width; }
};

// x + length where x < 0, computed modulo 2^w so that no length can overflow it.
template <class Index>
inline void wrap_negative(Index* x, uint64_t n, Index length) {
    using U = std::make_unsigned_t<Index>;
    for (uint64_t i = 0; i < n; ++i)
        if (x[i] < 0) x[i] = static_cast<Index>(static_cast<U>(x[i]) + static_cast<U>(length));
}

template <class Bits>
bool check_bounds_only(std::span<const Bits> x, uint32_t length, uint32_t num_threads) {
    const Team team = Team::capped(num_threads, x.size());
    const Bits limit = length;
    return team.scan_until(x.size(), kBoundsBlock, [&](uint64_t begin, uint64_t end) {
        return any_of(x.data() + begin, end - begin, [limit](Bits v) { return v >= limit; });
    });
}

template <class Index>
std::pair<bool, bool> check_bounds_and_negative_indices(std::span<const Index> x, Index length,
                                                        uint32_t num_threads) {
    const Team team = Team::capped(num_threads, x.size());
    const SignedAxis<Index> axis(length);
    auto out = [axis](Index v) { return axis.out(v); };
    auto negative = [](Index v) { return v < 0; };
    std::atomic<bool> negative_indices{false};
    // The value of negative_indices that the thread which met an out-of-bounds index saw.
    std::atomic<bool> negative_at_stop{false};
    const bool out_of_bounds = team.scan_until(x.size(), kBoundsBlock, [&](uint64_t begin, uint64_t end) {
        const Index* block = x.data() + begin;
        const uint64_t n = end - begin;
        if (!any_of(block, n, out)) {
            if (!negative_indices.load(std::memory_order_relaxed) && any_of(block, n, negative))
                negative_indices.store(true, std::memory_order_relaxed);
            return false;
        }
        if (any_of(block, first_of(block, n, out), negative)) negative_indices.store(true, std::memory_order_relaxed);
        negative_at_stop.store(negative_indices.load(std::memory_order_relaxed), std::memory_order_relaxed);
        return true;
    });
    return {out_of_bounds, (out_of_bounds ? negative_at_stop : negative_indices).load(std::memory_order_relaxed)};
}

template <class Index>
bool check_bounds_and_wrap_around(std::span<Index> x, Index length, uint32_t num_threads) {
    const Team team = Team::capped(num_threads, x.size());
    const SignedAxis<Index> axis(length);
    auto out = [axis](Index v) { return axis.out(v); };
    return team.scan_until(x.size(), kBoundsBlock, [&](uint64_t begin, uint64_t end) {
        Index* block = x.data() + begin;
        const uint64_t n = end - begin;
        if (!any_of(block, n, out)) {
            wrap_negative(block, n, length);
            return false;
        }
        // Exactly the elements before the first out-of-bounds one are wrapped.
        wrap_negative(block, first_of(block, n, out), length);
        return true;
    });
}

template <class Index>
void wrap_around(std::span<Index> x, Index length, uint32_t num_threads) {
    Team::capped(num_threads, x.size()).for_shares(
        x.size(), [&](uint64_t begin, uint64_t end) { wrap_negative(x.data() + begin, end - begin, length); });
}

}  // namespace vardle::csrcore
