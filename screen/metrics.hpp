// Per-cell quality-control metrics: total count, stored entries and mitochondrial fraction, from
// CSR rows or CSC columns.
#pragma once

#include "cell_sums.hpp"

#include <algorithm>
#include <limits>

namespace vardle::screen {

// Adds up each cell's counts, its stored entries and its mitochondrial counts, and writes the
// results to three arrays of the caller, one slot a cell. The CSR function finishes one cell at a
// time, as a row holds all of a cell's entries; the CSC function meets them spread over the gene
// columns, so it sums first and divides last. Both check the output arrays before they write to
// them. The fraction is a float32 division: 10 of 200 gives 0.05, and 0 of 0 gives NaN.
inline float mito_fraction_of(uint32_t total, uint32_t mito) {
    return static_cast<float>(mito) / static_cast<float>(total);
}

template <class Value, class Index>
void screen_metrics_csr(std::span<const Value> data, std::span<const Index> indices, std::span<const Index> indptr,
                        std::span<Flag> mt_genes, std::span<uint32_t> num_counts,
                        std::span<uint32_t> num_genes_per_cell, std::span<float> mito_fraction,
                        uint32_t num_threads) {
    const CountMatrix<Value, Index> m{data, indices, indptr, mt_genes};
    const uint32_t num_cells = static_cast<uint32_t>(counted_lines(indptr, "cells"));
    require_entries(num_counts, num_cells, "num_counts");
    require_entries(num_genes_per_cell, num_cells, "num_genes_per_cell");
    require_entries(mito_fraction, num_cells, "mito_fraction");
    const LinePointers<Index> rows = m.lines("row");
    const MitoGenes mito_genes(mt_genes);

    // Each call writes only the slots of its own cell, so the rows can be handled in any order.
    Team::capped(num_threads, num_cells).for_lines(indptr, [&](uint64_t cell) {
        const auto [first, last] = rows(cell);
        if (first < last) {
            const RowSums sums = row_sums(m, mito_genes, first, last);
            num_counts[cell] = sums.total;
            mito_fraction[cell] = mito_fraction_of(sums.total, sums.mito);
        } else {
            // An empty row is written too, as the arrays are not cleared beforehand. Its NaN is
            // what the CSC function gets from 0 / 0 for a cell without entries.
            num_counts[cell] = 0;
            mito_fraction[cell] = std::numeric_limits<float>::quiet_NaN();
        }
        // The pointer difference in its low 32 bits, also for pointers that decrease.
        num_genes_per_cell[cell] = static_cast<uint32_t>(static_cast<uint64_t>(indptr[cell + 1]) -
                                                         static_cast<uint64_t>(indptr[cell]));
    });
}

template <class Value, class Index>
void screen_metrics_csc(std::span<const Value> data, std::span<const Index> indices, std::span<const Index> indptr,
                        std::span<Flag> mt_genes, std::span<uint32_t> num_counts,
                        std::span<uint32_t> num_genes_per_cell, std::span<float> mito_fraction,
                        uint32_t num_threads) {
    const CountMatrix<Value, Index> m{data, indices, indptr, mt_genes};
    const uint64_t num_genes = csc_genes(m);
    require_array(num_counts, "num_counts");
    // The column pointers count genes, not cells, so the length of num_counts sets the number of
    // cells and the other two outputs are checked against it.
    const uint64_t num_cells = num_counts.size();
    require_entries(num_genes_per_cell, num_cells, "num_genes_per_cell");
    require_entries(mito_fraction, num_cells, "mito_fraction");
    const Team team = Team::capped(num_threads, static_cast<uint32_t>(num_genes));

    if (team.parallel()) {
        csc_cells_parallel<true>(m, team, num_genes, num_cells,
                           [&](uint64_t cell, uint32_t total, uint32_t mito, uint32_t entries) {
                               num_counts[cell] = total;
                               num_genes_per_cell[cell] = entries;
                               mito_fraction[cell] = mito_fraction_of(total, mito);
                           });
        return;
    }
    require_scratch(num_cells);
    std::vector<uint32_t> mt_sums_buffer(num_cells, 0);
    // The serial path adds straight into the caller's arrays, so their old contents must go first.
    // Only the mitochondrial sums need a buffer, as no output holds them.
    std::fill(num_counts.begin(), num_counts.end(), 0u);
    std::fill(num_genes_per_cell.begin(), num_genes_per_cell.end(), 0u);
    const LinePointers<Index> columns = m.lines("column");
    CellArrays acc{num_counts.data(), mt_sums_buffer.data(), num_genes_per_cell.data()};
    for (uint64_t gene = 0; gene < num_genes; ++gene) add_gene_column(m, columns, gene, num_cells, acc);
    // A cell's sums are final only after the last gene, so the division has a loop of its own.
    for (uint64_t cell = 0; cell < num_cells; ++cell)
        mito_fraction[cell] = mito_fraction_of(num_counts[cell], mt_sums_buffer[cell]);
}

}  // namespace vardle::screen
