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

// One thread's exact per-gene sums of the CSR entries it visits. Each entry updates one 16-byte
// hot record, {low 32 bits of the count sum | number of entries << 32, sum of squares}, with one
// vector addition: 20,000 genes make 320 KB, which an L2 cache holds, where three separate
// 64-bit lanes and their padding made 640 KB that it did not. The low halves never carry into
// the entry counts: blocks of light entries (counts below 2^17, so at most 2^24 a block) are
// admitted only while the counts and entries added since the last flush stay below 2^32, and a
// flush moves both halves into the cold 64-bit totals. Entries of other counts go to the cold
// totals directly. The totals are those of plain 64-bit sums, modulo 2^64, whatever the order.
// Both records are trivial: zero when value-initialised, as vectors of them are.
struct alignas(16) HotGene {
    uint64_t low_and_entries;
    uint64_t squares;
};
struct ColdGene {
    uint64_t sum;
    uint64_t entries;
};

class GeneTotals {
public:
    GeneTotals(std::span<HotGene> hot, std::span<ColdGene> cold) : hot_(hot), cold_(cold) {}

    HotGene* hot() const { return hot_.data(); }
    HotGene& hot(uint32_t gene) const { return hot_[gene]; }
    ColdGene& cold(uint32_t gene) const { return cold_[gene]; }

    // Admits a block of `entries` light entries whose counts add up to `sum` (at most 2^24).
    void admit(uint64_t sum, uint64_t entries) {
        if (admitted_sum_ + sum >= kCarry || admitted_entries_ + entries >= kCarry) flush();
        admitted_sum_ += sum;
        admitted_entries_ += entries;
    }

    // Adds a light entry's lanes to a hot record, in one vector addition.
    static void add(HotGene& h, const uint64_t* lanes) {
        using Lanes = uint64_t __attribute__((vector_size(16)));
        Lanes v, w;
        std::memcpy(&v, &h, sizeof v);
        std::memcpy(&w, lanes, sizeof w);
        v += w;
        std::memcpy(&h, &v, sizeof v);
    }

    uint64_t sum(uint64_t gene) const { return cold_[gene].sum + (hot_[gene].low_and_entries & (kCarry - 1)); }
    uint64_t entries(uint64_t gene) const { return cold_[gene].entries + (hot_[gene].low_and_entries >> 32); }
    uint64_t squares(uint64_t gene) const { return hot_[gene].squares; }

    static constexpr uint64_t kCarry = uint64_t{1} << 32;
    // Counts below this are light; a block of 128 of them adds less than 2^24.
    static constexpr uint32_t kLight = uint32_t{1} << 17;

private:
    void flush() {
        for (size_t g = 0; g < hot_.size(); ++g) {
            cold_[g].sum += hot_[g].low_and_entries & (kCarry - 1);
            cold_[g].entries += hot_[g].low_and_entries >> 32;
            hot_[g].low_and_entries = 0;
        }
        admitted_sum_ = admitted_entries_ = 0;
    }

    std::span<HotGene> hot_;
    std::span<ColdGene> cold_;
    uint64_t admitted_sum_ = 0, admitted_entries_ = 0;
};

// The per-thread tables behind GeneTotals; each thread sizes its own (make).
class ThreadGeneTotals {
public:
    explicit ThreadGeneTotals(const Team& team) : hot_(team), cold_(team) {}
    void make(uint32_t t, size_t num_genes) {
        hot_.make(t, num_genes);
        cold_.make(t, num_genes);
    }
    GeneTotals operator[](uint32_t t) { return {hot_[t], cold_[t]}; }

private:
    PerThread<HotGene> hot_;
    PerThread<ColdGene> cold_;
};

// A light count, which converts through int32 in vector lanes (and, for the clip test, to float
// exactly as the 64-bit count would). The tests are combined with & rather than &&, which would
// keep the conversion loop from vectorising.
template <class Value>
inline bool is_light(Value v) {
    if constexpr (std::is_floating_point_v<Value>)
        return (v > Value(-1)) & (v < Value(GeneTotals::kLight));
    else if constexpr (std::is_signed_v<Value>)
        return (v >= 0) & (v < Value(GeneTotals::kLight));
    else
        return v < Value(GeneTotals::kLight);
}
// gene_count(v) for a light value, 0 for any other.
template <class Value>
inline uint32_t light_count(Value v) {
    if constexpr (std::is_floating_point_v<Value>)
        return static_cast<uint32_t>(static_cast<int32_t>(is_light(v) ? v : Value(0)));
    else
        return is_light(v) ? static_cast<uint32_t>(v) : 0u;
}

