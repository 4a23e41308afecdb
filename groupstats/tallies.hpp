// What the per-group sums and detection counts share: the grouping inputs and their checks, the
// stored entries of a call (indices, pointers, values read a block at a time), and the loops that
// tally one CSR row into a group's row or one CSC column into a column of the outputs.
#pragma once

#include "../common/arrays.hpp"
#include "../common/counts.hpp"
#include "../common/error.hpp"
#include "../common/team.hpp"

#include <algorithm>
#include <cinttypes>
#include <cstdint>
#include <span>
#include <type_traits>
#include <utility>

namespace vardle::groupstats {

// An index or pointer as the unsigned value of its own width: the bounds of a line and the
// indices it holds are compared unsigned, so a negative value is a huge one.
template <class Index>
inline uint64_t unsigned_value(Index i) {
    return static_cast<uint64_t>(static_cast<std::make_unsigned_t<Index>>(i));
}

// What each stored entry adds: a converted value to an unsigned 32-bit sum, 1 to a count, or 1 to
// a count and its float64 value to a total.
enum class Tally { sum, count, count_and_total };

// The outputs, one row per group: sums or counts, and (count_and_total) the float64 totals.
struct Tallies {
    Matrix<uint32_t> counts;
    Matrix<double> totals;
};

// How a call reads its stored values: a block of entries at a time, converted into the amounts its
// tallies add. Only this depends on the element type of `data`, so the loops below are compiled
// once per index type and tally instead of once for each of the six value types.
struct Values {
    const void* data = nullptr;
    void (*counts)(const void* data, size_t first, size_t n, uint32_t* out) = nullptr;
    void (*totals)(const void* data, size_t first, size_t n, double* out) = nullptr;
};

template <class Value>
void load_counts(const void* data, size_t first, size_t n, uint32_t* out) {
    const Value* v = static_cast<const Value*>(data) + first;
#pragma omp simd
    for (size_t k = 0; k < n; ++k) out[k] = low32_count(v[k]);
}

// int64 and uint64 beyond 2^53 round to the nearest float64, ties to even; the rest is exact.
template <class Value>
void load_totals(const void* data, size_t first, size_t n, double* out) {
    const Value* v = static_cast<const Value*>(data) + first;
#pragma omp simd
    for (size_t k = 0; k < n; ++k) out[k] = static_cast<double>(v[k]);
}

template <class Value>
Values values_of(std::span<const Value> data) {
    return {data.data(), &load_counts<Value>, &load_totals<Value>};
}

// The stored entries of a call. Every index read must lie below `bound`, the length of what it
// indexes (`target`, counted in `unit`); CSR subsets map each gene through `gene_map`.
template <class Index>
struct Entries {
    const Index* indices;
    const Index* indptr;
    Values values;
    uint64_t bound;
    const char* target;
    const char* unit;
    const int32_t* gene_map = nullptr;

