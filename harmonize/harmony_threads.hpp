// harmony: Harmony batch integration on OpenMP teams. Every reduction over cells is formed per
// chunk of chunk_size cells and the chunk partials are combined in chunk order by the calling
// thread, so that for one seed and chunk_size the results do not depend on num_threads. The
// interpreter lock is released for the numeric work and taken back only for progress lines,
// interrupt polls and the outer convergence test.
#pragma once

#include "../common/basekit_ops.hpp"
#include "../common/random.hpp"
#include "harmony_model.hpp"
#include "row_norm.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace vardle::harmonize {

// fn(c, t) for the items c of logical thread t's static share, in order.
template <class Fn>
inline void for_items(const Team& team, uint64_t n, Fn&& fn) {
    team.run([&](uint32_t t) {
        const ItemRange mine = team.share(n, t);
        for (uint64_t c = mine.begin; c < mine.end; ++c) {
            if (team.stopped()) return;
            fn(c, t);
        }
    });
}

class ThreadedHarmony {
public:
    ThreadedHarmony(const HarmonyArrays& a, const HarmonyParams& p, uint32_t num_threads)
        : a_(a), p_(p), s_(harmony_sizes(a, p, num_threads, false)), num_threads_(num_threads),
          chunk_team_(
              Team::exactly(static_cast<uint32_t>(std::min<uint64_t>(num_threads, s_.num_chunks))).without_lock()),
          full_team_(Team::exactly(num_threads).without_lock()) {
        const uint64_t N = s_.N, d = s_.d, K = s_.K, B = s_.B, B1 = B + 1;
        max_chunks_per_block_ = (s_.block_size + s_.chunk_size - 1) / s_.chunk_size;
        const uint64_t per_thread_rows = scratch_size(num_threads, s_.chunk_rows);
        N_b_ = Scratch<uint32_t>(B);
        cell_order_ = Scratch<uint32_t>(N);
        Pr_b_ = Scratch<float>(B);
        theta_batch_ = Scratch<float>(B);
        cluster_diversity_penalty_ = Scratch<float>(K);
        E_ = Scratch<float>(scratch_size(B, K));
        O_ = Scratch<float>(scratch_size(B, K));
        diversity_ = Scratch<float>(scratch_size(B, K));
        R_sums_ = Scratch<float>(scratch_size(s_.num_chunks, K));
        kmeans_errors_ = Scratch<float>(s_.num_chunks);
        entropy_terms_ = Scratch<float>(s_.num_chunks);
        delta_O_ = Scratch<float>(scratch_size(s_.num_chunks, B, K));
        delta_E_ = Scratch<float>(scratch_size(max_chunks_per_block_, B, K));
        ratio_ = Scratch<float>(scratch_size(max_chunks_per_block_, B, K));
        Y_chunk_ = Scratch<float>(scratch_size(s_.num_chunks, K, d));
        Z_chunk_ = Scratch<float>(scratch_size(per_thread_rows, d));
        distance_buffer_ = Scratch<float>(scratch_size(per_thread_rows, K));
        inv_cov_1_ = Scratch<float>(scratch_size(B1, B1));
        inv_cov_2_ = Scratch<float>(scratch_size(B1, B1));
        inv_cov_ = Scratch<float>(scratch_size(B1, B1));
        R_scaled_PCs_ = Scratch<float>(scratch_size(d, B1));
        R_scaled_PCs_chunk_ = Scratch<float>(scratch_size(s_.num_chunks, d, B1));
        W_ = Scratch<float>(scratch_size(K, B1, d));
    }

