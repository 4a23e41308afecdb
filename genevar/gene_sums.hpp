// What the per-gene statistics share: the conversion of stored values to unsigned 64-bit counts,
// the visit of CSR entries and selected rows, the CSC cell mask, and the thread splits.
#pragma once

#include "../common/basekit_ops.hpp"
#include "../common/team.hpp"
#include "../common/sparse_lines.hpp"
#include "../common/arrays.hpp"
#include "../common/unroll.hpp"
#include "../common/lanes.hpp"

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

// One thread's exact per-gene sums of the CSR entries it visits. Each light entry adds one 64-bit
// word to its gene's hot record, three fields packed without gaps: the number of entries (top 13
// bits), the sum of counts (20 bits) and the sum of squares (low 31 bits). 20,000 genes make
// 160 KB, a third of an L2 cache, where 16-byte records made 320 KB. A field never carries into
// the next: it is below half its range before an addition, a light entry adds at most an eighth
// of its half range to it (counts below 2^13: squares below 2^26, sums below 2^13), and an
// addition that leaves any field at half its range or more moves that gene's fields to its cold
// 64-bit totals (spill). Entries added eight at a time have their records tested together after
// the eight additions, which take a field at most to the top of its range even where all eight
// reach one gene. On counts below 100 a gene spills once in 4,096 entries, when its entry field
// fills. Entries of other counts go to the cold totals directly. The totals are those of plain
// 64-bit sums, modulo 2^64, whatever the order. Both records are zero when value-initialised.
using HotGene = uint64_t;
struct ColdGene {
    uint64_t sum;
    uint64_t entries;
    uint64_t squares;
};

class GeneTotals {
public:
    GeneTotals(std::span<HotGene> hot, std::span<ColdGene> cold) : hot_(hot.data()), cold_(cold.data()) {}

    static constexpr unsigned kSquareBits = 31, kSumBits = 20;
    static constexpr unsigned kSumShift = kSquareBits, kEntryShift = kSquareBits + kSumBits;
    static constexpr uint64_t kOneEntry = uint64_t{1} << kEntryShift;
    // Counts below this are light.
    static constexpr uint32_t kLight = uint32_t{1} << 13;

    // The hot word of a light entry: one entry, count x and its square (or any fields of at most
    // half their range each).
    static uint64_t word(uint64_t entries, uint32_t x, uint64_t square) {
        return entries * kOneEntry | uint64_t{x} << kSumShift | square;
    }

    // Adds a light entry's word to its gene's hot record.
    void add(uint32_t gene, uint64_t w) {
        const uint64_t r = hot_[gene] + w;
        hot_[gene] = r;
        if (r & kHalves) [[unlikely]]
            spill(gene);
    }

    // Adds a light entry's word without the test, giving the record (add_eight_words).
    uint64_t add_untested(uint32_t gene, uint64_t w) {
        const uint64_t r = hot_[gene] + w;
        hot_[gene] = r;
        return r;
    }
    static bool needs_spill(uint64_t records) { return (records & kHalves) != 0; }
    void spill_if_needed(uint32_t gene) {
        if (needs_spill(hot_[gene])) spill(gene);
    }

    ColdGene& cold(uint32_t gene) const { return cold_[gene]; }

    uint64_t sum(uint64_t gene) const { return cold_[gene].sum + field(hot_[gene], kSumShift, kSumBits); }
    uint64_t entries(uint64_t gene) const { return cold_[gene].entries + (hot_[gene] >> kEntryShift); }
    uint64_t squares(uint64_t gene) const { return cold_[gene].squares + field(hot_[gene], 0, kSquareBits); }

private:
    static constexpr uint64_t field(uint64_t r, unsigned shift, unsigned bits) {
        return (r >> shift) & ((uint64_t{1} << bits) - 1);
    }
    // The top bit of every field.
    static constexpr uint64_t kHalves =
        uint64_t{1} << 63 | uint64_t{1} << (kEntryShift - 1) | uint64_t{1} << (kSumShift - 1);

    [[gnu::noinline]] void spill(uint32_t gene) {
        const uint64_t r = hot_[gene];
        ColdGene& c = cold_[gene];
        c.sum += field(r, kSumShift, kSumBits);
        c.entries += r >> kEntryShift;
        c.squares += field(r, 0, kSquareBits);
        hot_[gene] = 0;
    }

    HotGene* hot_;
    ColdGene* cold_;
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

#if defined(__AVX2__)
// The low 32 bits of eight consecutive indices, the genes of eight entries, also read one by one.
template <class Index>
struct GeneLanes {
    static constexpr size_t kStride = sizeof(Index) / sizeof(uint32_t);
    const uint32_t* low;

