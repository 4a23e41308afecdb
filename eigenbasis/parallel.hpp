// The parallel formulation of the Lanczos sweep, bitwise the same for every team size: sums over
// cells are formed per block of chunk_size cells (one thread per block) and the block partials
// added by the calling thread in block order; row products are formed whole by one thread; the
// gene-side sums and reorthogonalization run in the calling thread. The interpreter lock stays
// released for the whole loop and is taken only for each interrupt poll.
#pragma once

#include "../common/basekit_ops.hpp"
#include "../common/team.hpp"
#include "dense_rows.hpp"
#include "lanes.hpp"
#include "lanczos.hpp"
#include "products.hpp"
#include "restart.hpp"
#include "workspace.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <span>

namespace vardle::eigenbasis {

// A team of exactly `size` logical threads (at least 1) that releases the lock for its regions,
// or, for a caller that has released it already, one that leaves it alone.
inline Team team_of(uint32_t size, bool calling_thread_holds_lock) {
    Team team = Team::exactly(size);
    if (calling_thread_holds_lock) return team;
    return std::move(team).without_lock();
}

// Cells are taken 1024 at a time inside a block (a tile of one column fits in the first-level
// cache while the other columns stream past it); a block's sums add the tiles' sums in order.
inline constexpr size_t kTile = 1024;

// x[e] ← x[e] − (start + Σ_{i < count} coefficients[i] · columns[i·ld + e]) for e < len, the terms
// of each element's sum added in ascending i.
inline void remove_projection(float* x, size_t len, const float* columns, size_t ld, uint32_t count,
                              const float* coefficients, float start) {
    float d[kTile];
    for (size_t t0 = 0; t0 < len; t0 += kTile) {
        const size_t width = std::min(kTile, len - t0);
        std::fill(d, d + width, start);
        for (uint32_t i = 0; i < count; ++i) {
            const float c = coefficients[i];
            const float* column = columns + i * ld + t0;
            for (size_t e = 0; e < width; ++e) d[e] = madd(c, column[e], d[e]);
        }
        for (size_t e = 0; e < width; ++e) x[t0 + e] = x[t0 + e] - d[e];
    }
}

template <class Index>
struct ParallelFormulation {
    Workspace& w;
    const Triplet<Index>& mv;
    const Triplet<Index>& rmv;
    std::span<const uint32_t> matvec_offsets;
    std::span<const uint32_t> rmatvec_offsets;
    const LockReleased& lock;
    LineLanes gene_lanes;  // scratch of the gene-side row products
    Team matvec_team;   // num_matvec_threads
    Team rmatvec_team;  // num_rmatvec_threads
    Team block_team;    // T, capped at the number of blocks
    Team cell_team;     // num_threads_or_cells

    ParallelFormulation(Workspace& work, const Triplet<Index>& matvec, const Triplet<Index>& rmatvec,
                        std::span<const uint32_t> mv_offsets, std::span<const uint32_t> rmv_offsets,
                        const LockReleased& released, LineLanes lanes, uint32_t T, uint32_t num_threads_or_cells)
        : w(work),
          mv(matvec),
          rmv(rmatvec),
          matvec_offsets(mv_offsets),
          rmatvec_offsets(rmv_offsets),
          lock(released),
          gene_lanes(lanes),
          matvec_team(team_of(static_cast<uint32_t>(mv_offsets.size() - 1), false)),
          rmatvec_team(team_of(static_cast<uint32_t>(rmv_offsets.size() - 1), false)),
          block_team(team_of(static_cast<uint32_t>(std::min<uint64_t>(T, work.num_blocks)), false)),
          cell_team(team_of(num_threads_or_cells, false)) {}

    // Block b covers the cells [b · chunk_size, min((b + 1) · chunk_size, num_cells)); the team's
    // threads take consecutive blocks by the static split.
    template <class Block>
    void for_blocks(Block&& block) const {
        const uint64_t n = w.n, chunk = w.chunk_size;
        block_team.run([&](uint32_t t) {
            const ItemRange mine = block_team.share(w.num_blocks, t);
            for (uint64_t b = mine.begin; b < mine.end; ++b) {
                const uint64_t begin = b * chunk;
                block(b, begin, std::min(n, begin + std::min(chunk, n - begin)));
            }
        });
    }

    // Σ in ascending block order, from 0.
    float sum_of_blocks() const {
        float total = 0.0f;
        const float* s = w.block_sums.data();
        for (uint64_t b = 0; b < w.num_blocks; ++b) total = total + s[b];
        return total;
    }