    void run() {
        Stream stream(p_.seed);
        const blas::OneBlasThread one_blas_thread;
        LockRelease lock;
        lock.release();
        basekit::bin_count_nogil<uint32_t>(a_.batch_labels, N_b_.span(), num_threads_);
        batch_weights(N_b_.span(), s_.N, s_.K, p_.theta, p_.tau, Pr_b_.get(), theta_batch_.get());
        two_over_sigma_ = 2.0f / p_.sigma;
        Objective o;
        as_routine("harmony_initialize", [&] { initialize(o); });
        float prev_objective = o.objective;
        normalize_rows_inplace_parallel(a_.Y, num_threads_, false);

        // The lock is taken only for progress lines and, through the paced polls, for signal
        // handlers: with another Python thread busy, every take waits for the switch interval.
        shuffle_inside_out(stream, cell_order_.span());
        if (p_.verbose) lock.with_lock([&] { interpreter.print_line(initialization_line(o).c_str()); });
        lock.poll();
        exp_neg_two_over_sigma_ = std::exp(-two_over_sigma_);

        for (uint32_t iteration = 1; iteration <= p_.max_iterations; ++iteration) {
            as_routine("harmony_clustering", [&] { cluster(o, lock); });
            as_routine("harmony_correction", [&] { correct(); });
            if (p_.verbose)
                lock.with_lock(
                    [&] { interpreter.print_line(iteration_line(iteration, p_.max_iterations, o).c_str()); });
            if (outer_converged(p_.tolerance, prev_objective, o.objective)) {
                if (p_.verbose) lock.with_lock([&] { interpreter.print_line(convergence_line(iteration).c_str()); });
                return;
            }
            lock.poll();
            normalize_rows_inplace_parallel(a_.Z, num_threads_, false);
            prev_objective = o.objective;
        }
        if (p_.verbose) lock.with_lock([&] { interpreter.print_line(failure_line(p_.max_iterations).c_str()); });
    }

private:
    uint64_t chunk_start(uint64_t c) const { return c * s_.chunk_size; }
    uint64_t chunk_length(uint64_t c) const { return std::min(s_.chunk_size, s_.N - chunk_start(c)); }
    float* thread_distances(uint32_t t) const { return distance_buffer_.get() + t * s_.chunk_rows * s_.K; }

    // distance_buffer[t][j][k] = alpha × ⟨Y_k, row j⟩ for the L rows at `rows`.
    void chunk_product(const float* rows, uint64_t L, float alpha, float* out) const {
        const int K = static_cast<int>(s_.K), d = static_cast<int>(s_.d);
        blas::sgemm('T', 'N', K, static_cast<int>(L), d, alpha, a_.Y.data, d, rows, d, 0.0f, out, K);
    }

    // The objective's chunk partials of the natural chunks (cosines into the thread's buffer).
    void objective_partials(bool with_sums) {
        const uint64_t K = s_.K, B = s_.B;
        for_items(chunk_team_, s_.num_chunks, [&](uint64_t c, uint32_t t) {
            const uint64_t first = chunk_start(c), L = chunk_length(c);
            float* cos = thread_distances(t);
            chunk_product(a_.Z.row(first), L, 1.0f, cos);
            float* R_sums = R_sums_.get() + c * K;
            float* delta_O = delta_O_.get() + c * B * K;
            if (with_sums) {
                std::fill(R_sums, R_sums + K, 0.0f);
                std::fill(delta_O, delta_O + B * K, 0.0f);
            }
            float kme = 0.0f, ent = 0.0f;
            for (uint64_t j = 0; j < L; ++j) {
                const uint64_t i = first + j;
                float* r = a_.R.row(i);
                if (with_sums) {
                    initial_assignment(cos + j * K, r, K, two_over_sigma_);
                    add_to(R_sums, r, K);
                    add_to(delta_O + a_.batch_labels[i] * K, r, K);
                }
                const CellTerms terms = objective_terms(cos + j * K, r, K);
                kme += terms.kmeans;
                ent += terms.entropy;
            }
            kmeans_errors_[c] = kme;
            entropy_terms_[c] = ent;
        });
    }

    // The serial end of an objective: the chunk partials in chunk order, the diversity terms, the
    // penalty sums.
    template <class Diversity>
    void objective_total(Objective& o, Diversity&& diversity_of) const {
        float S1 = 0.0f, S2 = 0.0f;
        for (uint64_t c = 0; c < s_.num_chunks; ++c) {
            S1 += kmeans_errors_[c];
            S2 += entropy_terms_[c];
        }
        o.kmeans_error = S1 + S1;
        o.entropy_term = S2 * p_.sigma;
        for (uint64_t bk = 0; bk < s_.B * s_.K; ++bk) diversity_[bk] = diversity_of(O_[bk], E_[bk]);
        penalty_sums(diversity_.get(), theta_batch_.get(), cluster_diversity_penalty_.get(), s_.K, s_.B, p_.sigma, o);
    }

