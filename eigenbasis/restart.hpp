// The restarted Lanczos loop: after each sweep, the decomposition of B, the normalized remainder,
// the convergence test against the largest singular value seen, and the restart that keeps
// k_current Ritz vectors, the remainder after them and B as a diagonal with one arrow column.
#pragma once

#include "../common/basekit_ops.hpp"
#include "workspace.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <utility>

namespace vardle::eigenbasis {

// (2^-23)^(2/3) as float32 (bits 0x37CB2FF5): the start of the largest singular value seen.
inline constexpr float kSmaxStart = 2.4221817e-05f;

struct LoopSettings {
    uint32_t k;
    float tolerance;
    uint32_t max_iterations;
};

struct LoopEnd {
    bool converged;
    bool decomposed;  // a decomposition exists (false only when no iteration ran)
};

inline void scale(float* x, float factor, uint64_t n) {
    for (uint64_t i = 0; i < n; ++i) x[i] = x[i] * factor;
}

// A Lanczos norm floored at 1e-8 (NaN included), so that every step stays finite.
inline float floored(float norm) { return norm > 1e-8f ? norm : 1e-8f; }

// Runs iterations until convergence or max_iterations. The formulation supplies the sweep from a
// column (sweep(j0)) and the restart product of the left basis (restart_left(k_current)).
template <class Formulation>
LoopEnd iterate(Workspace& w, Formulation& f, const LoopSettings& p) {
    const uint32_t m = w.m;
    uint32_t k_current = 0, iteration = 0;
    float Smax = kSmaxStart;
    while (iteration < p.max_iterations) {
        f.sweep(k_current);
        w.decompose();
        const float remainder_norm = basekit::norm(w.remainder.span());
        scale(w.remainder.data(), 1.0f / remainder_norm, w.G);
        const float* Sb = w.Sb.data();
        const float* last_row = w.Ub.data() + (m - 1);  // Ub[m - 1, i] at last_row[i * m]
        Smax = Smax > Sb[0] ? Smax : Sb[0];
        if (p.k == 0) return {true, true};
        const float threshold = Smax * p.tolerance;
        uint32_t num_converged = 0;
        for (uint32_t i = 0; i < p.k; ++i)
            if (std::fabs(remainder_norm * last_row[size_t{i} * m]) < threshold) ++num_converged;
        if (num_converged == p.k) return {true, true};
        k_current = std::min(std::max(p.k + num_converged, k_current), m - 1);

        f.restart_left(k_current);
        std::swap(w.U, w.U_new);
        basekit::sgemm('N', 'T', static_cast<int>(w.G), static_cast<int>(k_current), w.m_int(), 1.0f, w.V,
                       static_cast<int>(w.G), w.Vbt.data(), w.m_int(), 0.0f, w.V_new, static_cast<int>(w.G));
        std::swap(w.V, w.V_new);
        std::copy(w.remainder.data(), w.remainder.data() + w.G, w.V_col(k_current));
        w.clear_B();
        for (uint32_t i = 0; i < k_current; ++i) {
            w.b(i, i) = Sb[i];
            w.b(i, k_current) = remainder_norm * last_row[size_t{i} * m];
        }
        ++iteration;
    }
    return {false, iteration > 0};
}

}  // namespace vardle::eigenbasis
