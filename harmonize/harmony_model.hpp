// What the two forms of Harmony share: the arguments, sizes and their checks, the per-batch
// weights, the per-cell steps of the soft clustering, the penalty sums, the convergence tests, the
// ridge inverse and the correction of one cell, the progress lines, and the release of the
// interpreter lock around the numeric work.
#pragma once

#include "../common/arrays.hpp"
#include "../common/blas.hpp"
#include "../common/scratch.hpp"
#include "../common/team.hpp"
#include "../common/text.hpp"
#include "vecmath.hpp"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <memory>
#include <new>
#include <span>
#include <string>
#include <utility>

namespace vardle::harmonize {

// The arguments of both forms besides the arrays and num_threads.
struct HarmonyParams {
    uint32_t num_batches;
    uint32_t max_iterations;
    uint32_t max_clustering_iterations;
    float block_proportion;
    float tolerance;
    bool early_stopping;
    float clustering_tolerance;
    float theta;
    float tau;
    float alpha;
    float sigma;
    uint32_t chunk_size;
    uint64_t seed;
    bool verbose;
};

struct HarmonyArrays {
    Matrix<const float> PCs;
    Matrix<float> Z;
    Matrix<float> Y;
    Matrix<float> R;
    std::span<const uint32_t> batch_labels;
};

// The components and value of one objective evaluation.
struct Objective {
    float kmeans_error = 0.0f;
    float entropy_term = 0.0f;
    float diversity_penalty = 0.0f;
    float objective = 0.0f;
};

struct HarmonySizes {
    uint64_t N = 0;  // cells: rows of Z
    uint64_t d = 0;  // components: columns of Z
    uint64_t K = 0;  // clusters: rows of Y
    uint64_t B = 0;  // batches
    uint64_t chunk_size = 0;
    uint64_t chunk_rows = 0;  // the most cells of one chunk: min(chunk_size, N)
    uint64_t num_chunks = 0;
    uint64_t block_size = 0;  // at most N: a larger block is the whole of the cells all the same
    uint64_t num_blocks = 0;
};

// ceil(block_proportion × N) in float32, 0 when not above 0 (NaN included), at most N.
inline uint64_t block_size_of(float block_proportion, uint64_t N) {
    const float cells = std::ceil(block_proportion * static_cast<float>(N));
    if (!(cells > 0.0f)) return 0;
    if (cells >= static_cast<float>(N)) return N;
    return std::min<uint64_t>(static_cast<uint64_t>(cells), N);
}

// The sizes of a call, checked against the arrays and BLAS's 32-bit dimensions before anything
// is allocated or written. `extra_empty` (num_threads of the multi-threaded form) empties scratch
// when 0.
inline HarmonySizes harmony_sizes(const HarmonyArrays& a, const HarmonyParams& p, uint64_t extra_empty,
                                  bool one_product_over_all_cells) {
    HarmonySizes s;
    s.N = a.Z.rows;
    s.d = a.Z.cols;
    s.K = a.Y.rows;
    s.B = p.num_batches;
    s.block_size = block_size_of(p.block_proportion, s.N);
    for (uint64_t n : {s.N, s.d, s.K, s.B, extra_empty, s.block_size}) require_scratch(n);
    if (p.chunk_size == 0) raise(ValueError, "chunk_size is 0, but a chunk holds at least one cell");
    // alpha 0 makes every term of the ridge inverse's Schur complement vanish (1 / 0 in every
    // coefficient), and a negative alpha is no ridge at all.
    if (!(p.alpha > 0.0f))
        raise(ValueError, format("alpha is %s, but the ridge penalty needs an alpha above 0",
                                 std::isnan(p.alpha) ? "nan" : format("%g", static_cast<double>(p.alpha)).c_str()));
    s.chunk_size = p.chunk_size;
    s.chunk_rows = std::min(s.chunk_size, s.N);
    s.num_chunks = (s.N - 1 + s.chunk_size) / s.chunk_size;
    s.num_blocks = (s.N - 1 + s.block_size) / s.block_size;

    require_shape(a.PCs, s.N, s.d, "PCs");
    require_shape(a.Y, s.K, s.d, "Y");
    require_shape(a.R, s.N, s.K, "R");
    if (a.batch_labels.size() != s.N)
        raise(a.batch_labels.data() ? ValueError : TypeError,
              format("batch_labels has %zu entries, but Z has %llu rows", a.batch_labels.size(),
                     static_cast<unsigned long long>(s.N)));
    const uint64_t rows = one_product_over_all_cells ? s.N : std::max(s.chunk_rows, s.block_size);
    for (uint64_t n : {s.d, s.K, s.B + 1, rows})
        if (n > static_cast<uint64_t>(INT_MAX))
            raise(ValueError, format("a dimension of %llu is too large for single-precision BLAS (at most %d)",
                                     static_cast<unsigned long long>(n), INT_MAX));
    for (uint64_t i = 0; i < s.N; ++i)
        if (a.batch_labels[i] >= p.num_batches)
            raise(ValueError, format("batch_labels[%llu] is %u, which is not below num_batches (%u)",
                                     static_cast<unsigned long long>(i), a.batch_labels[i], p.num_batches));
    return s;
}

// a × b × c for scratch sizes; a product past 64 bits cannot be allocated.
inline uint64_t scratch_size(uint64_t a, uint64_t b, uint64_t c = 1) {
    uint64_t ab, abc;
    if (__builtin_mul_overflow(a, b, &ab) || __builtin_mul_overflow(ab, c, &abc)) throw std::bad_alloc();
    return abc;
}

// Set-up: the share and diversity weight of each batch. With tau not 0 (NaN counts as 0) a batch
// of n cells gets theta × (1 - exp(-n / (K tau))²), the square taken of the exponential.
inline void batch_weights(std::span<const uint32_t> N_b, uint64_t N, uint64_t K, float theta, float tau,
                          float* Pr_b, float* theta_batch) {
    const float inv_N = 1.0f / static_cast<float>(N);
    const bool shrink = tau != 0.0f && tau == tau;
    const float inv_Ktau = shrink ? 1.0f / (static_cast<float>(K) * tau) : 0.0f;
    for (size_t b = 0; b < N_b.size(); ++b) {
        const auto n = static_cast<float>(N_b[b]);
        Pr_b[b] = n * inv_N;
        if (shrink) {
            const float e = std::exp(-(n * inv_Ktau));
            theta_batch[b] = (1.0f - e * e) * theta;
        } else {
            theta_batch[b] = theta;
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Per-cell steps over the K clusters of one cell, in lanes. The order of additions over the
// clusters of one cell is free; everything else follows the order of the formulas.

template <class Fn>
inline void for_lanes(uint64_t K, Fn&& fn) {
    uint64_t k = 0;
    for (; k + kLanes <= K; k += kLanes) fn(k, kLanes);
    if (k < K) fn(k, static_cast<uint32_t>(K - k));
}
inline VF lanes_at(const float* p, uint32_t n) { return n == kLanes ? vload(p) : load_head(p, n); }
inline void lanes_to(float* p, VF v, uint32_t n) {
    if (n == kLanes)
        vstore(p, v);
    else
        store_head(p, v, n);
}

// Scales the row so that it sums to 1, each value times 1 / (the sum of the values), when that
// sum and its reciprocal are finite; otherwise leaves the row and returns false. A total that is
// infinite or NaN means a term overflowed (exp(tos × cos) passes the largest float once tos × cos
// > 88.7, at sigma 0.02 for a cosine above 0.887); a total of 0, or one below 2^-128 whose
// reciprocal overflows, means every term underflowed (a cell far from every centroid).
inline bool scaled_to_unit_sum(float* r, uint64_t K, float total) {
    constexpr float largest = std::numeric_limits<float>::max();
    const float w = 1.0f / total;
    if (!(total <= largest && w <= largest)) return false;
    for (uint64_t k = 0; k < K; ++k) r[k] = r[k] * w;
    return true;
}

// The row relative to its largest term: r[k] = exp(x[k] - max x), scaled to unit sum, for the
// exponents x[k] (the logarithms of the factored terms) that exponent(k, n) gives in lanes. The
// largest term is 1 and none exceeds it, so the total lies in [1, K] whatever sigma: only a NaN
// exponent (NaN coordinates or centroids) leaves the row NaN.
template <class Exponent>
inline void relative_assignment(float* r, uint64_t K, Exponent&& exponent) {
    const VF lowest = splat(-std::numeric_limits<float>::infinity());
    VF top = lowest;
    for_lanes(K, [&](uint64_t k, uint32_t n) {
        VF x = exponent(k, n);
        lanes_to(r + k, x, n);
        if (n != kLanes) x = select(head_mask(n), x, lowest);
        top = select(x > top, x, top);
    });
    float largest = top[0];
    for (uint32_t l = 1; l < kLanes; ++l) largest = top[l] > largest ? top[l] : largest;
    VF total = splat(0.0f);
    for_lanes(K, [&](uint64_t k, uint32_t n) {
        const VF v = vexp(lanes_at(r + k, n) - splat(largest));
        lanes_to(r + k, v, n);
        total += n == kLanes ? v : keep(head_mask(n), v);
    });
    const float w = 1.0f / lane_sum(total);
    for (uint64_t k = 0; k < K; ++k) r[k] = r[k] * w;
}

// Initial assignment of one cell from its cosine similarities: r[k] = exp((cos[k] - 1) × tos),
// scaled to unit sum; relative to the largest term where those terms fail to scale.
inline void initial_assignment(const float* cos, float* r, uint64_t K, float two_over_sigma) {
    VF total = splat(0.0f);
    for_lanes(K, [&](uint64_t k, uint32_t n) {
        const VF v = vexp((lanes_at(cos + k, n) - splat(1.0f)) * splat(two_over_sigma));
        lanes_to(r + k, v, n);
        total += n == kLanes ? v : keep(head_mask(n), v);
    });
    if (scaled_to_unit_sum(r, K, lane_sum(total))) return;
    relative_assignment(r, K, [&](uint64_t k, uint32_t n) {
        return (lanes_at(cos + k, n) - splat(1.0f)) * splat(two_over_sigma);
    });
}

// Assignment of one cell in a block update: r[k] = exp(scaled[k]) × (factor[k] × e^(-2/sigma)),
// scaled to unit sum, for the cell's diversity factors `factor` (scaled = tos × cos); relative to
// the largest term where those terms fail to scale, and for every cell once e^(-2/sigma) is no
// normal float (sigma below 0.0229: at sigma 0.02 it is 27 × 2^-149, five significant bits that
// would be every term's; below 0.0192 it is 0). e^(-2/sigma), the same for every cluster, drops
// out of the relative form.
inline void block_assignment(const float* scaled, const float* factor, float exp_neg_two_over_sigma, float* r,
                             uint64_t K) {
    if (exp_neg_two_over_sigma >= std::numeric_limits<float>::min()) {
        VF total = splat(0.0f);
        for_lanes(K, [&](uint64_t k, uint32_t n) {
            const VF v = vexp(lanes_at(scaled + k, n)) * (lanes_at(factor + k, n) * splat(exp_neg_two_over_sigma));
            lanes_to(r + k, v, n);
            total += n == kLanes ? v : keep(head_mask(n), v);
        });
        if (scaled_to_unit_sum(r, K, lane_sum(total))) return;
    }
    relative_assignment(
        r, K, [&](uint64_t k, uint32_t n) { return lanes_at(scaled + k, n) + vlog(lanes_at(factor + k, n)); });
}

// The cell's objective terms: Σ (1 - cos[k]) × r[k] and Σ r[k] × ln r[k], where an r[k] of 0 adds
// 0 (its limit) rather than 0 × -inf = NaN. An assignment rounds to 0 below e^-103.3 of its row's
// largest, which two cosines 2 apart reach at sigma 0.04, and which diversity factors reach at
// larger sigmas.
struct CellTerms {
    float kmeans;
    float entropy;
};
inline CellTerms objective_terms(const float* cos, const float* r, uint64_t K) {
    VF kme = splat(0.0f), ent = splat(0.0f);
    for_lanes(K, [&](uint64_t k, uint32_t n) {
        const VF rv = lanes_at(r + k, n);
        VF a = (splat(1.0f) - lanes_at(cos + k, n)) * rv;
        VF b = keep(rv != splat(0.0f), rv * vlog(rv));
        if (n != kLanes) {
            a = keep(head_mask(n), a);
            b = keep(head_mask(n), b);
        }
        kme += a;
        ent += b;
    });
    return {lane_sum(kme), lane_sum(ent)};
}

inline void add_to(float* acc, const float* r, uint64_t K) {
    for (uint64_t k = 0; k < K; ++k) acc[k] += r[k];
}
inline void subtract_from(float* acc, const float* r, uint64_t K) {
    for (uint64_t k = 0; k < K; ++k) acc[k] -= r[k];
}

// Diversity factors of one batch over the K clusters: pow(num[k] / den[k], theta), with the
// numerator and denominator each form's grouping gives. block_assignment multiplies them by
// e^(-2/sigma), which a small sigma makes subnormal or 0, so that they stay apart for its
// relative form.
template <class Fraction>
inline void diversity_factors(float* ratio, uint64_t K, float theta, Fraction&& frac) {
    for_lanes(K, [&](uint64_t k, uint32_t n) { lanes_to(ratio + k, vpow(frac(k, n), splat(theta)), n); });
}

// ---------------------------------------------------------------------------------------------
// The objective's serial part and the convergence tests.

// diversity_penalty = sigma × Σ_k Σ_b theta_batch[b] × diversity[b][k] (the sum over b by BLAS,
// over k in increasing order), objective = (kmeans_error + entropy_term) + diversity_penalty.
inline void penalty_sums(const float* diversity, const float* theta_batch, float* cluster_diversity_penalty,
                         uint64_t K, uint64_t B, float sigma, Objective& o) {
    blas::sgemv('N', static_cast<int>(K), static_cast<int>(B), 1.0f, diversity, static_cast<int>(K), theta_batch, 1,
                0.0f, cluster_diversity_penalty, 1);
    float total = 0.0f;
    for (uint64_t k = 0; k < K; ++k) total += cluster_diversity_penalty[k];
    o.diversity_penalty = sigma * total;
    o.objective = (o.kmeans_error + o.entropy_term) + o.diversity_penalty;
}

// The outer test: the objective fell by less than tolerance × |previous| (a rise counts as
// converged, a NaN as not).
inline bool outer_converged(float tolerance, float previous, float objective) {
    return tolerance * std::fabs(previous) > previous - objective;
}

// The clustering's window of the three objectives before the current one, oldest first.
class ConvergenceWindow {
public:
    // Stores the objective of clustering iteration `iteration` (from 1); from the fourth on,
    // whether the sum of the last three objectives fell by less than the tolerance.
    bool converged(uint32_t iteration, float objective, float tolerance) {
        if (iteration <= 3) {
            past_[iteration - 1] = objective;
            return false;
        }
        if (std::fabs((past_[1] + past_[2]) + past_[0]) * tolerance > past_[0] - objective) return true;
        past_[0] = past_[1];
        past_[1] = past_[2];
        past_[2] = objective;
        return false;
    }

private:
    float past_[3] = {};
};

// ---------------------------------------------------------------------------------------------
// The ridge correction's pieces.

// A batch takes part in a cluster's regression unless its observed mass there is below 1e-5 of
// its size (a NaN mass takes part). A batch without cells takes no part anywhere: its ridge
// penalty alpha × E and its mass are 0, and 1 / (0 + 0) would make every coefficient NaN.
inline bool in_use(uint32_t batch_size, float observed) {
    return batch_size != 0 && !(static_cast<float>(batch_size) * 1e-5f > observed);
}

// The inverse of cluster k's regularised normal matrix, in closed form from its arrow structure:
// inv_cov = Lᵀ M L for the unit lower-triangular L = inv_cov_2 (its row B holds the negated shares
// and is rewritten here; the caller set the rest to the identity once per correction) and the
// diagonal M of the d_b and the Schur complement's reciprocal; inv_cov_1 = M L.
inline void ridge_inverse(const float* O, const float* E, uint64_t K, uint64_t k, const uint32_t* N_b, uint64_t B,
                          float alpha, float* inv_cov_1, float* inv_cov_2, float* inv_cov) {
    const uint64_t B1 = B + 1;
    std::fill(inv_cov_1, inv_cov_1 + B1 * B1, 0.0f);
    float* shares = inv_cov_2 + B * B1;
    float s = 0.0f;
    for (uint64_t b = 0; b < B; ++b) {
        const float o = O[b * K + k];
        if (!in_use(N_b[b], o)) {
            shares[b] = 0.0f;
            continue;
        }
        const float ridge_lambda = alpha * E[b * K + k];
        const float d_b = 1.0f / (ridge_lambda + o);
        inv_cov_1[b * B1 + b] = d_b;
        const float g = d_b * o;
        shares[b] = -g;
        s += (1.0f - g) * o;
    }
    const float factor = 1.0f / s;
    inv_cov_1[B * B1 + B] = factor;
    for (uint64_t b = 0; b < B; ++b) inv_cov_1[B * B1 + b] = factor * shares[b];
    const int n = static_cast<int>(B1);
    blas::sgemm('N', 'T', n, n, n, 1.0f, inv_cov_2, n, inv_cov_1, n, 0.0f, inv_cov, n);
}

// inv_cov_2 = the identity.
inline void identity(float* m, uint64_t n) {
    std::fill(m, m + n * n, 0.0f);
    for (uint64_t i = 0; i < n; ++i) m[i * n + i] = 1.0f;
}

// W[k][r][p] = Σ_c inv_cov[r][c] × R_scaled_PCs[p][c]: one row of d coefficients per batch and
// one for the intercept.
inline void ridge_coefficients(const float* R_scaled_PCs, const float* inv_cov, float* W_k, uint64_t d, uint64_t B) {
    const int B1 = static_cast<int>(B + 1);
    blas::sgemm('T', 'N', static_cast<int>(d), B1, B1, 1.0f, R_scaled_PCs, B1, inv_cov, B1, 0.0f, W_k,
                static_cast<int>(d));
}

// dst[p] += x[p] × r for p < n.
inline void add_scaled(float* __restrict dst, const float* __restrict x, float r, uint64_t n) {
    for (uint64_t p = 0; p < n; ++p) dst[p] += x[p] * r;
}

// NV vectors of z (at the offsets `start`) = the same of pcs minus Σ over k in order of
// w_b[k × stride + ...] × r[k], held in registers over all K clusters.
template <int NV>
inline void correct_vectors(float* z, const float* pcs, const float* w_b, const float* r, uint64_t K,
                            uint64_t stride, const uint64_t* start) {
    VF acc[NV];
    for (int v = 0; v < NV; ++v) acc[v] = vload(pcs + start[v]);
    for (uint64_t k = 0; k < K; ++k) {
        const VF rk = splat(r[k]);
        const float* w = w_b + k * stride;
        for (int v = 0; v < NV; ++v) acc[v] = acc[v] - vload(w + start[v]) * rk;
    }
    for (int v = 0; v < NV; ++v) vstore(z + start[v], acc[v]);
}

// Z[i] = PCs[i] minus, cluster by cluster in order, the batch coefficients of cell i's batch
// weighted by its assignment. The intercept rows of W are not used. The components go in vectors
// of kLanes, the last one overlapping its neighbour when d is no multiple of kLanes (the shared
// components come out the same from both), up to eight vectors at a time in registers, so that
// their chains of K steps run side by side.
inline void correct_cell(const HarmonyArrays& a, const float* W, uint64_t B, uint64_t i) {
    const uint64_t d = a.Z.cols, K = a.R.cols, stride = (B + 1) * d;
    float* z = a.Z.row(i);
    const float* pcs = a.PCs.row(i);
    const float* r = a.R.row(i);
    const float* w_b = W + a.batch_labels[i] * d;
    if (d < kLanes) {
        for (uint64_t p = 0; p < d; ++p) {
            float zp = pcs[p];
            for (uint64_t k = 0; k < K; ++k) zp -= w_b[k * stride + p] * r[k];
            z[p] = zp;
        }
        return;
    }
    const uint64_t num_vectors = (d + kLanes - 1) / kLanes;
    constexpr uint64_t kBlock = 8;
    for (uint64_t v0 = 0; v0 < num_vectors; v0 += kBlock) {
        const uint64_t nv = std::min(kBlock, num_vectors - v0);
        uint64_t start[kBlock];
        for (uint64_t v = 0; v < nv; ++v) start[v] = std::min((v0 + v) * kLanes, d - kLanes);
        switch (nv) {
            case 1: correct_vectors<1>(z, pcs, w_b, r, K, stride, start); break;
            case 2: correct_vectors<2>(z, pcs, w_b, r, K, stride, start); break;
            case 3: correct_vectors<3>(z, pcs, w_b, r, K, stride, start); break;
            case 4: correct_vectors<4>(z, pcs, w_b, r, K, stride, start); break;
            case 5: correct_vectors<5>(z, pcs, w_b, r, K, stride, start); break;
            case 6: correct_vectors<6>(z, pcs, w_b, r, K, stride, start); break;
            case 7: correct_vectors<7>(z, pcs, w_b, r, K, stride, start); break;
            default: correct_vectors<8>(z, pcs, w_b, r, K, stride, start); break;
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Progress lines.

// Python's format(v, ".2f") for the values it shares with printf; a NaN is "nan" whatever its sign
// bit (an invalid operation such as 0 × inf gives a negative one on x86, which printf writes
// "-nan").
inline std::string two_decimals(float v) {
    if (std::isnan(v)) return "nan";
    char text[64];
    std::snprintf(text, sizeof text, "%.2f", static_cast<double>(v));
    return text;
}
inline const char* plural(uint64_t n) { return n == 1 ? "" : "s"; }

inline std::string objective_tail(const Objective& o) {
    return "objective = " + two_decimals(o.objective) + " (k-means error = " + two_decimals(o.kmeans_error) +
           ", entropy term = " + two_decimals(o.entropy_term) + ", diversity penalty = " +
           two_decimals(o.diversity_penalty) + ")";
}
inline std::string initialization_line(const Objective& o) {
    return "Initialization is complete: objective = " + two_decimals(o.objective);
}
inline std::string clustering_line(uint32_t clustering_iteration, const Objective& o) {
    return "Clustering iteration " + with_thousands(clustering_iteration) + ": " + objective_tail(o);
}
inline std::string iteration_line(uint32_t iteration, uint32_t max_iterations, const Objective& o) {
    if (max_iterations == 2147483647u)
        return "Completed " + with_thousands(iteration) + " iteration" + plural(iteration) + ": " + objective_tail(o);
    return "Completed " + with_thousands(iteration) + " of " + with_thousands(max_iterations) + " iteration" +
           plural(max_iterations) + ": " + objective_tail(o);
}
inline std::string convergence_line(uint32_t iteration) {
    return "Reached convergence after " + with_thousands(iteration) + " iteration" + plural(iteration);
}
inline std::string failure_line(uint32_t max_iterations) {
    return "Failed to converge after " + with_thousands(max_iterations) + " iteration" + plural(max_iterations);
}

// ---------------------------------------------------------------------------------------------
// The interpreter lock around the numeric work: released by release(), taken back by
// reacquire() or, on every exit path, when the guard ends. Python work (prints, polls) runs with
// the lock held through with_lock, which leaves the lock held when it fails.
class LockRelease {
public:
    LockRelease() = default;
    LockRelease(const LockRelease&) = delete;
    LockRelease& operator=(const LockRelease&) = delete;
    ~LockRelease() {
        if (saved_) interpreter.reacquire(saved_);
    }

    void release() {
        if (!saved_) saved_ = interpreter.release();
    }
    void reacquire() {
        if (saved_) interpreter.reacquire(std::exchange(saved_, nullptr));
    }
    template <class Fn>
    void with_lock(Fn&& fn) {
        reacquire();
        fn();
        release();
    }
    // Runs the pending signal handlers; while the lock is released, through the frame's polls,
    // which stop waiting for the lock at every clustering iteration when another thread holds it.
    void poll() {
        if (saved_)
            polls_(saved_);
        else
            interpreter.check_signals();
    }

private:
    void* saved_ = nullptr;
    ReleasedPolls polls_;
};

// The calling thread's interrupt poll, with the lock held.
inline void poll_signals() { interpreter.check_signals(); }

}  // namespace vardle::harmonize
