// The component scores: the Lanczos basis from which the last decomposition's B was built, times
// the leading left singular vectors of B scaled by their singular values, into the caller's PCs.
#pragma once

#include "../common/arrays.hpp"
#include "../common/basekit_ops.hpp"
#include "dense_rows.hpp"
#include "restart.hpp"
#include "workspace.hpp"

#include <algorithm>
#include <cstdint>

namespace vardle::eigenbasis {

// The basis W of the last decomposition: U after convergence; after a final restart, U_new,
// which holds the previous basis unchanged.
inline const float* scores_basis(const Workspace& w, const LoopEnd& end) { return end.converged ? w.U : w.U_new; }

// Columns 0 ... k − 1 of Ub times Sb[c]; PCs rows 0 ... num_cells − 1 all written. Without a
// decomposition (max_iterations 0) the scores are zeros.
inline void prepare_scores(const Workspace& w, const LoopEnd& end, uint32_t k, Matrix<float> PCs) {
    if (!end.decomposed) {
        for (uint64_t i = 0; i < w.n; ++i) std::fill(PCs.row(i), PCs.row(i) + k, 0.0f);
        return;
    }
    for (uint32_t c = 0; c < k; ++c) scale(w.Ub.data() + size_t{c} * w.m, w.Sb.data()[c], w.m);
}

// Single-thread formulation: PCs = (Ub[:, :k]ᵀ Wᵀ) column-major, which is PCs row-major.
inline void scores_single_thread(const Workspace& w, const LoopEnd& end, uint32_t k, Matrix<float> PCs) {
    prepare_scores(w, end, k, PCs);
    if (!end.decomposed || k == 0) return;
    basekit::sgemm('T', 'T', static_cast<int>(k), static_cast<int>(w.n), w.m_int(), 1.0f, w.Ub.data(), w.m_int(),
                   scores_basis(w, end), static_cast<int>(w.n), 0.0f, PCs.data, static_cast<int>(PCs.ld));
}

// Parallel formulation: each row of PCs formed by one thread of `team` from the same row of W.
inline void scores_parallel(const Team& team, const Workspace& w, const LoopEnd& end, uint32_t k, Matrix<float> PCs) {
    prepare_scores(w, end, k, PCs);
    if (!end.decomposed) return;
    dense_rows_product_t(team, static_cast<int32_t>(w.n), k, w.m_int(),
                         {scores_basis(w, end), w.n, w.Ub.data(), w.m, PCs.data, PCs.ld});
}

}  // namespace vardle::eigenbasis
