// irlba: the k leading principal components of a float32 sparse cells-by-genes matrix, centred and
// scaled per gene inside its products, by implicitly restarted Lanczos bidiagonalization. The
// driver checks the call, allocates the work arrays, chooses the formulation (one thread with the
// lock held, or the parallel one whose results do not depend on num_threads) and writes PCs.
#pragma once

#include "../common/arrays.hpp"
#include "../common/basekit_ops.hpp"
#include "../common/error.hpp"
#include "../common/team.hpp"
#include "gene_scale.hpp"
#include "lanczos.hpp"
#include "parallel.hpp"
#include "products.hpp"
#include "restart.hpp"
#include "scores.hpp"
#include "triplet.hpp"
#include "workspace.hpp"

#include <algorithm>
#include <cinttypes>
#include <cstdint>
#include <span>

namespace vardle::eigenbasis {

inline constexpr uint64_t kMaxBlasCount = 2147483647;

// Everything about the sizes that would make a work array empty, a count overflow or a pass read
// or write outside an array, raised before anything is allocated or written.
inline void check_sizes(uint64_t num_cells, uint32_t num_genes, uint32_t k, uint32_t m, uint64_t chunk_size,
                        const Matrix<float>& PCs) {
    require_scratch(num_genes);      // clipped_stddev
    require_scratch(num_cells == 0 || m == 0 ? 0 : 1);  // U
    if (num_cells > kMaxBlasCount)
        raise(ValueError, format("num_cells is %" PRIu64 ", but BLAS counts cells in signed 32-bit integers (at "
                                 "most 2147483647)", num_cells));
    if (num_genes > kMaxBlasCount)
        raise(ValueError, format("num_genes is %u, but BLAS counts genes in signed 32-bit integers (at most "
                                 "2147483647)", num_genes));
    if (m > 65535 || uint64_t{num_genes} * m > UINT32_MAX)
        raise(ValueError, format("subspace_size is %u: with %u genes the work arrays would hold 2^32 entries or "
                                 "more (subspace_size may be at most 65535, and num_genes x subspace_size below "
                                 "2^32)", m, num_genes));
    if (k > m) raise(ValueError, format("k is %u, larger than subspace_size (%u)", k, m));
    if (chunk_size == 0) raise(ValueError, "chunk_size is 0; a block of cells needs at least one cell");
    if (PCs.data == nullptr)
        raise(TypeError, format("PCs is None, but the call writes %u scores for each of %" PRIu64 " cells", k,
                                num_cells));
    if (PCs.cols != k || PCs.rows < num_cells)
        raise(ValueError, format("PCs has shape (%zu, %zu), but the call writes %u scores for each of %" PRIu64
                                 " cells: it needs k columns and at least num_cells rows",
                                 PCs.rows, PCs.cols, k, num_cells));
}

inline TripletNames triplet_names(const char* suffix, bool cell_lines) {
    return cell_lines ? TripletNames{suffix, "CSR", "cell", "row", "genes"}
                      : TripletNames{suffix, "CSC", "gene", "column", "cells"};
}

template <class Index>
bool same_arrays(const Triplet<Index>& a, const Triplet<Index>& b) {
    return a.data.data() == b.data.data() && a.data.size() == b.data.size() && a.indices.data() == b.indices.data() &&
           a.indices.size() == b.indices.size() && a.indptr.data() == b.indptr.data() &&
           a.indptr.size() == b.indptr.size();
}

template <class Index>
bool irlba(std::span<const float> data_matvec, std::span<const Index> indices_matvec,
           std::span<const Index> indptr_matvec, std::span<const float> data_rmatvec,
           std::span<const Index> indices_rmatvec, std::span<const Index> indptr_rmatvec, uint64_t num_cells,
           uint32_t num_genes, uint32_t k, uint32_t subspace_size, float tolerance, uint32_t max_iterations,
           uint64_t seed, bool match_parallel, bool is_csr, uint32_t num_threads, uint64_t chunk_size,
           Matrix<float> PCs) {
    basekit::RngState state = basekit::srand(seed);
    const uint32_t m = subspace_size;
    check_sizes(num_cells, num_genes, k, m, chunk_size, PCs);

    const bool single_thread = num_threads == 1 && !match_parallel;
    const uint32_t T = num_threads == 0 ? Team::default_size() : num_threads;
    const Triplet<Index> mv{data_matvec, indices_matvec, indptr_matvec};
    const Triplet<Index> rmv{data_rmatvec, indices_rmatvec, indptr_rmatvec};
    // The single-thread formulation reads both triplets in the form is_csr names; the parallel one
    // the matvec triplet by cells and the rmatvec triplet by genes.
    const bool mv_by_cells = single_thread ? is_csr : true;
    const bool rmv_by_cells = single_thread ? is_csr : false;
    const uint32_t check_threads = single_thread ? 1 : T;
    auto check = [&](const Triplet<Index>& s, const char* suffix, bool by_cells, bool all_indices) {
        check_triplet(s, by_cells ? num_cells : num_genes, by_cells ? num_genes : num_cells,
                      triplet_names(suffix, by_cells), all_indices, check_threads);
    };
    check(mv, "matvec", mv_by_cells, single_thread && is_csr);
    if (!(single_thread && same_arrays(mv, rmv))) check(rmv, "rmatvec", rmv_by_cells, false);

    const blas::OneBlasThread blas_threads;
    Workspace w(num_cells, num_genes, m, chunk_size);
    const LoopSettings settings{k, tolerance, max_iterations};
    const auto cells_cap = static_cast<uint32_t>(std::min<uint64_t>(T, num_cells));
    const uint32_t genes_cap = std::min(T, num_genes);
    const uint32_t num_threads_or_cells = cells_cap;

    if (single_thread) {
        if (is_csr)
            clipped_stddev_csr(data_matvec, indices_matvec, num_cells, num_genes, w.clipped_stddev.span());
        else
            clipped_stddev_csc(rmv, num_cells, w.clipped_stddev.span(), {}, Team::serial());
        SingleThreadFormulation<Index> formulation{w, mv, rmv, is_csr ? matvec_csr<Index> : matvec_csc<Index>,
                                                   is_csr ? rmatvec_csr<Index> : rmatvec_csc<Index>};
        start_vector(w, state);
        const LoopEnd end = iterate(w, formulation, settings);
        scores_single_thread(w, end, k, PCs);
        return end.converged;
    }

    const uint32_t num_matvec_threads = is_csr ? cells_cap : genes_cap;
    const uint32_t num_rmatvec_threads = is_csr ? genes_cap : cells_cap;
    Scratch<uint32_t> matvec_offsets(uint64_t{num_matvec_threads} + 1);
    make_line_ranges(indptr_matvec, matvec_offsets.span(), num_matvec_threads);
    Scratch<uint32_t> rmatvec_offsets(uint64_t{num_rmatvec_threads} + 1);
    make_line_ranges(indptr_rmatvec, rmatvec_offsets.span(), num_rmatvec_threads);
    Scratch<float> gene_lanes(uint64_t{num_genes} * kLanes);
    Scratch<size_t> gene_positions(num_genes);
    // The lock stays released from the gene scaling to the scores: each region that took it back
    // at its end waited for the interpreter's switch interval whenever another Python thread ran.
    const LockReleased lock;
    clipped_stddev_csc(rmv, num_cells, w.clipped_stddev.span(), rmatvec_offsets.span(),
                       num_rmatvec_threads > 1 ? team_of(num_rmatvec_threads, false) : Team::serial().without_lock());
    start_vector(w, state);
    ParallelFormulation<Index> formulation(w, mv, rmv, matvec_offsets.span(), rmatvec_offsets.span(), lock,
                                           {gene_lanes.data(), gene_positions.data()}, T, num_threads_or_cells);
    const LoopEnd end = iterate(w, formulation, settings);
    scores_parallel(team_of(num_threads_or_cells, false), w, end, k, PCs);
    return end.converged;
}

}  // namespace vardle::eigenbasis
