// Per-gene mean, sample variance and number of counted entries over a selection of cells, from
// exact unsigned 64-bit sums, so that no result depends on the split or the team size.
#pragma once

#include "gene_sums.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

namespace vardle::genevar {

// The divisors of n selected cells and the float results formed from one gene's exact sums.
struct Moments {
    uint64_t n;
    float inv_num_cells;
    double inv_num_pairs_of_cells;

    explicit Moments(uint64_t num_cells)
        : n(num_cells),
          inv_num_cells(1.0f / static_cast<float>(num_cells)),
          inv_num_pairs_of_cells(1.0 / static_cast<double>(num_cells * (num_cells - 1))) {}

    float mean(uint64_t sum) const { return static_cast<float>(sum) * inv_num_cells; }

    // (n * sum_of_squares - sum^2) / (n (n - 1)), the product n * sum_of_squares not rounded
    // before the subtraction.
    float var(uint64_t sum, uint64_t sum_of_squares) const {
        const double square_of_sum = static_cast<double>(sum) * static_cast<double>(sum);
        const double d = std::fma(static_cast<double>(sum_of_squares), static_cast<double>(n), -square_of_sum);
        return static_cast<float>(inv_num_pairs_of_cells * d);
    }
};

// Every counted entry adds its count, its square and one entry to its gene.
struct MomentStat {
    uint64_t word(uint32_t, uint32_t x) const { return GeneTotals::word(1, x, uint64_t{x} * x); }
#if defined(__AVX2__)
    template <class Genes>
    void words(const Genes&, __m256i x, __m256i& lo, __m256i& hi) const {
        light_words(x, lo, hi);
        const __m256i one = _mm256_set1_epi64x(static_cast<long long>(GeneTotals::kOneEntry));
        lo = _mm256_or_si256(lo, one);
        hi = _mm256_or_si256(hi, one);
    }
#endif
    void wide(GeneTotals& totals, uint32_t gene, uint64_t x) const {
        ColdGene& cold = totals.cold(gene);
        cold.sum += x;
        cold.entries += 1;
        cold.squares += x * x;
    }
};

template <class Value, class Index>
void gene_mean_and_variance_csr(std::span<const Value> data, std::span<const Index> indices,
                                std::span<const Index> indptr, std::span<const int64_t> cell_indices,
                                uint64_t num_cells, uint32_t num_dataset_genes, std::span<float> mean,
                                std::span<float> var, std::span<uint32_t> nonzero_count, uint32_t num_threads) {
    const uint64_t G = num_dataset_genes;
    require_entries(mean, G, "mean");
    require_entries(var, G, "var");
    require_entries(nonzero_count, G, "nonzero_count");
    const GeneMatrix<Value, Index> m{data, indices, indptr};
    const LinePointers<Index> rows = m.lines("row");

    // With a selection the work items are its first num_cells positions, otherwise the stored
    // entries themselves, so that threads get equal shares however the rows are sized.
    const bool selection = !cell_indices.empty();
    if (selection)
        require_entries(cell_indices, num_cells, "cell_indices");
    else
        require_entries(data, indices.size(), "data");
    const uint64_t W = selection ? num_cells : indices.size();
    auto visit = [&](uint64_t begin, uint64_t end, GeneTotals& totals) {
        if (selection)
            add_selected_rows(m, rows, cell_indices, begin, end, num_dataset_genes, totals, MomentStat{});
        else
            add_entries(m, begin, end, {end, indices.size()}, num_dataset_genes, totals, MomentStat{});
    };
    const Moments moments(num_cells);
    const Team team = Team::capped(num_threads, W).for_work(visited_entries(rows, W, selection),
                                                               Team::kStreamedPerOsThread);

    if (!team.parallel()) {
        require_scratch(G);
        std::vector<HotGene> hot(G);
        std::vector<ColdGene> cold(G);
        GeneTotals totals(hot, cold);
        std::fill(nonzero_count.begin(), nonzero_count.end(), 0u);
        visit(0, W, totals);
        for (uint64_t g = 0; g < G; ++g) {
            mean[g] = moments.mean(totals.sum(g));
            var[g] = moments.var(totals.sum(g), totals.squares(g));
            nonzero_count[g] = static_cast<uint32_t>(totals.entries(g));
        }
        return;
    }

    // The threads claim runs of the work items until every one is taken; which thread sums which
    // entries changes no total.
    const uint32_t T = team.size();
    ItemClaims claims = ItemClaims::of_entries(W, selection ? rows.entries_per_line() : 1);
    ThreadGeneTotals thread_totals(team);
    per_thread_genes(
        team, G, [&](uint32_t t) { thread_totals.make(t, G); },
        [&](uint32_t t) {
            GeneTotals totals = thread_totals[t];
            for (ItemRange claim = claims.claim(); claim.size() != 0; claim = claims.claim())
                visit(claim.begin, claim.end, totals);
        },
        [&](uint64_t g) {
            uint64_t sum = 0, squares = 0, entries = 0;
            for (uint32_t t = 0; t < T; ++t) {
                const GeneTotals totals = thread_totals[t];
                sum += totals.sum(g);
                squares += totals.squares(g);
                entries += totals.entries(g);
            }
            mean[g] = moments.mean(sum);
            var[g] = moments.var(sum, squares);
            nonzero_count[g] = static_cast<uint32_t>(entries);
        });
}

template <class Value, class Index>
void gene_mean_and_variance_csc(std::span<const Value> data, std::span<const Index> indices,
                                std::span<const Index> indptr, std::span<Flag> cell_mask, uint64_t num_cells,
                                uint32_t num_dataset_genes, std::span<float> mean, std::span<float> var,
                                std::span<uint32_t> nonzero_count, uint32_t num_threads) {
    const uint64_t G = num_dataset_genes;
    require_entries(mean, G, "mean");
    require_entries(var, G, "var");
    require_entries(nonzero_count, G, "nonzero_count");
    require_scratch(G);
    std::vector<uint64_t> sum(G), sum_of_squares(G);
    require_entries(indptr, G + 1, "indptr");
    const GeneMatrix<Value, Index> m{data, indices, indptr};
    const LinePointers<Index> columns = m.lines("column");
    const CellMask selected{cell_mask};
    const Moments moments(num_cells);

    Team::capped(num_threads, num_dataset_genes).for_lines(indptr.first(G + 1), [&](uint64_t g) {
        const auto [first, last] = columns(g);
        const Value* values = data.data();
        uint64_t s = 0, ss = 0;
        uint32_t count = 0;
        if (selected.all()) {
            // Exact integer sums: any grouping of the additions gives the same totals.
#pragma omp simd reduction(+ : s, ss)
            for (size_t j = first; j < last; ++j) {
                const uint64_t x = gene_count(values[j]);
                s += x;
                ss += x * x;
            }
            count = static_cast<uint32_t>(last - first);
        } else {
            for (size_t j = first; j < last; ++j) {
                if (!selected.selected(indices, j)) continue;
                const uint64_t x = gene_count(values[j]);
                s += x;
                ss += x * x;
                count += 1;
            }
        }
        sum[g] = s;
        sum_of_squares[g] = ss;
        nonzero_count[g] = count;
    });
    for (uint64_t g = 0; g < G; ++g) {
        mean[g] = moments.mean(sum[g]);
        var[g] = moments.var(sum[g], sum_of_squares[g]);
    }
}

}  // namespace vardle::genevar
