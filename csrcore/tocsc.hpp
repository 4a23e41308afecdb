// CSR to CSC conversion into caller-allocated arrays, with the same result for every team size.
#pragma once

#include "../common/team.hpp"
#include "../common/unroll.hpp"
#include "entry_access.hpp"

#include <algorithm>
#include <bit>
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

// The column-blocked scatter. A direct scatter into many columns keeps two cache lines open per
// column (one of Bi, one of Bx): 20,000 columns make 2.5 MB, far more than an L2 cache holds, so
// nearly every store misses and waits. Rows that hold their columns in ascending order can
// instead be taken in chunks that end where the polls fall, and within a chunk the columns a
// block at a time: each pass walks every row of the chunk from its cursor up to the block's last
// column, with 2 x 128 or more lines open (16 KB and up), the next rows' pieces and each column's
// next output line prefetched. Every column still receives the entries in ascending row order and
// every entry lands where the direct scatter puts it; only the order of the writes between two
// polls changes.
struct ColumnBlocks {
    static constexpr uint32_t kNarrowest = 128;
    static constexpr uint32_t kWidest = 4096;
    // A pass should find about this many entries in a row: narrower blocks keep fewer lines open,
    // but the per-row steps grow. 6 beat 12 by a tenth at 100, 500 and 1,500 entries a row over
    // 20,000 columns.
    static constexpr uint64_t kPieceEntries = 6;
    // A chunk ends at a polling row, so that the polls fall after the same rows as in the direct
    // scatter.
    static constexpr uint64_t kChunkRows = Team::kPollPeriod;
    static constexpr uint64_t kRowsAhead = 4;

    uint32_t width = 0;  // 0: scatter directly

    // The block width for rows [first_row, end_row), whose pointers indptr holds, over n_col columns.
    template <class Index>
    static ColumnBlocks choose(std::span<const Index> indptr, uint64_t first_row, uint64_t end_row, uint32_t n_col) {
        const uint64_t num_rows = end_row - first_row;
        const auto entries = static_cast<uint64_t>(indptr[end_row] - indptr[first_row]);
        if (num_rows == 0 || entries == 0) return {};
        const auto per_block = static_cast<unsigned __int128>(kPieceEntries) * n_col * num_rows / entries;
        if (per_block >= kWidest) return {};
        const uint64_t wanted = std::max<uint64_t>(kNarrowest, std::bit_ceil(static_cast<uint64_t>(per_block) + 1));
        if (wanted > kWidest || wanted >= n_col) return {};
        return {static_cast<uint32_t>(wanted)};
    }
};

// Prefetches for reading the line of p and the one after it.
inline void prefetch_lines(const void* p) {
    const auto address = reinterpret_cast<uintptr_t>(p);
    __builtin_prefetch(p);
    __builtin_prefetch(reinterpret_cast<const void*>(address + 64));
}
// Prefetches for writing the line after the one of p.
inline void prefetch_next_line(const void* p) {
    __builtin_prefetch(reinterpret_cast<const void*>(reinterpret_cast<uintptr_t>(p) + 64), 1);
}

// Scatters rows [first_row, end_row), whose columns ascend within each row, through the running
// write positions `offsets`; `cursors` holds ColumnBlocks::kChunkRows positions.
template <class Index, class Bits, class Poll>
void scatter_by_column_blocks(uint32_t width, uint64_t first_row, uint64_t end_row, uint32_t n_col,
                              const Index* indptr, const Index* aj, const Bits* ax, Index* offsets, Index* bi,
                              Bits* bx, Index* cursors, Poll&& poll) {
    constexpr uint64_t kChunk = ColumnBlocks::kChunkRows, kAhead = ColumnBlocks::kRowsAhead;
    for (uint64_t first = first_row; first < end_row;) {
        const uint64_t last = std::min<uint64_t>(end_row, (first / kChunk + 1) * kChunk);
        const uint64_t n = last - first;
        for (uint64_t r = 0; r < n; ++r) cursors[r] = indptr[first + r];
        for (uint64_t block_end = width;; block_end += width) {
            const bool last_block = block_end >= n_col;
            const Index end_col = static_cast<Index>(std::min<uint64_t>(block_end, n_col));
            for (uint64_t r = 0; r < n; ++r) {
                if (r + kAhead < n) {
                    const Index ahead = cursors[r + kAhead];
                    prefetch_lines(aj + ahead);
                    prefetch_lines(ax + ahead);
                }
                const auto row = static_cast<Index>(first + r);
                const Index end = indptr[first + r + 1];
                Index jj = cursors[r];
                for (; jj < end; ++jj) {
                    const Index col = aj[jj];
                    if (col >= end_col) break;
                    const Index dest = offsets[col]++;
                    prefetch_next_line(bi + dest);
                    prefetch_next_line(bx + dest);
                    bi[dest] = row;
                    bx[dest] = ax[jj];
                }
                cursors[r] = jj;
            }
            if (last_block) break;
        }
        poll(last - 1);
        first = last;
    }
}

