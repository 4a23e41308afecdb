// The move phase of an iteration: a first pass over every node in the visiting order, then a
// queue pass over the neighbours of moved nodes until none waits. A node moves to the neighbouring
// community with the largest gain w_ud - k K_d γ/2m when that beats staying.
#pragma once

#include "run_state.hpp"

#include <cmath>
#include <cstdint>

namespace vardle::modclust {

// Interrupt checks follow every 131072nd node of a pass.
inline constexpr uint64_t kCheckPeriodMask = 131071;

// Prefetch distances of the passes, in nodes ahead and in row entries ahead.
inline constexpr uint64_t kAheadFar = 24, kAheadMid = 16, kAheadNear = 8, kEntriesAhead = 16;

template <class Index>
class Mover {
public:
    explicit Mover(RunState<Index>& st)
        : g_(st.graph),
          communities_(st.communities.get()),
          degrees_(st.weighted_degrees.get()),
          community_weights_(st.community_weights.get()),
          acc_(st.node_to_community_weights.get()),
          queue_(st.queue.get()),
          bitset_(st.bitset.get()),
          mask_(st.queue_size_minus_1),
          resolution_(st.scaled_resolution),
          skip_self_(st.skip_self_loops()) {}

    // Pulls in what evaluating v will touch first, in three steps of increasing depth.
    void prefetch_far(uint32_t v) const { __builtin_prefetch(g_.indptr + v); }
    void prefetch_mid(uint32_t v) const {
        __builtin_prefetch(communities_ + v);
        const uint64_t s = g_.begin(v);
        __builtin_prefetch(g_.indices + s);
        __builtin_prefetch(g_.data + s);
    }
    void prefetch_near(uint32_t v) const {
        __builtin_prefetch(degrees_ + v);
        __builtin_prefetch(community_weights_ + communities_[v]);
        const uint64_t s = g_.begin(v);
        if (s < g_.end(v)) __builtin_prefetch(communities_ + g_.indices[s]);
    }

    // Evaluates node u and moves it when a neighbouring community gains strictly more than
    // staying; a move queues u's neighbours outside its new community that do not wait already.
    bool evaluate(uint32_t u) {
        uint64_t s = g_.begin(u);
        const uint64_t e = g_.end(u);
        if (skip_self_ && s < e && static_cast<uint64_t>(g_.indices[s]) == u) ++s;
        const uint32_t own = communities_[u];
        const double k = degrees_[u];
        for (uint64_t x = s; x < e; ++x) {
            if (x + kEntriesAhead < e) __builtin_prefetch(communities_ + g_.indices[x + kEntriesAhead]);
            const uint32_t d = communities_[g_.indices[x]];
            acc_[d] += static_cast<double>(g_.data[x]);
            __builtin_prefetch(community_weights_ + d);
        }
        const double a = k * resolution_;
        const double w_own = acc_[own];
        acc_[own] = 0.0;
        const double base_delta = std::fma(k - community_weights_[own], a, w_own);
        if (s == e) return false;
        double best = base_delta;
        uint32_t best_community = own;
        for (uint64_t x = s; x < e; ++x) {
            const uint32_t d = communities_[g_.indices[x]];
            const double w = acc_[d];
            if (w > 0.0) {
                acc_[d] = 0.0;
                const double delta = std::fma(-a, community_weights_[d], w);
                if (delta > best) {
                    best = delta;
                    best_community = d;
                }
            }
        }
        if (!(best > base_delta)) return false;
        communities_[u] = best_community;
        community_weights_[best_community] += k;
        community_weights_[own] -= k;
        for (uint64_t x = s; x < e; ++x) {
            const auto v = static_cast<uint32_t>(g_.indices[x]);
            if (communities_[v] == best_community) continue;
            uint64_t& word = bitset_[v >> 6];
            const uint64_t bit = uint64_t{1} << (v & 63);
            if (word & bit) continue;
            word |= bit;
            queue_[tail_ & mask_] = v;
            ++tail_;
        }
        return true;
    }

    uint32_t take() {
        const uint32_t u = queue_[head_ & mask_];
        ++head_;
        bitset_[u >> 6] &= ~(uint64_t{1} << (u & 63));
        return u;
    }
    // The node `ahead` slots past the head, if it waits.
    bool waiting(uint32_t ahead) const { return tail_ - head_ > ahead; }
    uint32_t queued(uint32_t ahead) const { return queue_[(head_ + ahead) & mask_]; }

    uint32_t head_ = 0, tail_ = 0;

private:
    const GraphView<Index> g_;
    uint32_t* const communities_;
    const double* const degrees_;
    double* const community_weights_;
    double* const acc_;
    uint32_t* const queue_;
    uint64_t* const bitset_;
    const uint32_t mask_;
    const double resolution_;
    const bool skip_self_;
};

// The move phase. Returns whether the first pass moved any node; when it did not, the queue pass
// does not run. `check` is the run's interrupt check.
template <class Index, class Check>
bool move_nodes(RunState<Index>& st, Check&& check) {
    Mover<Index> mover(st);
    const uint32_t* order = st.node_order.get();
    const uint64_t n = st.num_nodes;
    bool any_moved = false;
    for (uint64_t i = 0; i < n; ++i) {
        if (i + kAheadFar < n) mover.prefetch_far(order[i + kAheadFar]);
        if (i + kAheadMid < n) mover.prefetch_mid(order[i + kAheadMid]);
        if (i + kAheadNear < n) mover.prefetch_near(order[i + kAheadNear]);
        any_moved |= mover.evaluate(order[i]);
        if ((i & kCheckPeriodMask) == kCheckPeriodMask) check();
    }
    if (!any_moved) return false;
    while (mover.head_ != mover.tail_) {
        if (mover.waiting(kAheadFar)) mover.prefetch_far(mover.queued(kAheadFar));
        if (mover.waiting(kAheadMid)) mover.prefetch_mid(mover.queued(kAheadMid));
        if (mover.waiting(kAheadNear)) mover.prefetch_near(mover.queued(kAheadNear));
        mover.evaluate(mover.take());
        if ((mover.head_ & kCheckPeriodMask) == kCheckPeriodMask) check();
    }
    return true;
}

}  // namespace vardle::modclust
