// Per-group sums and detection counts of a CSC matrix whose groups come from a map of cells: the
// outputs cleared, then each of their columns filled by one thread, at the rows of its cells'
// groups.
#pragma once

#include "tallies.hpp"

namespace vardle::groupstats {

// The entries of a CSC call, with every check that does not need the entries themselves: the
// column pointers and the group map. Cells are checked against group_map as the columns are read.
template <class Index>
Entries<Index> csc_entries(std::span<const Index> indices, std::span<const Index> indptr, Values values,
                           size_t data_size, std::span<const int32_t> group_map, bool has_missing,
                           const Matrix<uint32_t>& counts, const char* output, uint64_t& num_genes) {
    num_genes = check_lines(indptr, "column", indices, values.data, data_size, values.counts != nullptr);
    check_group_map(group_map, has_missing, counts.rows, counts.data == nullptr, output);
    return {indices.data(), indptr.data(), values, group_map.size(), "group_map", "entries"};
}

// An output of one column per gene of the matrix.
template <class Index>
void require_gene_columns(const Matrix<uint32_t>& counts, std::span<const Index> indptr, uint64_t num_genes,
                          const char* output) {
    if (counts.cols == num_genes) return;
    if (counts.data == nullptr)
        raise(TypeError, format("%s is None, but the call needs a matrix of %llu columns", output,
                                static_cast<unsigned long long>(num_genes)));
    require_array(indptr, "indptr");
    raise(ValueError, format("%s has %zu columns, but indptr has %zu entries, so the matrix has %llu genes; they "
                             "must agree", output, counts.cols, indptr.size(), static_cast<unsigned long long>(num_genes)));
}

inline void clear(const Tallies& out) {
    std::fill_n(out.counts.data, out.counts.size(), 0u);
    std::fill_n(out.totals.data, out.totals.size(), 0.0);
}

// Every column of the matrix into the same column of the outputs; on a team, thread t takes the
// columns of basekit's ThreadRange for t.
template <Tally M, class Index>
[[gnu::noinline]] void tally_columns_by_lines(const Team& team, const Entries<Index>& m, std::span<const Index> indptr,
                                              std::span<const int32_t> group_map, bool has_missing,
                                              const Tallies& out) {
    const auto run = [&]<bool HasMissing>() {
        team.for_lines(indptr, [&](uint64_t gene) { tally_column<M, HasMissing>(m, group_map.data(), gene, gene, out); });
    };
    if (has_missing)
        run.template operator()<true>();
    else
        run.template operator()<false>();
}

// Column c of the outputs from gene gene_map[c], for c below num_columns; on a team of T threads,
// thread t takes the columns [t × ceil(num_columns / T), (t + 1) × ceil(num_columns / T)).
template <Tally M, class Index>
[[gnu::noinline]] void tally_columns_by_chunks(const Team& team, const Entries<Index>& m,
                                               std::span<const uint32_t> gene_map, uint64_t num_columns,
                                               std::span<const int32_t> group_map, bool has_missing,
                                               const Tallies& out) {
    const auto run = [&]<bool HasMissing>() {
        team.run([&](uint32_t t) {
            const uint64_t T = team.size(), chunk = (num_columns + T - 1) / T;
            const uint64_t begin = std::min(num_columns, t * chunk), end = std::min(begin + chunk, num_columns);
            for (uint64_t c = begin; c < end; ++c) tally_column<M, HasMissing>(m, group_map.data(), gene_map[c], c, out);
        });
    };
    if (has_missing)
        run.template operator()<true>();
    else
        run.template operator()<false>();
}

// Every gene of the matrix into its own column of `counts`, which must have one per gene;
// capped_team_size over those columns.
template <Tally M, class Index>
void tally_by_gene(std::span<const Index> indices, std::span<const Index> indptr, Values values, size_t data_size,
                   std::span<const int32_t> group_map, bool has_missing, const Matrix<uint32_t>& counts,
                   const char* output, uint32_t num_threads) {
    uint64_t num_genes = 0;
    const Entries<Index> m =
        csc_entries(indices, indptr, values, data_size, group_map, has_missing, counts, output, num_genes);
    require_gene_columns(counts, indptr, num_genes, output);
    const Tallies out{counts, {}};
    clear(out);
    const Team team = Team::capped(num_threads, static_cast<uint32_t>(counts.cols));
    tally_columns_by_lines<M>(team, m, indptr, group_map, has_missing, out);
}

// The genes of gene_map into the columns of nnz (and total); capped_team_size over the columns.
template <Tally M, class Index>
void tally_gene_subset(std::span<const Index> indices, std::span<const Index> indptr, Values values,
                       size_t data_size, std::span<const int32_t> group_map, std::span<const uint32_t> gene_map,
                       bool has_missing, const Matrix<uint32_t>& nnz, const Matrix<double>& total,
                       uint32_t num_threads) {
    uint64_t num_genes = 0;
    const Entries<Index> m = csc_entries(indices, indptr, values, data_size, group_map, has_missing, nnz, "nnz", num_genes);
    check_gene_list(gene_map, nnz.cols, num_genes);
    if constexpr (M == Tally::count_and_total) require_extent(total, nnz.rows, nnz.cols, "total");
    const Tallies out{nnz, total};
    clear(out);
    const Team team = Team::capped(num_threads, static_cast<uint32_t>(nnz.cols));
    tally_columns_by_chunks<M>(team, m, gene_map, nnz.cols, group_map, has_missing, out);
}

template <class Value, class Index>
void groupby_sum_csc(std::span<const Value> data, std::span<const Index> indices, std::span<const Index> indptr,
                     std::span<const int32_t> group_map, bool has_missing, Matrix<uint32_t> result,
                     uint32_t num_threads) {
    tally_by_gene<Tally::sum>(indices, indptr, values_of(data), data.size(), group_map, has_missing, result, "result",
                              num_threads);
}

template <class Index>
void groupby_getnnz_csc(std::span<const Index> indices, std::span<const Index> indptr,
                        std::span<const int32_t> group_map, bool has_missing, Matrix<uint32_t> nnz,
                        uint32_t num_threads) {
    tally_by_gene<Tally::count>(indices, indptr, {}, 0, group_map, has_missing, nnz, "nnz", num_threads);
}

template <class Index>
void groupby_getnnz_csc_for_gene_subset(std::span<const Index> indices, std::span<const Index> indptr,
                                        std::span<const int32_t> group_map, std::span<const uint32_t> gene_map,
                                        bool has_missing, Matrix<uint32_t> nnz, uint32_t num_threads) {
    tally_gene_subset<Tally::count>(indices, indptr, {}, 0, group_map, gene_map, has_missing, nnz, {}, num_threads);
}

template <class Value, class Index>
void groupby_getnnz_and_total_csc_for_gene_subset(std::span<const Value> data, std::span<const Index> indices,
                                                  std::span<const Index> indptr, std::span<const int32_t> group_map,
                                                  std::span<const uint32_t> gene_map, bool has_missing,
                                                  Matrix<uint32_t> nnz, Matrix<double> total, uint32_t num_threads) {
    tally_gene_subset<Tally::count_and_total>(indices, indptr, values_of(data), data.size(), group_map, gene_map,
                                              has_missing, nnz, total, num_threads);
}

}  // namespace vardle::groupstats
