// Label transfer: every cell takes the most common cell type among its nearest neighbours (ties to
// the lower type), with that type's share of the neighbours as its confidence, and optionally the
// next most common type with its share.
#pragma once

#include "../common/arrays.hpp"
#include "../common/team.hpp"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <limits>
#include <span>
#include <vector>

namespace vardle::harmonize {

// Picks a cell type for every row of a neighbour matrix by counting the types of the cells that
// row names. label_transfer checks its arguments, then scans all rows with first_invalid_row
// before vote writes any output, because vote indexes the type column and its counters without
// bounds checks. With a single thread both passes run in place; otherwise a team splits the rows,
// each thread scanning and then voting on a share with its own counters. An invalid row ends in
// raise_invalid_row and leaves the outputs unwritten.
struct VoteOutputs {
    std::span<uint32_t> cell_types;
    std::span<float> confidences;
    std::span<uint32_t> next_best_cell_types;  // empty: most common type only
    std::span<float> next_best_confidences;
};

// The vote of cell i, with `counts` (num_cell_types >= 2 entries) as scratch.
template <bool NextBest>
inline void vote(Matrix<const uint32_t> neighbors, uint32_t num_neighbors, std::span<const uint32_t> types,
                 std::span<uint32_t> counts, float inv_num_neighbors, const VoteOutputs& out, uint64_t i) {
    // The scratch is reused from cell to cell, so counts left by the previous one would add to
    // this vote.
    std::fill(counts.begin(), counts.end(), 0u);
    const uint32_t* row = neighbors.row(i);
    // A neighbour listed twice in the row votes twice.
    for (uint32_t j = 0; j < num_neighbors; ++j) ++counts[types[row[j]]];
    uint32_t best = 0, best_count = counts[0], second = 1, second_count = counts[1];
    // Types 0 and 1 seed the ranking. The strict comparison keeps type 0 first on a tie: counts
    // {3, 3} give best 0 and second 1.
    if (counts[0] < counts[1]) {
        best = 1;
        best_count = counts[1];
        second = 0;
        second_count = counts[0];
    }
    const auto num_types = static_cast<uint32_t>(counts.size());
    for (uint32_t t = 2; t < num_types; ++t) {
        const uint32_t c = counts[t];
        // Strict again, so a later type with an equal count never displaces a lower one.
        if (c > best_count) {
            if constexpr (NextBest) {
                // The old best must move down before it is overwritten. With counts {2, 1, 2, 3},
                // type 2 first becomes second; type 3 then takes the lead and type 0 replaces type
                // 2 as second, so the tie at 2 also goes to the lower type.
                second_count = best_count;
                second = best;
            }
            best_count = c;
            best = t;
        } else if constexpr (NextBest) {
            if (c > second_count) {
                second_count = c;
                second = t;
            }
        }
    }
    out.cell_types[i] = best;
    // With 4 neighbours, 3 votes give 3 × 0.25 = 0.75.
    out.confidences[i] = static_cast<float>(best_count) * inv_num_neighbors;
    if constexpr (NextBest) {
        // If all neighbours share one type, this is the lowest other type, with a share of 0.
        out.next_best_cell_types[i] = second;
        out.next_best_confidences[i] = static_cast<float>(second_count) * inv_num_neighbors;
    }
}

// The first cell in rows [begin, end) that names a neighbour without a type entry or whose
// neighbour's type is not below num_cell_types; `end` when there is none.
inline uint64_t first_invalid_row(Matrix<const uint32_t> neighbors, uint32_t num_neighbors,
                                  std::span<const uint32_t> types, uint32_t num_cell_types, uint64_t begin,
                                  uint64_t end) {
    for (uint64_t i = begin; i < end; ++i) {
        const uint32_t* row = neighbors.row(i);
        for (uint32_t j = 0; j < num_neighbors; ++j)
            if (row[j] >= types.size() || types[row[j]] >= num_cell_types) return i;
    }
    return end;
}

// Rescans row i in the same order as first_invalid_row, so the message names the first offending
// neighbour and tells a bad index from a bad type.
[[noreturn, gnu::cold]] inline void raise_invalid_row(Matrix<const uint32_t> neighbors, uint32_t num_neighbors,
                                                      std::span<const uint32_t> types, uint32_t num_cell_types,
                                                      uint64_t i) {
    for (uint32_t j = 0; j < num_neighbors; ++j) {
        const uint32_t r = neighbors(i, j);
        if (r >= types.size())
            raise(ValueError, format("neighbors[%llu, %u] is %u, but original_cell_type_column has only %zu entries",
                                     static_cast<unsigned long long>(i), j, r, types.size()));
        if (types[r] >= num_cell_types)
            raise(ValueError, format("original_cell_type_column[%u] is %u, which is not below num_cell_types (%u)", r,
                                     types[r], num_cell_types));
    }
    // Reached only if the rescan finds nothing wrong; a noreturn function must not run off its
    // end.
    raise(ValueError, "invalid neighbour row");
}

inline void label_transfer(Matrix<const uint32_t> neighbors, std::span<const uint32_t> original_cell_type_column,
                           uint32_t num_cell_types, std::span<uint32_t> cell_types, std::span<float> confidences,
                           std::span<uint32_t> next_best_cell_types, std::span<float> next_best_confidences,
                           uint32_t num_threads) {
    const uint64_t num_cells = neighbors.rows;
    const auto num_neighbors = static_cast<uint32_t>(neighbors.cols);
    require_scratch(num_cell_types);
    // vote reads counts[0] and counts[1] unconditionally.
    if (num_cell_types < 2)
        raise(ValueError, "num_cell_types is 1, but the vote needs at least two cell types");
    const bool next_best = !next_best_cell_types.empty();
    // With no cells, the output lengths are not checked.
    if (num_cells == 0) return;
    require_entries(cell_types, num_cells, "cell_types");
    require_entries(confidences, num_cells, "confidences");
    if (next_best) {
        require_entries(next_best_cell_types, num_cells, "next_best_cell_types");
        require_entries(next_best_confidences, num_cells, "next_best_confidences");
    }
    const float inv_num_neighbors = 1.0f / static_cast<float>(num_neighbors);
    const VoteOutputs out{cell_types, confidences, next_best_cell_types, next_best_confidences};
    const std::span<const uint32_t> types = original_cell_type_column;
    const auto vote_rows = [&](std::span<uint32_t> counts, uint64_t begin, uint64_t end) {
        for (uint64_t i = begin; i < end; ++i) {
            if (next_best)
                vote<true>(neighbors, num_neighbors, types, counts, inv_num_neighbors, out, i);
            else
                vote<false>(neighbors, num_neighbors, types, counts, inv_num_neighbors, out, i);
        }
    };

    const Team team = Team::capped(num_threads, num_cells);
    if (!team.parallel()) {
        const uint64_t bad = first_invalid_row(neighbors, num_neighbors, types, num_cell_types, 0, num_cells);
        if (bad < num_cells) raise_invalid_row(neighbors, num_neighbors, types, num_cell_types, bad);
        std::vector<uint32_t> counts(num_cell_types);
        vote_rows(counts, 0, num_cells);
        return;
    }
    // Every row is checked before any is written: the lowest invalid row is reported, whatever
    // the team size.
    std::vector<uint64_t> first_bad(team.size(), num_cells);
    std::atomic<bool> any_bad{false};
    PerThread<uint32_t> thread_counts(team);
    team.run(
        [&](uint32_t t) {
            const ItemRange mine = team.share(num_cells, t);
            const uint64_t bad =
                first_invalid_row(neighbors, num_neighbors, types, num_cell_types, mine.begin, mine.end);
            // An empty share returns its own end and so reports nothing.
            if (bad < mine.end) {
                first_bad[t] = bad;
                any_bad.store(true, std::memory_order_relaxed);
            }
        },
        [&](uint32_t t) {
            // One bad row anywhere makes every thread skip its vote.
            if (any_bad.load(std::memory_order_relaxed)) return;
            std::span<uint32_t> counts = thread_counts.make(t, num_cell_types);
            const ItemRange mine = team.share(num_cells, t);
            vote_rows(counts, mine.begin, mine.end);
        });
    // Raised after the run, since the lowest bad row is known only once all shares are scanned.
    if (any_bad.load(std::memory_order_relaxed)) {
        const uint64_t bad = *std::min_element(first_bad.begin(), first_bad.end());
        raise_invalid_row(neighbors, num_neighbors, types, num_cell_types, bad);
    }
}

}  // namespace vardle::harmonize
