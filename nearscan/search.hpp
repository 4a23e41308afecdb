// What the phases of one neighbour search read and write: the caller's arrays, the sizes derived
// from them and the per-call scratch (centroid norms, cluster offsets).
#pragma once

#include "../common/arrays.hpp"

#include <algorithm>
#include <cstdint>
#include <span>
#include <vector>

namespace vardle::nearscan {

struct Search {
    Matrix<const float> queries = {};  // the rows of X (nearscan_self) or of Y (nearscan_cross)
    Matrix<const float> X = {};        // reference rows, grouped by cluster
    Matrix<const float> centroids = {};
    std::span<const float> cell_norms = {};       // squared norm of each row of X
    std::span<const float> query_norms = {};      // of each query row: cell_norms, or the query_norms written
    std::span<const uint32_t> sorted_order = {};  // nearscan_self: the id written for each row of X
    Matrix<uint32_t> neighbors = {};
    Matrix<float> distances = {};
    Matrix<float> centroid_distances = {};
    Matrix<uint32_t> nearest_clusters = {};
    uint32_t num_neighbors = 0;
    uint32_t num_clusters_searched = 0;
    uint32_t chunk_size_kmeans = 0;
    uint32_t chunk_size_search = 0;

    // Derived by the driver.
    uint64_t num_queries = 0;
    uint32_t num_dimensions = 0;
    uint32_t num_clusters = 0;
    uint32_t cluster_tile_size = 0;
    uint32_t num_chunks = 0;
    uint32_t num_blocks = 0;
    uint32_t max_cluster_size = 0;
    std::vector<float> centroid_norms = {};
    std::vector<uint32_t> cluster_offsets = {};  // cluster c: rows [offsets[c], offsets[c + 1]) of X

    // Query rows of the longest chunk and block: scratch holds no rows that no chunk has.
    uint64_t chunk_rows() const { return std::min<uint64_t>(chunk_size_kmeans, num_queries); }
    uint64_t block_rows() const { return std::min<uint64_t>(chunk_size_search, num_queries); }
    // Lengths of the scratch buffers of one thread.
    uint64_t tile_length() const { return chunk_rows() * cluster_tile_size; }
    uint64_t pairs_length() const { return block_rows() * num_clusters_searched; }
    uint64_t gathered_length() const { return block_rows() * num_dimensions; }
    uint64_t block_distances_length() const { return block_rows() * max_cluster_size; }
};

// The squared Euclidean norm of `dims` floats, summed in float32 (lanes summed separately).
inline float squared_norm(const float* x, uint32_t dims) {
    float sum = 0.0f;
#pragma omp simd reduction(+ : sum)
    for (uint32_t d = 0; d < dims; ++d) sum += x[d] * x[d];
    return sum;
}

}  // namespace vardle::nearscan
