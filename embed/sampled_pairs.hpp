// PaCMAP mid-near and further pairs, drawn from one random stream per cell so that the pairs do
// not depend on the team size.
#pragma once

#include "../common/arrays.hpp"
#include "../common/random.hpp"
#include "../common/team.hpp"
#include "neighbor_pairs.hpp"

#include <algorithm>
#include <cstdint>
#include <vector>

namespace vardle::embed {

namespace pair_detail {

inline bool contains(const uint32_t* values, uint64_t n, uint32_t v) { return std::find(values, values + n, v) != values + n; }

inline float squared_distance(const float* a, const float* b, uint64_t dims) {
    float sum = 0.0f;
#pragma omp simd reduction(+ : sum)
    for (uint64_t c = 0; c < dims; ++c) {
        const float d = a[c] - b[c];
        sum += d * d;
    }
    return sum;
}

// The pair steps run serially exactly when one thread is asked for without match_parallel;
// otherwise on a team of num_threads threads (0: the OpenMP default), not capped by the cells.
template <class Cell>
void for_cells(uint32_t num_threads, bool match_parallel, uint64_t N, Cell&& cell) {
    if (num_threads == 1 && !match_parallel) {
        for (uint64_t i = 0; i < N; ++i) cell(i);
        return;
    }
    if (N == 0) return;
    const Team team = Team::exactly(num_threads);
    team.run([&](uint32_t t) {
        const ItemRange share = team.share(N, t);
        for (uint64_t i = share.begin; i < share.end; ++i) cell(i);
    });
}

// Cell i's mid-near partners: per slot, the second nearest of six distinct random cells that are
// neither i nor one of its earlier partners.
inline void mid_near_row(uint64_t i, uint64_t seed, Matrix<const float> PCs, Matrix<uint32_t> pairs) {
    constexpr int kCandidates = 6;
    Stream stream(item_seed(seed, i));
    const auto N = static_cast<uint32_t>(PCs.rows);
    uint32_t* partners = pairs.row(i);
    for (uint64_t p = 0; p < pairs.cols; ++p) {
        uint32_t candidates[kCandidates];
        for (int c = 0; c < kCandidates; ++c) {
            uint32_t x;
            do {
                x = stream.randint(N);
            } while (x == i || contains(candidates, c, x) || contains(partners, p, x));
            candidates[c] = x;
        }
        float best = kLargestFloat, second = kLargestFloat;
        int best_at = -1, second_at = -1;
        for (int c = 0; c < kCandidates; ++c) {
            const float d = squared_distance(PCs.row(i), PCs.row(candidates[c]), PCs.cols);
            if (d < best) {
                second = best;
                second_at = best_at;
                best = d;
                best_at = c;
            } else if (d < second) {
                second = d;
                second_at = c;
            }
        }
        // Without a second finite distance (NaN coordinates) a candidate other than the best stands in.
        if (second_at < 0) second_at = best_at == 0 ? 1 : 0;
        partners[p] = candidates[second_at];
    }
}

// Cell i's further partners: per slot, the first random cell that is neither i, one of its
// neighbour pairs nor one of its earlier further partners.
inline void further_row(uint64_t i, uint64_t base_seed, uint32_t N, Matrix<const uint32_t> neighbor_pairs,
                        Matrix<uint32_t> further_pairs) {
    Stream stream(item_seed(base_seed, i));
    const uint32_t* neighbors = neighbor_pairs.row(i);
    uint32_t* partners = further_pairs.row(i);
    for (uint64_t j = 0; j < further_pairs.cols; ++j) {
        uint32_t x;
        do {
            x = stream.randint(N);
        } while (x == i || contains(neighbors, neighbor_pairs.cols, x) || contains(partners, j, x));
        partners[j] = x;
    }
}

// The further draws of a cell end only when an eligible cell exists: N - 1 - (its distinct
// neighbour pairs) must reach the further pairs per cell.
inline void require_further_candidates(uint64_t N, Matrix<const uint32_t> neighbor_pairs, uint64_t F) {
    const uint64_t nn = neighbor_pairs.cols;
    if (F == 0 || N == 0 || N >= nn + F + 1) return;
    std::vector<uint32_t> distinct;
    for (uint64_t i = 0; i < N; ++i) {
        distinct.assign(neighbor_pairs.row(i), neighbor_pairs.row(i) + nn);
        std::sort(distinct.begin(), distinct.end());
        const auto d = static_cast<uint64_t>(std::unique(distinct.begin(), distinct.end()) - distinct.begin());
        if (N < F + d + 1)
            raise(ValueError,
                  format("too few cells for %llu further pairs per cell: cell %llu has %llu distinct neighbour "
                         "pairs, so further-pair sampling needs at least %llu cells (further pairs + neighbour "
                         "pairs + 1), but there are %llu",
                         static_cast<unsigned long long>(F), static_cast<unsigned long long>(i),
                         static_cast<unsigned long long>(d), static_cast<unsigned long long>(F + d + 1),
                         static_cast<unsigned long long>(N)));
    }
}

}  // namespace pair_detail

// sample_mid_near_pairs: mid_near_pairs row i from the stream of seed value seed + i.
inline void sample_mid_near_pairs(uint64_t seed, uint32_t num_threads, bool match_parallel, Matrix<const float> PCs,
                                  Matrix<uint32_t> mid_near_pairs) {
    const uint64_t N = PCs.rows, m = mid_near_pairs.cols;
    // Each slot needs six candidates besides the cell and its m - 1 other partners.
    if (m > 0 && N > 0 && N < m + 6)
        raise(ValueError, format("too few cells for %llu mid-near pairs per cell: mid-near sampling needs at least "
                                 "%llu cells (mid-near pairs + 6), but there are %llu",
                                 static_cast<unsigned long long>(m), static_cast<unsigned long long>(m + 6),
                                 static_cast<unsigned long long>(N)));
    pair_detail::for_cells(num_threads, match_parallel, N,
                           [&](uint64_t i) { pair_detail::mid_near_row(i, seed, PCs, mid_near_pairs); });
}

// sample_further_pairs: further_pairs row i from the stream of seed value base_seed + i.
inline void sample_further_pairs(uint64_t base_seed, uint32_t num_threads, bool match_parallel,
                                 Matrix<const uint32_t> neighbor_pairs, Matrix<uint32_t> further_pairs) {
    const uint64_t N = further_pairs.rows;
    pair_detail::require_further_candidates(N, neighbor_pairs, further_pairs.cols);
    pair_detail::for_cells(num_threads, match_parallel, N, [&](uint64_t i) {
        pair_detail::further_row(i, base_seed, static_cast<uint32_t>(N), neighbor_pairs, further_pairs);
    });
}

}  // namespace vardle::embed
