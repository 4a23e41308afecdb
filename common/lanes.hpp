// Eight 32-bit lanes of 256-bit AVX2 registers, for kernels that check, convert and scatter eight
// stored entries a step: the low halves of 64-bit values, truncation of values in a range, bound
// checks, and the eight 64-bit words of two registers handed out one by one.
#pragma once

#if defined(__AVX2__)
#include <immintrin.h>

#include <cstddef>
#include <cstdint>
#include <type_traits>

namespace vardle::lanes {

// The low 32 bits of eight consecutive 64-bit values.
inline __m256i low_words(const void* p) {
    const auto* f = static_cast<const float*>(p);
    const __m256 a = _mm256_loadu_ps(f), b = _mm256_loadu_ps(f + 8);
    const __m256i mixed = _mm256_castps_si256(_mm256_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0)));
    return _mm256_permute4x64_epi64(mixed, _MM_SHUFFLE(3, 1, 2, 0));
}

// Eight consecutive float or double values truncated toward zero in 32-bit lanes, where all eight
// lie strictly between low and high (a range inside that of int32); false otherwise, with x
// undefined.
template <class Value>
inline bool truncated_inside(const Value* v, Value low, Value high, __m256i& x) {
    if constexpr (std::is_same_v<Value, float>) {
        const __m256 a = _mm256_loadu_ps(v);
        const __m256 inside = _mm256_and_ps(_mm256_cmp_ps(a, _mm256_set1_ps(low), _CMP_GT_OQ),
                                            _mm256_cmp_ps(a, _mm256_set1_ps(high), _CMP_LT_OQ));
        x = _mm256_cvttps_epi32(a);
        return _mm256_movemask_ps(inside) == 0xff;
    } else {
        static_assert(std::is_same_v<Value, double>);
        const __m256d a = _mm256_loadu_pd(v), b = _mm256_loadu_pd(v + 4);
        const __m256d l = _mm256_set1_pd(low), h = _mm256_set1_pd(high);
        const int inside =
            _mm256_movemask_pd(_mm256_and_pd(_mm256_cmp_pd(a, l, _CMP_GT_OQ), _mm256_cmp_pd(a, h, _CMP_LT_OQ))) |
            _mm256_movemask_pd(_mm256_and_pd(_mm256_cmp_pd(b, l, _CMP_GT_OQ), _mm256_cmp_pd(b, h, _CMP_LT_OQ))) << 4;
        x = _mm256_set_m128i(_mm256_cvttpd_epi32(b), _mm256_cvttpd_epi32(a));
        return inside == 0xff;
    }
}

// Whether any of eight unsigned lanes is at or above n.
inline bool any_at_or_above(__m256i v, uint32_t n) {
    const __m256i limit = _mm256_set1_epi32(static_cast<int32_t>(n));
    const __m256i at_or_above = _mm256_cmpeq_epi32(_mm256_max_epu32(v, limit), v);
    return !_mm256_testz_si256(at_or_above, at_or_above);
}

// Calls f(k, word) for the 64-bit words k = 0 ... 7 of lo (0-3) and hi (4-7), in order, as they
// come out of the registers: staging them in memory and reading them back one by one took a
// sixth longer in the scatter loops that use this.
template <class F>
[[gnu::always_inline]] inline void each_word(__m256i lo, __m256i hi, F&& f) {
    const __m128i w0 = _mm256_castsi256_si128(lo), w1 = _mm256_extracti128_si256(lo, 1);
    const __m128i w2 = _mm256_castsi256_si128(hi), w3 = _mm256_extracti128_si256(hi, 1);
    f(size_t{0}, static_cast<uint64_t>(_mm_cvtsi128_si64(w0)));
    f(size_t{1}, static_cast<uint64_t>(_mm_extract_epi64(w0, 1)));
    f(size_t{2}, static_cast<uint64_t>(_mm_cvtsi128_si64(w1)));
    f(size_t{3}, static_cast<uint64_t>(_mm_extract_epi64(w1, 1)));
    f(size_t{4}, static_cast<uint64_t>(_mm_cvtsi128_si64(w2)));
    f(size_t{5}, static_cast<uint64_t>(_mm_extract_epi64(w2, 1)));
    f(size_t{6}, static_cast<uint64_t>(_mm_cvtsi128_si64(w3)));
    f(size_t{7}, static_cast<uint64_t>(_mm_extract_epi64(w3, 1)));
}

// Eight 32-bit lanes zero-extended to 64 bits: lanes 0-3 in lo, 4-7 in hi.
inline void widen(__m256i x, __m256i& lo, __m256i& hi) {
    lo = _mm256_cvtepu32_epi64(_mm256_castsi256_si128(x));
    hi = _mm256_cvtepu32_epi64(_mm256_extracti128_si256(x, 1));
}

}  // namespace vardle::lanes

#endif
