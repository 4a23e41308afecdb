// Stored values as the unsigned 32-bit counts they add, and unsigned 32-bit counts as float32.
#pragma once

#include <bit>
#include <cstdint>
#include <type_traits>

namespace vardle {

// The count a stored value adds modulo 2^32: integers modulo 2^32; floating-point values truncated
// toward zero to a signed 64-bit integer, of which the low 32 bits count (NaN, infinities and
// values outside the signed 64-bit range count 0). The floating-point forms work on the bits in
// integer lanes, so that they vectorise on every level and no conversion is undefined.
template <class Value>
inline uint32_t low32_count(Value v) {
    if constexpr (std::is_same_v<Value, float>) {
        // The significand m (implicit bit included) shifted by the exponent, negated for negative
        // values. A shift of 32 or more leaves no low bits: values below 1 give 0, and so do 2^55
        // and above, NaN and the infinities.
        const auto bits = std::bit_cast<uint32_t>(v);
        const int32_t shift = static_cast<int32_t>((bits >> 23) & 0xFF) - 150;
        const uint32_t m = (bits & 0x7FFFFFu) | 0x800000u;
        const uint32_t left = shift >= 0 && shift < 32 ? m << (shift & 31) : 0u;
        const uint32_t right = shift < 0 && shift > -32 ? m >> (-shift & 31) : 0u;
        const uint32_t magnitude = shift >= 0 ? left : right;
        return bits >> 31 ? 0u - magnitude : magnitude;
    } else if constexpr (std::is_same_v<Value, double>) {
        // The same with 53 significant bits. A shift of 11 or more is a magnitude of 2^63 or more,
        // outside the signed 64-bit range (-2^63 itself has no low bits), as are NaN and the
        // infinities.
        const auto bits = std::bit_cast<uint64_t>(v);
        const int64_t shift = static_cast<int64_t>((bits >> 52) & 0x7FF) - 1075;
        const uint64_t m = (bits & 0xFFFFFFFFFFFFFull) | 0x10000000000000ull;
        const uint64_t left = shift >= 0 && shift < 11 ? m << (shift & 63) : 0u;
        const uint64_t right = shift < 0 && shift > -64 ? m >> (-shift & 63) : 0u;
        const auto magnitude = static_cast<uint32_t>(shift >= 0 ? left : right);
        return bits >> 63 ? 0u - magnitude : magnitude;
    } else {
        static_assert(std::is_integral_v<Value>);
        return static_cast<uint32_t>(v);
    }
}

// float32(x), correctly rounded, from two exact halves: the levels without an unsigned conversion
// in vector lanes (all below x86-64-v4) then still convert a vector at a time.
inline float u32_to_float(uint32_t x) {
    return static_cast<float>(static_cast<int32_t>(x >> 16)) * 65536.0f +
           static_cast<float>(static_cast<int32_t>(x & 0xFFFFu));
}

}  // namespace vardle