    // Positions [first, last) of line l; a line whose start is not below its end is empty.
    std::pair<size_t, size_t> line(uint64_t l) const {
        const uint64_t start = unsigned_value(indptr[l]), end = unsigned_value(indptr[l + 1]);
        return start < end ? std::pair<size_t, size_t>{start, end} : std::pair<size_t, size_t>{0, 0};
    }
};

template <class Index>
[[noreturn, gnu::noinline, gnu::cold]] void raise_bad_index(const Entries<Index>& m, size_t first, size_t n) {
    for (size_t k = first; k < first + n; ++k)
        if (unsigned_value(m.indices[k]) >= m.bound)
            raise(ValueError, format("indices[%zu] = %lld is out of bounds for %s, which has %" PRIu64 " %s", k,
                                     static_cast<long long>(m.indices[k]), m.target, m.bound, m.unit));
    raise(RuntimeError, "an index out of bounds was found but not located");
}

// Checks the indices of entries [first, first + n) in vector lanes before they are used.
template <class Index>
inline void check_indices(const Entries<Index>& m, size_t first, size_t n) {
    const Index* idx = m.indices + first;
    const uint64_t bound = m.bound;
    uint32_t bad = 0;
#pragma omp simd reduction(| : bad)
    for (size_t k = 0; k < n; ++k) bad |= unsigned_value(idx[k]) >= bound ? 1u : 0u;
    if (bad) raise_bad_index(m, first, n);
}

// Entries are handled in blocks: their indices checked and their values converted in vector lanes,
// then added one by one.
inline constexpr size_t kBlock = 256;

// Hands each entry of line l, in storage order, to add(index, amount, value): the amount it adds
// to a count (its converted value for sums, else 1) and, for totals, its float64 value. With
// Subset, the index is the entry's column in gene_map and entries mapped to -1 are left out: a
// block's mapped entries are gathered first without branches, since whether a gene is in the
// subset is as good as random.
template <Tally M, bool Subset = false, class Index, class Add>
inline void tally_line(const Entries<Index>& m, uint64_t l, Add&& add) {
    const auto [first, last] = m.line(l);
    uint32_t amounts[kBlock];
    double values[kBlock];
    uint32_t columns[kBlock], kept[kBlock];
    for (size_t b = first; b < last; b += kBlock) {
        const size_t n = std::min(kBlock, last - b);
        check_indices(m, b, n);
        if constexpr (M == Tally::sum) m.values.counts(m.values.data, b, n, amounts);
        if constexpr (M == Tally::count_and_total) m.values.totals(m.values.data, b, n, values);
        const Index* idx = m.indices + b;
        size_t count = n;
        if constexpr (Subset) {
            count = 0;
            for (size_t k = 0; k < n; ++k) {
                const int32_t column = m.gene_map[unsigned_value(idx[k])];
                columns[count] = static_cast<uint32_t>(column);
                kept[count] = static_cast<uint32_t>(k);
                count += column != -1 ? 1 : 0;
            }
        }
        for (size_t i = 0; i < count; ++i) {
            const size_t k = Subset ? kept[i] : i;
            uint32_t amount = 1;
            double value = 0.0;
            if constexpr (M == Tally::sum) amount = amounts[k];
            if constexpr (M == Tally::count_and_total) value = values[k];
            add(Subset ? uint64_t{columns[i]} : unsigned_value(idx[k]), amount, value);
        }
    }
}

// Tallies the entries of CSR row `cell` into one row of counts (and totals).
template <Tally M, bool Subset, class Index>
inline void tally_cell(const Entries<Index>& m, uint64_t cell, uint32_t* __restrict counts,
                       double* __restrict totals) {
    tally_line<M, Subset>(m, cell, [=](uint64_t column, uint32_t amount, double value) {
        counts[column] += amount;
        if constexpr (M == Tally::count_and_total) totals[column] = value + totals[column];
    });
}

// Tallies CSC column `source` into column `column` of the outputs, at the row of each entry's
// group; with HasMissing, entries of cells whose group is -1 are skipped.
template <Tally M, bool HasMissing, class Index>
inline void tally_column(const Entries<Index>& m, const int32_t* group_map, uint64_t source, uint64_t column,
                         const Tallies& out) {
    uint32_t* __restrict counts = out.counts.data + column;
    double* __restrict totals = out.totals.data + column;
    const size_t counts_ld = out.counts.ld, totals_ld = out.totals.ld;
    tally_line<M>(m, source, [=](uint64_t cell, uint32_t amount, double value) {
        const int32_t group = group_map[cell];
        if constexpr (HasMissing) {
            if (group == -1) return;
        }
        const auto row = static_cast<uint32_t>(group);
        counts[row * counts_ld] += amount;
        if constexpr (M == Tally::count_and_total) totals[row * totals_ld] = value + totals[row * totals_ld];
    });
}

// --- checks of the inputs, all made before any output is written ---------------------------------

// The lines of indptr (n + 1 pointers of n lines; none for an empty indptr) must delimit stored
// entries: every line whose start is below its end (compared unsigned) ends within the first
// `available` entries, the length of indices (and of data where the call reads it).
template <class Index>
[[gnu::noinline]] uint64_t check_lines(std::span<const Index> indptr, const char* line, std::span<const Index> indices,
                                       const void* data, size_t data_size, bool reads_data) {
    const uint64_t num_lines = indptr.empty() ? 0 : indptr.size() - 1;
    const Index* p = indptr.data();
    uint64_t max_end = 0;
#pragma omp simd reduction(max : max_end)
    for (uint64_t l = 0; l < num_lines; ++l) {
        const uint64_t start = unsigned_value(p[l]), end = unsigned_value(p[l + 1]);
        max_end = std::max(max_end, start < end ? end : 0);
    }
    const size_t available = reads_data ? std::min(indices.size(), data_size) : indices.size();
    if (max_end <= available) return num_lines;
    if (indices.data() == nullptr) detail::raise_too_short(nullptr, 0, max_end, "indices", SourcePos::here());
    if (reads_data && data == nullptr) detail::raise_too_short(nullptr, 0, max_end, "data", SourcePos::here());
    for (uint64_t l = 0;; ++l) {
        const uint64_t start = unsigned_value(p[l]), end = unsigned_value(p[l + 1]);
        if (start < end && end > available)
            raise(ValueError, format("indptr[%" PRIu64 "] = %lld and indptr[%" PRIu64 "] = %lld do not delimit a %s "
                                     "of %s (%zu entries)",
                                     l, static_cast<long long>(p[l]), l + 1, static_cast<long long>(p[l + 1]), line,
                                     reads_data ? "indices and data" : "indices", available));
    }
}

// The CSR grouping inputs: cells listed group after group, and the exclusive end of each group.
struct GroupLists {
    std::span<const uint32_t> cells;
    std::span<const uint32_t> ends;

