// The nearest-cluster phase: for every query row of one chunk, the clusters whose centroids are
// nearest, by partial distance ‖c‖² − 2⟨q, c⟩, nearest first.
#pragma once

#include "offer.hpp"
#include "search.hpp"

namespace vardle::nearscan {

// Fills rows [chunk × chunk_size_kmeans, ...) of nearest_clusters and centroid_distances, tile by
// tile of centroids, with `tile` (chunk_rows() × cluster_tile_size floats) as the partial
// distances of the chunk against one tile.
inline void nearest_clusters_chunk(const Search& s, uint64_t chunk, float* tile) {
    const uint64_t start = chunk * s.chunk_size_kmeans;
    const auto rows = static_cast<uint32_t>(std::min<uint64_t>(s.chunk_size_kmeans, s.num_queries - start));
    const uint32_t slots = s.num_clusters_searched;
    for (uint64_t r = start; r < start + rows; ++r) std::fill_n(s.centroid_distances.row(r), slots, kEmptyKey);
    for (uint32_t tile_start = 0; tile_start < s.num_clusters; tile_start += s.cluster_tile_size) {
        const uint32_t width = std::min(s.cluster_tile_size, s.num_clusters - tile_start);
        basekit::partial_distances(s.queries.row(start), s.centroids.row(tile_start), s.centroid_norms.data() + tile_start,
                                   tile, rows, width, s.cluster_tile_size, s.num_dimensions);
        for (uint32_t i = 0; i < rows; ++i) {
            const uint64_t r = start + i;
            offer<false>(tile + static_cast<size_t>(i) * s.cluster_tile_size, width, 0.0f, kSkipNone,
                         s.nearest_clusters.row(r), s.centroid_distances.row(r), slots,
                         [tile_start](uint32_t j) { return tile_start + j; });
        }
    }
    for (uint64_t r = start; r < start + rows; ++r)
        basekit::max_heap_sort(s.nearest_clusters.row(r), s.centroid_distances.row(r), slots);
}

}  // namespace vardle::nearscan
