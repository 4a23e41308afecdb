// CSR to CSC conversion into caller-allocated arrays, with the same result for every team size.
#pragma once

#include "../common/team.hpp"
#include "../common/unroll.hpp"
#include "entry_access.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cinttypes>
#include <cstdint>
#include <span>
#include <thread>
#include <sys/mman.h>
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

// Faults in the pages of the outputs, writable and without changing what they hold, a piece at a
// time to whichever thread of the count region asks next. Fresh outputs (np.empty) have no pages
// yet; when the threads of the scatter first touch them, several threads fault each 2 MiB page at
// once, and each zeroes a page of its own before all but one throw theirs away: 3 times the
// zeroing of 2.4 GB at 8 threads. Pieces start on 2 MiB edges, so no two threads fault one huge
// page. A failed request (a kernel without MADV_POPULATE_WRITE, no memory) leaves its pages to
// the scatter's own faults.
class OutputPages {
public:
    static constexpr uint64_t kPage = 4096, kHugePage = uint64_t{1} << 21, kPiece = kHugePage;

    // Below this many bytes of outputs the requests cost more than they save: a fifth more time
    // for 6 MB at 8 threads.
    static constexpr uint64_t kLeast = uint64_t{64} << 20;

    OutputPages(const void* first, uint64_t first_bytes, const void* second, uint64_t second_bytes) {
        if (first_bytes + second_bytes < kLeast) return;
        arrays_[0] = span_of(first, first_bytes);
        arrays_[1] = span_of(second, second_bytes);
    }

    // Faults in the next piece; false when none is left.
    bool fault_in_one() {
        uint64_t piece = next_.fetch_add(1, std::memory_order_relaxed);
        const Pages* pages = arrays_;
        if (piece >= pages->pieces) piece -= (pages++)->pieces;
        if (piece >= pages->pieces) return false;
        const uint64_t from = std::max(pages->lo, pages->base + piece * kPiece);
        const uint64_t to = std::min(pages->hi, pages->base + (piece + 1) * kPiece);
        madvise(reinterpret_cast<void*>(from), to - from, MADV_POPULATE_WRITE);
        return true;
    }
    void fault_in_rest() {
        while (fault_in_one()) {
        }
    }

private:
    struct Pages {
        uint64_t lo = 0, hi = 0, base = 0, pieces = 0;
    };
    static Pages span_of(const void* begin, uint64_t bytes) {
        if (bytes == 0) return {};
        const auto address = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(begin));
        const uint64_t lo = address & ~(kPage - 1), hi = (address + bytes + kPage - 1) & ~(kPage - 1);
        const uint64_t base = lo & ~(kHugePage - 1);
        return {lo, hi, base, (hi - base + kPiece - 1) / kPiece};
    }

    Pages arrays_[2] = {};
    std::atomic<uint64_t> next_{0};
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

// The last rows of a thread's range, in pieces that the threads done with their own rows may take
// over. Rows that ascend scatter a column block at a time, so a thread that is slower than the
// others (a busy neighbour, a farther cache) leaves the whole team waiting at the barrier: at 8
// threads over 3e8 entries the last thread finished 0.03-0.06 s after the first. Each piece has
// its own column counts, so whichever thread takes it knows where its entries go; every entry
// lands where the direct scatter puts it. A taken piece has no polls: only thread 0's polls run
// handlers (see FirstTail).
struct Tail {
    static constexpr uint32_t kPieces = 8;
    // The pieces cover the last third of the range.
    static constexpr uint64_t kShare = 3;
    // A piece costs whoever takes it about 16 x n_col additions for its write positions, and its
    // own n_col counts: it must hold many more entries than that.
    static constexpr uint64_t kMinRows = 64, kMinEntriesPerColumn = 8;

    uint64_t edge[kPieces + 1] = {};
    bool any = false;

