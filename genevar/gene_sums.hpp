// What the per-gene statistics share: the conversion of stored values to unsigned 64-bit counts,
// the visit of CSR entries and selected rows, the CSC cell mask, and the thread splits.
#pragma once

#include "../common/basekit_ops.hpp"
#include "../common/team.hpp"
#include "../common/sparse_lines.hpp"
#include "../common/arrays.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <span>
#include <type_traits>

namespace vardle::genevar {

// A stored value as an unsigned 64-bit count: integers modulo 2^64, floating-point values truncated
// toward zero. Floating-point values outside (-1, 2^64), and NaN, saturate to 2^64 - 1 (what the
// AVX-512 conversion gives), written out so that every level agrees and nothing is undefined.
template <class Value>
inline uint64_t gene_count(Value v) {
    if constexpr (std::is_floating_point_v<Value>) {
        return v > Value(-1) && v < Value(0x1p64) ? static_cast<uint64_t>(v) : std::numeric_limits<uint64_t>::max();
    } else {
        return static_cast<uint64_t>(v);
    }
}

// Three exact per-gene sums in one 32-byte record, so that adding an entry is one load and one
// store of a single cache line (one vector addition where the level has 256-bit integer lanes).
struct alignas(32) GeneSums {
    uint64_t lane[4] = {0, 0, 0, 0};

    void add(uint64_t a, uint64_t b, uint64_t c) {
#if defined(__AVX2__)
        using Lanes = uint64_t __attribute__((vector_size(32)));
        Lanes v;
        std::memcpy(&v, lane, sizeof v);
        v += Lanes{a, b, c, 0};
        std::memcpy(lane, &v, sizeof v);
#else
        lane[0] += a;
        lane[1] += b;
        lane[2] += c;
#endif
    }
    void add(const GeneSums& o) { add(o.lane[0], o.lane[1], o.lane[2]); }
};

template <class Value, class Index>
struct GeneMatrix {
    std::span<const Value> data;
    std::span<const Index> indices;
    std::span<const Index> indptr;

    LinePointers<Index> lines(const char* line) const { return {indptr, indices.size(), data.size(), line}; }
};

// Hands the CSR entries [first, last) to `add(gene, x, x * x)`; a gene index is its low 32 bits
// and must be below num_genes. Blocks of entries are converted, squared and checked in vector
// lanes first, so that the scattering loop only adds.
template <class Value, class Index, class Add>
inline void add_entries(const GeneMatrix<Value, Index>& m, size_t first, size_t last, uint64_t num_genes, Add& add) {
    constexpr size_t kBlock = 128;
    const Value* data = m.data.data();
    const Index* indices = m.indices.data();
    uint32_t genes[kBlock];
    uint64_t x[kBlock], x_squared[kBlock];
    for (size_t block = first; block < last; block += kBlock) {
        const size_t n = std::min(kBlock, last - block);
        uint32_t bad = 0;
#pragma omp simd reduction(| : bad)
        for (size_t k = 0; k < n; ++k) {
            genes[k] = static_cast<uint32_t>(indices[block + k]);
            x[k] = gene_count(data[block + k]);
            x_squared[k] = x[k] * x[k];
            bad |= genes[k] >= num_genes ? 1u : 0u;
        }
        if (bad) {
            for (size_t k = 0; k < n; ++k)
                if (genes[k] >= num_genes)
                    raise_index_out_of_bounds("indices", block + k, indices[block + k], "the genes", num_genes);
        }
        for (size_t k = 0; k < n; ++k) add(genes[k], x[k], x_squared[k]);
    }
}

// The rows named by positions [begin, end) of cell_indices (each its low 32 bits), all their entries.
template <class Value, class Index, class Add>
inline void add_selected_rows(const GeneMatrix<Value, Index>& m, const LinePointers<Index>& rows,
                              std::span<const int64_t> cell_indices, uint64_t begin, uint64_t end,
                              uint64_t num_genes, Add& add) {
    for (uint64_t p = begin; p < end; ++p) {
        const int64_t cell = cell_indices[p];
        const auto [first, last] = rows.at(static_cast<uint32_t>(cell), cell, "cell_indices", p);
        add_entries(m, first, last, num_genes, add);
    }
}

// The selected cells of a CSC call: every cell without a mask, else those whose flag is non-zero.
struct CellMask {
    std::span<const Flag> mask;

    bool all() const { return mask.empty(); }

    // Whether the cell of entry j is selected, once its index is checked against the mask.
    template <class Index>
    uint8_t selected(std::span<const Index> indices, size_t j) const {
        const auto cell = static_cast<uint64_t>(static_cast<int64_t>(indices[j]));
        if (cell >= mask.size()) raise_index_out_of_bounds("indices", j, indices[j], "cell_mask", mask.size());
        return mask[cell].value != 0;
    }
};

// The CSR parallel shape: the team's threads each size their own per-gene accumulators
// (`start(t)`) and fill them (`accumulate(t)`); after a barrier, unless a thread failed and unless
// there are no genes, each gene is finished (`finish(gene)`) by the thread that owns it under the
// static split.
template <class Start, class Accumulate, class Finish>
void per_thread_genes(const Team& team, uint64_t num_genes, Start&& start, Accumulate&& accumulate, Finish&& finish) {
    team.run(
        [&](uint32_t t) {
            start(t);
            accumulate(t);
        },
        [&](uint32_t t) {
            if (team.stopped() || num_genes == 0) return;
            const ItemRange genes = team.share(num_genes, t);
            for (uint64_t gene = genes.begin; gene < genes.end; ++gene) finish(gene);
        });
}

}  // namespace vardle::genevar
