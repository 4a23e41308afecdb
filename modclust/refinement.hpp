// The refinement of an iteration: from one singleton per node, each node still alone may join
// the refined community of a neighbour inside its own community when that gains strictly; the
// refined communities are numbered contiguously in the order of the nodes they grew from.
#pragma once

#include "local_moving.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace vardle::modclust {

// Returns the number of refined communities. Afterwards refined_communities holds refined
// community ids (node indices), original_to_contiguous (the queue's storage) their numbers and
// contiguous_to_original (node_order's storage) the inverse.
//
// A node whose singleton another node has joined is marked in the bitset (clear after the move
// phase; each mark is cleared at its node's visit) rather than recognised by its refined weight
// differing from its degree: a degree that rounding absorbs (1e20 + 1e-20) would otherwise leave
// the joined community unnumbered.
template <class Index, class Check>
uint32_t refine(RunState<Index>& st, Check&& check) {
    const GraphView<Index> g = st.graph;
    const uint64_t n = st.num_nodes;
    const uint32_t* communities = st.communities.get();
    const double* degrees = st.weighted_degrees.get();
    double* acc = st.node_to_community_weights.get();
    double* refined_weights = st.refined_community_weights.get();
    uint32_t* refined = st.refined_communities;
    uint32_t* original_to_contiguous = st.queue.get();
    uint32_t* contiguous_to_original = st.node_order.get();
    const double resolution = st.scaled_resolution;
    const bool skip_self = st.skip_self_loops();

    uint32_t* const copy = st.refined_copy();
    for (uint64_t u = 0; u < n; ++u) {
        refined[u] = static_cast<uint32_t>(u);
        refined_weights[u] = degrees[u];
    }
    if (copy) std::copy(refined, refined + n, copy);
    uint32_t num_refined = 0;
    for (uint64_t u = 0; u < n; ++u) {
        const auto r = static_cast<uint32_t>(u);
        const bool joined = st.test_bit(u);
        if (!joined) {
            uint64_t s = g.begin(u);
            const uint64_t e = g.end(u);
            if (skip_self && s < e && static_cast<uint64_t>(g.indices[s]) == u) ++s;
            bool moved = false;
            if (s < e) {
                const double k = degrees[u];
                for (uint64_t x = s; x < e; ++x) {
                    if (x + kEntriesAhead < e) __builtin_prefetch(refined + g.indices[x + kEntriesAhead]);
                    acc[refined[g.indices[x]]] += static_cast<double>(g.data[x]);
                }
                const uint32_t unrefined = communities[u];
                const double a = k * resolution;
                double best = 0.0;
                uint32_t chosen = r;
                for (uint64_t x = s; x < e; ++x) {
                    const auto v = static_cast<uint64_t>(g.indices[x]);
                    const uint32_t d = refined[v];
                    const double w = acc[d];
                    if (!(w > 0.0)) continue;
                    acc[d] = 0.0;
                    // The node's own singleton is never a candidate: a self-loop would make it one.
                    if (d == r || communities[v] != unrefined) continue;
                    const double delta = std::fma(-a, refined_weights[d], w);
                    if (delta > best) {
                        best = delta;
                        chosen = d;
                    }
                }
                if (best > 0.0) {
                    refined[u] = chosen;
                    if (copy) copy[u] = chosen;
                    refined_weights[chosen] += k;
                    if (chosen > r) st.set_bit(chosen);
                    moved = true;
                }
            }
            if (!moved) {
                original_to_contiguous[r] = num_refined;
                contiguous_to_original[num_refined] = r;
                ++num_refined;
            }
            if ((u & kCheckPeriodMask) == kCheckPeriodMask) check();
        } else {
            st.clear_bit(u);
            original_to_contiguous[r] = num_refined;
            contiguous_to_original[num_refined] = r;
            ++num_refined;
        }
    }
    return num_refined;
}

}  // namespace vardle::modclust
