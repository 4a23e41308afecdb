// Products of a tall column-major matrix (one row per cell) with a small one, the rows shared out
// over a team: out(i, j) = Σ_l A(i, l) · B(l, j), each element a sum over l in ascending order
// from 0, formed by one thread, so every team size gives the same bits. The output is
// column-major (the restart's new left vectors) or row-major (the component scores).
#pragma once

#include "../common/team.hpp"
#include "lanes.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>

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

// Rows [i0, i0 + rows) × columns [j0, j0 + Cols) of out, rows ≤ kRows: the rows of A are read
// kRows at a time (one vector) and multiplied into Cols accumulators.
template <size_t Cols, bool RowMajor>
inline void dense_tile(const DenseOperands& o, size_t c, size_t i0, size_t rows, size_t j0) {
    constexpr size_t kRows = 8;
    float acc[Cols][kRows] = {};
    if (rows == kRows) {
        for (size_t l = 0; l < c; ++l) {
            const float* a = o.A + i0 + l * o.ldA;
            for (size_t jj = 0; jj < Cols; ++jj) {
                const float b = o.B[l + (j0 + jj) * o.ldB];
                for (size_t r = 0; r < kRows; ++r) acc[jj][r] = madd(a[r], b, acc[jj][r]);
            }
        }
    } else {
        for (size_t l = 0; l < c; ++l) {
            const float* a = o.A + i0 + l * o.ldA;
            for (size_t jj = 0; jj < Cols; ++jj) {
                const float b = o.B[l + (j0 + jj) * o.ldB];
                for (size_t r = 0; r < rows; ++r) acc[jj][r] = madd(a[r], b, acc[jj][r]);
            }
        }
    }
    for (size_t jj = 0; jj < Cols; ++jj)
        for (size_t r = 0; r < rows; ++r) {
            if constexpr (RowMajor)
                o.out[(i0 + r) * o.ldO + j0 + jj] = acc[jj][r];
            else
                o.out[i0 + r + (j0 + jj) * o.ldO] = acc[jj][r];
        }
}

template <bool RowMajor>
void dense_rows(const Team& team, int32_t a, uint32_t b, int32_t c, const DenseOperands& o) {
    if (a < 1 || b == 0) return;
    const size_t inner = c > 0 ? static_cast<size_t>(c) : 0;
    auto rows = [&](uint64_t begin, uint64_t end) {
        for (uint64_t i0 = begin; i0 < end; i0 += 8) {
            const size_t count = std::min<uint64_t>(8, end - i0);
            uint32_t j0 = 0;
            for (; j0 + 8 <= b; j0 += 8) dense_tile<8, RowMajor>(o, inner, i0, count, j0);
            for (; j0 < b; ++j0) dense_tile<1, RowMajor>(o, inner, i0, count, j0);
        }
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
