// PaCMAP neighbour pairs: each cell keeps the candidates of its k-nearest-neighbour row with the
// smallest squared distance scaled by the candidate's spread, best first, while the neighbour
// indices are validated.
#pragma once

#include "../common/arrays.hpp"
#include "../common/basekit_ops.hpp"
#include "../common/team.hpp"

#include <omp.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <limits>
#include <span>
#include <vector>

namespace vardle::embed {

inline constexpr float kLargestFloat = std::numeric_limits<float>::max();

// What the neighbour-pair step found wrong with its input. The index defects stop the work of the
// thread that meets them; a row that cannot fill its pairs is only noted.
struct NeighborDefects {
    std::atomic<uint32_t> too_large{0};
    std::atomic<uint32_t> self_neighbors{0};
    // The lowest cell whose row gave fewer finite scaled distances than it has pairs.
    std::atomic<uint64_t> first_unfilled{std::numeric_limits<uint64_t>::max()};

    void note_unfilled(uint64_t cell) {
        uint64_t seen = first_unfilled.load(std::memory_order_relaxed);
        while (cell < seen && !first_unfilled.compare_exchange_weak(seen, cell, std::memory_order_relaxed)) {
        }
    }
    bool any_unfilled() const { return first_unfilled.load() != std::numeric_limits<uint64_t>::max(); }
};

namespace pair_detail {

// A cell's spread: the sum of the distances to its 4th, 5th and 6th nearest neighbours. A NaN
// sum (negative squared distances from rounding) falls back to the floor as well.
inline float spread(const float* d) {
    return std::fmax((std::sqrt(d[3]) + std::sqrt(d[4])) + std::sqrt(d[5]), 3e-10f);
}

// Row i's pairs through a heap whose index half is the output row itself. Returns false at an
// offending neighbour index, leaving the row unsorted.
inline bool neighbor_row(uint64_t i, Matrix<const uint32_t> neighbors, Matrix<const float> distances,
                         std::span<const float> total_distances, Matrix<uint32_t> pairs, std::span<float> keys,
                         NeighborDefects& defects) {
    const uint64_t N = neighbors.rows;
    const auto nn = static_cast<uint32_t>(pairs.cols);
    uint32_t* row = pairs.row(i);
    std::fill(keys.begin(), keys.end(), kLargestFloat);
    float root = kLargestFloat;
    for (uint64_t k = 0; k < neighbors.cols; ++k) {
        const uint32_t j = neighbors(i, k);
        if (j >= N) {
            defects.too_large.fetch_or(1, std::memory_order_relaxed);
            return false;
        }
        if (j == i) {
            defects.self_neighbors.fetch_or(1, std::memory_order_relaxed);
            return false;
        }
        const float key = distances(i, k) / total_distances[j];
        if (key < root) {
            basekit::max_heap_replace_top(row, keys.data(), j, key, nn);
            root = keys[0];
        }
    }
    basekit::max_heap_sort(row, keys.data(), nn);
    // Slots that no finite key reached keep the largest float and sort last.
    if (keys[nn - 1] == kLargestFloat) defects.note_unfilled(i);
    return true;
}

}  // namespace pair_detail

// get_neighbor_pairs: total_distances[i] = cell i's spread; neighbor_pairs row i = the
// neighbor_pairs.cols candidates of neighbors row i with the smallest distance / spread of the
// candidate, ascending.
inline void get_neighbor_pairs(uint32_t num_threads, bool match_parallel, Matrix<const uint32_t> neighbors,
                               Matrix<const float> distances, Matrix<uint32_t> neighbor_pairs,
                               std::span<float> total_distances, NeighborDefects& defects) {
    using namespace pair_detail;
    const uint64_t N = neighbors.rows, nn = neighbor_pairs.cols;
    const uint64_t T = std::min<uint64_t>(num_threads, N);
    if (!match_parallel && T < 2) {
        for (uint64_t i = 0; i < N; ++i) total_distances[i] = spread(distances.row(i));
        require_scratch(nn);
        std::vector<float> keys(nn);
        for (uint64_t i = 0; i < N; ++i)
            if (!neighbor_row(i, neighbors, distances, total_distances, neighbor_pairs, keys, defects)) return;
        return;
    }
    const Team team = Team::exactly(static_cast<uint32_t>(T));
    team.for_static(N, [&](uint64_t i) { total_distances[i] = spread(distances.row(i)); });
    require_scratch(nn);
    PerThread<float> keys(team);
    team.run([&](uint32_t t) {
        const std::span<float> mine = keys.make(t, nn);
        const ItemRange share = team.share(N, t);
        for (uint64_t i = share.begin; i < share.end; ++i) {
            if (!neighbor_row(i, neighbors, distances, total_distances, neighbor_pairs, mine, defects)) {
                // The region's one named critical section: the flag store is ordered before the
                // thread leaves its share.
#pragma omp critical(vardle_embed_neighbor_pairs)
                {
                }
                return;
            }
        }
    });
}

}  // namespace vardle::embed