// Hands the CSR entries [first, last) to `stat`; a gene index is its low 32 bits and must be
// below num_genes. Blocks of entries are checked, converted and turned into the lanes of their
// hot records in vector lanes first (stat.lanes(gene, x)), so that the scattering loop only adds
// one 16-byte vector per entry; blocks that are not light go entry by entry to
// stat.wide(totals, gene, x).
template <class Value, class Index, class Stat>
inline void add_entries(const GeneMatrix<Value, Index>& m, size_t first, size_t last, uint32_t num_genes,
                        GeneTotals& totals, const Stat& stat) {
    constexpr size_t kBlock = 128;
    const Value* data = m.data.data();
    const Index* indices = m.indices.data();
    uint32_t genes[kBlock], x[kBlock];
    alignas(32) uint64_t lanes[2 * kBlock];  // the hot lanes of entry k at 2k and 2k + 1
    HotGene* hot = totals.hot();
    for (size_t block = first; block < last; block += kBlock) {
        const size_t n = std::min(kBlock, last - block);
        // Separate simple loops, each of which the compiler vectorises.
        uint32_t bad = 0, heavy = 0, sum = 0;
#pragma omp simd reduction(| : bad)
        for (size_t k = 0; k < n; ++k) {
            genes[k] = static_cast<uint32_t>(indices[block + k]);
            bad |= static_cast<uint32_t>(genes[k] >= num_genes);
        }
        if (bad) {
            for (size_t k = 0; k < n; ++k)
                if (genes[k] >= num_genes)
                    raise_index_out_of_bounds("indices", block + k, indices[block + k], "the genes", num_genes);
        }
#pragma omp simd reduction(| : heavy) reduction(+ : sum)
        for (size_t k = 0; k < n; ++k) {
            heavy |= static_cast<uint32_t>(!is_light(data[block + k]));
            x[k] = light_count(data[block + k]);
            sum += x[k];
        }
        if (heavy) {
            for (size_t k = 0; k < n; ++k) stat.wide(totals, genes[k], gene_count(data[block + k]));
            continue;
        }
#pragma omp simd
        for (size_t k = 0; k < n; ++k) {
            const HotGene add = stat.lanes(genes[k], x[k]);
            lanes[2 * k] = add.low_and_entries;
            lanes[2 * k + 1] = add.squares;
        }
        totals.admit(sum, n);
        // Four entries a step: the loop's own instructions were a third of its work.
        size_t k = 0;
        for (; k + 4 <= n; k += 4) {
            GeneTotals::add(hot[genes[k]], lanes + 2 * k);
            GeneTotals::add(hot[genes[k + 1]], lanes + 2 * k + 2);
            GeneTotals::add(hot[genes[k + 2]], lanes + 2 * k + 4);
            GeneTotals::add(hot[genes[k + 3]], lanes + 2 * k + 6);
        }
        for (; k < n; ++k) GeneTotals::add(hot[genes[k]], lanes + 2 * k);
    }
}

// The rows named by positions [begin, end) of cell_indices (each its low 32 bits), all their entries.
template <class Value, class Index, class Stat>
inline void add_selected_rows(const GeneMatrix<Value, Index>& m, const LinePointers<Index>& rows,
                              std::span<const int64_t> cell_indices, uint64_t begin, uint64_t end,
                              uint32_t num_genes, GeneTotals& totals, const Stat& stat) {
    for (uint64_t p = begin; p < end; ++p) {
        const int64_t cell = cell_indices[p];
        const auto [first, last] = rows.at(static_cast<uint32_t>(cell), cell, "cell_indices", p);
        add_entries(m, first, last, num_genes, totals, stat);
    }
}

// About how many entries a CSR call visits, to size its team by: all stored entries without a
// selection, else the selection's share of them.
template <class Index>
uint64_t visited_entries(const LinePointers<Index>& rows, uint64_t selected, bool selection) {
    if (!selection) return rows.num_entries;
    const uint64_t per_row = rows.num_entries / std::max<uint64_t>(rows.num_lines(), 1);
    return selected * std::max<uint64_t>(per_row, 1);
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