    // The pieces of thread t's rows [first_row, end_row).
    template <class Index>
    static Tail of(std::span<const Index> indptr, uint64_t first_row, uint64_t end_row, uint32_t n_col) {
        Tail tail;
        const uint64_t rows = (end_row - first_row) / kShare / kPieces;
        if (rows < kMinRows) return tail;
        const uint64_t begin = end_row - rows * kPieces;
        const auto entries = static_cast<uint64_t>(indptr[end_row] - indptr[begin]);
        if (entries / kPieces < kMinEntriesPerColumn * n_col) return tail;
        for (uint32_t j = 0; j <= kPieces; ++j) tail.edge[j] = begin + rows * j;
        tail.any = true;
        return tail;
    }
    uint64_t begin(uint64_t end_row) const { return any ? edge[0] : end_row; }
};

// When the others may take thread 0's pieces. Only thread 0's polls see an interrupt, and one
// must leave thread 0's rows scattered up to its polling row and every other range whole. So its
// pieces open only once thread 0 has scattered the rows before them; each poll of thread 0 in its
// pieces shuts them while it runs; and once a piece is taken, thread 0 polls no more (a signal
// then raises after the call, with the whole result written).
class FirstTail {
public:
    // Thread 0, reaching its pieces.
    void open() { state_.store(kOpen, std::memory_order_release); }
    // Thread 0, stopped by a poll before its pieces.
    void stop() { state_.store(kStopped, std::memory_order_release); }

    // Thread 0's poll within its pieces, unless one of them was taken.
    template <class Poll>
    void poll(Poll&& poll_now) {
        uint32_t expected = kOpen;
        if (!state_.compare_exchange_strong(expected, kPolling, std::memory_order_acq_rel)) return;
        try {
            poll_now();
        } catch (...) {
            stop();
            throw;
        }
        state_.store(kOpen, std::memory_order_release);
    }

    // Whether another thread may take a piece of thread 0; it waits while thread 0 works on the
    // rows before them or polls, and yields its core after a while, in case thread 0 needs it.
    bool take(const Team& team) {
        for (uint32_t spins = 0;; ++spins) {
            uint32_t state = state_.load(std::memory_order_acquire);
            if (state == kTaken) return true;
            if (state == kStopped || team.stopped()) return false;
            if (state == kOpen && state_.compare_exchange_weak(state, kTaken, std::memory_order_acq_rel)) return true;
            if (spins >= kSpins) {
                std::this_thread::yield();
            } else {
#if defined(__x86_64__) || defined(__i386__)
                __builtin_ia32_pause();
#endif
            }
        }
    }

private:
    enum : uint32_t { kShut, kOpen, kPolling, kTaken, kStopped };
    static constexpr uint32_t kSpins = 1 << 14;
    std::atomic<uint32_t> state_{kShut};
};

