// Per-cell count sums shared by the quality-control metrics and the mitochondrial mask: the count
// conversion, the sums of one CSR row, and the accumulation of CSC columns into per-cell sums.
#pragma once

#include "../common/basekit_ops.hpp"
#include "../common/team.hpp"
#include "../common/sparse_lines.hpp"
#include "../common/arrays.hpp"
#include "../common/counts.hpp"
#include "../common/unroll.hpp"
#include "../common/lanes.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <span>
#include <type_traits>
#include <vector>

namespace vardle::screen {

// The matrix of a call: CSR rows of cells or CSC columns of genes, with the mitochondrial flags.
template <class Value, class Index>
struct CountMatrix {
    std::span<const Value> data;
    std::span<const Index> indices;
    std::span<const Index> indptr;
    std::span<const Flag> mt_genes;

    LinePointers<Index> lines(const char* line) const { return {indptr, indices.size(), data.size(), line}; }
};

struct RowSums {
    uint32_t total;
    uint32_t mito;
};

// The flagged genes in ascending order, listed once per call and read by every thread: a sorted
// row finds their entries by binary search instead of looking up the flag of every entry.
class MitoGenes {
public:
    explicit MitoGenes(std::span<const Flag> mt_genes) {
        for (size_t g = 0; g < mt_genes.size(); ++g)
            if (mt_genes[g].value != 0) genes_.push_back(g);
    }
    std::span<const uint64_t> genes() const { return genes_; }

    // Searching costs about one probe per flagged gene and halving of the row, looking up about
    // one per entry; a probe is dearer than a streamed lookup, hence the factor 2.
    bool search_is_cheaper(size_t row_length) const {
        return 2 * genes_.size() * (std::bit_width(row_length) + 1) < row_length;
    }

private:
    std::vector<uint64_t> genes_;
};

// Total and mitochondrial count of the entries [first, last) of one CSR row. Sums modulo 2^32 do
// not depend on the order of addition, so the total is summed in vector lanes, and a row whose
// indices do not decrease adds its mitochondrial entries found by binary search.
template <class Value, class Index>
RowSums row_sums(const CountMatrix<Value, Index>& m, const MitoGenes& mito_genes, size_t first, size_t last) {
    const Value* data = m.data.data();
    const Index* indices = m.indices.data();
    const uint64_t num_genes = m.mt_genes.size();
    uint32_t total = 0, unsorted = 0;
#pragma omp simd reduction(+ : total)
    for (size_t j = first; j < last; ++j) total += low32_count(data[j]);
#pragma omp simd reduction(| : unsorted)
    for (size_t j = first + 1; j < last; ++j) unsorted |= indices[j - 1] > indices[j] ? 1u : 0u;

    uint32_t mito = 0;
    if (!unsorted && mito_genes.search_is_cheaper(last - first)) {
        // Sorted: the first and last index bound all the others.
        if (indices[first] < 0 || static_cast<uint64_t>(indices[last - 1]) >= num_genes)
            raise_first_out_of_bounds(m.indices, first, last, num_genes, "mt_genes");
        const Index* position = indices + first;
        const Index* end = indices + last;
        for (uint64_t gene : mito_genes.genes()) {
            const auto g = static_cast<Index>(gene);
            position = std::lower_bound(position, end, g);
            for (; position != end && *position == g; ++position) mito += low32_count(data[position - indices]);
            if (position == end) break;
        }
        return {total, mito};
    }
    const Flag* mt = m.mt_genes.data();
    uint32_t bad = 0;
    for (size_t j = first; j < last; ++j) {
        const auto gene = static_cast<uint64_t>(static_cast<int64_t>(indices[j]));
        const bool inside = gene < num_genes;
        const uint32_t flag = inside ? mt[gene].value : 0;
        mito += flag != 0 ? low32_count(data[j]) : 0;
        bad |= inside ? 0u : 1u;
    }
    if (bad) raise_first_out_of_bounds(m.indices, first, last, num_genes, "mt_genes");
    return {total, mito};
}

// Whether a stored value's count converts through int32 in vector lanes: for floating point a
// magnitude below 2^31 (whose truncation's low 32 bits are those of the int32 truncation), for
// integers always. The tests are combined with &, which keeps the loop vectorisable.
template <class Value>
inline bool is_light_count(Value v) {
    if constexpr (std::is_floating_point_v<Value>)
        return (v > Value(-0x1p31)) & (v < Value(0x1p31));
    else
        return true;
}
// low32_count(v) for a value that is_light_count accepts, 0 for any other.
template <class Value>
inline uint32_t light_cell_count(Value v) {
    if constexpr (std::is_floating_point_v<Value>)
        return static_cast<uint32_t>(static_cast<int32_t>(is_light_count(v) ? v : Value(0)));
    else
        return static_cast<uint32_t>(v);
}

// Per-cell sums of CSC columns in separate arrays; `entries` is null where stored entries are not
// counted.
struct CellArrays {
    uint32_t* total;
    uint32_t* mito;
    uint32_t* entries;

