// UMAP layout optimisation: the caller's initial layout rescaled and jittered, then epochs of
// stochastic gradient steps in which each edge is kept with its weight's probability, pulls its
// two end points together and pushes its source away from randomly drawn vertices.
#pragma once

#include "../common/arrays.hpp"
#include "../common/random.hpp"
#include "../common/team.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <limits>
#include <span>
#include <vector>

namespace vardle::embed {

namespace umap_detail {

inline float clip4(float v) { return std::max(std::min(v, 4.0f), -4.0f); }

// Coordinates of the shared layout, each read and written as one 32-bit value: the parallel form's
// threads update vertices without locks, so an update may be lost but no value is torn.
struct Layout {
    Matrix<float> m;
    float get(uint64_t v, int c) const { return std::atomic_ref<float>(m(v, c)).load(std::memory_order_relaxed); }
    void set(uint64_t v, int c, float x) const { std::atomic_ref<float>(m(v, c)).store(x, std::memory_order_relaxed); }
};

struct EpochConstants {
    float a, b, b_minus_1, attraction, repulsion;  // attraction and repulsion already times alpha
    uint32_t num_vertices, negative_sample_rate;
};

// One edge (h -> t) with weight w, drawing from `stream`.
inline void process_edge(const Layout& y, uint64_t h, uint64_t t, float w, basekit::RngState* stream,
                         const EpochConstants& k) {
    if (basekit::random_uniform(stream) > w) return;
    float cx = y.get(h, 0), cy = y.get(h, 1);
    float ox = y.get(t, 0), oy = y.get(t, 1);
    const float dx = cx - ox, dy = cy - oy;
    const float d2 = dx * dx + dy * dy;
    if (d2 != 0.0f) {
        const float p = std::pow(d2, k.b_minus_1);
        const float g = k.attraction * p / (k.a * d2 * p + 1.0f);
        const float mx = clip4((cx - ox) * g);
        cx += mx;
        ox -= mx;
        const float my = clip4((cy - oy) * g);
        cy += my;
        oy -= my;
    }
    y.set(t, 0, ox);
    y.set(t, 1, oy);
    for (uint32_t n = 0; n < k.negative_sample_rate; ++n) {
        const uint32_t v = basekit::randint(k.num_vertices, stream);
        if (v == h) continue;
        const float kx = y.get(v, 0), ky = y.get(v, 1);
        const float ex = cx - kx, ey = cy - ky;
        const float e2 = ex * ex + ey * ey;
        if (e2 == 0.0f) continue;
        const float g = k.repulsion / ((k.a * std::pow(e2, k.b) + 1.0f) * (e2 + 0.001f));
        cx += clip4((cx - kx) * g);
        cy += clip4((cy - ky) * g);
    }
    y.set(h, 0, cx);
    y.set(h, 1, cy);
}

// Set-up: the streams of every vertex, the first rescale with its jitter, the second rescale of
// each column to [0, 10].
inline void rescale_and_jitter(Matrix<float> y, std::span<basekit::RngState> streams) {
    const uint64_t n = y.rows;
    float m = 0.0f;
    for (uint64_t v = 0; v < n; ++v)
        for (int c = 0; c < 2; ++c)
            if (std::fabs(y(v, c)) > m) m = std::fabs(y(v, c));
    // An all-zero layout has no spread to scale by.
    const float s = m == 0.0f ? 1.0f : 10.0f / m;
    for (uint64_t v = 0; v < n; ++v) {
        y(v, 0) = y(v, 0) * s + 0.0001f * basekit::random_normal(&streams[v]);
        y(v, 1) = y(v, 1) * s + 0.0001f * basekit::random_normal(&streams[v]);
    }
    for (int c = 0; c < 2; ++c) {
        float lo = y(0, c), hi = y(0, c);
        for (uint64_t v = 0; v < n; ++v) {
            const float x = y(v, c);
            if (x < lo)
                lo = x;
            else if (x > hi)
                hi = x;
        }
        const float scale = hi > lo ? 10.0f / (hi - lo) : 0.0f;
        for (uint64_t v = 0; v < n; ++v) y(v, c) = (y(v, c) - lo) * scale;
    }
}

template <class Index>
void require_vertices(std::span<const Index> ends, uint64_t num_edges, uint64_t num_vertices, const char* name) {
    for (uint64_t i = 0; i < num_edges; ++i)
        if (static_cast<uint64_t>(ends[i]) >= num_vertices)
            raise(ValueError, format("%s[%llu] = %lld is not a vertex of the %llu-vertex layout", name,
                                     static_cast<unsigned long long>(i), static_cast<long long>(ends[i]),
                                     static_cast<unsigned long long>(num_vertices)));
}

}  // namespace umap_detail

// umap_optimize: lays out the graph (head[i] -> tail[i], weights[i]) in the first two columns of
// `embedding`, in place.
template <class Index>
void umap_optimize(Matrix<float> embedding, std::span<const Index> head, std::span<const Index> tail,
                   std::span<const float> weights, uint32_t num_iterations, float a, float b, float gamma,
                   float initial_alpha, uint32_t negative_sample_rate, uint32_t seed, uint32_t num_threads) {
    using namespace umap_detail;
    const uint64_t num_vertices = embedding.rows, num_edges = head.size();
    require_scratch(num_vertices);
    if (num_vertices > std::numeric_limits<uint32_t>::max())
        raise(ValueError, format("embedding has %llu rows; at most 4294967295 vertices can be laid out",
                                 static_cast<unsigned long long>(num_vertices)));
    if (embedding.cols < 2)
        raise(ValueError, format("embedding has %zu columns, but the layout needs 2", embedding.cols));
    require_entries(tail, num_edges, "tail");
    require_entries(weights, num_edges, "weights");
    require_vertices(head, num_edges, num_vertices, "head");
    require_vertices(tail, num_edges, num_vertices, "tail");

    std::vector<basekit::RngState> streams(num_vertices);
    for (uint64_t v = 0; v < num_vertices; ++v)
        streams[v] = basekit::srand(item_seed_32(seed, static_cast<uint32_t>(v)));
    rescale_and_jitter(embedding, streams);

    const uint64_t T = std::min<uint64_t>(num_threads, num_vertices);
    if (T >= 2)
        for (uint32_t t = 0; t < T; ++t) streams[t] = basekit::srand(item_seed_32(seed, t));

    const Layout y{embedding};
    const float inv_iterations = 1.0f / static_cast<float>(num_iterations);
    EpochConstants k{a, b, b - 1.0f, 0.0f, 0.0f, static_cast<uint32_t>(num_vertices), negative_sample_rate};
    const float attraction = -2.0f * a * b, repulsion = 2.0f * b * gamma;
    auto set_epoch = [&](uint32_t e) {
        const float alpha = (1.0f - static_cast<float>(e) * inv_iterations) * initial_alpha;
        k.attraction = attraction * alpha;
        k.repulsion = repulsion * alpha;
    };
    if (T == 1) {
        for (uint32_t e = 0; e < num_iterations; ++e) {
            set_epoch(e);
            for (uint64_t i = 0; i < num_edges; ++i)
                process_edge(y, static_cast<uint64_t>(head[i]), static_cast<uint64_t>(tail[i]), weights[i],
                             &streams[static_cast<uint64_t>(head[i])], k);
            poll_interrupt();
        }
        return;
    }
    // One region an epoch, with the lock released for the whole loop: taking it back after every
    // epoch waited for the interpreter's switch interval whenever another Python thread was busy.
    const LockReleased lock;
    for (uint32_t e = 0; e < num_iterations; ++e) {
        set_epoch(e);
        // Never more threads than streams: the default team is capped by the vertices too.
        const Team team = Team::exactly(static_cast<uint32_t>(
                                            T != 0 ? T : std::min<uint64_t>(Team::default_size(), num_vertices)))
                              .without_lock();
        team.run([&](uint32_t t) {
            // The thread's stream is drawn from a copy of its own: neighbouring states share a
            // cache line, and updating them in place would make every draw a coherence miss.
            basekit::RngState stream = streams[t];
            const ItemRange mine = team.share(num_edges, t);
            for (uint64_t i = mine.begin; i < mine.end; ++i)
                process_edge(y, static_cast<uint64_t>(head[i]), static_cast<uint64_t>(tail[i]), weights[i],
                             &stream, k);
            streams[t] = stream;
        });
        lock.poll();
    }
}

}  // namespace vardle::embed