template <class Index, class Bits>
void parallel(const Team& team, uint32_t n_row, uint32_t n_col, uint64_t nnz, std::span<const Index> Ap,
              std::span<const Index> Aj, std::span<const Bits> Ax, std::span<Index> Bp, std::span<Index> Bi,
              std::span<Bits> Bx) {
    // The outer tables are made with the lock held, so a failure raises before any region; each
    // thread sizes its own tables inside the count region.
    PerThread<uint32_t> thread_col_counts(team);
    PerThread<Index> thread_col_offsets(team);
    // The counts of each thread's tail pieces, kPieces x n_col; empty for threads without them.
    PerThread<uint32_t> thread_tail_counts(team);
    // The row cursors of the threads that scatter by column blocks, their own rows or taken pieces.
    PerThread<Index> thread_cursors(team);
    const uint32_t T = team.size();
    // Whether a thread's own rows scatter by column blocks.
    std::vector<uint8_t> by_blocks(T, 0);
    // Each thread's rows, as the count region found them.
    std::vector<basekit::ThreadRange> thread_rows(T);
    // Whether tail piece j of thread t (entry t x kPieces + j) has been claimed by some thread.
    std::vector<std::atomic<uint8_t>> taken(uint64_t{T} * Tail::kPieces);
    FirstTail first_tail;
    const std::span<const Index> indptr = Ap.first(n_row + size_t{1});
    const bool any_blocks = ColumnBlocks::choose(indptr, 0, n_row, n_col).width != 0;
    OutputPages output_pages(Bi.data(), nnz * sizeof(Index), Bx.data(), nnz * sizeof(Bits));
    const auto tail_of = [&](const basekit::ThreadRange& rows) {
        return any_blocks ? Tail::of(indptr, rows.start, rows.end, n_col) : Tail{};
    };

    // Count region: every thread counts the columns of its rows. A failure here (an allocation, a
    // malformed row) is raised before anything is written. The lock stays released until the
    // scatter has ended: taking it back between the regions waited whenever another Python thread
    // was busy.
    const LockReleased released;
    team.run([&](uint32_t t) {
        const std::span<uint32_t> col_counts = thread_col_counts.make(t, n_col, 0u);
        thread_col_offsets.make(t, n_col);
        const basekit::ThreadRange rows = basekit::get_thread_offset(indptr, t, T);
        thread_rows[t] = rows;
        const Tail tail = tail_of(rows);
        const std::span<uint32_t> tail_counts =
            tail.any ? thread_tail_counts.make(t, uint64_t{Tail::kPieces} * n_col, 0u) : std::span<uint32_t>{};
        bool descends = false;
        // The count reads about half the bytes the page faults zero: one piece per MiB of columns
        // read keeps both going while the count runs.
        constexpr uint64_t kEntriesPerPiece = (OutputPages::kPiece / 2) / sizeof(Index);
        uint64_t since_fault = 0;
        const auto count_rows = [&](uint64_t first_row, uint64_t end_row, uint32_t* counts) {
            for (uint64_t row = first_row; row < end_row; ++row) {
                const Index start = indptr[row], end = indptr[row + 1];
                require_ordered_line(row, start, end, kRowsOfA);
                descends |= count_columns(Aj.data(), start, end, n_col, counts);
                since_fault += static_cast<uint64_t>(end - start);
                if (since_fault >= kEntriesPerPiece) {
                    since_fault = 0;
                    output_pages.fault_in_one();
                }
            }
        };
        count_rows(rows.start, tail.begin(rows.end), col_counts.data());
        for (uint32_t j = 0; tail.any && j < Tail::kPieces; ++j) {
            uint32_t* counts = tail_counts.data() + uint64_t{j} * n_col;
            count_rows(tail.edge[j], tail.edge[j + 1], counts);
#pragma omp simd
            for (uint32_t col = 0; col < n_col; ++col) col_counts[col] += counts[col];
        }
        output_pages.fault_in_rest();
        // Cursors made here, where a failed allocation still leaves the outputs untouched.
        by_blocks[t] = !descends && ColumnBlocks::choose(indptr, rows.start, rows.end, n_col).width != 0;
        if (any_blocks || by_blocks[t]) thread_cursors.make(t, ColumnBlocks::kChunkRows);
    });

    // Nothing in the phases below raises but a poll of the scatter, so no phase asks whether the
    // region stopped: every thread scatters all of its rows (the pieces no other thread took)
    // unless its own poll stops it. Only taking another thread's pieces stops once the region has.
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
            // offsets += or -= counts, column by column.
            const auto add = [n_col](Index* positions, const uint32_t* counts, bool subtract) {
                if (subtract) {
#pragma omp simd
                    for (uint32_t col = 0; col < n_col; ++col) positions[col] -= static_cast<Index>(counts[col]);
                } else {
#pragma omp simd
                    for (uint32_t col = 0; col < n_col; ++col) positions[col] += static_cast<Index>(counts[col]);
                }
            };
            // Where the entries of thread u's rows start.
            const auto starts_of = [&](uint32_t u) {
                const Index* starts = Bp.data();
#pragma omp simd
                for (uint32_t col = 0; col < n_col; ++col) offsets[col] = starts[col];
                for (uint32_t before = 0; before < u; ++before) add(offsets, thread_col_counts[before].data(), false);
            };
            starts_of(t);
            // The rows of the count region: the write positions come from their counts.
            const basekit::ThreadRange rows = thread_rows[t];
            const auto poll = [&](uint64_t row) { team.poll(row); };
            if (!by_blocks[t]) {
                scatter_rows(rows.start, rows.end, indptr.data(), Aj.data(), Ax.data(), offsets, Bi.data(),
                             Bx.data(), poll);
                return;
            }
            const auto scatter = [&](uint32_t width, uint64_t first_row, uint64_t end_row, Index* positions,
                                     auto&& poll_row) {
                scatter_by_column_blocks(width, first_row, end_row, n_col, indptr.data(), Aj.data(), Ax.data(),
                                         positions, Bi.data(), Bx.data(), thread_cursors[t].data(), poll_row);
            };
            const uint32_t width = ColumnBlocks::choose(indptr, rows.start, rows.end, n_col).width;
            const Tail tail = tail_of(rows);
            // Claims up to half of the pieces left from piece j on, at least one, in a row: each
            // claimed run scatters as one stretch of rows, since every edge between two stretches
            // cuts the columns' output lines (78 entries a column in a piece at full scale).
            const auto claim_run = [&](uint32_t j) {
                const uint32_t most = std::max<uint32_t>(1, (Tail::kPieces - j) / 2);
                uint32_t run = 0;
                while (run < most && j + run < Tail::kPieces &&
                       taken[uint64_t{t} * Tail::kPieces + j + run].exchange(1, std::memory_order_acq_rel) == 0)
                    ++run;
                return run;
            };
            uint32_t next = tail.any ? claim_run(0) : 0;
            const uint64_t first_end = tail.any ? tail.edge[next] : rows.end;
            if (t == 0) {
                try {
                    scatter(width, rows.start, first_end, offsets, poll);
                } catch (...) {
                    first_tail.stop();
                    throw;
                }
                first_tail.open();
            } else {
                scatter(width, rows.start, first_end, offsets, poll);
            }
            const auto tail_poll = [&](uint64_t row) {
                if (t != 0) return team.poll(row);
                first_tail.poll([&] { team.poll(row); });
            };
            while (tail.any && next < Tail::kPieces) {
                if (const uint32_t run = claim_run(next); run != 0) {
                    scatter(width, tail.edge[next], tail.edge[next + run], offsets, tail_poll);
                    next += run;
                } else {
                    add(offsets, thread_tail_counts[t].data() + uint64_t{next} * n_col, false);
                    ++next;
                }
            }
            // Then the last pieces of the other threads' ranges, each from its end backwards,
            // thread 0's last, since they may have to wait. The write positions of piece j of
            // thread v: where thread v + 1 starts, less the counts of v's pieces j and after.
            for (uint32_t k = 1; k < T; ++k) {
                // t + 1, ..., T - 1, 1, ..., t - 1, then 0.
                const uint32_t v = t == 0 ? k : k == T - 1 ? 0 : (t - 1 + k) % (T - 1) + 1;
                if (!by_blocks[v]) continue;
                const basekit::ThreadRange their_rows = thread_rows[v];
                const Tail their_tail = tail_of(their_rows);
                if (!their_tail.any) continue;
                const uint32_t their_width = ColumnBlocks::choose(indptr, their_rows.start, their_rows.end, n_col).width;
                for (uint32_t j = Tail::kPieces; j-- > 0;) {
                    if (team.stopped()) return;
                    std::atomic<uint8_t>& claim = taken[uint64_t{v} * Tail::kPieces + j];
                    if (claim.load(std::memory_order_relaxed) != 0) continue;
                    if (v == 0 && !first_tail.take(team)) return;
                    if (claim.exchange(1, std::memory_order_acq_rel) != 0) continue;
                    starts_of(v + 1);
                    for (uint32_t i = j; i < Tail::kPieces; ++i)
                        add(offsets, thread_tail_counts[v].data() + uint64_t{i} * n_col, true);
                    scatter(their_width, their_tail.edge[j], their_tail.edge[j + 1], offsets, [](uint64_t) {});
                }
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