    void add(size_t cell, uint32_t x) const {
        total[cell] += x;
        if (entries) entries[cell] += 1;
    }
    void add_mito(size_t cell, uint32_t x) const { mito[cell] += x; }
};

// A cell's total count and stored entries as two wrapping 32-bit sums.
struct CellRecord {
    uint32_t total;
    uint32_t entries;
};

// One thread's per-cell total counts and stored entries, packed in one 64-bit record a cell so that
// an entry is one 64-bit addition (kOneEntry + its count): the sum of the counts in the low 40
// bits, the number of entries above them. Neither field overflows while the entries added since
// the records were last folded number fewer than 2^24 and their counts sum to less than 2^40
// (each cell's fields are at most those totals), so before a block of at most kBlock entries that
// could pass either bound, every record is folded into `folded`, two wrapping 32-bit sums a cell
// made at the first fold, and cleared. The totals modulo 2^32 are those of wrapping 32-bit
// additions in any order. The mitochondrial sums, which few columns touch, stay apart: the same
// 12 bytes a cell as three arrays until a thread first folds, which takes more than 2^24 entries.
class PackedCells {
public:
    static constexpr unsigned kTotalBits = 40;
    static constexpr uint64_t kOneEntry = uint64_t{1} << kTotalBits;
    static constexpr size_t kBlock = 128;

    PackedCells(std::span<uint64_t> records, uint32_t* mito, std::vector<CellRecord>& folded)
        : records_(records), mito_(mito), folded_(folded) {}

    // Makes room for a block of n <= kBlock entries.
    void reserve(size_t n) {
        if (entries_ + n >= kMaxEntries || counts_ > kMaxCounts) [[unlikely]]
            fold();
        entries_ += n;
    }
    // Adds an entry of count x to its cell.
    void add(size_t cell, uint32_t x) {
        records_[cell] += kOneEntry | x;
        counts_ += x;
    }
    void add_word(size_t cell, uint64_t w) const { records_[cell] += w; }
    void add_counts(uint64_t sum) { counts_ += sum; }
    void add_mito(size_t cell, uint32_t x) const { mito_[cell] += x; }

    // The cell's two sums modulo 2^32, records and folded sums together.
    static CellRecord sums(uint64_t record, std::span<const CellRecord> folded, size_t cell) {
        CellRecord r{static_cast<uint32_t>(record), static_cast<uint32_t>(record >> kTotalBits)};
        if (!folded.empty()) {
            r.total += folded[cell].total;
            r.entries += folded[cell].entries;
        }
        return r;
    }

private:
    static constexpr uint64_t kMaxEntries = (uint64_t{1} << (64 - kTotalBits)) - kBlock;
    // A block adds less than kBlock * 2^32 = 2^39 to the counts.
    static constexpr uint64_t kMaxCounts = uint64_t{1} << (kTotalBits - 1);

    [[gnu::noinline]] void fold() {
        if (folded_.empty()) folded_.assign(records_.size(), CellRecord{0, 0});
        for (size_t cell = 0; cell < records_.size(); ++cell) {
            const CellRecord r = sums(records_[cell], {}, cell);
            folded_[cell].total += r.total;
            folded_[cell].entries += r.entries;
            records_[cell] = 0;
        }
        entries_ = 0;
        counts_ = 0;
    }