    uint32_t size() const { return static_cast<uint32_t>(ends.size()); }
    // The positions of group g's cells in `cells`; empty when its start is not below its end.
    ItemRange range(uint64_t g) const {
        const uint64_t start = g == 0 ? 0 : ends[g - 1], end = ends[g];
        return start < end ? ItemRange{start, end} : ItemRange{start, start};
    }
};

// Every group's cells lie in `cells` and are rows of the matrix. The groups together cover
// positions [0, max end) of `cells` exactly, so those are the positions checked.
[[gnu::noinline]] inline void check_group_lists(const GroupLists& groups, uint64_t num_cells) {
    const uint32_t* ends = groups.ends.data();
    uint32_t max_end = 0;
#pragma omp simd reduction(max : max_end)
    for (size_t g = 0; g < groups.size(); ++g) max_end = std::max(max_end, ends[g]);
    require_entries(groups.cells, max_end, "group_indices");
    const uint32_t* cells = groups.cells.data();
    uint32_t max_cell = 0;
#pragma omp simd reduction(max : max_cell)
    for (size_t i = 0; i < max_end; ++i) max_cell = std::max(max_cell, cells[i]);
    if (max_end == 0 || max_cell < num_cells) return;
    for (size_t i = 0;; ++i)
        if (cells[i] >= num_cells)
            raise(ValueError, format("group_indices[%zu] = %u is out of bounds for a matrix of %" PRIu64 " cells", i,
                                     cells[i], num_cells));
}

// Every entry of group_map is a row of `output` (`num_rows` rows; none where the output is None), or
// -1 where has_missing allows.
[[gnu::noinline]] inline void check_group_map(std::span<const int32_t> group_map, bool has_missing, uint64_t num_rows,
                                              bool output_is_none, const char* output) {
    const int32_t* map = group_map.data();
    uint32_t bad = 0;
#pragma omp simd reduction(| : bad)
    for (size_t i = 0; i < group_map.size(); ++i)
        bad |= static_cast<uint32_t>(map[i]) < num_rows || (has_missing && map[i] == -1) ? 0u : 1u;
    if (!bad) return;
    for (size_t i = 0;; ++i) {
        if (map[i] == -1 && !has_missing)
            raise(ValueError, format("group_map[%zu] = -1, but has_missing is false", i));
        if (map[i] != -1 && output_is_none)
            raise(TypeError, format("%s is None, but group_map[%zu] = %d names a row of it", output, i, map[i]));
        if (map[i] != -1 && static_cast<uint32_t>(map[i]) >= num_rows)
            raise(ValueError, format("group_map[%zu] = %d is out of bounds for %s, which has %" PRIu64 " rows", i,
                                     map[i], output, num_rows));
    }
}

// CSR subsets: every entry of gene_map is -1 or a column of nnz.
[[gnu::noinline]] inline void check_column_map(std::span<const int32_t> gene_map, uint64_t num_columns) {
    const int32_t* map = gene_map.data();
    uint32_t bad = 0;
#pragma omp simd reduction(| : bad)
    for (size_t i = 0; i < gene_map.size(); ++i)
        bad |= map[i] == -1 || static_cast<uint32_t>(map[i]) < num_columns ? 0u : 1u;
    if (!bad) return;
    for (size_t i = 0;; ++i)
        if (map[i] != -1 && static_cast<uint32_t>(map[i]) >= num_columns)
            raise(ValueError, format("gene_map[%zu] = %d is neither -1 nor a column of nnz, which has %" PRIu64
                                     " columns", i, map[i], num_columns));
}

// CSC subsets: gene_map names a gene of the matrix for each of the num_columns columns of nnz.
[[gnu::noinline]] inline void check_gene_list(std::span<const uint32_t> gene_map, uint64_t num_columns,
                                              uint64_t num_genes) {
    require_entries(gene_map, num_columns, "gene_map");
    const uint32_t* map = gene_map.data();
    uint32_t max_gene = 0;
#pragma omp simd reduction(max : max_gene)
    for (size_t c = 0; c < num_columns; ++c) max_gene = std::max(max_gene, map[c]);
    if (num_columns == 0 || max_gene < num_genes) return;
    for (size_t c = 0;; ++c)
        if (map[c] >= num_genes)
            raise(ValueError, format("gene_map[%zu] = %u is out of bounds for a matrix of %" PRIu64 " genes", c, map[c],
                                     num_genes));
}

}  // namespace vardle::groupstats
