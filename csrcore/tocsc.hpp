// CSR to CSC conversion into caller-allocated arrays, with the same result for every team size.
#pragma once

#include "../common/team.hpp"
#include "entry_access.hpp"

#include <algorithm>
#include <cinttypes>
#include <cstdint>
#include <span>
#include <type_traits>
#include <vector>

namespace vardle::csrcore {

namespace tocsc_detail {

// The sizes that the conversion relies on, checked before anything is written: with them, and
// with row pointers that start at 0 and never decrease (checked as the rows are counted), every
// write lands inside Bp, Bi and Bx.
template <class Index, class Bits>
uint64_t checked_nnz(uint32_t n_row, uint32_t n_col, std::span<const Index> Ap, std::span<const Index> Aj,
                     std::span<const Bits> Ax, std::span<Index> Bp, std::span<Index> Bi, std::span<Bits> Bx) {
    require_entries(Ap, n_row + uint64_t{1}, "Ap");
    require_entries(Bp, n_col + uint64_t{1}, "Bp");
    if (Ap[0] != 0)
        raise(ValueError, format("Ap[0] = %lld, but row pointers must start at 0", static_cast<long long>(Ap[0])));
    const Index nnz = Ap[n_row];
    if (nnz < 0)
        raise(ValueError, format("Ap[%u] = %lld is negative", n_row, static_cast<long long>(nnz)));
    const auto n = static_cast<uint64_t>(nnz);
    require_entries(Aj, n, "Aj");
    require_entries(Ax, n, "Ax");
    require_entries(Bi, n, "Bi");
    require_entries(Bx, n, "Bx");
    return n;
}

template <class Index>
[[noreturn]] void raise_column_outside(uint64_t position, Index col, uint32_t n_col) {
    raise(IndexError, format("Aj[%" PRIu64 "] = %lld is out of bounds for a matrix of %u columns", position,
                                   static_cast<long long>(col), n_col));
}

template <class Index>
inline void require_column(uint64_t position, Index col, uint32_t n_col) {
    if (static_cast<std::make_unsigned_t<Index>>(col) >= n_col) raise_column_outside(position, col, n_col);
}

// Turns the column counts Bp[0 ... n_col) into column pointers, Bp[n_col] = nnz.
template <class Index>
void column_pointers(std::span<Index> Bp, uint32_t n_col, uint64_t nnz) {
    Index cumsum = 0;
    for (uint32_t col = 0; col < n_col; ++col) {
        const Index count = Bp[col];
        Bp[col] = cumsum;
        cumsum += count;
    }
    Bp[n_col] = static_cast<Index>(nnz);
}

template <class Index, class Bits>
void serial(uint32_t n_row, uint32_t n_col, uint64_t nnz, std::span<const Index> Ap, std::span<const Index> Aj,
            std::span<const Bits> Ax, std::span<Index> Bp, std::span<Index> Bi, std::span<Bits> Bx) {
    for (uint64_t row = 0; row < n_row; ++row) require_ordered_line(row, Ap[row], Ap[row + 1], kRowsOfA);
    std::fill(Bp.begin(), Bp.begin() + n_col, Index{0});
    for (uint64_t n = 0; n < nnz; ++n) {
        const Index col = Aj[n];
        require_column(n, col, n_col);
        ++Bp[static_cast<size_t>(col)];
    }
    column_pointers(Bp, n_col, nnz);
    // Bp serves as the running write position of every column during the scatter.
    for (uint64_t row = 0; row < n_row; ++row) {
        const Index end = Ap[row + 1];
        for (Index jj = Ap[row]; jj < end; ++jj) {
            const Index dest = Bp[static_cast<size_t>(Aj[jj])]++;
            Bi[dest] = static_cast<Index>(row);
            Bx[dest] = Ax[jj];
        }
        poll_every(row);
    }
    for (uint32_t col = n_col; col > 0; --col) Bp[col] = Bp[col - 1];
    Bp[0] = 0;
}

template <class Index, class Bits>
void parallel(const Team& team, uint32_t n_row, uint32_t n_col, uint64_t nnz, std::span<const Index> Ap,
              std::span<const Index> Aj, std::span<const Bits> Ax, std::span<Index> Bp, std::span<Index> Bi,
              std::span<Bits> Bx) {
    // The outer tables are made with the lock held, so a failure raises before any region; each
    // thread sizes its own tables inside the count region.
    PerThread<uint32_t> thread_col_counts(team);
    PerThread<Index> thread_col_offsets(team);
    const std::span<const Index> indptr = Ap.first(n_row + size_t{1});
    const uint32_t T = team.size();

    // Count region: every thread counts the columns of its rows. A failure here (an allocation, a
    // malformed row) is raised before anything is written.
    team.run([&](uint32_t t) {
        const std::span<uint32_t> col_counts = thread_col_counts.make(t, n_col, 0u);
        thread_col_offsets.make(t, n_col);
        const basekit::ThreadRange rows = basekit::get_thread_offset(indptr, t, T);
        for (uint64_t row = rows.start; row < rows.end; ++row) {
            const Index start = indptr[row], end = indptr[row + 1];
            require_ordered_line(row, start, end, kRowsOfA);
            for (Index jj = start; jj < end; ++jj) {
                const Index col = Aj[jj];
                require_column(static_cast<uint64_t>(jj), col, n_col);
                ++col_counts[static_cast<size_t>(col)];
            }
        }
    });

    // Nothing in the phases below raises but a poll of the scatter, so no phase asks whether the
    // region stopped: every thread scatters all of its rows unless its own poll stops it.
    team.run(
        // Column sums, static split over the columns.
        [&](uint32_t t) {
            const ItemRange cols = team.share(n_col, t);
            for (uint64_t col = cols.begin; col < cols.end; ++col)
                Bp[col] = thread_col_counts.template sum<Index>(col);
        },
        // Column pointers, in the calling thread.
        [&](uint32_t t) {
            if (t == 0) column_pointers(Bp, n_col, nnz);
        },
        // Scatter: thread t writes each column's entries after those of threads 0 ... t - 1,
        // whose rows all come before its own.
        [&](uint32_t t) {
            Index* offsets = thread_col_offsets[t].data();
            const Index* starts = Bp.data();
#pragma omp simd
            for (uint32_t col = 0; col < n_col; ++col) offsets[col] = starts[col];
            for (uint32_t u = 0; u < t; ++u) {
                const uint32_t* counts = thread_col_counts[u].data();
#pragma omp simd
                for (uint32_t col = 0; col < n_col; ++col) offsets[col] += static_cast<Index>(counts[col]);
            }
            const basekit::ThreadRange rows = basekit::get_thread_offset(indptr, t, T);
            for (uint64_t row = rows.start; row < rows.end; ++row) {
                const Index end = indptr[row + 1];
                for (Index jj = indptr[row]; jj < end; ++jj) {
                    const Index dest = offsets[Aj[jj]]++;
                    Bi[dest] = static_cast<Index>(row);
                    Bx[dest] = Ax[jj];
                }
                team.poll(row);
            }
        });
}

}  // namespace tocsc_detail

template <class Index, class Bits>
void csr_tocsc(uint32_t n_row, uint32_t n_col, std::span<const Index> Ap, std::span<const Index> Aj,
               std::span<const Bits> Ax, std::span<Index> Bp, std::span<Index> Bi, std::span<Bits> Bx,
               uint32_t num_threads) {
    const uint64_t nnz = tocsc_detail::checked_nnz(n_row, n_col, Ap, Aj, Ax, Bp, Bi, Bx);
    const Team team = Team::capped(num_threads, n_row);
    if (!team.parallel())
        tocsc_detail::serial(n_row, n_col, nnz, Ap, Aj, Ax, Bp, Bi, Bx);
    else
        tocsc_detail::parallel(team, n_row, n_col, nnz, Ap, Aj, Ax, Bp, Bi, Bx);
}

}  // namespace vardle::csrcore
