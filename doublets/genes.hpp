// The genes of co-expression scoring: the ones whose detection rate is closest to one half, kept
// in a max-heap of distances, without the genes that are detected in no cell or in every cell.
#pragma once

#include "../common/arrays.hpp"
#include "../common/basekit_ops.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <span>

namespace vardle::doublets {

// Writes the kept genes ascending into genevars and their detection counts into detection_counts;
// returns how many were kept.
inline uint32_t get_genevars(std::span<uint32_t> all_detection_counts, std::span<uint32_t> detection_counts,
                             std::span<uint32_t> genevars, std::span<float> distances, uint64_t num_cells,
                             uint32_t num_total_genes, uint32_t num_genes) {
    // Every heap slot must be filled by a candidate before step 4 reads the gene at the root, and
    // a finite distance needs cells to divide by.
    if (num_cells == 0) raise(ValueError, "num_cells is 0; the detection rates need at least one cell");
    if (num_genes == 0) raise(ValueError, "num_genes is 0; at least one gene must be kept");
    if (num_genes > num_total_genes)
        raise(ValueError, format("num_genes is %u, more than the %u candidate genes (num_total_genes)", num_genes,
                                 num_total_genes));
    require_entries(all_detection_counts, num_total_genes, "all_detection_counts");
    require_entries(detection_counts, num_genes, "detection_counts");
    require_entries(genevars, num_genes, "genevars");
    require_entries(distances, num_genes, "distances");

    const float inverse_num_cells = 1.0f / static_cast<float>(num_cells);
    constexpr float kLargest = std::numeric_limits<float>::max();
    std::fill_n(distances.data(), num_genes, kLargest);
    uint32_t* heap_genes = genevars.data();
    float* heap_distances = distances.data();

    float worst_distance = kLargest;
    for (uint32_t gene = 0; gene < num_total_genes; ++gene) {
        const float distance = std::fabs(static_cast<float>(all_detection_counts[gene]) * inverse_num_cells - 0.5f);
        if (distance < worst_distance) {
            basekit::max_heap_replace_top(heap_genes, heap_distances, gene, distance, num_genes);
            worst_distance = heap_distances[0];
        }
    }

    // Genes detected in no cell or in every cell leave while they sit at the root.
    uint32_t count = num_genes;
    for (;;) {
        const uint64_t r = all_detection_counts[heap_genes[0]];
        if (r != 0 && r != num_cells) break;
        basekit::max_heap_pop(heap_genes, heap_distances, count);
        if (--count == 0) raise(ValueError, "all genes are present in either 0% or 100% of cells");
    }

    std::sort(heap_genes, heap_genes + count);
    for (uint32_t k = 0; k < count; ++k) detection_counts[k] = all_detection_counts[heap_genes[k]];
    return count;
}

}  // namespace vardle::doublets
