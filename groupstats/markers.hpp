// Marker statistics per cell type: detection rates, fold changes against the other cells, the
// candidates that reach both thresholds, and the Pareto front of the candidates of each type.
#pragma once

#include "../common/arrays.hpp"
#include "../common/counts.hpp"
#include "../common/team.hpp"

#include <algorithm>
#include <cstdint>
#include <span>

namespace vardle::groupstats {

// What a call of the rate family writes.
enum class Rates { rate, fold_change, candidates };

struct RateInputs {
    Matrix<const uint32_t> detection_count;
    std::span<const uint32_t> total_detection_count;
    std::span<const uint32_t> num_cells_per_cell_type;
    uint32_t total_num_cells;
    float min_detection_rate;
    float min_fold_change;
};

struct RateOutputs {
    Matrix<float> detection_rate;
    Matrix<float> fold_change;
    Matrix<Flag> is_pareto;
};

// Row t of the outputs: one division per cell type, then per gene one conversion and one
// multiplication for the rate, one more multiplication and a division for the fold change. The
// unsigned differences wrap as the caller's counts make them.
template <Rates W>
void rate_row(const RateInputs& in, const RateOutputs& out, uint64_t t) {
    const uint32_t num_cells = in.num_cells_per_cell_type[t];
    const float reciprocal = 1.0f / u32_to_float(num_cells);
    const float background_num_cells = u32_to_float(in.total_num_cells - num_cells);
    const uint32_t* count = in.detection_count.row(t);
    const uint32_t* total_count = in.total_detection_count.data();
    float* rate = out.detection_rate.row(t);
    float* fold_change = out.fold_change.row(t);
    Flag* is_pareto = out.is_pareto.row(t);
    const float min_rate = in.min_detection_rate, min_fold_change = in.min_fold_change;
    const size_t num_genes = in.detection_count.cols;
#pragma omp simd
    for (size_t g = 0; g < num_genes; ++g) {
        const float pair_detection_rate = u32_to_float(count[g]) * reciprocal;
        rate[g] = pair_detection_rate;
        if constexpr (W != Rates::rate) {
            const uint32_t background_count = total_count[g] - count[g];
            const float pair_fold_change = pair_detection_rate * background_num_cells / u32_to_float(background_count);
            fold_change[g] = pair_fold_change;
            // Both comparisons made, without a branch, so that the loop stays in vector lanes.
            if constexpr (W == Rates::candidates)
                is_pareto[g].value = static_cast<uint8_t>((pair_detection_rate >= min_rate) &
                                                          (pair_fold_change >= min_fold_change));
        }
    }
}

// The checks of the rate family: what the call reads and writes of every array.
template <Rates W>
void check_rate_arrays(const RateInputs& in, const RateOutputs& out) {
    const uint64_t types = in.detection_count.rows, genes = in.detection_count.cols;
    require_entries(in.num_cells_per_cell_type, types, "num_cells_per_cell_type");
    require_extent(out.detection_rate, types, genes, "detection_rate");
    if constexpr (W != Rates::rate) {
        require_entries(in.total_detection_count, genes, "total_detection_count");
        require_extent(out.fold_change, types, genes, "fold_change");
    }
    if constexpr (W == Rates::candidates) require_extent(out.is_pareto, types, genes, "is_pareto");
}

// get_detection_rate takes capped_team_size over the cell types; the two others always run a team
// (of one thread, too): min(num_threads, cell types), or the OpenMP default for num_threads 0.
template <Rates W>
[[gnu::noinline]] void detection_rates(const RateInputs& in, const RateOutputs& out, uint32_t num_threads) {
    const uint64_t types = in.detection_count.rows;
    if (types == 0 || in.detection_count.cols == 0) return;
    check_rate_arrays<W>(in, out);
    const auto rows = [&](uint64_t first, uint64_t last) {
        for (uint64_t t = first; t < last; ++t) rate_row<W>(in, out, t);
    };
    if constexpr (W == Rates::rate) {
        Team::capped(num_threads, types).for_shares(types, rows);
    } else {
        const uint32_t T = static_cast<uint32_t>(std::min<uint64_t>(num_threads, types));
        Team::exactly(T).for_shares(types, rows);
    }
}

inline void get_detection_rate(Matrix<const uint32_t> detection_count, std::span<const uint32_t> total_detection_count,
                               std::span<const uint32_t> num_cells_per_cell_type, uint32_t total_num_cells,
                               Matrix<float> detection_rate, uint32_t num_threads) {
    detection_rates<Rates::rate>(
        {detection_count, total_detection_count, num_cells_per_cell_type, total_num_cells, 0.0f, 0.0f},
        {detection_rate, {}, {}}, num_threads);
}

inline void get_detection_rate_and_fold_change(Matrix<const uint32_t> detection_count,
                                               std::span<const uint32_t> total_detection_count,
                                               std::span<const uint32_t> num_cells_per_cell_type,
                                               uint32_t total_num_cells, Matrix<float> detection_rate,
                                               Matrix<float> fold_change, uint32_t num_threads) {
    detection_rates<Rates::fold_change>(
        {detection_count, total_detection_count, num_cells_per_cell_type, total_num_cells, 0.0f, 0.0f},
        {detection_rate, fold_change, {}}, num_threads);
}

inline void get_detection_rate_and_fold_change_and_pareto_candidates(
    Matrix<const uint32_t> detection_count, std::span<const uint32_t> total_detection_count,
    std::span<const uint32_t> num_cells_per_cell_type, uint32_t total_num_cells, float min_detection_rate,
    float min_fold_change, Matrix<float> detection_rate, Matrix<float> fold_change, Matrix<Flag> is_pareto,
    uint32_t num_threads) {
    detection_rates<Rates::candidates>({detection_count, total_detection_count, num_cells_per_cell_type,
                                        total_num_cells, min_detection_rate, min_fold_change},
                                       {detection_rate, fold_change, is_pareto}, num_threads);
}

// --- Pareto front ---------------------------------------------------------------------------------

// Whether test(k) is non-zero for some gene k of the row. Genes are tested a block at a time in
// vector lanes, the tests joined without branches; a block with a hit ends the scan.
template <class Test>
inline bool any_gene(size_t num_genes, Test&& test) {
    constexpr size_t kBlock = 64;
    for (size_t begin = 0; begin < num_genes; begin += kBlock) {
        const size_t end = std::min(num_genes, begin + kBlock);
        uint32_t hit = 0;
#pragma omp simd reduction(| : hit)
        for (size_t k = begin; k < end; ++k) hit |= test(k);
        if (hit) return true;
    }
    return false;
}

// Serial rule: some gene k ≠ j still flagged with rate and fold change both not below j's (as
// "not greater than" tests, which pass when a NaN is involved).
inline bool cleared_serially(const float* rate, const float* fold_change, const Flag* flags, size_t num_genes,
                             size_t j) {
    const float rate_j = rate[j], fold_change_j = fold_change[j];
    return any_gene(num_genes, [&](size_t k) {
        return static_cast<uint32_t>((flags[k].value != 0) & (k != j) & !(rate_j > rate[k]) &
                                     !(fold_change_j > fold_change[k]));
    });
}

// Parallel rule: some gene k of the row dominates j: rate and fold change both at least j's, and
// either of them different or k above j. A comparison with NaN is false, so such genes neither
// dominate nor are dominated; k = j never dominates itself.
inline bool dominated(const float* rate, const float* fold_change, size_t num_genes, size_t j) {
    const float rate_j = rate[j], fold_change_j = fold_change[j];
    return any_gene(num_genes, [&](size_t k) {
        return static_cast<uint32_t>((rate[k] >= rate_j) & (fold_change[k] >= fold_change_j) &
                                     ((rate[k] != rate_j) | (fold_change[k] != fold_change_j) | (k > j)));
    });
}

// num_threads 1: the serial rule in the calling thread, flags cleared as the row is scanned. Any
// other: the parallel rule on a team of num_threads (0: the OpenMP default), not capped by the
// number of rows, each row handled by one thread.
inline void pareto_front(Matrix<float> detection_rate, Matrix<float> fold_change, Matrix<Flag> is_pareto,
                         uint32_t num_threads) {
    const uint64_t types = static_cast<uint32_t>(detection_rate.rows), genes = detection_rate.cols;
    if (types == 0 || genes == 0) return;
    require_extent(fold_change, types, genes, "fold_change");
    require_extent(is_pareto, types, genes, "is_pareto");
    const bool serial = num_threads == 1;
    Team::requested(num_threads).for_shares(types, [&](uint64_t first, uint64_t last) {
        for (uint64_t t = first; t < last; ++t) {
            const float* rate = detection_rate.row(t);
            const float* fold = fold_change.row(t);
            Flag* flags = is_pareto.row(t);
            for (size_t j = 0; j < genes; ++j) {
                if (flags[j].value == 0) continue;
                if (serial ? cleared_serially(rate, fold, flags, genes, j) : dominated(rate, fold, genes, j))
                    flags[j].value = 0;
            }
        }
    });
}

}  // namespace vardle::groupstats
