// Element-wise conversion of a numeric array into a caller-allocated array of any numeric type.
#pragma once

#include "../common/team.hpp"
#include "../common/arrays.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <span>
#include <type_traits>

namespace vardle::csrcore {

// Floating point to integer: truncation toward zero wherever the result is representable. For
// the other inputs, which have no such result, the values written are fixed so that no input is
// undefined behaviour: NaN gives 0, and a value beyond either end of the integer type (infinities
// included) gives that end, so negative values give 0 for unsigned outputs. The input is clamped
// in floating point before the conversion, so that the loop has no branches and vectorises.
template <class Integer, class Float>
inline Integer truncate(Float x) {
    constexpr Float lowest = static_cast<Float>(std::numeric_limits<Integer>::min());  // 0 or -2^(w-1)
    constexpr Float beyond = static_cast<Float>(std::numeric_limits<Integer>::max() / 2 + 1) * Float(2);  // 2^w or 2^(w-1)
    // The largest Float below `beyond`; its truncation is representable.
    constexpr Float highest = beyond - beyond * (std::numeric_limits<Float>::epsilon() / 2);
    Float y = x == x ? x : Float(0);
    y = y > lowest ? y : lowest;
    y = y < highest ? y : highest;
    const auto r = static_cast<Integer>(y);
    return x >= beyond ? std::numeric_limits<Integer>::max() : r;
}

// One element. Integer to integer wraps modulo 2^w (C++20 defines the conversion so); integer to
// floating point and double to float round to nearest, ties to even, in one step from the input's
// own value: int64 and uint64 go to float directly, never through double, whose rounding first
// would round twice.
template <class Out, class In>
inline Out convert(In x) {
    if constexpr (std::is_floating_point_v<In> && std::is_integral_v<Out>)
        return truncate<Out>(x);
    else
        return static_cast<Out>(x);
}

template <class In, class Out>
void convert_block(const In* __restrict input, Out* __restrict output, uint64_t n) {
#pragma omp simd
    for (uint64_t i = 0; i < n; ++i) output[i] = convert<Out>(input[i]);
}

template <class In, class Out>
void cast(std::span<const In> input, std::span<Out> output, uint32_t num_threads) {
    const uint64_t count = input.size();
    // The output must hold the converted elements; a shorter one would be written past its end.
    require_entries(output, count, "output");
    const Team asked = Team::requested(num_threads);
    if (!asked.parallel()) {
        convert_block(input.data(), output.data(), count);
        return;
    }
    if (count == 0) return;
    // An element converts alike in whichever thread converts it, so thread numbers past the last
    // element have nothing to do: the team counts at most one per element (a team of 2^32 - 1
    // carried by one OS thread would otherwise spend seconds stepping through empty shares).
    const Team team = Team::exactly(static_cast<uint32_t>(std::min<uint64_t>(asked.size(), count)))
                          .for_work(count, Team::kStreamedPerOsThread);
    team.run([&](uint32_t t) {
        const ItemRange mine = team.share(count, t);
        convert_block(input.data() + mine.begin, output.data() + mine.begin, mine.end - mine.begin);
    });
}

}  // namespace vardle::csrcore