    void initialize(Objective& o) {
        const uint64_t K = s_.K, B = s_.B, BK = B * K;
        objective_partials(true);
        // Column totals of R in chunk order (in cluster_diversity_penalty until the penalty sums).
        float* totals = cluster_diversity_penalty_.get();
        std::fill(totals, totals + K, 0.0f);
        for (uint64_t c = 0; c < s_.num_chunks; ++c) add_to(totals, R_sums_.get() + c * K, K);
        for (uint64_t b = 0; b < B; ++b)
            for (uint64_t k = 0; k < K; ++k) E_[b * K + k] = totals[k] * Pr_b_[b];
        O_.fill(0.0f);
        for (uint64_t c = 0; c < s_.num_chunks; ++c) add_to(O_.get(), delta_O_.get() + c * BK, BK);
        objective_total(o, [](float O, float E) { return std::log((O + (1.0f + E)) / (1.0f + E)) * O; });
    }

    void cluster(Objective& o, LockRelease& lock) {
        ConvergenceWindow window;
        const uint32_t last = p_.max_clustering_iterations;
        for (uint32_t iteration = 1; iteration <= last; ++iteration) {
            centroids();
            for (uint64_t block = 0; block < s_.num_blocks; ++block) update_block(block);
            if (!p_.early_stopping && iteration != last) {
                lock.poll();
                continue;
            }
            objective_partials(false);
            objective_total(o, [](float O, float E) { return std::log(((O + E) + 1.0f) / (E + 1.0f)) * O; });
            if (!p_.early_stopping) {
                lock.poll();
                return;
            }
            if (p_.verbose)
                lock.with_lock([&] {
                    poll_signals();
                    interpreter.print_line(clustering_line(iteration, o).c_str());
                });
            else
                lock.poll();
            if (window.converged(iteration, o.objective, p_.clustering_tolerance)) return;
        }
    }

    // Y_k = Σ_i R[i][k] Z_i, summed per chunk and then in chunk order, scaled to unit length.
    void centroids() {
        const uint64_t K = s_.K, d = s_.d;
        for_items(chunk_team_, s_.num_chunks, [&](uint64_t c, uint32_t) {
            const uint64_t first = chunk_start(c);
            blas::sgemm('N', 'T', static_cast<int>(d), static_cast<int>(K), static_cast<int>(chunk_length(c)), 1.0f,
                        a_.Z.row(first), static_cast<int>(d), a_.R.row(first), static_cast<int>(K), 0.0f,
                        Y_chunk_.get() + c * K * d, static_cast<int>(d));
        });
        full_team_.for_static(K, [&](uint64_t k) {
            float* y = a_.Y.row(k);
            std::fill(y, y + d, 0.0f);
            for (uint64_t c = 0; c < s_.num_chunks; ++c) add_to(y, Y_chunk_.get() + (c * K + k) * d, d);
            float q = 0.0f;
            for (uint64_t p = 0; p < d; ++p) q += y[p] * y[p];
            const float scale = reciprocal_sqrt(q);
            for (uint64_t p = 0; p < d; ++p) y[p] = y[p] * scale;
        });
    }

    // One block of cell_order: its chunks update in parallel against E and O as the previous
    // block left them, then their changes are applied in chunk order.
    void update_block(uint64_t block) {
        const uint64_t BK = s_.B * s_.K;
        const uint64_t begin = block * s_.block_size, end = std::min(begin + s_.block_size, s_.N);
        const uint64_t num_chunks = (end - begin + s_.chunk_size - 1) / s_.chunk_size;
        for_items(chunk_team_, num_chunks, [&](uint64_t j, uint32_t t) {
            const uint64_t q0 = begin + j * s_.chunk_size;
            update_chunk(j, t, q0, std::min(q0 + s_.chunk_size, end));
        });
        for (uint64_t j = 0; j < num_chunks; ++j) {
            add_to(E_.get(), delta_E_.get() + j * BK, BK);
            add_to(O_.get(), delta_O_.get() + j * BK, BK);
        }
    }

