// The PaCMAP optimisation (and LocalMAP's, whose third phase scales the neighbour attraction by
// distance and redraws the further pairs near each cell): Adam steps on the two coordinates of
// every cell over three phases, in one thread from the pair tables or on a team from the
// symmetric row lists.
#pragma once

#include "../common/arrays.hpp"
#include "../common/random.hpp"
#include "../common/team.hpp"
#include "row_lists.hpp"
#include "sampled_pairs.hpp"

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace vardle::embed {

// Everything the optimisation works on. The serial form reads the pair tables, the parallel form
// the row lists (and LocalMAP's redraws rewrite further_pairs and the further row list).
struct LayoutState {
    Matrix<const float> PCs;
    Matrix<float> embedding, momentum, velocity, gradients;
    Matrix<const uint32_t> neighbor_pairs, mid_near_pairs;
    Matrix<uint32_t> further_pairs;
    RowList neighbor_list, mid_near_list, further_list;
    uint32_t p1, p2, p3;
    float learning_rate;
    float max_distance;  // LocalMAP only
    uint64_t seed;       // LocalMAP's redraws only
};

namespace opt_detail {

inline constexpr float kBeta1 = 0.9f, kBeta2 = 0.999f, kEpsilon = 1e-7f;
// The float32 logarithms of the stored betas (not the float32 values nearest ln 0.9 and ln 0.999).
inline constexpr float kLnBeta1 = -0.105360545217990875244140625f;
inline constexpr float kLnBeta2 = -0.00100048747844994068145751953125f;

struct Point {
    float x, y;
};
inline Point point(Matrix<float> m, uint64_t i) { return {m(i, 0), m(i, 1)}; }

// Weights of one iteration.
struct Weights {
    float neighbor, mid_near;
    bool local;         // LocalMAP's third phase
    float local_scale;  // neighbour weight × max_distance / 2
};

struct Phases {
    uint32_t p1, p12;
    float inv_p1, half_distance;

    explicit Phases(const LayoutState& s)
        : p1(s.p1), p12(s.p1 + s.p2), inv_p1(1.0f / static_cast<float>(s.p1)), half_distance(0.5f * s.max_distance) {}

    template <bool Local>
    Weights at(uint32_t t) const {
        Weights w{1.0f, 0.0f, Local && t >= p12, 0.0f};
        if (t < p1) {
            const float x = static_cast<float>(t) * inv_p1;
            const float rest = 1.0f - x;
            const float end = x * 3.0f;
            w.neighbor = 2.0f;
            w.mid_near = rest * 1000.0f + end;
        } else if (t < p12) {
            w.neighbor = 3.0f;
            w.mid_near = 3.0f;
        }
        w.local_scale = w.neighbor * half_distance;
        return w;
    }
};

// The attraction of a neighbour or mid-near pair (a, b): (d_x, d_y) × numerator / D² × w, with
// D = (d_x² + offset) + d_y².
inline Point attraction(Point a, Point b, float offset, float numerator, float w) {
    const float dx = a.x - b.x, dy = a.y - b.y;
    const float d = (dx * dx + offset) + dy * dy;
    const float c = numerator / (d * d) * w;
    return {dx * c, dy * c};
}

// The repulsion of a further pair, to be subtracted from a's gradient.
inline Point repulsion(Point a, Point b) {
    const float dx = a.x - b.x, dy = a.y - b.y;
    const float d = (dx * dx + 2.0f) + dy * dy;
    const float c = 2.0f / (d * d);
    return {dx * c, dy * c};
}

// LocalMAP's local neighbour attraction: the usual term scaled by W / sqrt(1 + s), s the squared
// distance, with the reciprocal square root from the processor's estimate and one Newton step.
inline Point local_attraction(Point a, Point b, float W) {
    const float dx = a.x - b.x, dy = a.y - b.y;
    const float s = dx * dx + dy * dy;
    const float u = s + 1.0f;
    const float r0 = _mm_cvtss_f32(_mm_rsqrt_ss(_mm_set_ss(u)));
    float p = u * r0;
    p = p * r0;
    p = p + -3.0f;
    const float h = r0 * -0.5f;
    const float r = p * h;
    const float e = s + 11.0f;
    const float q = 20.0f / (e * e);
    const float c = r * q * W;
    return {dx * c, dy * c};
}

template <bool Local>
Point neighbor_term(Point a, Point b, const Weights& w) {
    if (Local && w.local) return local_attraction(a, b, w.local_scale);
    return attraction(a, b, 11.0f, 20.0f, w.neighbor);
}
inline Point mid_near_term(Point a, Point b, const Weights& w) { return attraction(a, b, 10001.0f, 20000.0f, w.mid_near); }

inline void add(float* g, Point t) {
    g[0] += t.x;
    g[1] += t.y;
}
inline void subtract(float* g, Point t) {
    g[0] -= t.x;
    g[1] -= t.y;
}

// The serial gradient: every pair's term goes to both of its cells as it is met; a row's own
// terms reach its cell as one pre-summed pair.
template <bool Local>
void gradient_serial(const LayoutState& s, const Weights& w) {
    const Matrix<float> y = s.embedding, g = s.gradients;
    std::fill(g.data, g.data + g.rows * g.cols, 0.0f);
    for (uint64_t i = 0; i < y.rows; ++i) {
        const Point yi = point(y, i);
        float sum[2] = {0.0f, 0.0f};
        for (uint64_t c = 0; c < s.neighbor_pairs.cols; ++c) {
            const uint32_t j = s.neighbor_pairs(i, c);
            const Point t = neighbor_term<Local>(yi, point(y, j), w);
            subtract(g.row(j), t);
            add(sum, t);
        }
        for (uint64_t c = 0; c < s.mid_near_pairs.cols; ++c) {
            const uint32_t j = s.mid_near_pairs(i, c);
            const Point t = mid_near_term(yi, point(y, j), w);
            subtract(g.row(j), t);
            add(sum, t);
        }
        for (uint64_t c = 0; c < s.further_pairs.cols; ++c) {
            const uint32_t j = s.further_pairs(i, c);
            const Point t = repulsion(yi, point(y, j));
            add(g.row(j), t);
            subtract(sum, t);
        }
        add(g.row(i), {sum[0], sum[1]});
    }
}

// Row i of a row list.
inline std::span<const uint32_t> partners(const RowList& list, uint64_t i) {
    const uint32_t begin = list.indptr[i], end = list.indptr[i + 1];
    if (begin >= end) return {};
    return {list.indices.data() + begin, end - begin};
}

// The parallel gradient of cell i: its whole sum, from its row lists in list order.
template <bool Local>
void gradient_cell(const LayoutState& s, const Weights& w, uint64_t i) {
    const Matrix<float> y = s.embedding;
    const Point yi = point(y, i);
    float sum[2] = {0.0f, 0.0f};
    for (const uint32_t j : partners(s.neighbor_list, i)) add(sum, neighbor_term<Local>(yi, point(y, j), w));
    for (const uint32_t j : partners(s.mid_near_list, i)) add(sum, mid_near_term(yi, point(y, j), w));
    for (const uint32_t j : partners(s.further_list, i)) subtract(sum, repulsion(yi, point(y, j)));
    s.gradients(i, 0) = sum[0];
    s.gradients(i, 1) = sum[1];
}

// The bias-corrected learning rate of iteration t.
inline float corrected_rate(uint32_t t, float learning_rate) {
    const auto tau = static_cast<float>(t + 1u);
    const float b2 = std::exp(tau * kLnBeta2);
    const float b1 = std::exp(tau * kLnBeta1);
    return std::sqrt(1.0f - b2) / (1.0f - b1) * learning_rate;
}

// adam_update over the cells [begin, end), coordinate 0 of a cell before coordinate 1.
inline void adam_update(const LayoutState& s, uint64_t begin, uint64_t end, float beta1, float beta2, float lr_t) {
    const float one_minus_beta1 = 1.0f - beta1, one_minus_beta2 = 1.0f - beta2;
    // Two columns per row (checked by the entry point): the cells' coordinates are contiguous.
    float* const y = s.embedding.data;
    float* const m = s.momentum.data;
    float* const v = s.velocity.data;
    const float* const g = s.gradients.data;
#pragma omp simd
    for (uint64_t e = 2 * begin; e < 2 * end; ++e) {
        const float ge = g[e];
        const float me = (ge - m[e]) * one_minus_beta1 + m[e];
        const float ve = (ge * ge - v[e]) * one_minus_beta2 + v[e];
        m[e] = me;
        v[e] = ve;
        y[e] = y[e] - me * lr_t / (std::sqrt(ve) + kEpsilon);
    }
}

inline void initial_rows(const LayoutState& s, uint64_t begin, uint64_t end) {
    for (uint64_t i = begin; i < end; ++i) {
        for (int k = 0; k < 2; ++k) {
            s.embedding(i, k) = s.PCs(i, k) * 0.01f;
            s.momentum(i, k) = 0.0f;
            s.velocity(i, k) = 0.0f;
        }
    }
}

// LocalMAP's redraw of cell i's further pairs at iteration t: per slot, the first of at most 100
// random cells that is neither i, one of its neighbour pairs, nor one of its slots already
// handled, and lies within max_distance of i in the current layout; else the slot keeps its
// partner.
inline void redraw_row(const LayoutState& s, uint64_t i, uint64_t stream_base, float radius2) {
    constexpr int kMaxDraws = 100;
    const Matrix<float> y = s.embedding;
    const auto N = static_cast<uint32_t>(y.rows);
    Stream stream(item_seed(stream_base, i));
    const uint32_t* neighbors = s.neighbor_pairs.row(i);
    uint32_t* partners_of_i = s.further_pairs.row(i);
    const Point yi = point(y, i);
    for (uint64_t j = 0; j < s.further_pairs.cols; ++j) {
        for (int draw = 0; draw < kMaxDraws; ++draw) {
            const uint32_t c = stream.randint(N);
            // The distance test first: in a spread-out layout it rejects most draws, and the order of
            // the tests does not change which candidate passes them all.
            const float dx = yi.x - y(c, 0), dy = yi.y - y(c, 1);
            if (dx * dx + dy * dy > radius2) continue;
            if (c == i || pair_detail::contains(neighbors, s.neighbor_pairs.cols, c) ||
                pair_detail::contains(partners_of_i, j, c))
                continue;
            partners_of_i[j] = c;
            break;
        }
    }
}

[[noreturn]] inline void raise_row_list_failure() {
    raise(MemoryError, "the row lists of the pairs could not be built (out of memory), so the layout cannot be "
                       "optimised from them");
}

}  // namespace opt_detail

// pacmap_serial_fast, or with Local localmap_serial_fast: in the calling thread, lock held.
template <bool Local>
void optimize_serial(const LayoutState& s) {
    using namespace opt_detail;
    const uint64_t N = s.embedding.rows;
    initial_rows(s, 0, N);
    const Phases phases(s);
    const float radius2 = s.max_distance * s.max_distance;
    const uint32_t total = s.p1 + s.p2 + s.p3;
    for (uint32_t t = 0; t < total; ++t) {
        const Weights w = phases.at<Local>(t);
        gradient_serial<Local>(s, w);
        adam_update(s, 0, N, kBeta1, kBeta2, corrected_rate(t, s.learning_rate));
        if (w.local && t % 10 == 0) {
            if (N > 0)
                Team::exactly(1).for_shares(N, [&](uint64_t begin, uint64_t end) {
                    for (uint64_t i = begin; i < end; ++i) redraw_row(s, i, s.seed + t, radius2);
                });
        } else if (t % 8 == 7) {
            poll_interrupt();
        }
    }
}

// pacmap_parallel, or with Local localmap_parallel: teams of T threads (0: the OpenMP default,
// asked at every region) with the interpreter lock released for the whole loop.
template <bool Local>
void optimize_parallel(const LayoutState& s, uint32_t T) {
    using namespace opt_detail;
    const uint64_t N = s.embedding.rows;
    const LockReleased lock;
    auto over_cells = [&](auto&& share) {
        if (N > 0) Team::exactly(T).without_lock().for_shares(N, share);
    };
    over_cells([&](uint64_t begin, uint64_t end) { initial_rows(s, begin, end); });
    const Phases phases(s);
    const float radius2 = s.max_distance * s.max_distance;
    const uint32_t total = s.p1 + s.p2 + s.p3;
    for (uint32_t t = 0; t < total; ++t) {
        const Weights w = phases.at<Local>(t);
        over_cells([&](uint64_t begin, uint64_t end) {
            for (uint64_t i = begin; i < end; ++i) gradient_cell<Local>(s, w, i);
        });
        const float lr_t = corrected_rate(t, s.learning_rate);
        over_cells([&](uint64_t begin, uint64_t end) { adam_update(s, begin, end, kBeta1, kBeta2, lr_t); });
        if (w.local && t % 10 == 0) {
            over_cells([&](uint64_t begin, uint64_t end) {
                for (uint64_t i = begin; i < end; ++i) redraw_row(s, i, s.seed + t, radius2);
            });
            if (!reformat_for_parallel(s.further_pairs, T, s.further_list, false)) raise_row_list_failure();
        } else if (t % 8 == 7) {
            lock.poll();
        }
    }
}

}  // namespace vardle::embed
