// The search phase: the k nearest rows of X for every query row of one block, among the rows of
// the clusters that the nearest-cluster phase chose for it. The block's (cluster, query) pairs
// are sorted by cluster, so that each searched cluster meets all the block's queries that search
// it in one distance tile.
#pragma once

#include "offer.hpp"
#include "search.hpp"

#include <algorithm>
#include <cstring>

namespace vardle::nearscan {

// One thread's scratch of the search phase.
struct BlockBuffers {
    uint64_t* pairs;          // pairs_length(): (cluster << 32) | query index in the block
    float* gathered;          // gathered_length(): the query rows that search one cluster
    float* block_distances;   // block_distances_length(): their partial distances to its rows
};

// Fills rows [block × chunk_size_search, ...) of neighbors and distances. Self: the queries are
// the rows of X, a row never meets itself and candidates enter as their sorted_order ids;
// otherwise candidates enter as their row positions in X.
template <bool Self>
void search_block(const Search& s, uint64_t block, const BlockBuffers& buffers) {
    const uint64_t start = block * s.chunk_size_search;
    const auto rows = static_cast<uint32_t>(std::min<uint64_t>(s.chunk_size_search, s.num_queries - start));
    const uint32_t k = s.num_neighbors;
    const uint32_t dims = s.num_dimensions;
    uint64_t num_pairs = 0;
    for (uint32_t q = 0; q < rows; ++q) {
        const uint64_t r = start + q;
        std::fill_n(s.distances.row(r), k, kEmptyKey);
        std::fill_n(s.neighbors.row(r), k, kEmptyId);
        const float* keys = s.centroid_distances.row(r);
        const uint32_t* clusters = s.nearest_clusters.row(r);
        for (uint32_t slot = 0; slot < s.num_clusters_searched; ++slot) {
            // A slot no cluster filled (a query with NaN or infinite coordinates) holds a stale index.
            if (keys[slot] == kEmptyKey || clusters[slot] >= s.num_clusters) continue;
            buffers.pairs[num_pairs++] = (static_cast<uint64_t>(clusters[slot]) << 32) | q;
        }
    }
    std::sort(buffers.pairs, buffers.pairs + num_pairs);
    // Distinct whenever the outputs do not overlap; a repeated pair would overrun the tiles.
    num_pairs = static_cast<uint64_t>(std::unique(buffers.pairs, buffers.pairs + num_pairs) - buffers.pairs);

    for (uint64_t p = 0; p < num_pairs;) {
        const auto cluster = static_cast<uint32_t>(buffers.pairs[p] >> 32);
        uint64_t next = p + 1;
        while (next < num_pairs && static_cast<uint32_t>(buffers.pairs[next] >> 32) == cluster) ++next;
        const uint32_t first_row = s.cluster_offsets[cluster];
        const uint32_t size = s.cluster_offsets[cluster + 1] - first_row;
        const auto num_in_cluster = static_cast<uint32_t>(next - p);
        if (size > 0) {
            for (uint32_t g = 0; g < num_in_cluster; ++g) {
                const uint64_t r = start + static_cast<uint32_t>(buffers.pairs[p + g]);
                std::memcpy(buffers.gathered + static_cast<size_t>(g) * dims, s.queries.row(r), dims * sizeof(float));
            }
            basekit::partial_distances(buffers.gathered, s.X.row(first_row), s.cell_norms.data() + first_row,
                                       buffers.block_distances, num_in_cluster, size, size, dims);
            for (uint32_t g = 0; g < num_in_cluster; ++g) {
                const uint64_t r = start + static_cast<uint32_t>(buffers.pairs[p + g]);
                uint32_t skip = kSkipNone;
                if constexpr (Self)
                    if (r >= first_row && r < uint64_t{first_row} + size) skip = static_cast<uint32_t>(r - first_row);
                const float* part = buffers.block_distances + static_cast<size_t>(g) * size;
                if constexpr (Self)
                    offer<true>(part, size, s.query_norms[r], skip, s.neighbors.row(r), s.distances.row(r), k,
                                [&](uint32_t j) { return s.sorted_order[first_row + j]; });
                else
                    offer<true>(part, size, s.query_norms[r], skip, s.neighbors.row(r), s.distances.row(r), k,
                                [first_row](uint32_t j) { return first_row + j; });
            }
        }
        p = next;
    }
    for (uint64_t r = start; r < start + rows; ++r) basekit::max_heap_sort(s.neighbors.row(r), s.distances.row(r), k);
}

}  // namespace vardle::nearscan
