// Sums with a fixed grouping: 16 lanes by position from the start of the range, combined
// pairwise, then the tail in order. The grouping depends on the range's length alone, never on
// addresses, threads or team sizes, so a range gives the same bits wherever it is computed.
#pragma once

#include <immintrin.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <type_traits>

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

// The 16 lanes of a row product. gather_madd adds values[k] · x[index[k]] to lane k by one fused
// multiply-add per lane where the level has them (the same arithmetic as madd), with the level's
// gather instructions: the compiler's generic tuning builds gathers from single loads instead,
// which halves the rate of the passes over the matrix.
class GatherLanes {
public:
    GatherLanes() { clear(); }

    void clear() {
#if defined(__AVX512F__)
        v_ = _mm512_setzero_ps();
#elif defined(__AVX2__)
        lo_ = hi_ = _mm256_setzero_ps();
#else
        for (float& l : v_) l = 0.0f;
#endif
    }

    void load(const float* from) {
#if defined(__AVX512F__)
        v_ = _mm512_loadu_ps(from);
#elif defined(__AVX2__)
        lo_ = _mm256_loadu_ps(from);
        hi_ = _mm256_loadu_ps(from + 8);
#else
        for (size_t l = 0; l < kLanes; ++l) v_[l] = from[l];
#endif
    }

    void store(float* to) const {
#if defined(__AVX512F__)
        _mm512_storeu_ps(to, v_);
#elif defined(__AVX2__)
        _mm256_storeu_ps(to, lo_);
        _mm256_storeu_ps(to + 8, hi_);
#else
        for (size_t l = 0; l < kLanes; ++l) to[l] = v_[l];
#endif
    }

    template <class Index>
    void gather_madd(const float* values, const Index* index, const float* x) {
        static_assert(std::is_same_v<Index, int32_t> || std::is_same_v<Index, int64_t>);
#if defined(__AVX512F__)
        __m512 g;
        if constexpr (std::is_same_v<Index, int32_t>) {
            // The masked forms with a defined source (GCC 12's plain ones warn on their own).
            g = _mm512_mask_i32gather_ps(_mm512_setzero_ps(), 0xFFFF, _mm512_loadu_si512(index), x, 4);
        } else {
            const __m256 a = _mm512_mask_i64gather_ps(_mm256_setzero_ps(), 0xFF, _mm512_loadu_si512(index), x, 4);
            const __m256 b = _mm512_mask_i64gather_ps(_mm256_setzero_ps(), 0xFF, _mm512_loadu_si512(index + 8), x, 4);
            g = _mm512_insertf32x8(_mm512_castps256_ps512(a), b, 1);
        }
        v_ = _mm512_fmadd_ps(_mm512_loadu_ps(values), g, v_);
#elif defined(__AVX2__)
        __m256 a, b;
        if constexpr (std::is_same_v<Index, int32_t>) {
            a = _mm256_i32gather_ps(x, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(index)), 4);
            b = _mm256_i32gather_ps(x, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(index + 8)), 4);
        } else {
            auto quarter = [&](size_t k) {
                return _mm256_i64gather_ps(x, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(index + k)), 4);
            };
            a = _mm256_set_m128(quarter(4), quarter(0));
            b = _mm256_set_m128(quarter(12), quarter(8));
        }
        lo_ = _mm256_fmadd_ps(_mm256_loadu_ps(values), a, lo_);
        hi_ = _mm256_fmadd_ps(_mm256_loadu_ps(values + 8), b, hi_);
#else
        for (size_t l = 0; l < kLanes; ++l) v_[l] = madd(values[l], x[index[l]], v_[l]);
#endif
    }

    // The lanes combined pairwise, as combine_lanes does.
    float combine() const {
        float lane[kLanes];
        store(lane);
        return combine_lanes(lane);
    }

private:
#if defined(__AVX512F__)
    __m512 v_;
#elif defined(__AVX2__)
    __m256 lo_, hi_;
#else
    float v_[kLanes];
#endif
};

// Σ values[p] · x[index[p]] over p < n: the row product of one stored line.
template <class Index>
inline float lane_gather_dot(const float* values, const Index* index, size_t n, const float* x) {
    GatherLanes lanes;
    size_t p = 0;
    for (; p + kLanes <= n; p += kLanes) lanes.gather_madd(values + p, index + p, x);
    float s = lanes.combine();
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
