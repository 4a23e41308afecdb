// The final labels of a run: communities of at least min_cluster_size cells are numbered in
// ascending community id, and each cell of a smaller one takes the label of its first neighbour
// (in the neighbour-index matrix) that has one. A neighbour index out of range or naming the cell
// itself stops the labelling and is reported as a flag.
#pragma once

#include "run_state.hpp"
#include "texts.hpp"

#include <algorithm>
#include <cstdint>
#include <string>

namespace vardle::modclust {

struct RunResult {
    uint32_t num_final_communities = 0;
    bool too_large = false;
    bool self_neighbors = false;
};

// `neighbors` without data and rows is None. `suffix` ends the messages (the multi-resolution
// form names the resolution there).
template <class Index>
RunResult final_labels(RunState<Index>& st, Matrix<const uint32_t> neighbors, float resolution,
                       uint32_t min_cluster_size, const std::string& suffix) {
    const uint64_t n = st.num_cells;
    // The run's own copy, read back; every value written is copied to the caller's array.
    uint32_t* labels = st.cell_nodes.get();
    uint32_t* out = st.labels;
    const uint32_t* communities = st.communities.get();
    for (uint64_t i = 0; i < n; ++i) labels[i] = communities[labels[i]];
    std::copy(labels, labels + n, out);

    uint32_t* sizes = st.node_order.get();
    std::fill(sizes, sizes + n, 0u);
    for (uint64_t i = 0; i < n; ++i) ++sizes[labels[i]];

    // A size of 0 would give every id, empty ones included, a label: it counts like 1.
    const uint32_t smallest = std::max<uint32_t>(min_cluster_size, 1);
    uint32_t* label_of = st.queue.get();
    RunResult result;
    for (uint64_t c = 0; c < n; ++c)
        if (sizes[c] >= smallest) label_of[c] = result.num_final_communities++;

    const bool no_neighbors = neighbors.data == nullptr && neighbors.rows == 0;
    for (uint64_t i = 0; i < n; ++i) {
        const uint32_t c = labels[i];
        if (sizes[c] >= smallest) {
            labels[i] = out[i] = label_of[c];
            continue;
        }
        if (no_neighbors) raise(TypeError, "'NoneType' is not iterable");
        const uint32_t* row = neighbors.row(i);
        bool labelled = false;
        for (uint64_t j = 0; j < neighbors.cols && !labelled; ++j) {
            const uint32_t neighbor = row[j];
            if (neighbor >= n) {
                result.too_large = true;
                return result;
            }
            if (neighbor == i) {
                result.self_neighbors = true;
                return result;
            }
            if (neighbor < i) {
                labels[i] = out[i] = labels[neighbor];
                labelled = true;
            } else if (sizes[labels[neighbor]] >= smallest) {
                labels[i] = out[i] = label_of[labels[neighbor]];
                labelled = true;
            }
        }
        if (!labelled)
            raise(ValueError, unlabelled_cell_message(i, neighbors.cols, min_cluster_size, resolution, suffix));
    }
    return result;
}

}  // namespace vardle::modclust
