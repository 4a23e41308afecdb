// The per-gene scale of the principal components: each gene's sample standard deviation over
// all cells, from float64 sums, floored at 1e-8 so that the products can always divide by it.
#pragma once

#include "../common/error.hpp"
#include "../common/team.hpp"
#include "lanes.hpp"
#include "triplet.hpp"

#include <cmath>
#include <cstdint>
#include <span>
#include <vector>

namespace vardle::eigenbasis {

// 1e-8 as float32 (bits 0x322BCC77): the floor of every scale and of every Lanczos norm.
inline constexpr float kFloor = 1e-8f;

// The standard deviation of one gene from its sums over n cells, with inverse = 1 / (n (n - 1)):
// n·S2 − S1² by one fused multiply-subtract after rounding S1², square root in float64, then
// float32. Not above the floor (NaN included: n = 1, or a negative difference) gives the floor.
inline float clipped_sigma(double sum, double sum_of_squares, uint64_t n, double inverse) {
    const double t = std::fma(static_cast<double>(n), sum_of_squares, -(sum * sum));
    const auto sigma = static_cast<float>(std::sqrt(inverse * t));
    return sigma > kFloor ? sigma : kFloor;
}

// 1 / (n (n - 1)), the product formed in 64-bit integers (infinite for n = 1).
inline double inverse_pairs(uint64_t n) { return 1.0 / static_cast<double>(n * (n - 1)); }

// From CSR storage: every stored entry of `indices` (whatever its length) with the value at the
// same position, scattered into per-gene float64 sums in storage order.
template <class Index>
void clipped_stddev_csr(std::span<const float> data, std::span<const Index> indices, uint64_t num_cells,
                        uint32_t num_genes, std::span<float> clipped_stddev) {
    as_routine("clipped_stddev_csr", [&] {
        std::vector<double> S1(num_genes, 0.0), S2(num_genes, 0.0);
        const size_t nnz = indices.size();
        for (size_t p = 0; p < nnz; ++p) {
            const auto g = static_cast<size_t>(indices[p]);
            const double x = data[p];
            S1[g] = S1[g] + x;
            S2[g] = std::fma(x, x, S2[g]);
        }
        const double inverse = inverse_pairs(num_cells);
        for (uint32_t g = 0; g < num_genes; ++g) clipped_stddev[g] = clipped_sigma(S1[g], S2[g], num_cells, inverse);
    });
}

// From CSC storage, one column at a time, on `team` with thread t taking the genes
// [offsets[t], offsets[t + 1]) (serially: all genes in order). A column's sums are grouped by its
// length alone, so every split gives the same values.
template <class Index>
void clipped_stddev_csc(const Triplet<Index>& csc, uint64_t num_cells, std::span<float> clipped_stddev,
                        std::span<const uint32_t> offsets, const Team& team) {
    const double inverse = inverse_pairs(num_cells);
    auto genes = [&](uint64_t begin, uint64_t end) {
        for (uint64_t g = begin; g < end; ++g) {
            const size_t first = csc.first(g), last = csc.last(g);
            if (first == last) {
                clipped_stddev[g] = kFloor;
                continue;
            }
            double sum, sum_of_squares;
            lane_moments(csc.data.data() + first, last - first, sum, sum_of_squares);
            clipped_stddev[g] = clipped_sigma(sum, sum_of_squares, num_cells, inverse);
        }
    };
    if (!team.parallel()) {
        genes(0, clipped_stddev.size());
        return;
    }
    team.run([&](uint32_t t) { genes(offsets[t], offsets[t + 1]); });
}

}  // namespace vardle::eigenbasis
