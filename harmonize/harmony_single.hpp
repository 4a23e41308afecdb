// harmony_original: the same model as harmony in the calling thread, with the interpreter lock
// held except while each correction runs. Sums over cells go straight into single accumulators
// in the order the cells are visited, a block of the clustering leaves E and O as a whole before
// any of its factors is computed, and the centroids come from one product over all cells. Its
// BLAS calls run on the calling thread alone.
#pragma once

#include "../common/basekit_ops.hpp"
#include "../common/random.hpp"
#include "harmony_model.hpp"
#include "row_norm.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace vardle::harmonize {

// Per-batch, per-cluster tables O_ (assignment mass observed) and E_ (mass expected) link the
// steps: initialize builds them, update_block keeps them current, and penalty and correct read
// them. The object holds references to the arrays and parameters, so both must outlive it.
class SingleHarmony {
public:
    SingleHarmony(const HarmonyArrays& a, const HarmonyParams& p) : a_(a), p_(p), s_(harmony_sizes(a, p, 1, true)) {
        const uint64_t N = s_.N, d = s_.d, K = s_.K, B = s_.B, B1 = B + 1;
        N_b_ = Scratch<uint32_t>(B);
        cell_order_ = Scratch<uint32_t>(N);
        Pr_b_ = Scratch<float>(B);
        theta_batch_ = Scratch<float>(B);
        cluster_diversity_penalty_ = Scratch<float>(K);
        R_sums_ = Scratch<float>(K);
        distances_ = Scratch<float>(scratch_size(N, K));
        E_ = Scratch<float>(scratch_size(B, K));
        O_ = Scratch<float>(scratch_size(B, K));
        diversity_ = Scratch<float>(scratch_size(B, K));
        Z_block_ = Scratch<float>(scratch_size(s_.block_size, d));
        ratio_ = Scratch<float>(scratch_size(B, K));
        inv_cov_2_ = Scratch<float>(scratch_size(B1, B1));
        inv_cov_1_ = Scratch<float>(scratch_size(B1, B1));
        inv_cov_ = Scratch<float>(scratch_size(B1, B1));
        // One row of B + 1 values per component: the B batch sums, then their total in slot B.
        R_scaled_PCs_ = Scratch<float>(scratch_size(d, B1));
        W_ = Scratch<float>(scratch_size(K, B1, d));
    }

    void run() {
        Stream stream(p_.seed);
        const blas::OneBlasThread one_blas_thread;
        basekit::bin_count_nogil<uint32_t>(a_.batch_labels, N_b_.span(), 1);
        batch_weights(N_b_.span(), s_.N, s_.K, p_.theta, p_.tau, Pr_b_.get(), theta_batch_.get());
        two_over_sigma_ = 2.0f / p_.sigma;
        Objective o;
        initialize(o);
        // The baseline for the first outer convergence test is the objective of the initial
        // assignments, before any clustering pass.
        float prev_objective = o.objective;
        normalize_rows_inplace(a_.Y);
        // Drawn once per run, so the blocks hold the same cells in every clustering pass.
        shuffle_inside_out(stream, cell_order_.span());
        if (p_.verbose) interpreter.print_line(initialization_line(o).c_str());
        poll_signals();
        exp_neg_two_over_sigma_ = std::exp(-two_over_sigma_);

        for (uint32_t iteration = 1; iteration <= p_.max_iterations; ++iteration) {
            cluster(o);
            correct();
            if (p_.verbose) interpreter.print_line(iteration_line(iteration, p_.max_iterations, o).c_str());
            if (outer_converged(p_.tolerance, prev_objective, o.objective)) {
                if (p_.verbose) interpreter.print_line(convergence_line(iteration).c_str());
                return;
            }
            poll_signals();
            // Clustering treats dot products with rows of Z as cosines, so the rows must have unit
            // length again after the correction. This comes after the convergence return, which
            // therefore leaves Z as correct() left it.
            normalize_rows_inplace(a_.Z);
            prev_objective = o.objective;
        }
        if (p_.verbose) interpreter.print_line(failure_line(p_.max_iterations).c_str());
    }

private:
    // distances[j][k] = alpha × ⟨Y_k, row j⟩ for the L rows at `rows`.
    void product(const float* rows, uint64_t L, float alpha) const {
        const int K = static_cast<int>(s_.K), d = static_cast<int>(s_.d);
        // BLAS sees column-major data, so the rows of Y and of the input are columns of length d,
        // and the K results for row j lie together at distances + j * K. Beta 0 overwrites the
        // previous product.
        blas::sgemm('T', 'N', K, static_cast<int>(L), d, alpha, a_.Y.data, d, rows, d, 0.0f, distances_.get(), K);
    }

