// The aggregation that ends an iteration: every refined community becomes one node of the next
// graph, with its members' community and summed weighted degree, a self-loop holding its internal
// weight first in its row, and one entry per neighbouring new node in first-met order.
#pragma once

#include "run_state.hpp"

#include <algorithm>
#include <cstdint>

namespace vardle::modclust {

inline constexpr uint64_t kMembersAheadFar = 8, kMembersAheadNear = 4;

// Renumbers the refined communities (num_refined of them), gives the new nodes their attributes,
// composes the cells' map to nodes and groups the old nodes by new node. `announce` runs once the
// new nodes' attributes are set (the progress line of the single form). `typed_views` refuses
// empty buffers, as in allocate_working_arrays.
template <class Index, class Announce>
void aggregate(RunState<Index>& st, uint32_t num_refined, bool typed_views, Announce&& announce) {
    const uint64_t n = st.num_nodes;
    const uint64_t R = num_refined;
    uint32_t* refined = st.refined_communities;
    const uint32_t* original_to_contiguous = st.queue.get();
    const uint32_t* contiguous_to_original = st.node_order.get();

    // 1. New node numbers, counted per new node.
    if (st.iteration == 0) {
        if (typed_views) require_scratch(R + 1);
        st.community_node_indptr = Scratch<uint32_t>(R + 1);
    }
    uint32_t* member_indptr = st.community_node_indptr.get();
    std::fill(member_indptr, member_indptr + R, 0u);
    for (uint64_t u = 0; u < n; ++u) {
        const uint32_t t = original_to_contiguous[refined[u]];
        refined[u] = t;
        ++member_indptr[t];
    }
    if (uint32_t* copy = st.refined_copy()) std::copy(refined, refined + n, copy);

    // 2. The new nodes' communities and weighted degrees, in place: contiguous_to_original[c] >= c.
    uint32_t* communities = st.communities.get();
    double* degrees = st.weighted_degrees.get();
    const double* refined_weights = st.refined_community_weights.get();
    for (uint64_t c = 0; c < R; ++c) {
        if (c + kMembersAheadFar < R) {
            const uint32_t ahead = contiguous_to_original[c + kMembersAheadFar];
            __builtin_prefetch(communities + ahead);
            __builtin_prefetch(refined_weights + ahead);
        }
        const uint32_t original = contiguous_to_original[c];
        communities[c] = communities[original];
        degrees[c] = refined_weights[original];
    }

    announce();

    // 4. Each cell's node of the next graph.
    if (st.iteration > 0) {
        uint32_t* cells = st.cell_nodes.get();
        for (uint64_t i = 0; i < st.num_cells; ++i) cells[i] = refined[cells[i]];
        std::copy(cells, cells + st.num_cells, st.labels);
    }

    // 5. Counting sort of the old nodes by new node, ascending within each group.
    uint32_t running = 0;
    for (uint64_t t = 0; t < R; ++t) {
        running += member_indptr[t];
        member_indptr[t] = running;
    }
    member_indptr[R] = static_cast<uint32_t>(n);
    uint32_t* members = st.node_order.get();
    for (uint64_t u = n; u-- > 0;) members[--member_indptr[refined[u]]] = static_cast<uint32_t>(u);

    // 6. The output set of this iteration's parity, sized once by the graph it is first built from.
    EdgeSet<Index>& out = st.sets[st.iteration & 1];
    if (!out.allocated) {
        const uint64_t capacity = std::min(st.graph_entries, R * R);
        if (typed_views) {
            require_scratch(capacity);
            require_scratch(R + 1);
        }
        out.data = Scratch<float>::zeroed(capacity);
        out.indices = Scratch<Index>::zeroed(capacity);
        out.indptr = Scratch<Index>::zeroed(R + 1);
        out.allocated = true;
    }
    float* next_data = out.data.get();
    Index* next_indices = out.indices.get();
    Index* next_indptr = out.indptr.get();
    next_indptr[0] = 0;

    // 7. The rows of the new nodes. A target is "met" once its bit is set; the bits, clear after the
    // refinement, are cleared again after each new node, and only met targets are written, so a
    // row never holds more entries than there are new nodes or old entries, whatever the weights.
    const GraphView<Index> g = st.graph;
    const bool skip_self = st.skip_self_loops();
    double* acc = st.node_to_community_weights.get();
    uint32_t* touched = st.queue.get();
    uint64_t written = 0;
    auto meet = [&](uint32_t t, uint64_t& num_touched) {
        if (st.test_bit(t)) return;
        st.set_bit(t);
        touched[num_touched++] = t;
    };
    for (uint64_t c = 0; c < R; ++c) {
        uint64_t num_touched = 0;
        const auto self = static_cast<uint32_t>(c);
        for (uint64_t m = member_indptr[c]; m < member_indptr[c + 1]; ++m) {
            if (m + kMembersAheadFar < n) __builtin_prefetch(g.indptr + members[m + kMembersAheadFar]);
            if (m + kMembersAheadNear < n) {
                const uint64_t ahead = g.begin(members[m + kMembersAheadNear]);
                __builtin_prefetch(g.indices + ahead);
                __builtin_prefetch(g.data + ahead);
            }
            const uint32_t u = members[m];
            uint64_t s = g.begin(u);
            const uint64_t e = g.end(u);
            if (skip_self && s < e && static_cast<uint64_t>(g.indices[s]) == u) {
                meet(self, num_touched);
                acc[self] = std::fma(2.0, static_cast<double>(g.data[s]), acc[self]);
                ++s;
            }
            for (uint64_t x = s; x < e; ++x) {
                const uint32_t t = refined[g.indices[x]];
                meet(t, num_touched);
                acc[t] += static_cast<double>(g.data[x]);
            }
        }
        if (st.test_bit(self)) {
            acc[self] *= 0.5;
            if (acc[self] != 0.0) {
                next_indices[written] = static_cast<Index>(self);
                next_data[written] = static_cast<float>(acc[self]);
                ++written;
            }
            acc[self] = 0.0;
        }
        for (uint64_t j = 0; j < num_touched; ++j) {
            const uint32_t t = touched[j];
            st.clear_bit(t);
            if (t == self) continue;
            next_indices[written] = static_cast<Index>(t);
            next_data[written] = static_cast<float>(acc[t]);
            acc[t] = 0.0;
            ++written;
        }
        next_indptr[c + 1] = static_cast<Index>(written);
    }

    // 8. From the next iteration on the refined communities live in an array of their own.
    if (st.iteration == 0) {
        st.refined_own = Scratch<uint32_t>(st.num_cells);
        st.refined_communities = st.refined_own.get();
    }

    // 9. The new graph becomes the current one.
    st.graph = GraphView<Index>{next_data, next_indices, next_indptr};
    st.graph_entries = written;
    st.num_nodes = R;
    ++st.iteration;
}

}  // namespace vardle::modclust
