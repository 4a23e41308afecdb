// The work arrays of one irlba call, allocated once in a fixed order and never cleared (every
// step writes before it reads), the roles of the two left and two right bases, and the
// decomposition of the projected matrix B by LAPACK's divide-and-conquer SVD (sgesdd) with its
// workspace query.
#pragma once

#include "../common/blas.hpp"
#include "../common/error.hpp"
#include "../common/scratch.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <new>
#include <span>
#include <utility>

namespace vardle::eigenbasis {

// Raises unless sgesdd returned INFO 0: a failed decomposition must not turn into components.
inline void require_decomposed(int info, const char* what) {
    if (info < 0)
        raise(ValueError, format("sgesdd rejected argument %d of %s; the matrix may hold values that are not "
                                 "finite (NaN or infinity)", -info, what));
    if (info > 0)
        raise(RuntimeError, format("sgesdd did not converge on %s (INFO = %d); the matrix may hold values that are "
                                   "not finite (NaN or infinity)", what, info));
}

struct Workspace {
    uint64_t n;   // num_cells
    uint32_t G;   // num_genes
    uint32_t m;   // subspace_size
    uint64_t chunk_size;

    Scratch<float> clipped_stddev, U_first, U_second, V_first, V_second, B, Ub, Sb, Vbt, remainder;
    Scratch<int> iwork;
    int lwork = 0;
    Scratch<float> work_svd;
    Scratch<float> work;  // the reorthogonalization coefficients of a step
    uint64_t num_blocks = 0;
    Scratch<float> block_sums, partial_work;

    // The roles: the current bases and the buffers the restart writes into.
    float* U = nullptr;
    float* U_new = nullptr;
    float* V = nullptr;
    float* V_new = nullptr;

    Workspace(uint64_t num_cells, uint32_t num_genes, uint32_t subspace_size, uint64_t chunk)
        : n(num_cells), G(num_genes), m(subspace_size), chunk_size(chunk) {
        const uint64_t cells_by_m = n * m, genes_by_m = uint64_t{G} * m, wide = uint64_t{m} * (m + 1);
        clipped_stddev = Scratch<float>(G);
        U_first = Scratch<float>(cells_by_m);
        U_second = Scratch<float>(cells_by_m);
        V_first = Scratch<float>(genes_by_m);
        V_second = Scratch<float>(genes_by_m);
        B = Scratch<float>(wide);
        Ub = Scratch<float>(uint64_t{m} * m);
        Sb = Scratch<float>(m);
        Vbt = Scratch<float>(wide);
        remainder = Scratch<float>(G);
        iwork = Scratch<int>(uint64_t{8} * m);
        float optimal = 0.0f;
        require_decomposed(blas::sgesdd('S', m_int(), m_int() + 1, B.data(), m_int(), Sb.data(), Ub.data(), m_int(),
                                        Vbt.data(), m_int(), &optimal, -1, iwork.data()),
                           "the workspace query");
        if (!(optimal >= 1.0f && optimal < 2147483648.0f))
            raise(MemoryError, format("sgesdd asks for a workspace of %g floats, which a 32-bit count cannot hold",
                                      static_cast<double>(optimal)));
        lwork = static_cast<int>(optimal);
        work_svd = Scratch<float>(static_cast<uint64_t>(lwork));
        work = Scratch<float>(uint64_t{m} + 1);
        num_blocks = (n - 1) / chunk_size + 1;
        block_sums = Scratch<float>(num_blocks);
        partial_work = Scratch<float>(num_blocks * m);
        U = U_first.data();
        U_new = U_second.data();
        V = V_first.data();
        V_new = V_second.data();
    }

    int m_int() const { return static_cast<int>(m); }
    float& b(uint32_t row, uint32_t col) const { return B.data()[row + size_t{col} * m]; }
    float* U_col(uint32_t j) const { return U + size_t{j} * n; }
    float* V_col(uint32_t j) const { return V + size_t{j} * G; }
    const float* sigma() const { return clipped_stddev.data(); }

    void clear_B() const { std::fill(B.data(), B.data() + B.size(), 0.0f); }

    // Sb, Ub and Vbt from B by sgesdd (JOBZ S, M = m, N = m + 1, all leading dimensions m). B is
    // overwritten.
    void decompose() const {
        require_decomposed(blas::sgesdd('S', m_int(), m_int() + 1, B.data(), m_int(), Sb.data(), Ub.data(), m_int(),
                                        Vbt.data(), m_int(), work_svd.data(), lwork, iwork.data()),
                           "the projected bidiagonal matrix");
    }
};

}  // namespace vardle::eigenbasis
