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

// The thread that owns row g of obs in the decrement pass. Rows go to threads in blocks of 16
// consecutive rows, dealt to threads 0, 1, ..., T - 1 and back (T - 1, ..., 0) in turn: the
// first rows, whose written ends lie within one cache line of their neighbours' (row i writes
// columns above i), stay with one thread, and the alternating deal evens out the work, which
// falls with the row. Quotient and remainder by T by multiplication (Lemire, Kaser and Kurz 2019).
class RowOwner {
public:
    static constexpr uint32_t kBlockShift = 4;

    explicit RowOwner(uint32_t T) : T_(T), m_(~uint64_t{0} / T + 1) {}

    uint32_t operator()(uint32_t gene) const {
        if (T_ == 1) return 0;  // m_ wraps to 0 for T = 1
        const uint32_t block = gene >> kBlockShift;
        const auto round = static_cast<uint32_t>((static_cast<unsigned __int128>(m_) * block) >> 64);
        const uint32_t q = block - round * T_;
        return round & 1 ? T_ - 1 - q : q;
    }

private:
    uint32_t T_;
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
    const RowOwner owner(T);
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
        // Co-detection decrements, each row of obs by the thread that owns it. Fewer than two
        // genes have no pairs: only a row listing its gene twice would reach obs, which is then
        // neither checked nor needed.
        [&](uint32_t t) {
            if (team.stopped() || num_genes < 2) return;
            for (uint64_t cell = 0; cell < num_cells; ++cell) {
                const auto [first, last] = rows(cell);
                for (size_t a = first; a + 1 < last; ++a) {
                    const auto gene_i = static_cast<uint32_t>(idx[a]);
                    if (owner(gene_i) != t) continue;
                    uint32_t* row = obs.row(gene_i);
                    size_t b = a + 1;
                    // Four indices loaded before their four stores: obs may alias indices as far
                    // as the compiler knows, and this keeps the loads ahead (about 1.25 times
                    // the rate of one at a time).
                    for (; b + 4 <= last; b += 4) {
                        const auto j0 = static_cast<uint32_t>(idx[b]), j1 = static_cast<uint32_t>(idx[b + 1]);
                        const auto j2 = static_cast<uint32_t>(idx[b + 2]), j3 = static_cast<uint32_t>(idx[b + 3]);
                        row[j0] -= 2;
                        row[j1] -= 2;
                        row[j2] -= 2;
                        row[j3] -= 2;
                    }
                    for (; b < last; ++b) row[static_cast<uint32_t>(idx[b])] -= 2;
                }
            }
        });
}

}  // namespace vardle::doublets