    // Chunk j of a block, positions [q0, q1) of cell_order: its cells' old contributions leave E
    // and O, their diversity factors follow, then their new assignments and contributions.
    void update_chunk(uint64_t j, uint32_t t, uint64_t q0, uint64_t q1) {
        const uint64_t K = s_.K, B = s_.B, d = s_.d, L = q1 - q0;
        float* R_sums = R_sums_.get() + j * K;
        float* delta_O = delta_O_.get() + j * B * K;
        float* delta_E = delta_E_.get() + j * B * K;
        float* ratio = ratio_.get() + j * B * K;
        float* Z_chunk = Z_chunk_.get() + t * s_.chunk_rows * d;
        float* scaled = thread_distances(t);
        const uint32_t* order = cell_order_.get();
        std::fill(R_sums, R_sums + K, 0.0f);
        std::fill(delta_O, delta_O + B * K, 0.0f);
        // The cells of a block are scattered over Z, R and the labels: their rows are fetched 16
        // cells ahead.
        // (Here in the loop: GCC drops the calls of a function that only prefetches.)
        constexpr uint64_t ahead = 16;
        for (uint64_t q = q0; q < q1; ++q) {
            if (q + ahead < q1) {
                const uint32_t next = order[q + ahead];
                const char* z_row = reinterpret_cast<const char*>(a_.Z.row(next));
                const char* r_row = reinterpret_cast<const char*>(a_.R.row(next));
                for (uint64_t offset = 0; offset < d * sizeof(float); offset += 64) __builtin_prefetch(z_row + offset);
                for (uint64_t offset = 0; offset < K * sizeof(float); offset += 64) __builtin_prefetch(r_row + offset);
                __builtin_prefetch(a_.batch_labels.data() + next);
            }
            const uint32_t i = order[q];
            const float* z = a_.Z.row(i);
            float* gathered = Z_chunk + (q - q0) * d;
            for (uint64_t p = 0; p < d; ++p) gathered[p] = z[p];
            add_to(R_sums, a_.R.row(i), K);
            subtract_from(delta_O + a_.batch_labels[i] * K, a_.R.row(i), K);
        }
        for (uint64_t b = 0; b < B; ++b) {
            const float* E = E_.get() + b * K;
            const float* O = O_.get() + b * K;
            const float* dO = delta_O + b * K;
            float* dE = delta_E + b * K;
            const VF share = splat(Pr_b_[b]);
            diversity_factors(ratio + b * K, K, theta_batch_[b], [&](uint64_t k, uint32_t n) {
                const VF m = share * lanes_at(R_sums + k, n);
                const VF E_other = lanes_at(E + k, n) - m;
                lanes_to(dE + k, -m, n);
                return (splat(1.0f) + E_other) /
                       (((lanes_at(O + k, n) + lanes_at(dO + k, n)) + splat(1.0f)) + E_other);
            });
        }
        chunk_product(Z_chunk, L, two_over_sigma_, scaled);
        std::fill(R_sums, R_sums + K, 0.0f);
        for (uint64_t q = q0; q < q1; ++q) {
            const uint32_t i = order[q];
            const uint64_t b = a_.batch_labels[i];
            float* r = a_.R.row(i);
            block_assignment(scaled + (q - q0) * K, ratio + b * K, exp_neg_two_over_sigma_, r, K);
            add_to(R_sums, r, K);
            add_to(delta_O + b * K, r, K);
        }
        for (uint64_t b = 0; b < B; ++b) {
            float* dE = delta_E + b * K;
            const float share = Pr_b_[b];
            for (uint64_t k = 0; k < K; ++k) dE[k] = R_sums[k] * share + dE[k];
        }
    }

