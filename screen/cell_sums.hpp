// Per-cell count sums shared by the quality-control metrics and the mitochondrial mask: the count
// conversion, the sums of one CSR row, and the accumulation of CSC columns into per-cell sums.
#pragma once

#include "../common/basekit_ops.hpp"
#include "../common/team.hpp"
#include "../common/sparse_lines.hpp"
#include "../common/arrays.hpp"
#include "../common/counts.hpp"
#include "../common/unroll.hpp"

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

// A cell's total count and stored entries side by side, so that an entry updates one 8-byte record
// (two 32-bit lanes that wrap on their own) rather than two arrays; the mitochondrial sums, which
// few columns touch, stay apart. The same 12 bytes a cell as three arrays.
struct CellRecord {
    uint32_t total;
    uint32_t entries;
};
struct CellRecords {
    CellRecord* cells;
    uint32_t* mito;

    void add(size_t cell, uint32_t x) const {
        using Lanes = uint32_t __attribute__((vector_size(8)));
        Lanes v;
        std::memcpy(&v, &cells[cell], sizeof v);
        v += Lanes{x, 1};
        std::memcpy(&cells[cell], &v, sizeof v);
    }
    void add_mito(size_t cell, uint32_t x) const { mito[cell] += x; }
};

// Adds the entries of gene column `gene` to the sums of their cells (cells below num_cells). Blocks
// of entries are checked and converted in vector lanes first, so that the scattering loop only
// adds.
template <class Value, class Index, class Sums>
void add_gene_column(const CountMatrix<Value, Index>& m, const LinePointers<Index>& columns, uint64_t gene,
                     uint64_t num_cells, const Sums& sums) {
    constexpr size_t kBlock = 128;
    const auto [first, last] = columns(gene);
    const bool mito = m.mt_genes[gene].value != 0;
    const Value* data = m.data.data();
    const Index* indices = m.indices.data();
    size_t cells[kBlock];
    uint32_t x[kBlock];
    for (size_t block = first; block < last; block += kBlock) {
        const size_t n = std::min(kBlock, last - block);
        uint32_t bad = 0, heavy = 0;
#pragma omp simd reduction(| : bad, heavy)
        for (size_t k = 0; k < n; ++k) {
            cells[k] = static_cast<size_t>(static_cast<int64_t>(indices[block + k]));
            bad |= static_cast<uint32_t>(cells[k] >= num_cells);
            heavy |= static_cast<uint32_t>(!is_light_count(data[block + k]));
            x[k] = light_cell_count(data[block + k]);
        }
        if (heavy)
            for (size_t k = 0; k < n; ++k) x[k] = low32_count(data[block + k]);
        if (bad) {
            // The entries before the first one out of bounds are added, as entry by entry.
            for (size_t k = 0; k < n; ++k) {
                if (cells[k] >= num_cells)
                    raise_index_out_of_bounds("indices", block + k, indices[block + k], "the cells", num_cells);
                sums.add(cells[k], x[k]);
                if (mito) sums.add_mito(cells[k], x[k]);
            }
        }
        // A copy of the sums' pointers, which the stores cannot change.
        const Sums to = sums;
        for_each_by_four(n, [&](size_t k) { to.add(cells[k], x[k]); });
        if (mito)
            for (size_t k = 0; k < n; ++k) to.add_mito(cells[k], x[k]);
    }
}

// The parallel CSC shape: the team's threads accumulate the columns of their ThreadRanges into
// private per-cell sums (no atomics), then, after a barrier, each cell's sums over the threads are
// formed by the thread that owns the cell under the static split and handed to `emit(cell, total,
// mito, entries)`. Nothing is emitted when a thread failed in the first phase. With CountEntries
// the threads keep CellRecords, else a total and a mitochondrial array each.
template <bool CountEntries, class Value, class Index, class Emit>
void csc_cells_parallel(const CountMatrix<Value, Index>& m, const Team& team, uint64_t num_genes, uint64_t num_cells,
                        Emit&& emit) {
    const LinePointers<Index> columns = m.lines("column");
    const std::span<const Index> pointers = m.indptr.first(num_genes + 1);
    using Totals = std::conditional_t<CountEntries, CellRecord, uint32_t>;
    PerThread<Totals> thread_totals(team);
    PerThread<uint32_t> thread_mt_sums(team);
    team.run(
        [&](uint32_t t) {
            Totals* totals = thread_totals.make(t, num_cells).data();
            uint32_t* mito = thread_mt_sums.make(t, num_cells).data();
            const basekit::ThreadRange genes = basekit::get_thread_offset(pointers, t, team.size());
            for (uint64_t gene = genes.start; gene < genes.end; ++gene) {
                if constexpr (CountEntries)
                    add_gene_column(m, columns, gene, num_cells, CellRecords{totals, mito});
                else
                    add_gene_column(m, columns, gene, num_cells, CellArrays{totals, mito, nullptr});
            }
        },
        [&](uint32_t t) {
            if (team.stopped() || num_cells == 0) return;
            const ItemRange cells = team.share(num_cells, t);
            for (uint64_t cell = cells.begin; cell < cells.end; ++cell) {
                uint32_t total = 0, entries = 0;
                for (uint32_t u = 0; u < thread_totals.size(); ++u) {
                    if constexpr (CountEntries) {
                        total += thread_totals[u][cell].total;
                        entries += thread_totals[u][cell].entries;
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