    // kmeans_error and entropy_term over the chunks of the natural order, in cell order; with
    // `assign`, the initial assignments with their column and batch sums first.
    void objective_sums(Objective& o, bool assign) {
        const uint64_t K = s_.K;
        float kme = 0.0f, ent = 0.0f;
        // Chunks only limit the size of each product. With N = 2500 and chunk_size = 1000 the
        // lengths are 1000, 1000 and 500, while kme and ent run on across all three.
        for (uint64_t first = 0; first < s_.N; first += s_.chunk_size) {
            const uint64_t L = std::min(s_.chunk_size, s_.N - first);
            product(a_.Z.row(first), L, 1.0f);
            for (uint64_t j = 0; j < L; ++j) {
                const uint64_t i = first + j;
                const float* cos = distances_.get() + j * K;
                float* r = a_.R.row(i);
                // R's row must be written before objective_terms reads it. R_sums_ and O_ are only
                // added to here, so the caller has to zero them first.
                if (assign) {
                    initial_assignment(cos, r, K, two_over_sigma_);
                    add_to(R_sums_.get(), r, K);
                    add_to(O_.get() + a_.batch_labels[i] * K, r, K);
                }
                const CellTerms terms = objective_terms(cos, r, K);
                kme += terms.kmeans;
                ent += terms.entropy;
            }
        }
        o.kmeans_error = kme + kme;
        o.entropy_term = ent * p_.sigma;
    }

    // Call this after objective_sums, which sets only two terms of o; o.objective is read once
    // penalty_sums has run.
    void penalty(Objective& o) const {
        for (uint64_t bk = 0; bk < s_.B * s_.K; ++bk) {
            const float O = O_[bk], E = E_[bk];
            // The added ones keep the divisor above zero for an empty cluster. O = 30 and E = 9
            // give log(40 / 10) * 30, about 41.6; O = 0 gives 0.
            diversity_[bk] = std::log(((O + E) + 1.0f) / (E + 1.0f)) * O;
        }
        penalty_sums(diversity_.get(), theta_batch_.get(), cluster_diversity_penalty_.get(), s_.K, s_.B, p_.sigma, o);
    }

    // The only place where O_ and E_ are built from nothing. Afterwards update_block changes them
    // by differences, so they carry over from one outer iteration to the next.
    void initialize(Objective& o) {
        const uint64_t K = s_.K;
        R_sums_.fill(0.0f);
        O_.fill(0.0f);
        objective_sums(o, true);
        // Expected mass is the batch's weight times the cluster's total: 0.25 * 40 = 10.
        for (uint64_t b = 0; b < s_.B; ++b)
            for (uint64_t k = 0; k < K; ++k) E_[b * K + k] = Pr_b_[b] * R_sums_[k];
        penalty(o);
    }

    void cluster(Objective& o) {
        // Local to the call, so the convergence history starts afresh in each outer iteration.
        ConvergenceWindow window;
        const uint32_t last = p_.max_clustering_iterations;
        for (uint32_t iteration = 1; iteration <= last; ++iteration) {
            centroids();
            for (uint64_t block = 0; block < s_.num_blocks; ++block) update_block(block);
            poll_signals();
            // Without early stopping only the last pass needs an objective: with a limit of 10,
            // passes 1 to 9 skip it.
            if (!p_.early_stopping && iteration != last) continue;
            objective_sums(o, false);
            penalty(o);
            if (!p_.early_stopping) return;
            if (p_.verbose) interpreter.print_line(clustering_line(iteration, o).c_str());
            if (window.converged(iteration, o.objective, p_.clustering_tolerance)) return;
        }
    }

    // Y_k = Σ_i R[i][k] Z_i in one product, scaled by 1 / sqrt of its sum of squares (rounded
    // square root, true division).
    void centroids() {
        const int d = static_cast<int>(s_.d), K = static_cast<int>(s_.K);
        // Z is read as d × N and R as K × N, so Z times R transposed gives d × K, which is Y with
        // one centroid per row. The old centroids are overwritten.
        blas::sgemm('N', 'T', d, K, static_cast<int>(s_.N), 1.0f, a_.Z.data, d, a_.R.data, K, 0.0f, a_.Y.data, d);
        for (uint64_t k = 0; k < s_.K; ++k) {
            float* y = a_.Y.row(k);
            float q = 0.0f;
            for (uint64_t p = 0; p < s_.d; ++p) q += y[p] * y[p];
            const float scale = 1.0f / std::sqrt(q);
            for (uint64_t p = 0; p < s_.d; ++p) y[p] = y[p] * scale;
        }
    }