    // The ridge correction: per cluster the coefficients from assignment-weighted sums of PCs
    // (chunk partials, combined in chunk order), then every cell corrected from PCs.
    void correct() {
        const uint64_t K = s_.K, B = s_.B, B1 = B + 1, d = s_.d;
        identity(inv_cov_2_.get(), B1);
        // The chunk partials of several clusters at a time, so that a chunk's rows of PCs are read
        // once per group: in Y_chunk (free until the next clustering) or in R_scaled_PCs_chunk,
        // as [chunk][cluster of the group][batch][component].
        const bool in_Y_chunk = Y_chunk_.size() > R_scaled_PCs_chunk_.size();
        float* partials = in_Y_chunk ? Y_chunk_.get() : R_scaled_PCs_chunk_.get();
        const uint64_t per_cluster = s_.num_chunks * B * d;
        const uint64_t capacity = std::max(Y_chunk_.size(), R_scaled_PCs_chunk_.size());
        const uint64_t group = std::min<uint64_t>(K, capacity / per_cluster);
        for (uint64_t k0 = 0; k0 < K; k0 += group) {
            const uint64_t G = std::min(group, K - k0), stride = G * B * d;
            for_items(chunk_team_, s_.num_chunks, [&](uint64_t c, uint32_t) {
                float* part = partials + c * stride;
                std::fill(part, part + stride, 0.0f);
                const uint64_t first = chunk_start(c), L = chunk_length(c);
                for (uint64_t i = first; i < first + L; ++i) {
                    const float* pcs = a_.PCs.row(i);
                    const float* r = a_.R.row(i) + k0;
                    float* row = part + a_.batch_labels[i] * d;
                    for (uint64_t g = 0; g < G; ++g) add_scaled(row + g * B * d, pcs, r[g], d);
                }
            });
            for (uint64_t g = 0; g < G; ++g) {
                const uint64_t k = k0 + g;
                ridge_inverse(O_.get(), E_.get(), K, k, N_b_.get(), B, p_.alpha, inv_cov_1_.get(), inv_cov_2_.get(),
                              inv_cov_.get());
                weighted_totals(partials + g * B * d, stride, k);
                ridge_coefficients(R_scaled_PCs_.get(), inv_cov_.get(), W_.get() + k * B1 * d, d, B);
            }
        }
        full_team_.for_shares(s_.N, [&](uint64_t begin, uint64_t end) {
            for (uint64_t i = begin; i < end; ++i) correct_cell(a_, W_.get(), B, i);
        });
    }

    // R_scaled_PCs[p][b] = Σ over chunks in order of the chunk partials (0 for a batch not in use
    // in cluster k), R_scaled_PCs[p][B] = their sum over the batches in order; a team over the
    // components.
    void weighted_totals(const float* partials, uint64_t stride, uint64_t k) {
        const uint64_t K = s_.K, B = s_.B, B1 = B + 1, d = s_.d;
        float* RS = R_scaled_PCs_.get();
        full_team_.for_shares(d, [&](uint64_t p0, uint64_t p1) {
            for (uint64_t b = 0; b < B; ++b) {
                for (uint64_t p = p0; p < p1; ++p) RS[p * B1 + b] = 0.0f;
                if (!in_use(N_b_[b], O_[b * K + k])) continue;
                for (uint64_t c = 0; c < s_.num_chunks; ++c) {
                    const float* part = partials + c * stride + b * d;
                    for (uint64_t p = p0; p < p1; ++p) RS[p * B1 + b] += part[p];
                }
            }
            for (uint64_t p = p0; p < p1; ++p) {
                float total = 0.0f;
                for (uint64_t b = 0; b < B; ++b)
                    if (in_use(N_b_[b], O_[b * K + k])) total += RS[p * B1 + b];
                RS[p * B1 + B] = total;
            }
        });
    }

    const HarmonyArrays& a_;
    const HarmonyParams& p_;
    const HarmonySizes s_;
    const uint32_t num_threads_;
    const Team chunk_team_;  // T = min(num_threads, num_chunks), for regions over chunks
    const Team full_team_;   // num_threads, for regions over clusters, components and cells
    uint64_t max_chunks_per_block_ = 0;
    float two_over_sigma_ = 0.0f;
    float exp_neg_two_over_sigma_ = 0.0f;
    Scratch<uint32_t> N_b_, cell_order_;
    Scratch<float> Pr_b_, theta_batch_, cluster_diversity_penalty_, E_, O_, diversity_, R_sums_, kmeans_errors_,
        entropy_terms_, delta_O_, delta_E_, ratio_, Y_chunk_, Z_chunk_, distance_buffer_, inv_cov_1_, inv_cov_2_,
        inv_cov_, R_scaled_PCs_, R_scaled_PCs_chunk_, W_;
};

inline void harmony(Matrix<const float> PCs, Matrix<float> Z, Matrix<float> Y, Matrix<float> R,
                    std::span<const uint32_t> batch_labels, const HarmonyParams& params, uint32_t num_threads) {
    const HarmonyArrays arrays{PCs, Z, Y, R, batch_labels};
    ThreadedHarmony(arrays, params, num_threads).run();
}

}  // namespace vardle::harmonize
