// Per-gene sums and sums of squares of counts clipped at a per-gene value, over a selection of
// cells, from exact unsigned 64-bit sums of the counts in range and a count of those above it.
#pragma once

#include "gene_sums.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

namespace vardle::genevar {

// A count is out of range when, rounded to float32, it exceeds the clip value (never for NaN).
inline bool out_of_range(uint64_t x, float clip) { return static_cast<float>(x) > clip; }

// The two float results of one gene. A gene without out-of-range entries gets its plain sums, so
// an infinite or NaN clip value (which clips nothing) does not turn them into NaN through 0 × clip.
template <class Sums>
inline void write_clipped(float clip, const Sums& s, float& batch_counts_sum, float& squared_batch_counts_sum) {
    if (s.num_out_of_range() == 0) {
        batch_counts_sum = static_cast<float>(s.batch_counts_sum_int());
        squared_batch_counts_sum = static_cast<float>(s.squared_batch_counts_sum_int());
        return;
    }
    const auto k = static_cast<float>(s.num_out_of_range());
    const float clip_squared = clip * clip;
    batch_counts_sum = std::fma(k, clip, static_cast<float>(s.batch_counts_sum_int()));
    squared_batch_counts_sum = std::fma(clip_squared, k, static_cast<float>(s.squared_batch_counts_sum_int()));
}

// A counted entry in range adds its count and its square to its gene, one out of range adds 1
// to the gene's count of those (kept where the entries of the moments are).
struct ClipStat {
    const float* clip_val;

    // Without branches: counts sit on either side of the clip value unpredictably. A light count
    // converts to float exactly as its 64-bit value would.
    uint64_t word(uint32_t gene, uint32_t x) const {
        const bool above = static_cast<float>(static_cast<int32_t>(x)) > clip_val[gene];
        return above ? GeneTotals::kOneEntry : GeneTotals::word(0, x, uint64_t{x} * x);
    }
#if defined(__AVX2__)
    // The clip values are loaded one by one: the level's gather instruction was slower here.
    template <class Genes>
    void words(const Genes& genes, __m256i x, __m256i& lo, __m256i& hi) const {
        const __m256 clip = _mm256_setr_ps(clip_val[genes[0]], clip_val[genes[1]], clip_val[genes[2]],
                                           clip_val[genes[3]], clip_val[genes[4]], clip_val[genes[5]],
                                           clip_val[genes[6]], clip_val[genes[7]]);
        const __m256i above = _mm256_castps_si256(_mm256_cmp_ps(_mm256_cvtepi32_ps(x), clip, _CMP_GT_OQ));
        light_words(x, lo, hi);
        const __m256i one = _mm256_set1_epi64x(static_cast<long long>(GeneTotals::kOneEntry));
        lo = _mm256_blendv_epi8(lo, one, _mm256_cvtepi32_epi64(_mm256_castsi256_si128(above)));
        hi = _mm256_blendv_epi8(hi, one, _mm256_cvtepi32_epi64(_mm256_extracti128_si256(above, 1)));
    }
#endif
    void wide(GeneTotals& totals, uint32_t gene, uint64_t x) const {
        ColdGene& cold = totals.cold(gene);
        if (out_of_range(x, clip_val[gene])) {
            cold.entries += 1;
        } else {
            cold.sum += x;
            cold.squares += x * x;
        }
    }
};

// The three exact sums of one gene, as write_clipped reads them.
struct ClippedTotals {
    uint64_t sum = 0, squares = 0, out = 0;