// Adds the columns of entries [start, end) to `counts` and tells whether any column is below the
// one before it. The columns are checked in vector lanes first; the first one outside the matrix
// raises, as it would entry by entry.
template <class Index, class Count>
bool count_columns(const Index* aj, Index start, Index end, uint32_t n_col, Count* counts) {
    using Unsigned = std::make_unsigned_t<Index>;
    const Index* const cols = aj + start;
    const auto n = static_cast<size_t>(end - start);
    uint32_t outside = 0, down = 0;
#pragma omp simd reduction(| : outside, down)
    for (size_t k = 1; k < n; ++k) {
        outside |= static_cast<uint32_t>(static_cast<Unsigned>(cols[k]) >= n_col);
        down |= static_cast<uint32_t>(cols[k] < cols[k - 1]);
    }
    if (n != 0) outside |= static_cast<uint32_t>(static_cast<Unsigned>(cols[0]) >= n_col);
    if (outside)
        for (Index jj = start; jj < end; ++jj) require_column(static_cast<uint64_t>(jj), aj[jj], n_col);
    for_each_by_four(n, [&](size_t k) { ++counts[static_cast<size_t>(cols[k])]; });
    return down != 0;
}

// The direct scatter of rows [first_row, end_row) through the running write positions `offsets`.
template <class Index, class Bits, class Poll>
void scatter_rows(uint64_t first_row, uint64_t end_row, const Index* indptr, const Index* aj, const Bits* ax,
                  Index* offsets, Index* bi, Bits* bx, Poll&& poll) {
    for (uint64_t row = first_row; row < end_row; ++row) {
        const Index end = indptr[row + 1];
        for (Index jj = indptr[row]; jj < end; ++jj) {
            const Index dest = offsets[aj[jj]]++;
            bi[dest] = static_cast<Index>(row);
            bx[dest] = ax[jj];
        }
        poll(row);
    }
}

template <class Index, class Bits>
void serial(uint32_t n_row, uint32_t n_col, uint64_t nnz, std::span<const Index> Ap, std::span<const Index> Aj,
            std::span<const Bits> Ax, std::span<Index> Bp, std::span<Index> Bi, std::span<Bits> Bx) {
    for (uint64_t row = 0; row < n_row; ++row) require_ordered_line(row, Ap[row], Ap[row + 1], kRowsOfA);
    std::fill(Bp.begin(), Bp.begin() + n_col, Index{0});
    // The rows cover entries 0 ... nnz - 1 in order, so counting them row by row counts every entry.
    bool descends = false;
    for (uint64_t row = 0; row < n_row; ++row)
        descends |= count_columns(Aj.data(), Ap[row], Ap[row + 1], n_col, Bp.data());
    column_pointers(Bp, n_col, nnz);
    // Bp serves as the running write position of every column during the scatter.
    const ColumnBlocks blocks = ColumnBlocks::choose(Ap, 0, n_row, n_col);
    if (blocks.width != 0 && !descends) {
        Index cursors[ColumnBlocks::kChunkRows];
        scatter_by_column_blocks(blocks.width, 0, n_row, n_col, Ap.data(), Aj.data(), Ax.data(), Bp.data(),
                                 Bi.data(), Bx.data(), cursors, [](uint64_t row) { poll_every(row); });
    } else {
        scatter_rows(0, n_row, Ap.data(), Aj.data(), Ax.data(), Bp.data(), Bi.data(), Bx.data(),
                     [](uint64_t row) { poll_every(row); });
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
    // The row cursors of the threads that scatter by column blocks; empty for the others.
    PerThread<Index> thread_cursors(team);
    const std::span<const Index> indptr = Ap.first(n_row + size_t{1});
    const uint32_t T = team.size();

    // Count region: every thread counts the columns of its rows. A failure here (an allocation, a
    // malformed row) is raised before anything is written.
    team.run([&](uint32_t t) {
        const std::span<uint32_t> col_counts = thread_col_counts.make(t, n_col, 0u);
        thread_col_offsets.make(t, n_col);
        const basekit::ThreadRange rows = basekit::get_thread_offset(indptr, t, T);
        bool descends = false;
        for (uint64_t row = rows.start; row < rows.end; ++row) {
            const Index start = indptr[row], end = indptr[row + 1];
            require_ordered_line(row, start, end, kRowsOfA);
            descends |= count_columns(Aj.data(), start, end, n_col, col_counts.data());
        }
        // A thread whose rows ascend scatters by column blocks, through cursors made here, where
        // a failed allocation still leaves the outputs untouched.
        if (!descends && ColumnBlocks::choose(indptr, rows.start, rows.end, n_col).width != 0)
            thread_cursors.make(t, ColumnBlocks::kChunkRows);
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
            const auto poll = [&](uint64_t row) { team.poll(row); };
            if (!thread_cursors[t].empty())
                scatter_by_column_blocks(ColumnBlocks::choose(indptr, rows.start, rows.end, n_col).width,
                                         rows.start, rows.end, n_col, indptr.data(), Aj.data(), Ax.data(), offsets,
                                         Bi.data(), Bx.data(), thread_cursors[t].data(), poll);
            else
                scatter_rows(rows.start, rows.end, indptr.data(), Aj.data(), Ax.data(), offsets, Bi.data(),
                             Bx.data(), poll);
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