    std::span<uint64_t> records_;
    uint32_t* mito_;
    std::vector<CellRecord>& folded_;
    uint64_t entries_ = 0, counts_ = 0;
};

#if defined(__AVX2__)
// Eight entries of a gene column without mitochondrial flag into PackedCells, from the check of
// their cells to the addition of their records, in vector registers: false, with nothing added,
// where a cell is out of range or a count does not convert in the lanes.
template <class Value, class Index>
[[gnu::always_inline]] inline bool add_eight_packed(const Value* data, const Index* indices, uint64_t num_cells,
                                                    PackedCells& sums, __m256i& counts) {
    __m256i x;
    if constexpr (std::is_floating_point_v<Value>) {
        if (!lanes::truncated_inside(data, Value(-0x1p31), Value(0x1p31), x)) return false;
    } else if constexpr (sizeof(Value) == 4) {
        x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(data));
    } else {
        x = lanes::low_words(data);
    }
    if constexpr (sizeof(Index) == 4) {
        // As unsigned, negative cells are 2^31 or more: refused by a bound of at most 2^31.
        const auto bound = static_cast<uint32_t>(std::min<uint64_t>(num_cells, uint64_t{1} << 31));
        if (lanes::any_at_or_above(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(indices)), bound))
            return false;
    } else {
        // Unsigned 64-bit comparisons as signed ones of values offset by 2^63.
        const __m256i offset = _mm256_set1_epi64x(INT64_MIN);
        const __m256i limit = _mm256_xor_si256(_mm256_set1_epi64x(static_cast<int64_t>(num_cells)), offset);
        const __m256i a = _mm256_xor_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(indices)), offset);
        const __m256i b = _mm256_xor_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(indices + 4)), offset);
        const __m256i in = _mm256_and_si256(_mm256_cmpgt_epi64(limit, a), _mm256_cmpgt_epi64(limit, b));
        if (_mm256_movemask_epi8(in) != -1) return false;
    }
    __m256i x0, x1;
    lanes::widen(x, x0, x1);
    counts = _mm256_add_epi64(counts, _mm256_add_epi64(x0, x1));
    const __m256i one = _mm256_set1_epi64x(static_cast<int64_t>(PackedCells::kOneEntry));
    lanes::each_word(_mm256_or_si256(x0, one), _mm256_or_si256(x1, one), [&](size_t k, uint64_t w) {
        sums.add_word(static_cast<size_t>(static_cast<int64_t>(indices[k])), w);
    });
    return true;
}
#endif

// Adds the n <= 128 entries from `start` of a gene column to the sums of their cells (cells below
// num_cells). They are checked and converted in vector lanes first, so that the scattering loop
// only adds.
template <class Value, class Index, class Sums>
void add_staged(const Value* data, const Index* indices, size_t start, size_t n, uint64_t num_cells, bool mito,
                Sums& sums) {
    constexpr size_t kBlock = 128;
    size_t cells[kBlock];
    uint32_t x[kBlock];
    uint32_t bad = 0, heavy = 0;
#pragma omp simd reduction(| : bad, heavy)
    for (size_t k = 0; k < n; ++k) {
        cells[k] = static_cast<size_t>(static_cast<int64_t>(indices[start + k]));
        bad |= static_cast<uint32_t>(cells[k] >= num_cells);
        heavy |= static_cast<uint32_t>(!is_light_count(data[start + k]));
        x[k] = light_cell_count(data[start + k]);
    }
    if (heavy)
        for (size_t k = 0; k < n; ++k) x[k] = low32_count(data[start + k]);
    if (bad) {
        // The entries before the first one out of bounds are added, as entry by entry.
        for (size_t k = 0; k < n; ++k) {
            if (cells[k] >= num_cells)
                raise_index_out_of_bounds("indices", start + k, indices[start + k], "the cells", num_cells);
            sums.add(cells[k], x[k]);
            if (mito) sums.add_mito(cells[k], x[k]);
        }
    }
    // A copy of the sums' pointers, which the stores cannot change.
    const Sums to = sums;
    if constexpr (std::is_same_v<Sums, PackedCells>) {
        uint64_t total = 0;
#pragma omp simd reduction(+ : total)
        for (size_t k = 0; k < n; ++k) total += x[k];
        sums.add_counts(total);
        for_each_by_four(n, [&](size_t k) { to.add_word(cells[k], PackedCells::kOneEntry | x[k]); });
    } else {
        for_each_by_four(n, [&](size_t k) { to.add(cells[k], x[k]); });
    }
    if (mito)
        for (size_t k = 0; k < n; ++k) to.add_mito(cells[k], x[k]);
}

