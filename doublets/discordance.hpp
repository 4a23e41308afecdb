// Gene-pair discordance counts: for every pair of selected genes i < j, the cells that hold
// exactly one of the two, as d(i) + d(j) - 2 x (cells holding both), in unsigned 32-bit arithmetic.
#pragma once

#include "../common/arrays.hpp"
#include "../common/team.hpp"
#include "gene_rows.hpp"

#include <algorithm>
#include <cstdint>
#include <span>

namespace vardle::doublets {

// a mod d for 32-bit a and d >= 1 by two multiplications (Lemire, Kaser and Kurz 2019), so that
// every thread of the decrement pass can test every stored entry for its own genes cheaply.
class FastMod {
public:
    explicit FastMod(uint32_t d) : d_(d), m_(~uint64_t{0} / d + 1) {}
    uint32_t operator()(uint32_t a) const {
        const uint64_t low = m_ * a;
        return static_cast<uint32_t>((static_cast<unsigned __int128>(low) * d_) >> 64);
    }

private:
    uint64_t d_;
    uint64_t m_;
};

template <class Index>
void compute_obs(std::span<const uint32_t> detection_counts, std::span<const Index> indices,
                 std::span<const Index> indptr, Matrix<uint32_t> obs, uint32_t num_threads) {
    const auto num_genes = static_cast<uint32_t>(detection_counts.size());
    const uint64_t num_cells = counted_lines(indptr, "cells");
    const GeneRows<Index> rows(indices, indptr);
    if (num_genes >= 2) require_extent(obs, num_genes, num_genes, "obs");

    const Team team = Team::capped(num_threads, std::min<uint64_t>(num_cells, num_genes));
    const uint32_t T = team.size();
    const FastMod modulo_team(T);
    const uint32_t* d = detection_counts.data();
    const Index* idx = indices.data();
    team.run(
        [&](uint32_t t) {
            const ItemRange mine = team.share(num_cells, t);
            rows.check(mine.begin, mine.end, num_genes, "detection_counts");
        },
        // Pair sums, whole rows of obs per thread.
        [&](uint32_t t) {
            if (team.stopped()) return;
            const ItemRange mine = team.share(num_genes, t);
            for (uint64_t i = mine.begin; i < mine.end; ++i) {
                uint32_t* row = obs.row(i);
                const uint32_t d_i = d[i];
#pragma omp simd
                for (uint64_t j = i + 1; j < num_genes; ++j) row[j] = d_i + d[j];
            }
        },
        // Co-detection decrements: thread t owns the rows of obs whose gene is t modulo T.
        [&](uint32_t t) {
            if (team.stopped()) return;
            for (uint64_t cell = 0; cell < num_cells; ++cell) {
                const auto [first, last] = rows(cell);
                for (size_t a = first; a + 1 < last; ++a) {
                    const auto gene_i = static_cast<uint32_t>(idx[a]);
                    if (modulo_team(gene_i) != t) continue;
                    uint32_t* row = obs.row(gene_i);
                    for (size_t b = a + 1; b < last; ++b) row[static_cast<uint32_t>(idx[b])] -= 2;
                }
            }
        });
}

}  // namespace vardle::doublets
