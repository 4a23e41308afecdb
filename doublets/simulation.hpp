// Doublet simulation: random pairs of cells merged into binarised rows (the union of their genes,
// a gene that one cell holds with a count of at most 1 kept on a coin flip), and the bound on what
// the merge writes, from a replay of the same pairs.
#pragma once

#include "../common/arrays.hpp"
#include "../common/random.hpp"
#include "cell_count.hpp"
#include "../common/sparse_lines.hpp"

#include <cinttypes>
#include <cstdint>
#include <span>

namespace vardle::doublets {

// The draws and the doublet counter are 32-bit.
inline void require_cell_count(uint64_t num_cells) { require_cells_below(num_cells, uint64_t{1} << 32, "2**32"); }

// Draws the cells of every doublet from the stream of `seed` (first cell first) and returns the
// sum over the doublets of length(cell_i) + length(cell_j).
template <class Length>
uint64_t replay_pairs(uint64_t num_cells, uint64_t seed, Length&& length) {
    Stream state(seed);
    const auto bound = static_cast<uint32_t>(num_cells);
    uint64_t total = 0;
    for (uint64_t k = 0; k < num_cells; ++k) {
        const uint32_t cell_i = state.randint(bound);
        const uint32_t cell_j = state.randint(bound);
        total += length(cell_i) + length(cell_j);
    }
    return total;
}

template <class Index>
uint64_t get_simulated_doublets_max_nnz(std::span<const Index> indptr, uint64_t num_cells, uint64_t seed) {
    require_cell_count(num_cells);
    if (num_cells > 0) require_entries(indptr, num_cells + 1, "indptr");
    // A row whose pointers decrease is empty to the merge, so it counts 0 here as well.
    return replay_pairs(num_cells, seed, [&](uint32_t cell) -> uint64_t {
        const Index start = indptr[cell], end = indptr[cell + 1];
        return start < end ? static_cast<uint64_t>(end - start) : 0;
    });
}

template <class Value, class Index>
void simulate_doublets(std::span<const Value> data, std::span<const Index> indices, std::span<const Index> indptr,
                       std::span<Index> sim_indices, std::span<Index> sim_indptr, uint64_t num_cells, uint64_t seed) {
    require_cell_count(num_cells);
    if (num_cells > 0) require_entries(indptr, num_cells + 1, "indptr");
    require_entries(sim_indptr, num_cells + 1, "sim_indptr");
    const LinePointers<Index> rows(indptr, indices.size(), data.size(), "row");

    // Every drawn row is checked against indices and data, and sim_indices against the most the
    // merge can write, before anything is written.
    const uint64_t max_nnz = replay_pairs(num_cells, seed, [&](uint32_t cell) -> uint64_t {
        const auto [first, last] = rows(cell);
        return last - first;
    });
    if (sim_indices.size() < max_nnz) {
        if (sim_indices.data() == nullptr)
            raise(TypeError, format("sim_indices is None, but the doublets need up to %" PRIu64 " entries", max_nnz));
        raise(ValueError, format("sim_indices has %zu entries, fewer than the %" PRIu64
                                 " that get_simulated_doublets_max_nnz gives for this indptr, num_cells and seed",
                                 sim_indices.size(), max_nnz));
    }

    Stream state(seed), coinflip_state(seed + 1);
    const Value* counts = data.data();
    const Index* genes = indices.data();
    Index* out = sim_indices.data();
    uint64_t nnz = 0;
    // A gene of one cell only: kept when its count is above 1, else on the lowest bit of a draw.
    auto keep = [&](size_t p) {
        if (counts[p] > Value(1) || coinflip_state.coin()) out[nnz++] = genes[p];
    };

    sim_indptr[0] = 0;
    const auto bound = static_cast<uint32_t>(num_cells);
    for (uint64_t sim_index = 1; sim_index <= num_cells; ++sim_index) {
        const uint32_t cell_i = state.randint(bound);
        const uint32_t cell_j = state.randint(bound);
        auto [i, i_end] = rows(cell_i);
        auto [j, j_end] = rows(cell_j);
        while (i < i_end && j < j_end) {
            const Index gene_i = genes[i], gene_j = genes[j];
            if (gene_i == gene_j) {
                out[nnz++] = gene_i;
                ++i;
                ++j;
            } else if (gene_i < gene_j) {
                keep(i++);
            } else {
                keep(j++);
            }
        }
        for (; i < i_end; ++i) keep(i);
        for (; j < j_end; ++j) keep(j);
        sim_indptr[sim_index] = static_cast<Index>(nnz);
    }
}

}  // namespace vardle::doublets