    void add(const GeneTotals& totals, uint64_t gene) {
        sum += totals.sum(gene);
        squares += totals.squares(gene);
        out += totals.entries(gene);
    }
    uint64_t batch_counts_sum_int() const { return sum; }
    uint64_t squared_batch_counts_sum_int() const { return squares; }
    uint64_t num_out_of_range() const { return out; }
};

// The clipped sums of a CSC gene column, in the lanes of one record.
struct GeneClippedSums : GeneSums {
    uint64_t batch_counts_sum_int() const { return lane[0]; }
    uint64_t squared_batch_counts_sum_int() const { return lane[1]; }
    uint64_t num_out_of_range() const { return lane[2]; }
};

template <class Value, class Index>
void clipped_sum_csr(std::span<const Value> data, std::span<const Index> indices, std::span<const Index> indptr,
                     uint64_t num_cells, uint32_t num_dataset_genes, std::span<const int64_t> cell_indices,
                     std::span<const float> clip_val, std::span<float> batch_counts_sum,
                     std::span<float> squared_batch_counts_sum, uint32_t num_threads) {
    const uint64_t G = num_dataset_genes;
    if (num_cells > UINT32_MAX)
        raise(ValueError, format("num_cells is %llu; it must be below 2**32",
                                       static_cast<unsigned long long>(num_cells)));
    require_entries(clip_val, G, "clip_val");
    require_entries(batch_counts_sum, G, "batch_counts_sum");
    require_entries(squared_batch_counts_sum, G, "squared_batch_counts_sum");
    const GeneMatrix<Value, Index> m{data, indices, indptr};
    const LinePointers<Index> rows = m.lines("row");
    const bool selection = !cell_indices.empty();
    // The serial path reads the whole selection, or rows 0 ... num_cells - 1; the parallel path
    // num_cells of the selection, or every row of indptr. A num_cells that does not agree with
    // them would make the result depend on the path.
    if (selection && cell_indices.size() != num_cells)
        raise(ValueError, format("cell_indices has %zu entries, but num_cells is %llu; they must agree",
                                       cell_indices.size(), static_cast<unsigned long long>(num_cells)));
    if (!selection && rows.num_lines() != num_cells)
        raise(ValueError, format("indptr has %zu entries, but num_cells is %llu; without a selection it "
                                       "needs num_cells + 1",
                                       indptr.size(), static_cast<unsigned long long>(num_cells)));
    const Team team = Team::capped(num_threads, num_cells)
                          .for_work(visited_entries(rows, num_cells, selection), Team::kStreamedPerOsThread);
    const ClipStat stat{clip_val.data()};

    if (!team.parallel()) {
        require_scratch(G);
        std::vector<HotGene> hot(G);
        std::vector<ColdGene> cold(G);
        GeneTotals totals(hot, cold);
        if (selection) {
            add_selected_rows(m, rows, cell_indices, 0, cell_indices.size(), num_dataset_genes, totals, stat);
        } else {
            for (uint64_t cell = 0; cell < num_cells; ++cell) {
                const auto [first, last] = rows(cell);
                add_entries(m, first, last, {last, indices.size()}, num_dataset_genes, totals, stat);
            }
        }
        for (uint64_t g = 0; g < G; ++g) {
            ClippedTotals total;
            total.add(totals, g);
            write_clipped(clip_val[g], total, batch_counts_sum[g], squared_batch_counts_sum[g]);
        }
        return;
    }

    // The threads claim runs of the selection's positions, or of the rows of indptr, until every
    // one is taken; which thread sums which cells changes no total.
    const uint32_t T = team.size();
    ItemClaims claims = ItemClaims::of_entries(selection ? num_cells : rows.num_lines(), rows.entries_per_line());
    ThreadGeneTotals thread_totals(team);
    per_thread_genes(
        team, G, [&](uint32_t t) { thread_totals.make(t, G); },
        [&](uint32_t t) {
            GeneTotals totals = thread_totals[t];
            for (ItemRange claim = claims.claim(); claim.size() != 0; claim = claims.claim()) {
                if (selection) {
                    add_selected_rows(m, rows, cell_indices, claim.begin, claim.end, num_dataset_genes, totals, stat);
                } else {
                    for (uint64_t cell = claim.begin; cell < claim.end; ++cell) {
                        const auto [first, last] = rows(cell);
                        add_entries(m, first, last, {last, indices.size()}, num_dataset_genes, totals, stat);
                    }
                }
            }
        },
        [&](uint64_t g) {
            ClippedTotals total;
            for (uint32_t t = 0; t < T; ++t) total.add(thread_totals[t], g);
            write_clipped(clip_val[g], total, batch_counts_sum[g], squared_batch_counts_sum[g]);
        });
}

template <class Value, class Index>
void clipped_sum_csc(std::span<const Value> data, std::span<const Index> indices, std::span<const Index> indptr,
                     std::span<Flag> cell_mask, std::span<const float> clip_val, std::span<float> batch_counts_sum,
                     std::span<float> squared_batch_counts_sum, uint32_t num_threads) {
    const auto num_genes = static_cast<uint32_t>(counted_lines(indptr, "genes"));
    require_entries(clip_val, num_genes, "clip_val");
    require_entries(batch_counts_sum, num_genes, "batch_counts_sum");
    require_entries(squared_batch_counts_sum, num_genes, "squared_batch_counts_sum");
    require_scratch(num_genes);
    std::vector<GeneClippedSums> sums_buffer(num_genes);
    const GeneMatrix<Value, Index> m{data, indices, indptr};
    const LinePointers<Index> columns = m.lines("column");
    const CellMask selected{cell_mask};

    Team::capped(num_threads, num_genes).for_lines(indptr.first(num_genes + 1), [&](uint64_t g) {
        const auto [first, last] = columns(g);
        const Value* values = data.data();
        const float clip = clip_val[g];
        uint64_t sum = 0, squared_sum = 0, out = 0;
        if (selected.all()) {
            // Exact integer sums: any grouping of the additions gives the same totals.
#pragma omp simd reduction(+ : sum, squared_sum, out)
            for (size_t j = first; j < last; ++j) {
                const uint64_t x = gene_count(values[j]);
                const bool above = out_of_range(x, clip);
                out += above ? 1 : 0;
                sum += above ? 0 : x;
                squared_sum += above ? 0 : x * x;
            }
        } else {
            for (size_t j = first; j < last; ++j) {
                if (!selected.selected(indices, j)) continue;
                const uint64_t x = gene_count(values[j]);
                if (out_of_range(x, clip)) {
                    out += 1;
                } else {
                    sum += x;
                    squared_sum += x * x;
                }
            }
        }
        sums_buffer[g].add(sum, squared_sum, out);
    });
    for (uint64_t g = 0; g < num_genes; ++g)
        write_clipped(clip_val[g], sums_buffer[g], batch_counts_sum[g], squared_batch_counts_sum[g]);
}

}  // namespace vardle::genevar
