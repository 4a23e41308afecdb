// Co-expression (cxds) doublet scores: minus the sum of S(g, h) over the gene pairs g < h of a
// row, accumulated in float32 in the row's pair order.
#pragma once

#include "../common/arrays.hpp"
#include "../common/team.hpp"
#include "gene_rows.hpp"

#include <algorithm>
#include <cstdint>
#include <span>

namespace vardle::doublets {

// ((0 - S(g0, g1)) - S(g0, g2)) - ... - S(g1, g2) - ..., one rounding per subtraction.
template <class Index>
inline float row_score(const Index* genes, size_t count, Matrix<const float> S) {
    float score = 0.0f;
    for (size_t a = 0; a + 1 < count; ++a) {
        const float* s = S.row(static_cast<uint64_t>(genes[a]));
        for (size_t b = a + 1; b < count; ++b) score = score - s[static_cast<uint64_t>(genes[b])];
    }
    return score;
}

template <class Index>
void compute_cxds(std::span<const Index> indices, std::span<const Index> indptr, Matrix<const float> S,
                  std::span<float> cxds_scores, uint32_t num_threads) {
    const uint64_t num_cells = counted_lines(indptr, "cells");
    require_entries(cxds_scores, num_cells, "cxds_scores");
    const GeneRows<Index> rows(indices, indptr);
    const uint64_t num_genes = std::min(S.rows, S.cols);

    const Team team = Team::capped(num_threads, num_cells);
    team.run(
        [&](uint32_t t) {
            const ItemRange mine = rows_of_thread(team, indptr, t);
            rows.check(mine.begin, mine.end, num_genes, "S");
        },
        [&](uint32_t t) {
            if (team.stopped()) return;
            const ItemRange mine = rows_of_thread(team, indptr, t);
            for (uint64_t r = mine.begin; r < mine.end; ++r) {
                const auto [first, last] = rows(r);
                cxds_scores[r] = row_score(indices.data() + first, last - first, S);
            }
        });
}

}  // namespace vardle::doublets
