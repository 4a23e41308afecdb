// Sums with a fixed grouping: 16 lanes by position from the start of the range, combined
// pairwise, then the tail in order. The grouping depends on the range's length alone, never on
// addresses, threads or team sizes, so a range gives the same bits wherever it is computed.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>

namespace vardle::eigenbasis {

inline constexpr size_t kLanes = 16;

// a * b + c, fused where the level has fused multiply-adds (where fusing is optional).
inline float madd(float a, float b, float c) {
#if defined(__FMA__)
    return std::fma(a, b, c);
#else
    return a * b + c;
#endif
}

template <class T, size_t N>
inline T combine_lanes(T (&lane)[N]) {
    for (size_t width = N / 2; width >= 1; width /= 2)
        for (size_t l = 0; l < width; ++l) lane[l] = lane[l] + lane[l + width];
    return lane[0];
}

// Σ x[p] over p < n.
inline float lane_sum(const float* x, size_t n) {
    float lane[kLanes] = {};
    size_t p = 0;
    for (; p + kLanes <= n; p += kLanes)
        for (size_t l = 0; l < kLanes; ++l) lane[l] = lane[l] + x[p + l];
    float s = combine_lanes(lane);
    for (; p < n; ++p) s = s + x[p];
    return s;
}

// Σ a[p] · b[p] over p < n.
inline float lane_dot(const float* a, const float* b, size_t n) {
    float lane[kLanes] = {};
    size_t p = 0;
    for (; p + kLanes <= n; p += kLanes)
        for (size_t l = 0; l < kLanes; ++l) lane[l] = madd(a[p + l], b[p + l], lane[l]);
    float s = combine_lanes(lane);
    for (; p < n; ++p) s = madd(a[p], b[p], s);
    return s;
}

// Σ values[p] · x[index[p]] over p < n: the row product of one stored line.
template <class Index>
inline float lane_gather_dot(const float* values, const Index* index, size_t n, const float* x) {
    float lane[kLanes] = {};
    size_t p = 0;
    for (; p + kLanes <= n; p += kLanes)
        for (size_t l = 0; l < kLanes; ++l) lane[l] = madd(values[p + l], x[index[p + l]], lane[l]);
    float s = combine_lanes(lane);
    for (; p < n; ++p) s = madd(values[p], x[index[p]], s);
    return s;
}

// Σ x[p] and Σ x[p]² over p < n in float64, each square added by one fused multiply-add.
inline void lane_moments(const float* x, size_t n, double& sum, double& sum_of_squares) {
    constexpr size_t kWide = 8;
    double s1[kWide] = {}, s2[kWide] = {};
    size_t p = 0;
    for (; p + kWide <= n; p += kWide) {
        for (size_t l = 0; l < kWide; ++l) {
            const double v = x[p + l];
            s1[l] = s1[l] + v;
            s2[l] = std::fma(v, v, s2[l]);
        }
    }
    double a = combine_lanes(s1), b = combine_lanes(s2);
    for (; p < n; ++p) {
        const double v = x[p];
        a = a + v;
        b = std::fma(v, v, b);
    }
    sum = a;
    sum_of_squares = b;
}

}  // namespace vardle::eigenbasis