// Adds the entries of gene column `gene` to the sums of their cells (cells below num_cells), a
// block of 128 at a time.
template <class Value, class Index, class Sums>
void add_gene_column(const CountMatrix<Value, Index>& m, const LinePointers<Index>& columns, uint64_t gene,
                     uint64_t num_cells, Sums& sums) {
    constexpr size_t kBlock = 128;
    const auto [first, last] = columns(gene);
    const bool mito = m.mt_genes[gene].value != 0;
    const Value* data = m.data.data();
    const Index* indices = m.indices.data();
    for (size_t block = first; block < last; block += kBlock) {
        const size_t n = std::min(kBlock, last - block);
        size_t done = 0;
        if constexpr (std::is_same_v<Sums, PackedCells>) {
            static_assert(PackedCells::kBlock == kBlock);
            sums.reserve(n);
#if defined(__AVX2__)
            // Eight entries a step in registers, up to a step that does not pass its checks; the
            // rest of the block is staged.
            if (!mito) {
                __m256i counts = _mm256_setzero_si256();
                while (done + 8 <= n &&
                       add_eight_packed(data + block + done, indices + block + done, num_cells, sums, counts))
                    done += 8;
                alignas(32) uint64_t count_lanes[4];
                _mm256_store_si256(reinterpret_cast<__m256i*>(count_lanes), counts);
                sums.add_counts(count_lanes[0] + count_lanes[1] + count_lanes[2] + count_lanes[3]);
            }
#endif
        }
        if (done < n) add_staged(data, indices, block + done, n - done, num_cells, mito, sums);
    }
}

// The parallel CSC shape: the team's threads accumulate the columns they claim into private
// per-cell sums (no atomics), then, after a barrier, each cell's sums over the threads are
// formed by the thread that owns the cell under the static split and handed to `emit(cell, total,
// mito, entries)`. Nothing is emitted when a thread failed in the first phase. With CountEntries
// the threads keep PackedCells, else a total and a mitochondrial array each.
template <bool CountEntries, class Value, class Index, class Emit>
void csc_cells_parallel(const CountMatrix<Value, Index>& m, const Team& team, uint64_t num_genes, uint64_t num_cells,
                        Emit&& emit) {
    const LinePointers<Index> columns = m.lines("column");
    using Totals = std::conditional_t<CountEntries, uint64_t, uint32_t>;
    PerThread<Totals> thread_totals(team);
    PerThread<uint32_t> thread_mt_sums(team);
    std::vector<std::vector<CellRecord>> thread_folded(team.size());
    // The threads claim runs of columns until every one is taken; which thread sums which columns
    // changes no total.
    ItemClaims claims = ItemClaims::of_entries(num_genes, columns.entries_per_line());
    team.run(
        [&](uint32_t t) {
            const std::span<Totals> totals = thread_totals.make(t, num_cells);
            uint32_t* mito = thread_mt_sums.make(t, num_cells).data();
            auto add_claimed_columns = [&](auto& sums) {
                for (ItemRange genes = claims.claim(); genes.size() != 0; genes = claims.claim())
                    for (uint64_t gene = genes.begin; gene < genes.end; ++gene)
                        add_gene_column(m, columns, gene, num_cells, sums);
            };
            if constexpr (CountEntries) {
                PackedCells sums(totals, mito, thread_folded[t]);
                add_claimed_columns(sums);
            } else {
                CellArrays sums{totals.data(), mito, nullptr};
                add_claimed_columns(sums);
            }
        },
        [&](uint32_t t) {
            if (team.stopped() || num_cells == 0) return;
            const ItemRange cells = team.share(num_cells, t);
            for (uint64_t cell = cells.begin; cell < cells.end; ++cell) {
                uint32_t total = 0, entries = 0;
                for (uint32_t u = 0; u < thread_totals.size(); ++u) {
                    if constexpr (CountEntries) {
                        const CellRecord r = PackedCells::sums(thread_totals[u][cell], thread_folded[u], cell);
                        total += r.total;
                        entries += r.entries;
                    } else {
                        total += thread_totals[u][cell];
                    }
                }
                emit(cell, total, thread_mt_sums.sum(cell), entries);
            }
        });
}

// The number of genes of a CSC call, with the flags it needs.
template <class Value, class Index>
uint64_t csc_genes(const CountMatrix<Value, Index>& m) {
    const uint64_t num_genes = static_cast<uint32_t>(counted_lines(m.indptr, "genes"));
    require_entries(m.mt_genes, num_genes, "mt_genes");
    return num_genes;
}

}  // namespace vardle::screen
