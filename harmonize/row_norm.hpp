// Row normalization: every row of a float32 matrix scaled to unit Euclidean length, by one row
// computation that the Python-callable normalize_rows, the parallel in-place form that harmony
// uses and the serial in-place form of harmony_original share, so that a row comes out
// bit-identical from all three.
#pragma once

#include "../common/arrays.hpp"
#include "../common/team.hpp"

#include <immintrin.h>

#include <algorithm>
#include <cstdint>
#include <limits>

namespace vardle::harmonize {

// 1 / sqrt(s) as the processor's estimate (RSQRTSS: +inf for 0 and for a subnormal s) refined by
// one Newton-Raphson step in exactly this form. A subnormal s counts as 0 in the step too, so that
// it gives NaN (0 × inf) as 0 does, rather than ±inf.
inline float reciprocal_sqrt(float s) {
    if (s < std::numeric_limits<float>::min()) s = s * 0.0f;
    const float y0 = _mm_cvtss_f32(_mm_rsqrt_ss(_mm_set_ss(s)));
    float t = s * y0;
    t = t * y0;
    t = t + -3.0f;
    const float u = y0 * -0.5f;
    return t * u;
}

// The reciprocal length of the n values at x. The sum of squares runs in four 128-bit lanes
// (L0 .. L3 over groups of four), combined as (L0 + L2) + (L1 + L3), then the remaining values in
// order.
inline float inverse_length(const float* x, uint32_t n) {
    float s = 0.0f;
    uint32_t j = 0;
    if (n >= 4) {
        __m128 lanes = _mm_setzero_ps();
        for (; j + 4 <= n; j += 4) {
            const __m128 v = _mm_loadu_ps(x + j);
            lanes = _mm_add_ps(lanes, _mm_mul_ps(v, v));
        }
        const __m128 halves = _mm_add_ps(lanes, _mm_movehl_ps(lanes, lanes));  // L0 + L2, L1 + L3
        s = _mm_cvtss_f32(_mm_add_ss(halves, _mm_shuffle_ps(halves, halves, 1)));
    }
    for (; j < n; ++j) s = s + x[j] * x[j];
    return reciprocal_sqrt(s);
}

// out[j] = x[j] × (reciprocal length of x) for j < n; out may be x itself.
inline void normalize_row(const float* x, float* out, uint32_t n) {
    if (n == 0) return;
    const float norm = inverse_length(x, n);
    for (uint32_t j = 0; j < n; ++j) out[j] = x[j] * norm;
}

// Every row of m in place, in the calling thread.
inline void normalize_rows_inplace(Matrix<float> m) {
    const auto n = static_cast<uint32_t>(m.cols);
    for (size_t i = 0; i < m.rows; ++i) normalize_row(m.row(i), m.row(i), n);
}

// Every row of m in place, on a team of min(num_threads, rows) threads (the OpenMP default for
// num_threads 0), even of one. `lock_held`: whether the caller holds the interpreter lock, which
// the region then releases. Nothing in the region can fail.
inline void normalize_rows_inplace_parallel(Matrix<float> m, uint32_t num_threads, bool lock_held) {
    if (m.rows == 0) return;
    const auto size = static_cast<uint32_t>(std::min<uint64_t>(num_threads, m.rows));
    Team team = Team::exactly(size);
    const Team running = lock_held ? std::move(team) : std::move(team).without_lock();
    const auto n = static_cast<uint32_t>(m.cols);
    running.for_shares(m.rows, [&](uint64_t begin, uint64_t end) {
        for (uint64_t i = begin; i < end; ++i) normalize_row(m.row(i), m.row(i), n);
    });
}

// normalize_rows: `out` row i receives row i of `arr` normalized. The team is capped by the rows;
// one thread runs serially with the lock held unless `is_mac` sends the call down the OpenMP path.
inline void normalize_rows(Matrix<const float> arr, Matrix<float> out, uint32_t num_threads, bool is_mac) {
    const auto num_rows = static_cast<uint32_t>(arr.rows);
    const auto num_columns = static_cast<uint32_t>(arr.cols);
    if (num_rows > 0 && num_columns > 0) require_extent(out, num_rows, num_columns, "out");
    const uint32_t T = std::min(num_threads, num_rows);
    if (T > 1 || is_mac) {
        if (num_rows == 0) return;
        const Team team = Team::exactly(T);
        team.for_shares(num_rows, [&](uint64_t begin, uint64_t end) {
            for (uint64_t i = begin; i < end; ++i) normalize_row(arr.row(i), out.row(i), num_columns);
        });
        return;
    }
    for (uint32_t i = 0; i < num_rows; ++i) normalize_row(arr.row(i), out.row(i), num_columns);
}

}  // namespace vardle::harmonize