    // On entry and on exit O_ and E_ cover all cells, up to rounding; in between they lack this
    // block's cells. R_sums_ holds the block's old column sums first and its new ones later.
    void update_block(uint64_t block) {
        const uint64_t K = s_.K, B = s_.B, d = s_.d;
        // The last block may be short: with block_size 200 and N = 450, block 2 covers positions
        // 400 to 449.
        const uint64_t begin = block * s_.block_size, end = std::min(begin + s_.block_size, s_.N);
        const uint32_t* order = cell_order_.get();
        float* R_sums = R_sums_.get();
        R_sums_.fill(0.0f);
        for (uint64_t q = begin; q < end; ++q) {
            const uint32_t i = order[q];
            // The old row of R must be taken out here, because block_assignment overwrites it
            // below.
            subtract_from(O_.get() + a_.batch_labels[i] * K, a_.R.row(i), K);
            add_to(R_sums, a_.R.row(i), K);
            const float* z = a_.Z.row(i);
            // Shuffled cells are scattered over Z; copying their rows side by side lets one
            // product serve the block.
            std::copy(z, z + d, Z_block_.get() + (q - begin) * d);
        }
        for (uint64_t b = 0; b < B; ++b)
            for (uint64_t k = 0; k < K; ++k) E_[b * K + k] = E_[b * K + k] - R_sums[k] * Pr_b_[b];
        product(Z_block_.get(), end - begin, two_over_sigma_);
        for (uint64_t b = 0; b < B; ++b) {
            const float* E = E_.get() + b * K;
            const float* O = O_.get() + b * K;
            diversity_factors(ratio_.get() + b * K, K, theta_batch_[b], [&](uint64_t k, uint32_t n) {
                const VF e = lanes_at(E + k, n);
                // The factor shrinks as a batch becomes over-represented in a cluster: E = 9 with
                // O = 30 gives 10 / 40 = 0.25, while O = 0 gives 1.
                return (splat(1.0f) + e) / ((e + lanes_at(O + k, n)) + splat(1.0f));
            });
        }
        R_sums_.fill(0.0f);
        for (uint64_t q = begin; q < end; ++q) {
            const uint32_t i = order[q];
            const uint64_t b = a_.batch_labels[i];
            float* r = a_.R.row(i);
            // Distances are indexed by position in the block, R and the labels by cell number. The
            // factors were fixed before this loop, so one cell's new assignment does not influence
            // another's in the same block.
            block_assignment(distances_.get() + (q - begin) * K, ratio_.get() + b * K, exp_neg_two_over_sigma_, r, K);
            add_to(R_sums, r, K);
            add_to(O_.get() + b * K, r, K);
        }
        // Adding the new sums back completes the exchange, so the next block sees full tables.
        for (uint64_t b = 0; b < B; ++b)
            for (uint64_t k = 0; k < K; ++k) E_[b * K + k] = R_sums[k] * Pr_b_[b] + E_[b * K + k];
    }

    // The correction with the lock released: per cluster the weighted sums of PCs over all cells
    // in order, then the coefficients, then every cell corrected.
    void correct() {
        const uint64_t K = s_.K, B = s_.B, B1 = B + 1, d = s_.d;
        identity(inv_cov_2_.get(), B1);
        LockRelease lock;
        // Until reacquire nothing may touch the interpreter, so this stretch has no progress lines
        // or signal polls.
        lock.release();
        float* RS = R_scaled_PCs_.get();
        for (uint64_t k = 0; k < K; ++k) {
            ridge_inverse(O_.get(), E_.get(), K, k, N_b_.get(), B, p_.alpha, inv_cov_1_.get(), inv_cov_2_.get(),
                          inv_cov_.get());
            R_scaled_PCs_.fill(0.0f);
            for (uint64_t i = 0; i < s_.N; ++i) {
                const float* pcs = a_.PCs.row(i);
                const float r = a_.R(i, k);
                float* column = RS + a_.batch_labels[i];
                // The sums use the unchanging PCs rather than Z, so corrections do not compound
                // over iterations. Batches are adjacent, hence the stride: with B = 3, batch 2 of
                // component 5 is at 5 * 4 + 2 = 22.
                for (uint64_t p = 0; p < d; ++p) column[p * B1] = pcs[p] * r + column[p * B1];
            }
            for (uint64_t p = 0; p < d; ++p) {
                float total = 0.0f;
                for (uint64_t b = 0; b < B; ++b) {
                    // A batch not in use in this cluster is zeroed and left out of the total.
                    if (!in_use(N_b_[b], O_[b * K + k]))
                        RS[p * B1 + b] = 0.0f;
                    else
                        total += RS[p * B1 + b];
                }
                RS[p * B1 + B] = total;
            }
            ridge_coefficients(RS, inv_cov_.get(), W_.get() + k * B1 * d, d, B);
        }
        // Each cell is given the coefficients of all clusters, so this waits until W_ is complete.
        for (uint64_t i = 0; i < s_.N; ++i) correct_cell(a_, W_.get(), B, i);
        lock.reacquire();
    }

    const HarmonyArrays& a_;
    const HarmonyParams& p_;
    const HarmonySizes s_;
    float two_over_sigma_ = 0.0f;
    float exp_neg_two_over_sigma_ = 0.0f;
    Scratch<uint32_t> N_b_, cell_order_;
    Scratch<float> Pr_b_, theta_batch_, cluster_diversity_penalty_, R_sums_, distances_, E_, O_, diversity_, Z_block_,
        ratio_, inv_cov_2_, inv_cov_1_, inv_cov_, R_scaled_PCs_, W_;
};

// Y must hold starting centroids on entry, since the first assignments are computed from them.
// Results come back through Z, Y and R, which are modified in place.
inline void harmony_original(Matrix<const float> PCs, Matrix<float> Z, Matrix<float> Y, Matrix<float> R,
                             std::span<const uint32_t> batch_labels, const HarmonyParams& params) {
    const HarmonyArrays arrays{PCs, Z, Y, R, batch_labels};
    SingleHarmony(arrays, params).run();
}

}  // namespace vardle::harmonize
