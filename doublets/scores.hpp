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
float row_score(const Index* genes, size_t count, Matrix<const float> S) {
    float score = 0.0f;
    for (size_t a = 0; a + 1 < count; ++a) {
        const float* s = S.row(static_cast<uint64_t>(genes[a]));
        for (size_t b = a + 1; b < count; ++b) score = score - s[static_cast<uint64_t>(genes[b])];
    }
    return score;
}

// The scores of rows [begin, end). A row's sum is one chain of dependent subtractions, so kLanes
// rows are summed side by side: each lane walks its row's pairs in order, all lanes advance
// together through the shortest of their current runs of b (one S row, one stretch of genes),
// and a lane whose row ends takes the next row. About twice the rate of one row at a time.
template <class Index>
class RowScores {
public:
    static constexpr int kLanes = 4;

    RowScores(std::span<const Index> indices, const GeneRows<Index>& rows, Matrix<const float> S, float* scores)
        : indices_(indices.data()), rows_(rows), S_(S), scores_(scores) {}

    void run(uint64_t begin, uint64_t end) {
        next_ = begin;
        end_ = end;
        for (int r = 0; r < kLanes; ++r)
            if (!take_row(r)) return finish(r);
        for (;;) {
            size_t run = end_b_[0] - b_[0];
#pragma GCC unroll 4
            for (int r = 1; r < kLanes; ++r) run = std::min<size_t>(run, end_b_[r] - b_[r]);
            const Index* b[kLanes];
            const float* s[kLanes];
            float score[kLanes];
#pragma GCC unroll 4
            for (int r = 0; r < kLanes; ++r) b[r] = b_[r], s[r] = s_[r], score[r] = score_[r];
            for (size_t k = 0; k < run; ++k) {
#pragma GCC unroll 4
                for (int r = 0; r < kLanes; ++r) score[r] = score[r] - s[r][static_cast<uint64_t>(b[r][k])];
            }
#pragma GCC unroll 4
            for (int r = 0; r < kLanes; ++r) score_[r] = score[r], b_[r] += run;
            for (int r = 0; r < kLanes; ++r)
                if (b_[r] == end_b_[r] && !next_gene(r) && !take_row(r)) return finish(r);
        }
    }

private:
    // The next row with a pair into lane r; rows with none get 0.0 on the way. False when no rows
    // are left.
    bool take_row(int r) {
        while (next_ < end_) {
            const uint64_t row = next_++;
            const auto [first, last] = rows_(row);
            if (last - first < 2) {
                scores_[row] = 0.0f;
                continue;
            }
            row_[r] = row;
            a_[r] = indices_ + first;
            end_b_[r] = indices_ + last;
            b_[r] = a_[r] + 1;
            s_[r] = S_.row(static_cast<uint64_t>(*a_[r]));
            score_[r] = 0.0f;
            return true;
        }
        return false;
    }

    // Lane r moves on to its next gene a; false (and the row's score written) when its row is done.
    bool next_gene(int r) {
        ++a_[r];
        if (a_[r] + 1 < end_b_[r]) {
            b_[r] = a_[r] + 1;
            s_[r] = S_.row(static_cast<uint64_t>(*a_[r]));
            return true;
        }
        scores_[row_[r]] = score_[r];
        return false;
    }

    // The rows are all taken and lane `empty` is idle: the other lanes finish one after another.
    void finish(int empty) {
        for (int r = 0; r < kLanes; ++r) {
            if (r == empty || b_[r] == nullptr) continue;
            float score = score_[r];
            do {
                const float* s = s_[r];
                for (const Index* b = b_[r]; b < end_b_[r]; ++b) score = score - s[static_cast<uint64_t>(*b)];
                score_[r] = score;
            } while (next_gene(r));
        }
    }

    const Index* indices_;
    const GeneRows<Index>& rows_;
    Matrix<const float> S_;
    float* scores_;
    uint64_t next_ = 0, end_ = 0;
    uint64_t row_[kLanes] = {};
    const Index* a_[kLanes] = {};
    const Index* b_[kLanes] = {};
    const Index* end_b_[kLanes] = {};
    const float* s_[kLanes] = {};
    float score_[kLanes] = {};
};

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
            RowScores<Index>(indices, rows, S, cxds_scores.data()).run(mine.begin, mine.end);
        });
}

}  // namespace vardle::doublets