    explicit GeneLanes(const Index* indices) : low(reinterpret_cast<const uint32_t*>(indices)) {}
    uint32_t operator[](size_t k) const { return low[k * kStride]; }
    __m256i lanes() const {
        if constexpr (kStride == 1)
            return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(low));
        else
            return lanes::low_words(low);
    }
};

// The counts of eight stored values in 32-bit lanes where all eight are light; false otherwise.
template <class Value>
inline bool light_lanes(const Value* v, __m256i& x) {
    constexpr uint32_t kLight = GeneTotals::kLight;
    if constexpr (std::is_floating_point_v<Value>) {
        return lanes::truncated_inside(v, Value(-1), Value(kLight), x);
    } else if constexpr (sizeof(Value) == 4) {
        // Negative signed values are 2^31 or more as unsigned ones: never light.
        x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(v));
        return !lanes::any_at_or_above(x, kLight);
    } else {
        static_assert(sizeof(Value) == 8);
        const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(v));
        const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(v + 4));
        static_assert((kLight & (kLight - 1)) == 0);
        const __m256i light = _mm256_set1_epi64x(kLight - 1);
        // Unsigned values below the power of two kLight have no bit outside kLight - 1.
        const __m256i high = _mm256_andnot_si256(light, _mm256_or_si256(a, b));
        x = lanes::low_words(v);
        return _mm256_testz_si256(high, high);
    }
}

// Eight light counts in 32-bit lanes as the words of light entries without their entry field,
// x << kSumShift | x * x: entries 0-3 in lo, 4-7 in hi.
inline void light_words(__m256i x, __m256i& lo, __m256i& hi) {
    __m256i x0, x1;
    lanes::widen(x, x0, x1);
    lo = _mm256_or_si256(_mm256_slli_epi64(x0, GeneTotals::kSumShift), _mm256_mul_epu32(x0, x0));
    hi = _mm256_or_si256(_mm256_slli_epi64(x1, GeneTotals::kSumShift), _mm256_mul_epu32(x1, x1));
}

// Adds the words of eight light entries to their genes, then tests the eight records together.
template <class Index>
[[gnu::always_inline]] inline void add_eight_words(GeneTotals& totals, GeneLanes<Index> genes, __m256i lo,
                                                   __m256i hi) {
    uint64_t records = 0;
    lanes::each_word(lo, hi, [&](size_t k, uint64_t w) { records |= totals.add_untested(genes[k], w); });
    if (GeneTotals::needs_spill(records)) [[unlikely]]
        for (size_t k = 0; k < 8; ++k) totals.spill_if_needed(genes[k]);
}
#endif

// One entry of add_entries on its own: its gene checked, a light count added as its word, any
// other count handed to stat.wide.
template <class Value, class Index, class Stat>
[[gnu::always_inline]] inline void add_entry(const Value* data, const Index* indices, size_t j, uint32_t num_genes,
                                             GeneTotals& totals, const Stat& stat) {
    const auto gene = static_cast<uint32_t>(indices[j]);
    if (gene >= num_genes) raise_index_out_of_bounds("indices", j, indices[j], "the genes", num_genes);
    if (is_light(data[j]))
        totals.add(gene, stat.word(gene, light_count(data[j])));
    else
        stat.wide(totals, gene, gene_count(data[j]));
}

// One block of add_entries: its n entries from `block` on (n = kFull where kFull is not 0, so
// that full blocks run loops of a fixed count, which the compiler vectorises without the
// early exits of its fully unrolled variable-count loops).
template <size_t kFull, class Value, class Index, class Stat>
[[gnu::always_inline]] inline void add_block(const Value* data, const Index* indices, size_t block, size_t count,
                                             uint32_t num_genes, GeneTotals& totals, const Stat& stat) {
    constexpr size_t kMax = 128;
    const size_t n = kFull ? kFull : count;
    uint32_t genes[kMax], x[kMax];
    alignas(32) uint64_t words[kMax];
    // Separate simple loops, each of which the compiler vectorises.
    uint32_t bad = 0, heavy = 0;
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
#pragma omp simd reduction(| : heavy)
    for (size_t k = 0; k < n; ++k) {
        heavy |= static_cast<uint32_t>(!is_light(data[block + k]));
        x[k] = light_count(data[block + k]);
    }
#pragma omp simd
    for (size_t k = 0; k < n; ++k) words[k] = stat.word(genes[k], x[k]);
    if (heavy) {
        for (size_t k = 0; k < n; ++k) {
            if (is_light(data[block + k]))
                totals.add(genes[k], words[k]);
            else
                stat.wide(totals, genes[k], gene_count(data[block + k]));
        }
        return;
    }
    for_each_by_four(n, [&](size_t k) { totals.add(genes[k], words[k]); });
}

