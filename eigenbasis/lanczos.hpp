// Lanczos bidiagonalization: the seeded start vector and the single-thread sweep, which extends
// the left vectors (U, one entry per cell) and the right vectors (V, one per gene) with full
// reorthogonalization by two BLAS matrix-vector products per vector, and fills B.
#pragma once

#include "../common/basekit_ops.hpp"
#include "../common/team.hpp"
#include "lanes.hpp"
#include "products.hpp"
#include "restart.hpp"
#include "workspace.hpp"

#include <cmath>
#include <cstdint>

namespace vardle::eigenbasis {

// Column 0 of V: one normal draw per gene in gene order, scaled to unit norm (not floored); then
// B cleared.
inline void start_vector(Workspace& w, basekit::RngState& state) {
    float* v = w.V_col(0);
    for (uint32_t g = 0; g < w.G; ++g) v[g] = basekit::random_normal(&state);
    const float inverse_norm = 1.0f / basekit::norm({v, w.G});
    scale(v, inverse_norm, w.G);
    w.clear_B();
}

// x[e] = x[e] − alpha · y[e], each one fused multiply-add.
inline void subtract_multiple(float* x, float alpha, const float* y, uint64_t n) {
    for (uint64_t e = 0; e < n; ++e) x[e] = std::fma(-alpha, y[e], x[e]);
}

// Whether one more Gram–Schmidt pass is due: the pass just made removed more than half of the
// vector's squared norm (‖x‖² after it below ‖c‖², its coefficients' — Pythagoras for orthonormal
// P), so that its rounding errors are no longer small next to what remains. Without it a vector
// that vanishes (a subspace beyond the rank) comes out far from orthogonal, and the Ritz values of
// a rank-deficient matrix far from its singular values ("twice is enough", Kahan and Parlett).
inline bool cancelled(float squared_norm, const float* coefficients, uint32_t count) {
    return squared_norm < lane_dot(coefficients, coefficients, count);
}

// x ← x − P (Pᵀ x) for P the first `columns` columns (rows × columns, leading dimension rows),
// the coefficients in `coefficients`: classical Gram–Schmidt by two BLAS calls, once more when
// the first pass cancelled.
inline void reorthogonalize(const float* P, int rows, int columns, float* x, float* coefficients) {
    if (columns == 0) return;
    for (int pass = 0; pass < 2; ++pass) {
        basekit::sgemv('T', rows, columns, 1.0f, P, rows, x, 1, 0.0f, coefficients, 1);
        basekit::sgemv('N', rows, columns, -1.0f, P, rows, coefficients, 1, 1.0f, x, 1);
        if (!cancelled(lane_dot(x, x, static_cast<size_t>(rows)), coefficients, static_cast<uint32_t>(columns))) return;
    }
}

// The formulation of one thread with the interpreter lock held throughout: the product kernels of
// the chosen storage form, BLAS for the reorthogonalization and the restart.
template <class Index>
struct SingleThreadFormulation {
    Workspace& w;
    const Triplet<Index>& mv;
    const Triplet<Index>& rmv;
    Product<Index> matvec;
    Product<Index> rmatvec;

    void sweep(uint32_t j0) {
        const uint64_t n = w.n;
        const uint32_t G = w.G, m = w.m;
        float* work = w.work.data();
        for (uint32_t j = j0; j < m; ++j) {
            float* u = w.U_col(j);
            matvec(u, w.remainder.data(), n, G, mv, w.V_col(j), w.sigma());
            reorthogonalize(w.U, static_cast<int>(n), static_cast<int>(j), u, work);
            const float alpha = floored(basekit::norm({u, n}));
            scale(u, 1.0f / alpha, n);
            w.b(j, j) = alpha;

            const bool last = j + 1 == m;
            float* next = last ? w.remainder.data() : w.V_col(j + 1);
            rmatvec(w.U_new, next, n, G, rmv, u, w.sigma());
            subtract_multiple(next, alpha, w.V_col(j), G);
            reorthogonalize(w.V, static_cast<int>(G), static_cast<int>(j + 1), next, work);
            if (last) return;
            const float beta = floored(basekit::norm({next, G}));
            scale(next, 1.0f / beta, G);
            w.b(j, j + 1) = beta;
            poll_interrupt();
        }
    }

    // Columns 0 ... k_current − 1 of U_new = U · Ub[:, 0 ... k_current − 1].
    void restart_left(uint32_t k_current) {
        const int n = static_cast<int>(w.n);
        basekit::sgemm('N', 'N', n, static_cast<int>(k_current), w.m_int(), 1.0f, w.U, n, w.Ub.data(), w.m_int(), 0.0f,
                       w.U_new, n);
    }
};

}  // namespace vardle::eigenbasis
