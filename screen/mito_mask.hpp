// The mitochondrial cell mask: a cell passes when its total count is not zero and its
// mitochondrial fraction is at most the bound.
#pragma once

#include "cell_sums.hpp"

namespace vardle::screen {

// An ordered float32 comparison, so that a NaN bound fails every cell; no division for a total of 0.
inline uint8_t passes(float max_mito_fraction, uint32_t total, uint32_t mito) {
    if (total == 0) return 0;
    // The bound itself passes: with a bound of 0.05, a cell with 10 of 200 mitochondrial counts
    // gets 1 and one with 11 of 200 gets 0.
    return max_mito_fraction >= static_cast<float>(mito) / static_cast<float>(total) ? 1 : 0;
}

// One row gives a cell's whole answer, so its two sums stay local to the call and only the flag is
// stored.
template <class Value, class Index>
void mito_mask_csr(std::span<const Value> data, std::span<const Index> indices, std::span<const Index> indptr,
                   std::span<Flag> mt_genes, float max_mito_fraction, std::span<Flag> mito_mask,
                   uint32_t num_threads) {
    const CountMatrix<Value, Index> m{data, indices, indptr, mt_genes};
    const uint32_t num_cells = static_cast<uint32_t>(counted_lines(indptr, "cells"));
    require_entries(mito_mask, num_cells, "mito_mask");
    const LinePointers<Index> rows = m.lines("row");
    const MitoGenes mito_genes(mt_genes);

    Team::capped(num_threads, num_cells).for_lines(indptr, [&](uint64_t cell) {
        const auto [first, last] = rows(cell);
        // Stays 0 for a row without entries, which agrees with passes() for a total of 0.
        uint8_t pass = 0;
        if (first < last) {
            const RowSums sums = row_sums(m, mito_genes, first, last);
            pass = passes(max_mito_fraction, sums.total, sums.mito);
        }
        mito_mask[cell].value = pass;
    });
}

template <class Value, class Index>
void mito_mask_csc(std::span<const Value> data, std::span<const Index> indices, std::span<const Index> indptr,
                   std::span<Flag> mt_genes, float max_mito_fraction, std::span<Flag> mito_mask,
                   uint32_t num_threads) {
    const CountMatrix<Value, Index> m{data, indices, indptr, mt_genes};
    const uint64_t num_genes = csc_genes(m);
    require_array(mito_mask, "mito_mask");
    // The column pointers give the number of genes, so the mask's length is what sets the number
    // of cells.
    const uint64_t num_cells = mito_mask.size();
    const Team team = Team::capped(num_threads, static_cast<uint32_t>(num_genes));

    if (team.parallel()) {
        // The mask needs only the two sums, so the template argument is false here, where the
        // metrics pass true, and the callback ignores its fourth value.
        csc_cells_parallel<false>(m, team, num_genes, num_cells,
                           [&](uint64_t cell, uint32_t total, uint32_t mito, uint32_t) {
                               mito_mask[cell].value = passes(max_mito_fraction, total, mito);
                           });
        return;
    }
    require_scratch(num_cells);
    // Both sums need scratch, since the caller's only output is a flag per cell. They start at
    // zero because the columns are added into them.
    std::vector<uint32_t> row_sums_buffer(num_cells, 0), mt_sums_buffer(num_cells, 0);
    const LinePointers<Index> columns = m.lines("column");
    // The null third pointer stands where the metrics pass their entry counts, which the mask does
    // not use.
    CellArrays acc{row_sums_buffer.data(), mt_sums_buffer.data(), nullptr};
    for (uint64_t gene = 0; gene < num_genes; ++gene) add_gene_column(m, columns, gene, num_cells, acc);
    // Any gene can still add to any cell, so no cell is judged before the last column is in.
    for (uint64_t cell = 0; cell < num_cells; ++cell)
        mito_mask[cell].value = passes(max_mito_fraction, row_sums_buffer[cell], mt_sums_buffer[cell]);
}

}  // namespace vardle::screen
