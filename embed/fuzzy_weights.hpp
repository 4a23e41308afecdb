// UMAP membership weights: per cell, the distance to its nearest neighbour (rho) and a bandwidth
// (sigma) found by bisection so that the smoothed neighbour count is log2 K, then one weight per
// neighbour.
#pragma once

#include "../common/arrays.hpp"
#include "../common/team.hpp"

#include <cmath>
#include <cstdint>
#include <limits>
#include <span>

namespace vardle::embed {

// The weights of one row of K distances into out[0 ... K). `Parallel` picks the grouping of the
// bandwidth floor's product, which the two forms write differently (they may differ in the last
// bit).
template <bool Parallel>
void fuzzy_weights_row(const float* d, uint64_t K, float target, float* out) {
    constexpr float kNoUpperBound = std::numeric_limits<float>::max();
    const float rho = d[0];
    float ith_sum = 0.0f;
    for (uint64_t j = 0; j < K; ++j) ith_sum += d[j];
    const auto k = static_cast<float>(K);
    const float floor = Parallel ? (1.0f / k) * ith_sum * 0.001f : ith_sum * (0.001f / k);

    float lo = 0.0f, hi = kNoUpperBound, mid = 1.0f;
    for (int step = 0; step < 64; ++step) {
        const float inv = 1.0f / mid;
        float psum = 0.0f;
        for (uint64_t j = 0; j < K; ++j) psum += d[j] - rho > 0.0f ? std::exp((rho - d[j]) * inv) : 1.0f;
        if (std::fabs(psum - target) < 1e-5f) break;
        if (psum > target) {
            hi = mid;
            mid = 0.5f * (lo + mid);
        } else {
            lo = mid;
            mid = hi == kNoUpperBound ? 2.0f * mid : 0.5f * (hi + mid);
        }
    }
    const float sigma = mid > floor ? mid : floor;
    const float inv_sigma = 1.0f / sigma;
    for (uint64_t j = 0; j < K; ++j)
        out[j] = d[j] - rho <= 0.0f || sigma == 0.0f ? 1.0f : std::exp((rho - d[j]) * inv_sigma);
}

// umap_fuzzy_weights: data[i × K + j] = the membership weight of cell i's j-th neighbour.
inline void umap_fuzzy_weights(Matrix<const float> distances, std::span<float> data, uint32_t num_threads) {
    const uint64_t N = distances.rows, K = distances.cols;
    require_entries(data, N * K, "data");
    if (N == 0 || K == 0) return;
    const float target = std::log2(static_cast<float>(K));
    const Team team = Team::requested(num_threads);
    if (team.parallel())
        team.for_static(N, [&](uint64_t i) { fuzzy_weights_row<true>(distances.row(i), K, target, &data[i * K]); });
    else
        for (uint64_t i = 0; i < N; ++i) fuzzy_weights_row<false>(distances.row(i), K, target, &data[i * K]);
}

}  // namespace vardle::embed
