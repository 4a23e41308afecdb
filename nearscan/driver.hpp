// nearscan_self and nearscan_cross: the checks of a call, the cluster layout and tile sizes, and
// the serial and parallel runs of the phases (norms, nearest clusters, search).
#pragma once

#include "../common/team.hpp"
#include "cluster_search.hpp"
#include "nearest_clusters.hpp"
#include "search.hpp"

#include <cstdint>
#include <limits>
#include <span>
#include <vector>

namespace vardle::nearscan {

// A tile of the nearest-cluster phase, chunk rows × centroids floats, stays within 1 MiB up to
// chunks of 262,144 rows; larger chunks take one centroid at a time.
inline constexpr uint32_t kTileFloats = (1 << 20) / 4;
inline constexpr uint32_t kLargestTiledChunk = kTileFloats;
// Polls: the nearest-cluster phase every 8 chunks (parallel path only), the search every 128 blocks.
inline constexpr uint64_t kChunkPollPeriod = 8;
inline constexpr uint64_t kBlockPollPeriod = 128;

inline uint32_t at_least_one(uint32_t value, const char* name) {
    if (value == 0) raise(ValueError, format("%s must be at least 1", name));
    return value;
}

inline void require_columns(const Matrix<const float>& m, uint32_t dims, const char* name) {
    if (m.cols != dims) raise(ValueError, format("%s has %zu columns, but X has %u", name, m.cols, dims));
}

// An array of rows, fewer than 2^32 of them.
inline void require_rows(const Matrix<const float>& m, const char* name) {
    if (m.data == nullptr) raise(TypeError, format("%s is None, but the search needs its rows", name));
    if (m.rows > std::numeric_limits<uint32_t>::max())
        raise(ValueError, format("%s has %zu rows, but the search takes fewer than 2^32", name, m.rows));
}

// Checks the sizes of a call (all O(1) but the cluster sizes) and derives its layout; raises
// before anything is written.
inline void prepare(Search& s, std::span<const uint32_t> num_cells_per_cluster) {
    require_rows(s.X, "X");
    require_rows(s.queries, "Y");
    require_rows(s.centroids, "centroids");
    s.num_clusters = static_cast<uint32_t>(s.centroids.rows);
    // Without clusters the centroid norms would be an empty scratch buffer.
    require_scratch(s.num_clusters);
    at_least_one(s.num_neighbors, "num_neighbors");
    at_least_one(s.num_clusters_searched, "num_clusters_searched");
    at_least_one(s.chunk_size_kmeans, "chunk_size_kmeans");
    at_least_one(s.chunk_size_search, "chunk_size_search");
    if (s.num_clusters_searched > s.num_clusters)
        raise(ValueError, format("num_clusters_searched is %u, more than the %u clusters", s.num_clusters_searched,
                                 s.num_clusters));
    if (s.X.cols == 0) raise(ValueError, "X has no columns, but the search needs at least one dimension");
    if (s.X.cols > std::numeric_limits<uint32_t>::max()) raise(ValueError, "X has 2^32 or more columns");
    s.num_dimensions = static_cast<uint32_t>(s.X.cols);
    s.num_queries = s.queries.rows;
    require_columns(s.centroids, s.num_dimensions, "centroids");
    require_columns(s.queries, s.num_dimensions, "Y");
    require_entries(num_cells_per_cluster, s.num_clusters, "num_cells_per_cluster");
    require_entries(s.cell_norms, s.X.rows, "cell_norms");
    require_extent(s.neighbors, s.num_queries, s.num_neighbors, "neighbors");
    require_extent(s.distances, s.num_queries, s.num_neighbors, "distances");
    require_extent(s.centroid_distances, s.num_queries, s.num_clusters_searched, "centroid_distances");
    require_extent(s.nearest_clusters, s.num_queries, s.num_clusters_searched, "nearest_clusters");

    // Cluster c occupies rows [offsets[c], offsets[c + 1]) of X.
    s.cluster_offsets.assign(uint64_t{s.num_clusters} + 1, 0);
    uint64_t total = 0;
    for (uint32_t c = 0; c < s.num_clusters; ++c) {
        total += num_cells_per_cluster[c];
        if (total > s.X.rows)
            raise(ValueError, format("the first %u entries of num_cells_per_cluster add up to more than the %zu rows "
                                     "of X", s.num_clusters, s.X.rows));
        s.cluster_offsets[c + 1] = static_cast<uint32_t>(total);
        s.max_cluster_size = std::max(s.max_cluster_size, num_cells_per_cluster[c]);
    }
    s.centroid_norms.assign(s.num_clusters, 0.0f);

    const uint32_t tile = s.chunk_size_kmeans <= kLargestTiledChunk ? kTileFloats / s.chunk_size_kmeans : 1;
    s.cluster_tile_size = std::min(tile, s.num_clusters);
    auto count_of = [&](uint32_t size) { return static_cast<uint32_t>((s.num_queries + size - 1) / size); };
    s.num_chunks = count_of(s.chunk_size_kmeans);
    s.num_blocks = count_of(s.chunk_size_search);
}

// The search needs a cluster with rows: its per-block distance tiles would be empty.
inline void require_clusters_with_rows(const Search& s) { require_scratch(s.max_cluster_size); }

template <bool Self>
void run_serial(Search& s, std::span<float> query_norms) {
    poll_interrupt();
    for (uint32_t c = 0; c < s.num_clusters; ++c) s.centroid_norms[c] = squared_norm(s.centroids.row(c), s.num_dimensions);
    if constexpr (!Self)
        for (uint64_t q = 0; q < s.num_queries; ++q) query_norms[q] = squared_norm(s.queries.row(q), s.num_dimensions);
    std::vector<float> tile(s.tile_length());
    PollTimer timer;
    for (uint64_t chunk = 0; chunk < s.num_chunks; ++chunk) {
        nearest_clusters_chunk(s, chunk, tile.data());
        poll_if_due(timer);
    }
    poll_interrupt();

    require_clusters_with_rows(s);
    std::vector<uint64_t> pairs(s.pairs_length());
    std::vector<float> gathered(s.gathered_length());
    std::vector<float> block_distances(s.block_distances_length());
    const BlockBuffers buffers{pairs.data(), gathered.data(), block_distances.data()};
    timer.restart();
    for (uint64_t block = 0; block < s.num_blocks; ++block) {
        search_block<Self>(s, block, buffers);
        if (block % kBlockPollPeriod == kBlockPollPeriod - 1)
            poll_interrupt();
        else
            poll_if_due(timer);
    }
}

// Runs item(i) for the items of thread t's static share of n, polling after every item i with
// i mod period = period − 1 (and by elapsed time between them: a block can take 0.2 s); the
// thread's share is skipped when its scratch could not be sized. With stop_at_interrupt the
// threads leave their shares once an interrupt has stopped thread 0 (a share of search blocks
// over one large cluster takes minutes); otherwise they finish them.
template <class Item>
void run_share(const Team& team, uint32_t t, bool ready, uint64_t n, uint64_t period, bool stop_at_interrupt,
               Item&& item) {
    if (!ready) return;
    const ItemRange mine = team.share(n, t);
    for (uint64_t i = mine.begin; i < mine.end; ++i) {
        if (stop_at_interrupt && team.interrupted()) return;
        item(i);
        team.poll_at(i, period);
    }
}

// Each region's threads first size their own scratch, then meet, then take their static shares;
// a thread that fails stores its error and stops, the others finish their own items.
template <bool Self>
void run_parallel(Search& s, std::span<float> query_norms, const Team& team) {
    // One release for the regions: taking the lock back between them waited whenever another
    // Python thread was busy.
    const LockReleased released;
    team.for_shares(s.num_clusters, [&](uint64_t begin, uint64_t end) {
        for (uint64_t c = begin; c < end; ++c) s.centroid_norms[c] = squared_norm(s.centroids.row(c), s.num_dimensions);
    });
    if constexpr (!Self) {
        if (s.num_queries > 0)
            team.for_shares(s.num_queries, [&](uint64_t begin, uint64_t end) {
                for (uint64_t q = begin; q < end; ++q) query_norms[q] = squared_norm(s.queries.row(q), s.num_dimensions);
            });
    }
    {
        PerThread<float> tiles(team);
        std::vector<uint8_t> ready(team.size(), 0);
        team.run(
            [&](uint32_t t) {
                tiles.make(t, s.tile_length());
                ready[t] = 1;
            },
                 [&](uint32_t t) {
                     run_share(team, t, ready[t], s.num_chunks, kChunkPollPeriod, false,
                               [&](uint64_t chunk) { nearest_clusters_chunk(s, chunk, tiles[t].data()); });
                 });
    }

    require_clusters_with_rows(s);
    PerThread<uint64_t> pairs(team);
    PerThread<float> gathered(team), block_distances(team);
    std::vector<uint8_t> ready(team.size(), 0);
    team.run(
        [&](uint32_t t) {
            pairs.make(t, s.pairs_length());
            gathered.make(t, s.gathered_length());
            block_distances.make(t, s.block_distances_length());
            ready[t] = 1;
        },
        [&](uint32_t t) {
            const BlockBuffers buffers{pairs[t].data(), gathered[t].data(), block_distances[t].data()};
            run_share(team, t, ready[t], s.num_blocks, kBlockPollPeriod, true,
                      [&](uint64_t block) { search_block<Self>(s, block, buffers); });
        });
}

// The team size is that of the nearest-cluster chunks, min(num_threads, num_chunks); below 2 the
// call runs serially unless is_mac asks for the parallel path (0 then meaning the OpenMP default).
template <bool Self>
void run(Search& s, std::span<float> query_norms, bool is_mac, uint32_t num_threads) {
    const uint32_t T = std::min(num_threads, s.num_chunks);
    if (T < 2 && !is_mac)
        run_serial<Self>(s, query_norms);
    else
        run_parallel<Self>(s, query_norms, Team::exactly(T));
}

inline void nearscan_self(Matrix<const float> X, std::span<const uint32_t> sorted_order, Matrix<const float> centroids,
                          std::span<const uint32_t> num_cells_per_cluster, Matrix<uint32_t> neighbors,
                          Matrix<float> distances, std::span<const float> cell_norms, Matrix<float> centroid_distances,
                          Matrix<uint32_t> nearest_clusters, uint32_t num_neighbors, uint32_t num_clusters_searched,
                          uint32_t chunk_size_kmeans, uint32_t chunk_size_search, bool is_mac, uint32_t num_threads) {
    Search s{.queries = X, .X = X, .centroids = centroids, .cell_norms = cell_norms, .query_norms = cell_norms,
             .sorted_order = sorted_order, .neighbors = neighbors, .distances = distances,
             .centroid_distances = centroid_distances, .nearest_clusters = nearest_clusters,
             .num_neighbors = num_neighbors, .num_clusters_searched = num_clusters_searched,
             .chunk_size_kmeans = chunk_size_kmeans, .chunk_size_search = chunk_size_search};
    prepare(s, num_cells_per_cluster);
    require_entries(sorted_order, s.X.rows, "sorted_order");
    run<true>(s, {}, is_mac, num_threads);
}

inline void nearscan_cross(Matrix<const float> Y, Matrix<const float> X, Matrix<const float> centroids,
                           std::span<const uint32_t> num_cells_per_cluster, std::span<const float> cell_norms,
                           Matrix<uint32_t> neighbors, Matrix<float> distances, Matrix<float> centroid_distances,
                           Matrix<uint32_t> nearest_clusters, std::span<float> query_norms, uint32_t num_neighbors,
                           uint32_t num_clusters_searched, uint32_t chunk_size_kmeans, uint32_t chunk_size_search,
                           bool is_mac, uint32_t num_threads) {
    Search s{.queries = Y, .X = X, .centroids = centroids, .cell_norms = cell_norms, .query_norms = query_norms,
             .neighbors = neighbors, .distances = distances, .centroid_distances = centroid_distances,
             .nearest_clusters = nearest_clusters, .num_neighbors = num_neighbors,
             .num_clusters_searched = num_clusters_searched, .chunk_size_kmeans = chunk_size_kmeans,
             .chunk_size_search = chunk_size_search};
    prepare(s, num_cells_per_cluster);
    require_entries(query_norms, s.num_queries, "query_norms");
    run<false>(s, query_norms, is_mac, num_threads);
}

}  // namespace vardle::nearscan