    // Column j of U ← (column j of U) − mean − its projection on columns 0 ... j − 1, by two block
    // passes: the block sums of the column and its dot products with the earlier columns (the
    // coefficients work[i], from the uncentred column since the earlier ones are centred), then
    // mean and projection removed in one subtraction with the block sums of the squares. Returns
    // the squared norm.
    float orthogonalize_left(uint32_t j) {
        const uint64_t n = w.n;
        const uint32_t m = w.m;
        const float* U = w.U;
        float* u = w.U_col(j);
        float* block_sums = w.block_sums.data();
        float* partial_work = w.partial_work.data();
        for_blocks([&](uint64_t b, uint64_t begin, uint64_t end) {
            float* dots = partial_work + b * m;
            std::fill(dots, dots + j, 0.0f);
            float sum = 0.0f;
            for (uint64_t t0 = begin; t0 < end; t0 += kTile) {
                const size_t width = std::min<uint64_t>(kTile, end - t0);
                sum = sum + lane_sum(u + t0, width);
                for (uint32_t i = 0; i < j; ++i) dots[i] = dots[i] + lane_dot(U + i * n + t0, u + t0, width);
            }
            block_sums[b] = sum;
        });
        float* coefficients = w.work.data();
        std::fill(coefficients, coefficients + j, 0.0f);
        for (uint64_t b = 0; b < w.num_blocks; ++b) {
            const float* dots = partial_work + b * m;
            for (uint32_t i = 0; i < j; ++i) coefficients[i] = coefficients[i] + dots[i];
        }
        const float mean = sum_of_blocks() / static_cast<float>(n);
        for_blocks([&](uint64_t b, uint64_t begin, uint64_t end) {
            float squares = 0.0f;
            for (uint64_t t0 = begin; t0 < end; t0 += kTile) {
                const size_t width = std::min<uint64_t>(kTile, end - t0);
                remove_projection(u + t0, width, U + t0, n, j, coefficients, mean);
                squares = squares + lane_dot(u + t0, u + t0, width);
            }
            block_sums[b] = squares;
        });
        return sum_of_blocks();
    }

    // Column j of U from column j of V: row products, then centring and projection against
    // columns 0 ... j − 1 in two block passes, then scaling to unit norm; B[j, j] = alpha.
    float left_step(uint32_t j) {
        const uint64_t n = w.n;
        float* u = w.U_col(j);
        divide(w.remainder.data(), w.V_col(j), w.sigma(), w.G);
        row_products(matvec_team, matvec_offsets, mv, w.remainder.data(), u);

        // Centring and projection against the earlier columns, a second time when the first
        // cancelled (lanczos.hpp).
        float squared_norm = orthogonalize_left(j);
        if (cancelled(squared_norm, w.work.data(), j)) squared_norm = orthogonalize_left(j);
        float alpha = 1e-8f, inverse_alpha = 1e8f;
        if (!(squared_norm < 1e-16f)) {
            alpha = std::sqrt(squared_norm);
            inverse_alpha = 1.0f / alpha;
        }
        cell_team.for_shares(n, [&](uint64_t begin, uint64_t end) { scale(u + begin, inverse_alpha, end - begin); });
        w.b(j, j) = alpha;
        return alpha;
    }

    // next − alpha · V[:, j], then orthogonalized against V's columns 0 ... count − 1 (twice when
    // the first pass cancelled), in the calling thread.
    void right_orthogonalize(float* next, float alpha, uint32_t j, uint32_t count) {
        const uint32_t G = w.G;
        subtract_multiple(next, alpha, w.V_col(j), G);
        float* coefficients = w.work.data();
        for (int pass = 0; pass < 2; ++pass) {
            for (uint32_t i = 0; i < count; ++i) coefficients[i] = lane_dot(w.V_col(i), next, G);
            remove_projection(next, G, w.V, G, count, coefficients, 0.0f);
            if (!cancelled(lane_dot(next, next, G), coefficients, count)) return;
        }
    }

    void sweep(uint32_t j0) {
        const uint32_t G = w.G, m = w.m;
        for (uint32_t j = j0; j + 1 < m; ++j) {
            const float alpha = left_step(j);
            float* next = w.V_col(j + 1);
            row_products(rmatvec_team, rmatvec_offsets, rmv, w.U_col(j), w.n, next, gene_lanes);
            divide(next, next, w.sigma(), G);
            right_orthogonalize(next, alpha, j, j + 1);
            const float beta = floored(basekit::norm({next, G}));
            scale(next, 1.0f / beta, G);
            w.b(j, j + 1) = beta;
            lock.poll();
        }
        const float alpha = left_step(m - 1);
        scaled_row_dots(w.sigma(), w.remainder.data(), G, rmatvec_team, rmatvec_offsets, rmv, w.U_col(m - 1), w.n,
                        gene_lanes);
        right_orthogonalize(w.remainder.data(), alpha, m - 1, m);
    }

    // Columns 0 ... k_current − 1 of U_new = U · Ub[:, 0 ... k_current − 1], one thread per cell.
    void restart_left(uint32_t k_current) {
        dense_rows_product(cell_team, static_cast<int32_t>(w.n), k_current, w.m_int(),
                           {w.U, w.n, w.Ub.data(), w.m, w.U_new, w.n});
    }
};

}  // namespace vardle::eigenbasis
