// The state of one community-detection run: the graph being clustered, the working arrays (each
// allocated once with one entry per cell and reused by every iteration), the initial weighted
// degrees and communities, and the random visiting order of the first pass.
#pragma once

#include "../common/arrays.hpp"
#include "../common/random.hpp"
#include "../common/scratch.hpp"

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <new>
#include <span>

namespace vardle::modclust {

// A graph in CSR form: the caller's, or one that an aggregation built.
template <class Index>
struct GraphView {
    const float* data = nullptr;
    const Index* indices = nullptr;
    const Index* indptr = nullptr;

    uint64_t begin(uint64_t u) const { return static_cast<uint64_t>(indptr[u]); }
    uint64_t end(uint64_t u) const { return static_cast<uint64_t>(indptr[u + 1]); }
};

// One of the two alternating output sets of the aggregation.
template <class Index>
struct EdgeSet {
    Scratch<float> data;
    Scratch<Index> indices;
    Scratch<Index> indptr;
    bool allocated = false;
};

template <class Index>
struct RunState {
    uint64_t num_cells = 0;
    uint64_t num_nodes = 0;  // of the current graph
    uint32_t iteration = 0;
    GraphView<Index> graph;  // the current graph
    uint64_t graph_entries = 0;  // the entries its rows hold

    Scratch<uint32_t> communities;
    Scratch<double> weighted_degrees;
    Scratch<double> community_weights;
    Scratch<uint32_t> node_order;  // also contiguous_to_original, community_nodes, community_sizes
    Scratch<uint32_t> queue;       // also original_to_contiguous, touched_communities, the label map
    uint32_t queue_size_minus_1 = 0;
    Scratch<uint64_t> bitset;
    Scratch<double> node_to_community_weights;  // zero between uses
    Scratch<double> refined_community_weights;
    // What the caller's output holds during the run (the refined communities of iteration 0, then
    // each cell's node, then its community and label) lives in cell_nodes, and every value is
    // copied out to `labels` as it is written; the run reads its own copy only. Values read back
    // from the caller's array would be indices that a racing caller can change (two calls sharing
    // one output array indexed far outside the working arrays).
    Scratch<uint32_t> cell_nodes;
    uint32_t* labels = nullptr;  // the caller's output array of num_cells entries, only written
    uint32_t* refined_communities = nullptr;  // cell_nodes in iteration 0, refined_own afterwards
    Scratch<uint32_t> refined_own;

    Scratch<uint32_t> community_node_indptr;
    EdgeSet<Index> sets[2];

    double total_weighted_degree = 0.0;
    double scaled_resolution = 0.0;

    bool skip_self_loops() const { return iteration > 0; }
    // Where iteration 0's refined communities are copied out to: the caller's array.
    uint32_t* refined_copy() const { return iteration == 0 ? labels : nullptr; }

    bool test_bit(uint64_t v) const { return (bitset[v >> 6] >> (v & 63)) & 1u; }
    void set_bit(uint64_t v) { bitset[v >> 6] |= uint64_t{1} << (v & 63); }
    void clear_bit(uint64_t v) { bitset[v >> 6] &= ~(uint64_t{1} << (v & 63)); }
};

// n with every bit below its highest set bit also set, in 32 bits: Q - 1 for the smallest power of
// two Q strictly greater than n.
inline uint32_t queue_mask_for(uint64_t n) {
    auto m = static_cast<uint32_t>(n);
    m |= m >> 1;
    m |= m >> 2;
    m |= m >> 4;
    m |= m >> 8;
    m |= m >> 16;
    return m;
}

// Allocates the working arrays of a run over `num_cells` cells. With `typed_views` (the
// single-resolution form, which hands each array to the algorithm as a typed view) an empty one
// is refused; without, a graph without nodes allocates nothing.
template <class Index>
void allocate_working_arrays(RunState<Index>& st, uint64_t num_cells, bool typed_views) {
    st.num_cells = num_cells;
    if (typed_views) require_scratch(num_cells);
    if (num_cells == 0) return;
    st.queue_size_minus_1 = queue_mask_for(num_cells);
    st.communities = Scratch<uint32_t>(num_cells);
    st.weighted_degrees = Scratch<double>(num_cells);
    st.community_weights = Scratch<double>(num_cells);
    st.node_order = Scratch<uint32_t>(num_cells);
    st.queue = Scratch<uint32_t>(uint64_t{st.queue_size_minus_1} + 1);
    st.bitset = Scratch<uint64_t>::zeroed((num_cells + 63) / 64);
    st.node_to_community_weights = Scratch<double>::zeroed(num_cells);
    st.refined_community_weights = Scratch<double>(num_cells);
    st.cell_nodes = Scratch<uint32_t>(num_cells);
}

// Weighted degrees (float64 sums of each row's weights), the total in node order, one community
// per node, and the resolution scaled by the total.
template <class Index>
void initialise(RunState<Index>& st, float resolution) {
    const GraphView<Index>& g = st.graph;
    double total = 0.0;
    uint64_t entries = 0;
    for (uint64_t u = 0; u < st.num_cells; ++u) {
        const uint64_t s = g.begin(u), e = g.end(u);
        if (s < e) entries += e - s;
        double degree = 0.0;
#pragma omp simd reduction(+ : degree)
        for (uint64_t x = s; x < e; ++x) degree += static_cast<double>(g.data[x]);
        st.weighted_degrees[u] = degree;
        st.communities[u] = static_cast<uint32_t>(u);
        st.community_weights[u] = degree;
        total += degree;
    }
    st.graph_entries = entries;
    st.total_weighted_degree = total;
    st.scaled_resolution = static_cast<double>(resolution) / total;
    st.iteration = 0;
    st.num_nodes = st.num_cells;
    st.refined_communities = st.cell_nodes.get();
}

// The visiting order of the current graph's nodes, drawn from the run's one stream.
template <class Index>
void draw_visiting_order(RunState<Index>& st, Stream& stream) {
    shuffle_inside_out(stream, std::span<uint32_t>(st.node_order.get(), st.num_nodes));
}

}  // namespace vardle::modclust
