// The PaCMAP and LocalMAP entry points: the checks of the caller's arrays, the three pair steps,
// the choice between the serial and the parallel formulation, the row lists and the optimisation.
#pragma once

#include "../common/arrays.hpp"
#include "../common/error.hpp"
#include "../common/team.hpp"
#include "neighbor_pairs.hpp"
#include "pacmap_optimize.hpp"
#include "row_lists.hpp"
#include "sampled_pairs.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>

namespace vardle::embed {

enum class NeighborDefect { too_large, self_neighbor };

// The caller's `neighbors_key`, with the binding layer's routine that raises the neighbour-index
// ValueErrors naming it.
struct NeighborKey {
    const void* key;
    void (*raise_defect)(const void* key, NeighborDefect defect, uint64_t num_cells, const char* method);
};

// Everything a pacmap or localmap call is given.
struct LayoutCall {
    Matrix<const float> PCs;
    Matrix<float> embedding, momentum, velocity, gradients;
    std::span<float> total_distances;
    Matrix<uint32_t> neighbor_pairs, mid_near_pairs, further_pairs;
    RowList neighbor_list, mid_near_list, further_list;
    Matrix<const uint32_t> neighbors;
    Matrix<const float> distances;
    uint32_t num_mid_near_pairs, p1, p2, p3;
    float learning_rate, max_distance;
    uint64_t seed;
    bool match_parallel;
    NeighborKey key;
    uint32_t num_threads;
};

namespace entry_detail {

inline void require_rows(uint64_t rows, uint64_t N, const char* name) {
    if (rows != N)
        raise(ValueError, format("%s has %llu rows, but PCs has %llu (one row per cell)", name,
                                 static_cast<unsigned long long>(rows), static_cast<unsigned long long>(N)));
}

// A row list of a pair table with `per_row` columns: indptr values up to 2 × N × per_row.
inline void require_row_list(const RowList& list, uint64_t N, uint64_t per_row, const char* indices_name,
                             const char* indptr_name) {
    const uint64_t length = 2 * N * per_row;
    if (length > std::numeric_limits<uint32_t>::max())
        raise(ValueError, format("%s would need %llu entries, more than its uint32 row pointers can address", indices_name,
                                 static_cast<unsigned long long>(length)));
    require_entries(list.indices, length, indices_name);
    require_entries(list.indptr, N + 1, indptr_name);
}

// Every array against what the call reads and writes, before anything is written.
inline void check_arrays(const LayoutCall& c, bool parallel) {
    const uint64_t N = c.PCs.rows;
    if (N > std::numeric_limits<uint32_t>::max())
        raise(ValueError, format("PCs has %llu rows; at most 4294967295 cells can be laid out",
                                 static_cast<unsigned long long>(N)));
    if (c.PCs.cols < 2)
        raise(ValueError, format("PCs has %zu columns, but the layout starts from its first 2", c.PCs.cols));
    require_shape(c.embedding, N, 2, "embedding");
    require_shape(c.momentum, N, 2, "momentum");
    require_shape(c.velocity, N, 2, "velocity");
    require_shape(c.gradients, N, 2, "gradients");
    require_entries(c.total_distances, N, "total_distances");
    require_rows(c.neighbor_pairs.rows, N, "neighbor_pairs");
    require_rows(c.mid_near_pairs.rows, N, "mid_near_pairs");
    require_rows(c.further_pairs.rows, N, "further_pairs");
    require_rows(c.neighbors.rows, N, "neighbors");
    require_shape(c.distances, c.neighbors.rows, c.neighbors.cols, "distances");
    if (N > 0 && c.neighbors.cols < 6)
        raise(ValueError, format("neighbors has %zu columns, but the cells' spreads need their 4th to 6th nearest "
                                 "neighbours",
                                 c.neighbors.cols));
    if (parallel) {
        require_row_list(c.neighbor_list, N, c.neighbor_pairs.cols, "neighbor_pair_indices", "neighbor_pair_indptr");
        require_row_list(c.mid_near_list, N, c.mid_near_pairs.cols, "mid_near_pair_indices", "mid_near_pair_indptr");
        require_row_list(c.further_list, N, c.further_pairs.cols, "further_pair_indices", "further_pair_indptr");
    }
}

[[noreturn]] inline void raise_defect(const NeighborKey& key, NeighborDefect defect, uint64_t num_cells,
                                      const char* method) {
    key.raise_defect(key.key, defect, num_cells, method);
    raise(RuntimeError, "Unknown exception");
}

// The neighbour-index ValueErrors, then rows whose slots no finite candidate filled.
inline void check_defects(const LayoutCall& c, const NeighborDefects& defects, uint64_t num_cells,
                          const char* method) {
    if (defects.too_large.load()) raise_defect(c.key, NeighborDefect::too_large, num_cells, method);
    if (defects.self_neighbors.load()) raise_defect(c.key, NeighborDefect::self_neighbor, num_cells, method);
    if (!defects.any_unfilled()) return;
    const uint64_t i = defects.first_unfilled.load();
    uint64_t finite = 0;
    for (uint64_t k = 0; k < c.neighbors.cols; ++k)
        finite += c.distances(i, k) / c.total_distances[c.neighbors(i, k)] < kLargestFloat;
    raise(ValueError, format("cell %llu has %llu neighbour candidates with a finite scaled distance, fewer than "
                             "its %zu neighbour pairs (NaN or infinite distances, or fewer candidates than pairs)",
                             static_cast<unsigned long long>(i), static_cast<unsigned long long>(finite),
                             c.neighbor_pairs.cols));
}

inline LayoutState layout_state(const LayoutCall& c) {
    return {c.PCs,           c.embedding,      c.momentum,      c.velocity,      c.gradients,
            c.neighbor_pairs, c.mid_near_pairs, c.further_pairs, c.neighbor_list, c.mid_near_list,
            c.further_list,  c.p1,             c.p2,            c.p3,            c.learning_rate,
            c.max_distance,  c.seed};
}

// The three row lists, as three concurrent tasks when the team has at least three threads. Each
// build that fails has reported its failure; the layout is then not optimised.
inline void build_row_lists(const LayoutCall& c, uint32_t T) {
    const Matrix<const uint32_t> tables[3] = {c.neighbor_pairs, c.mid_near_pairs, c.further_pairs};
    const RowList lists[3] = {c.neighbor_list, c.mid_near_list, c.further_list};
    bool built[3] = {false, false, false};
    if (T >= 3) {
        Team::exactly(3).run([&](uint32_t t) { built[t] = reformat_for_parallel(tables[t], T, lists[t], false); });
    } else {
        for (int k = 0; k < 3; ++k) built[k] = reformat_for_parallel(tables[k], T, lists[k], true);
    }
    if (!(built[0] && built[1] && built[2])) opt_detail::raise_row_list_failure();
}

}  // namespace entry_detail

// pacmap (Local false) and localmap (Local true).
template <bool Local>
void layout(const LayoutCall& c) {
    using namespace entry_detail;
    constexpr const char* method = Local ? "localmap()" : "pacmap()";
    const uint64_t N = c.PCs.rows;
    const bool serial = c.num_threads == 1 && !c.match_parallel;
    check_arrays(c, !serial);

    NeighborDefects defects;
    as_routine("get_neighbor_pairs", [&] {
        get_neighbor_pairs(c.num_threads, c.match_parallel, c.neighbors, c.distances, c.neighbor_pairs,
                           c.total_distances, defects);
    });
    check_defects(c, defects, Local ? c.neighbors.rows : N, method);
    // From here on nothing needs the interpreter: the parallel form keeps the lock released to its
    // end, since each region that took it back waited whenever another Python thread was busy.
    std::optional<LockReleased> released;
    if (!serial) released.emplace();
    as_routine("sample_mid_near_pairs",
               [&] { sample_mid_near_pairs(c.seed, c.num_threads, c.match_parallel, c.PCs, c.mid_near_pairs); });

    // The further-pair streams start past the mid-near ones: seed + (mid-near pairs × N mod 2^32).
    const uint64_t further_base = c.seed + uint64_t{c.num_mid_near_pairs * static_cast<uint32_t>(N)};
    sample_further_pairs(further_base, c.num_threads, c.match_parallel, c.neighbor_pairs, c.further_pairs);

    const LayoutState state = layout_state(c);
    if (serial) {
        as_routine(Local ? "localmap_serial_fast" : "pacmap_serial_fast", [&] { optimize_serial<Local>(state); });
        return;
    }
    const auto T = static_cast<uint32_t>(std::min<uint64_t>(c.num_threads, N));
    build_row_lists(c, T);
    poll_interrupt();
    as_routine(Local ? "localmap_parallel" : "pacmap_parallel", [&] { optimize_parallel<Local>(state, T); });
}

}  // namespace vardle::embed