// Hands the CSR entries [first, last) to `stat`; a gene index is its low 32 bits and must be
// below num_genes. With 256-bit integer lanes, eight entries at a time are checked, converted and
// turned into the hot words of their genes in registers (stat.words), which go straight to their
// records: a fifth faster on one thread than staging each step's results in memory. Without
// them, blocks of entries are checked, converted and turned into words in vector lanes first
// (stat.word(gene, x)), so that the scattering loop only adds one word per entry. Entries that
// are not light go to stat.wide(totals, gene, x). Entries 1,024 ahead are fetched before use,
// past `last` from the entries [next.first, next.second) that the caller visits next: the
// hardware prefetchers alone fell behind, and eight threads took a fifth longer.
template <class Value, class Index, class Stat>
inline void add_entries(const GeneMatrix<Value, Index>& m, size_t first, size_t last,
                        std::pair<size_t, size_t> next, uint32_t num_genes, GeneTotals& totals, const Stat& stat) {
    constexpr size_t kBlock = 128, kAhead = 8 * kBlock;
    const Value* data = m.data.data();
    const Index* indices = m.indices.data();
    const size_t stored = std::min({m.data.size(), m.indices.size(), next.second});
    for (size_t block = first; block < last; block += kBlock) {
        size_t ahead = block + kAhead;
        if (ahead >= last) ahead = next.first + (ahead - last);
        if (ahead + kBlock <= stored) {
            for (size_t k = 0; k < kBlock; k += 64 / sizeof(Index)) __builtin_prefetch(indices + ahead + k);
            for (size_t k = 0; k < kBlock; k += 64 / sizeof(Value)) __builtin_prefetch(data + ahead + k);
        }
#if defined(__AVX2__)
        // Eight entries a step in vector registers, from conversion to words; a step with a gene
        // out of range or a count that is not light takes its entries one by one.
        const size_t end = std::min(last, block + kBlock);
        size_t j = block;
        for (; j + 8 <= end; j += 8) {
            const GeneLanes<Index> genes(indices + j);
            __m256i x;
            if (lanes::any_at_or_above(genes.lanes(), num_genes) || !light_lanes(data + j, x)) [[unlikely]] {
                for (size_t k = j; k < j + 8; ++k) add_entry(data, indices, k, num_genes, totals, stat);
                continue;
            }
            __m256i lo, hi;
            stat.words(genes, x, lo, hi);
            add_eight_words(totals, genes, lo, hi);
        }
        for (; j < end; ++j) add_entry(data, indices, j, num_genes, totals, stat);
#else
        if (last - block >= kBlock)
            add_block<kBlock>(data, indices, block, kBlock, num_genes, totals, stat);
        else
            add_block<0>(data, indices, block, last - block, num_genes, totals, stat);
#endif
    }
}

// The entries of the row that a selected cell names, for prefetches only: none where rows.at
// will refuse the row when its turn comes.
template <class Index>
std::pair<size_t, size_t> prefetched_row(const LinePointers<Index>& rows, int64_t cell) {
    const uint64_t l = static_cast<uint32_t>(cell);
    if (l >= rows.num_lines()) return {0, 0};
    const Index start = rows.indptr[l], end = rows.indptr[l + 1];
    if (!(start < end) || start < 0 || static_cast<uint64_t>(end) > rows.num_entries) return {0, 0};
    return {static_cast<size_t>(start), static_cast<size_t>(end)};
}

// The rows named by positions [begin, end) of cell_indices (each its low 32 bits), all their entries.
template <class Value, class Index, class Stat>
inline void add_selected_rows(const GeneMatrix<Value, Index>& m, const LinePointers<Index>& rows,
                              std::span<const int64_t> cell_indices, uint64_t begin, uint64_t end,
                              uint32_t num_genes, GeneTotals& totals, const Stat& stat) {
    for (uint64_t p = begin; p < end; ++p) {
        const int64_t cell = cell_indices[p];
        const auto [first, last] = rows.at(static_cast<uint32_t>(cell), cell, "cell_indices", p);
        const std::pair<size_t, size_t> next = p + 1 < end ? prefetched_row(rows, cell_indices[p + 1]) : std::pair<size_t, size_t>{};
        add_entries(m, first, last, next, num_genes, totals, stat);
    }
}

// About how many entries a CSR call visits, to size its team by: all stored entries without a
// selection, else the selection's share of them.
template <class Index>
uint64_t visited_entries(const LinePointers<Index>& rows, uint64_t selected, bool selection) {
    if (!selection) return rows.num_entries;
    return selected * std::max<uint64_t>(rows.entries_per_line(), 1);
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
