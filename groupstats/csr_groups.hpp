// Per-group sums and detection counts of a CSR matrix whose groups are lists of cells: one row of
// the outputs per group, filled by one thread, or, with fewer groups than threads, each group's
// cells split over the threads into per-thread rows that are added up afterwards.
#pragma once

#include "tallies.hpp"

#include <memory>

namespace vardle::groupstats {

// The entries of a CSR call, with every check that does not need the entries themselves: the row
// pointers, the group lists, and the rows of the outputs. Indices are checked against `bound`
// (the columns of the counts, or the entries of gene_map) as the rows are read.
template <class Index>
Entries<Index> csr_entries(std::span<const Index> indices, std::span<const Index> indptr, Values values,
                           size_t data_size, const GroupLists& groups, const Matrix<uint32_t>& counts,
                           const char* output) {
    const bool reads_data = values.counts != nullptr;
    const uint64_t num_cells = check_lines(indptr, "row", indices, values.data, data_size, reads_data);
    check_group_lists(groups, num_cells);
    require_extent(counts, groups.size(), 0, output);
    return {indices.data(), indptr.data(), values, counts.cols, output, "columns"};
}

// Every group g on `team`, split by the static schedule: row g of the outputs cleared (over each
// output's own columns), then the group's cells tallied into it in listed order.
template <Tally M, bool Subset, class Index>
[[gnu::noinline]] void tally_groups(const Team& team, const Entries<Index>& m, const GroupLists& groups,
                                    const Tallies& out) {
    team.for_static(groups.size(), [&](uint64_t g) {
        uint32_t* counts = out.counts.row(g);
        std::fill_n(counts, out.counts.cols, 0u);
        double* totals = nullptr;
        if constexpr (M == Tally::count_and_total) {
            totals = out.totals.row(g);
            std::fill_n(totals, out.totals.cols, 0.0);
        }
        const ItemRange cells = groups.range(g);
        for (uint64_t i = cells.begin; i < cells.end; ++i)
            tally_cell<M, Subset>(m, groups.cells[i], counts, totals);
    });
}

// Row g of the outputs over columns [first, last) as the sums of the per-thread rows, added in
// thread order: counts modulo 2^32, totals one thread at a time from thread 0 upward.
template <Tally M>
void add_thread_rows(const Tallies& buffers, uint64_t g, uint64_t first, uint64_t last, const Tallies& out) {
    const uint64_t width = last - first;
    uint32_t* counts = out.counts.row(g) + first;
    std::copy_n(buffers.counts.row(0) + first, width, counts);
    for (size_t t = 1; t < buffers.counts.rows; ++t) {
        const uint32_t* part = buffers.counts.row(t) + first;
#pragma omp simd
        for (uint64_t c = 0; c < width; ++c) counts[c] += part[c];
    }
    if constexpr (M == Tally::count_and_total) {
        double* totals = out.totals.row(g) + first;
        std::copy_n(buffers.totals.row(0) + first, width, totals);
        for (size_t t = 1; t < buffers.totals.rows; ++t) {
            const double* part = buffers.totals.row(t) + first;
#pragma omp simd
            for (uint64_t c = 0; c < width; ++c) totals[c] = totals[c] + part[c];
        }
    }
}

// The detection counts' rule for the team: num_threads 1 runs serially; with at least as many
// groups as threads (num_threads 0 always), a team of num_threads (0: the OpenMP default) takes
// whole groups; otherwise each group's cells are split over exactly num_threads threads into rows
// of per-thread buffers, cleared per group, that a second phase adds up column by column.
template <Tally M, bool Subset, class Index>
[[gnu::noinline]] void tally_groups_split(const Entries<Index>& m, const GroupLists& groups, const Tallies& out,
                                          uint32_t num_threads) {
    const uint32_t num_groups = groups.size();
    if (num_threads == 1) return tally_groups<M, Subset>(Team::serial(), m, groups, out);
    if (num_groups >= num_threads) {
        if (num_groups > 0) tally_groups<M, Subset>(Team::exactly(num_threads), m, groups, out);
        return;
    }
    const uint64_t T = num_threads, width = out.counts.cols;
    require_scratch(T * width);
    // Left uninitialised: each thread clears its own rows at the start of every group.
    const auto thread_nnz_buffer = std::make_unique_for_overwrite<uint32_t[]>(T * width);
    std::unique_ptr<double[]> thread_total_buffer;
    if constexpr (M == Tally::count_and_total) thread_total_buffer = std::make_unique_for_overwrite<double[]>(T * width);
    const Tallies buffers{{thread_nnz_buffer.get(), T, width, width}, {thread_total_buffer.get(), T, width, width}};
    const Team team = Team::exactly(num_threads);
    for (uint32_t g = 0; g < num_groups; ++g) {
        // Chunks of ceil(n / T) cells; an empty group (start not below end) has none.
        const ItemRange cells = groups.range(g);
        const uint64_t chunk = (cells.size() + T - 1) / T;
        team.run(
            [&](uint32_t t) {
                uint32_t* counts = buffers.counts.row(t);
                std::fill_n(counts, width, 0u);
                double* totals = nullptr;
                if constexpr (M == Tally::count_and_total) {
                    totals = buffers.totals.row(t);
                    std::fill_n(totals, width, 0.0);
                }
                const uint64_t begin = std::min(cells.begin + t * chunk, cells.end);
                const uint64_t end = std::min(begin + chunk, cells.end);
                for (uint64_t i = begin; i < end; ++i) tally_cell<M, Subset>(m, groups.cells[i], counts, totals);
            },
            [&](uint32_t t) {
                if (team.stopped()) return;
                const ItemRange columns = team.share(width, t);
                if (columns.begin < columns.end) add_thread_rows<M>(buffers, g, columns.begin, columns.end, out);
            });
    }
}

template <class Value, class Index>
void groupby_sum_csr(std::span<const Value> data, std::span<const Index> indices, std::span<const Index> indptr,
                     std::span<const uint32_t> group_indices, std::span<const uint32_t> group_ends,
                     Matrix<uint32_t> result, uint32_t num_threads) {
    const GroupLists groups{group_indices, group_ends};
    const Entries<Index> m = csr_entries(indices, indptr, values_of(data), data.size(), groups, result, "result");
    tally_groups<Tally::sum, false>(Team::capped(num_threads, groups.size()), m, groups, {result, {}});
}

template <class Index>
void groupby_getnnz_csr(std::span<const Index> indices, std::span<const Index> indptr,
                        std::span<const uint32_t> group_indices, std::span<const uint32_t> group_ends,
                        Matrix<uint32_t> nnz, uint32_t num_threads) {
    const GroupLists groups{group_indices, group_ends};
    const Entries<Index> m = csr_entries(indices, indptr, {}, 0, groups, nnz, "nnz");
    tally_groups_split<Tally::count, false>(m, groups, {nnz, {}}, num_threads);
}

// The subset forms: indices index gene_map, which names the column of nnz (or -1).
template <class Index>
Entries<Index> subset_entries(Entries<Index> m, std::span<const int32_t> gene_map, uint64_t num_columns) {
    check_column_map(gene_map, num_columns);
    m.bound = gene_map.size();
    m.target = "gene_map";
    m.unit = "entries";
    m.gene_map = gene_map.data();
    return m;
}

template <class Index>
void groupby_getnnz_csr_for_gene_subset(std::span<const Index> indices, std::span<const Index> indptr,
                                        std::span<const uint32_t> group_indices,
                                        std::span<const uint32_t> group_ends, std::span<const int32_t> gene_map,
                                        Matrix<uint32_t> nnz, uint32_t num_threads) {
    const GroupLists groups{group_indices, group_ends};
    const Entries<Index> m = subset_entries(csr_entries(indices, indptr, {}, 0, groups, nnz, "nnz"), gene_map, nnz.cols);
    tally_groups_split<Tally::count, true>(m, groups, {nnz, {}}, num_threads);
}

template <class Value, class Index>
void groupby_getnnz_and_total_csr_for_gene_subset(std::span<const Value> data, std::span<const Index> indices,
                                                  std::span<const Index> indptr,
                                                  std::span<const uint32_t> group_indices,
                                                  std::span<const uint32_t> group_ends,
                                                  std::span<const int32_t> gene_map, Matrix<uint32_t> nnz,
                                                  Matrix<double> total, uint32_t num_threads) {
    const GroupLists groups{group_indices, group_ends};
    const Entries<Index> m = subset_entries(
        csr_entries(indices, indptr, values_of(data), data.size(), groups, nnz, "nnz"), gene_map, nnz.cols);
    require_extent(total, nnz.rows, nnz.cols, "total");
    tally_groups_split<Tally::count_and_total, true>(m, groups, {nnz, total}, num_threads);
}

}  // namespace vardle::groupstats
