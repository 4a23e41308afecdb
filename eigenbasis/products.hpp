// The products with the implicitly centred and scaled matrix A = (X − 1 μᵀ) diag(1/σ): the four
// single-thread kernels (one per direction and storage form) and the parallel row products from
// which the parallel formulation builds its own. Centring costs one mean per product and scaling
// one division per gene, so the sparse storage is read as it is.
#pragma once

#include "../common/team.hpp"
#include "lanes.hpp"
#include "triplet.hpp"

#include <algorithm>
#include <cstdint>
#include <span>

namespace vardle::eigenbasis {

// Row product of line l with x; the same bits whichever kernel, range or thread forms it.
template <class Index>
inline float row_product(const Triplet<Index>& s, uint64_t l, const float* x) {
    const size_t first = s.first(l), last = s.last(l);
    return lane_gather_dot(s.data.data() + first, s.indices.data() + first, last - first, x);
}

// t[indices[p]] += data[p] · a for the entries of line l in storage order, each one fused update.
template <class Index>
inline void scatter_line(const Triplet<Index>& s, uint64_t l, float a, float* t) {
    const size_t last = s.last(l);
    const float* data = s.data.data();
    const Index* indices = s.indices.data();
    for (size_t p = s.first(l); p < last; ++p) {
        float& target = t[static_cast<size_t>(indices[p])];
        target = std::fma(data[p], a, target);
    }
}

// The mean of n values: one float32 accumulator in cell order, then one division.
inline float sequential_mean(const float* v, uint64_t n) {
    float s = 0.0f;
    for (uint64_t i = 0; i < n; ++i) s = s + v[i];
    return s / static_cast<float>(n);
}

inline void divide(float* out, const float* x, const float* sigma, uint32_t n) {
    for (uint32_t g = 0; g < n; ++g) out[g] = x[g] / sigma[g];
}

inline void subtract(float* v, float c, uint64_t n) {
    for (uint64_t i = 0; i < n; ++i) v[i] = v[i] - c;
}

// c = u − mean(u), for the rmatvec kernels.
inline void centre(float* c, const float* u, uint64_t n) {
    if (n == 0) return;
    const float mean = sequential_mean(u, n);
    for (uint64_t i = 0; i < n; ++i) c[i] = u[i] - mean;
}

// The single-thread kernels share one type: (cells-length vector, genes-length vector, num_cells,
// num_genes, storage, input, clipped_stddev). matvec writes y (the cells vector) from v with w as
// scratch; rmatvec writes z (the genes vector) from u with c as scratch.
template <class Index>
using Product = void (*)(float* cells, float* genes, uint64_t num_cells, uint32_t num_genes, const Triplet<Index>& s,
                         const float* input, const float* sigma);

template <class Index>
void matvec_csr(float* y, float* w, uint64_t n, uint32_t num_genes, const Triplet<Index>& s, const float* v,
                const float* sigma) {
    divide(w, v, sigma, num_genes);
    if (n == 0) return;
    float sum = 0.0f;
    for (uint64_t i = 0; i < n; ++i) {
        y[i] = row_product(s, i, w);
        sum = sum + y[i];
    }
    subtract(y, sum / static_cast<float>(n), n);
}

template <class Index>
void matvec_csc(float* y, float* w, uint64_t n, uint32_t num_genes, const Triplet<Index>& s, const float* v,
                const float* sigma) {
    divide(w, v, sigma, num_genes);
    std::fill(y, y + n, 0.0f);
    for (uint32_t g = 0; g < num_genes; ++g) scatter_line(s, g, w[g], y);
    if (n > 0) subtract(y, sequential_mean(y, n), n);
}

template <class Index>
void rmatvec_csr(float* c, float* z, uint64_t n, uint32_t num_genes, const Triplet<Index>& s, const float* u,
                 const float* sigma) {
    centre(c, u, n);
    std::fill(z, z + num_genes, 0.0f);
    for (uint64_t i = 0; i < n; ++i) scatter_line(s, i, c[i], z);
    divide(z, z, sigma, num_genes);
}

template <class Index>
void rmatvec_csc(float* c, float* z, uint64_t n, uint32_t num_genes, const Triplet<Index>& s, const float* u,
                 const float* sigma) {
    centre(c, u, n);
    for (uint32_t g = 0; g < num_genes; ++g) z[g] = row_product(s, g, c);
    divide(z, z, sigma, num_genes);
}

// The line ranges of `team`: offsets[t] ... offsets[t + 1] for thread t, made by basekit's
// get_thread_offsets over the storage's pointers and clamped to its lines, so that a range can
// never leave them.
template <class Index>
void make_line_ranges(std::span<const Index> indptr, std::span<uint32_t> offsets, uint32_t team_size) {
    basekit::get_thread_offsets<Index>(indptr, offsets, team_size);
    const auto lines = static_cast<uint32_t>(indptr.size() - 1);
    offsets[0] = 0;
    for (uint32_t t = 1; t <= team_size; ++t) offsets[t] = std::clamp(offsets[t], offsets[t - 1], lines);
    offsets[team_size] = lines;
}

// out[r] = row product of line r with x, for every line; thread t forms the lines of its range.
// Each output is written once, by one thread, so the result does not depend on the team size.
template <class Index>
void row_products(const Team& team, std::span<const uint32_t> offsets, const Triplet<Index>& s, const float* x,
                  float* out) {
    team.run([&](uint32_t t) {
        for (uint64_t r = offsets[t]; r < offsets[t + 1]; ++r) out[r] = row_product(s, r, x);
    });
}

// Scratch of the segmented row products: 16 lanes and a position for each line.
struct LineLanes {
    float* lanes;
    size_t* positions;
};

// The row products of lines [first, last) with x (of x_size entries), x read in segments of 64 Ki
// entries so that the segment a pass gathers from stays in the core's second-level cache (a gene
// line of a CSC matrix spans all cells): in each segment every line adds its next groups of 16
// entries while a group starts inside the segment, its lanes carried over to the next segment. Each
// line therefore adds exactly the groups, in exactly the order, of lane_gather_dot, and gives the
// same bits; indices in any order are handled, sorted ones only gather faster.
template <class Index>
void segmented_row_products(const Triplet<Index>& s, uint64_t first, uint64_t last, const float* x, uint64_t x_size,
                            float* out, const LineLanes& scratch) {
    constexpr uint64_t kSegment = uint64_t{1} << 16;
    const float* data = s.data.data();
    const Index* indices = s.indices.data();
    for (uint64_t l = first; l < last; ++l) {
        scratch.positions[l] = s.first(l);
        std::fill(scratch.lanes + l * kLanes, scratch.lanes + (l + 1) * kLanes, 0.0f);
    }
    for (uint64_t segment_end = kSegment;; segment_end += kSegment) {
        const bool final = segment_end >= x_size;
        for (uint64_t l = first; l < last; ++l) {
            const size_t start = s.first(l), groups_end = start + (s.last(l) - start) / kLanes * kLanes;
            size_t p = scratch.positions[l];
            if (p == groups_end) continue;
            GatherLanes lanes;
            lanes.load(scratch.lanes + l * kLanes);
            for (; p < groups_end && (final || static_cast<uint64_t>(indices[p]) < segment_end); p += kLanes)
                lanes.gather_madd(data + p, indices + p, x);
            lanes.store(scratch.lanes + l * kLanes);
            scratch.positions[l] = p;
        }
        if (final) break;
    }
    for (uint64_t l = first; l < last; ++l) {
        GatherLanes lanes;
        lanes.load(scratch.lanes + l * kLanes);
        float sum = lanes.combine();
        for (size_t p = scratch.positions[l], end = s.last(l); p < end; ++p) sum = madd(data[p], x[indices[p]], sum);
        out[l] = sum;
    }
}

// The parallel row products of the gene side: as row_products, each thread's lines segmented.
template <class Index>
void row_products(const Team& team, std::span<const uint32_t> offsets, const Triplet<Index>& s, const float* x,
                  uint64_t x_size, float* out, const LineLanes& scratch) {
    team.run([&](uint32_t t) { segmented_row_products(s, offsets[t], offsets[t + 1], x, x_size, out, scratch); });
}

// The row products, then the first num_genes outputs divided by clipped_stddev.
template <class Index>
void scaled_row_dots(const float* sigma, float* out, uint32_t num_genes, const Team& team,
                     std::span<const uint32_t> offsets, const Triplet<Index>& s, const float* x, uint64_t x_size,
                     const LineLanes& scratch) {
    row_products(team, offsets, s, x, x_size, out, scratch);
    divide(out, out, sigma, num_genes);
}

}  // namespace vardle::eigenbasis
