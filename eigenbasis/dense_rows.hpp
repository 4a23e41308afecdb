// Products of a tall column-major matrix (one row per cell) with a small one, the rows shared out
// over a team: out(i, j) = Σ_l A(i, l) · B(l, j), each element a sum over l in ascending order
// from 0 (fused as madd), formed by one thread, so every team size and every tiling gives the
// same bits. The output is column-major (the restart's new left vectors) or row-major (the
// component scores).
#pragma once

#include "../common/team.hpp"
#include "lanes.hpp"

#include <immintrin.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace vardle::eigenbasis {

struct DenseOperands {
    const float* A;  // a × c, element (i, l) at i + l·ldA
    size_t ldA;
    const float* B;  // c × b, element (l, j) at l + j·ldB
    size_t ldB;
    float* out;      // a × b: (i, j) at i + j·ldO (column-major) or i·ldO + j (row-major)
    size_t ldO;
};

namespace dense {

// Eight rows of one column: one vector (kept out of function signatures, whose ABI for 32-byte
// vectors differs between levels).
using Rows8 = float __attribute__((vector_size(32)));

// Rows [i0, i0 + 8) × columns [j0, j0 + Cols) of out: A's eight rows are loaded once per l and
// multiplied into Cols accumulators that stay in registers.
template <size_t Cols, bool RowMajor>
inline void tile8(const DenseOperands& o, size_t c, size_t i0, size_t j0) {
    Rows8 acc[Cols] = {};
    const float* a = o.A + i0;
    const float* b = o.B + j0 * o.ldB;
    for (size_t l = 0; l < c; ++l) {
        Rows8 rows;
        std::memcpy(&rows, a + l * o.ldA, sizeof rows);
#pragma GCC unroll 8
        for (size_t jj = 0; jj < Cols; ++jj) {
            // acc + rows · B(l, j0 + jj), rounded as madd rounds.
#if defined(__FMA__)
            acc[jj] = (Rows8)_mm256_fmadd_ps((__m256)rows, _mm256_set1_ps(b[l + jj * o.ldB]), (__m256)acc[jj]);
#else
            acc[jj] = rows * b[l + jj * o.ldB] + acc[jj];
#endif
        }
    }
    for (size_t jj = 0; jj < Cols; ++jj) {
        if constexpr (RowMajor) {
            for (size_t r = 0; r < 8; ++r) o.out[(i0 + r) * o.ldO + j0 + jj] = acc[jj][r];
        } else {
            std::memcpy(o.out + i0 + (j0 + jj) * o.ldO, &acc[jj], sizeof(Rows8));
        }
    }
}

template <bool RowMajor>
inline void tile8_columns(const DenseOperands& o, size_t c, size_t i0, size_t j0, size_t cols) {
    switch (cols) {
        case 1: return tile8<1, RowMajor>(o, c, i0, j0);
        case 2: return tile8<2, RowMajor>(o, c, i0, j0);
        case 3: return tile8<3, RowMajor>(o, c, i0, j0);
        case 4: return tile8<4, RowMajor>(o, c, i0, j0);
        case 5: return tile8<5, RowMajor>(o, c, i0, j0);
        case 6: return tile8<6, RowMajor>(o, c, i0, j0);
        case 7: return tile8<7, RowMajor>(o, c, i0, j0);
        default: return tile8<8, RowMajor>(o, c, i0, j0);
    }
}

// One row, one column: the same sum, for the rows of a share that do not fill eight.
template <bool RowMajor>
inline void single(const DenseOperands& o, size_t c, size_t i, size_t j) {
    float acc = 0.0f;
    for (size_t l = 0; l < c; ++l) acc = madd(o.A[i + l * o.ldA], o.B[l + j * o.ldB], acc);
    if constexpr (RowMajor)
        o.out[i * o.ldO + j] = acc;
    else
        o.out[i + j * o.ldO] = acc;
}

template <bool RowMajor>
void dense_rows(const Team& team, int32_t a, uint32_t b, int32_t c, const DenseOperands& o) {
    if (a < 1 || b == 0) return;
    const size_t inner = c > 0 ? static_cast<size_t>(c) : 0;
    auto rows = [&](uint64_t begin, uint64_t end) {
        uint64_t i0 = begin;
        for (; i0 + 8 <= end; i0 += 8)
            for (size_t j0 = 0; j0 < b; j0 += 8) tile8_columns<RowMajor>(o, inner, i0, j0, std::min<size_t>(8, b - j0));
        for (; i0 < end; ++i0)
            for (size_t j = 0; j < b; ++j) single<RowMajor>(o, inner, i0, j);
    };
    team.run([&](uint32_t t) {
        const ItemRange mine = team.share(static_cast<uint64_t>(a), t);
        if (mine.begin < mine.end) rows(mine.begin, mine.end);
    });
}

}  // namespace dense

// Column-major out (the restart's U_new = U · Ub[:, :b]).
inline void dense_rows_product(const Team& team, int32_t a, uint32_t b, int32_t c, const DenseOperands& o) {
    dense::dense_rows<false>(team, a, b, c, o);
}

// Row-major out (the scores PCs = U · (Ub diag(Sb))[:, :b]).
inline void dense_rows_product_t(const Team& team, int32_t a, uint32_t b, int32_t c, const DenseOperands& o) {
    dense::dense_rows<true>(team, a, b, c, o);
}

}  // namespace vardle::eigenbasis
