// Column indexing B = A[:, cols] and outer indexing B = A[rows][:, cols] in two passes: the count
// pass builds the per-column offsets and Bp, the fill pass writes every requested copy of every
// stored entry into the arrays that the caller allocated.
#pragma once

#include "../common/team.hpp"
#include "entry_access.hpp"
#include "row_copy.hpp"

#include <array>
#include <bit>
#include <cstring>
#include <limits>

namespace vardle::csrcore {

// col_offsets[c] += 1 for each requested column c, checked against the `n_col` columns.
template <class Integer, class Index>
void count_requests(std::span<const Integer> cols, uint64_t n, std::span<Index> col_offsets, uint64_t n_col,
                    const char* what) {
    for (uint64_t k = 0; k < n; ++k) {
        const uint64_t c = checked_index(cols[k], n_col, what, k, "columns");
        col_offsets[c] = wrapping_add(col_offsets[c], Index{1});
    }
}

// Clears col_offsets: serially all of it, on a team (each thread its static share) only the
// counted columns.
template <class Index>
void clear_requests(std::span<Index> col_offsets, uint64_t n_col, const Team& team) {
    if (team.parallel())
        team.for_shares(n_col, [&](uint64_t first, uint64_t last) {
            std::fill(col_offsets.data() + first, col_offsets.data() + last, Index{0});
        });
    else
        std::fill(col_offsets.begin(), col_offsets.end(), Index{0});
}

// Stored entries are visited in blocks of this many; a block's marks fit one 64-bit word.
inline constexpr size_t kEntryBlock = 64;

// The requests of each column as bytes where all of them are below 256, built once per count
// pass from the plain counts in col_offsets: 20 KB for 20,000 columns, which L1 holds, where the
// int32 counts (80 KB) came from L2 at every stored entry. A fixed 64 KiB on the stack, not an
// allocation; with more than 65,536 columns, a column requested 256 times or more, or too few
// stored entries to pay for it, it is not built and entries read col_offsets.
class RequestCounts {
public:
    static constexpr size_t kMaxColumns = 65536;

    template <class Index>
    RequestCounts(std::span<const Index> counts, uint64_t n_col, uint64_t stored)
        : usable_(n_col <= kMaxColumns && stored >= 4 * n_col) {
        if (!usable_) return;
        using U = std::make_unsigned_t<Index>;
        U largest = 0;
        for (uint64_t c = 0; c < n_col; ++c) {
            const auto count = static_cast<U>(counts[c]);
            largest = std::max(largest, count);
            bytes_[c] = static_cast<uint8_t>(count);
        }
        usable_ = largest < 256;
    }

    // Runs f with the byte table, or with `counts` where there is none.
    template <class Index, class F>
    void with_counts(const Index* counts, F&& f) const {
        if (usable_)
            f(static_cast<const uint8_t*>(bytes_.data()));
        else
            f(counts);
    }

private:
    std::array<uint8_t, kMaxColumns> bytes_;  // only the first n_col entries, and only if usable
    bool usable_;
};

// The number of output entries of the stored entries [first, last): the requests of their columns.
// `stream` says where the entries go on, for prefetching.
template <class Index, class Count>
Index requested_entries(std::span<const Index> Aj, std::pair<size_t, size_t> row, const Count* counts,
                        uint64_t n_col, const Lookahead& stream) {
    using U = std::make_unsigned_t<Index>;
    const Index* cols = Aj.data();
    if (n_col == 0 && row.second > row.first) checked_index(cols[row.first], 0, "Aj", row.first, "columns");
    const auto bound = static_cast<U>(n_col);  // n_col is a 32-bit count
    // A block's columns are checked in vector lanes first (their largest value), so that the
    // lookups, which do not vectorise without gathers (slow on many CPUs), run without a test:
    // about 3 instructions an entry, in four independent sums.
    constexpr size_t kBlock = 256;
    U sum[4] = {0, 0, 0, 0};
    for (size_t jj = row.first; jj < row.second; jj += kBlock) {
        const size_t end = std::min(row.second, jj + kBlock);
        prefetch_ahead(cols, jj, end - jj, stream);
        U largest = 0;
#pragma omp simd reduction(max : largest)
        for (size_t k = jj; k < end; ++k) largest = std::max(largest, static_cast<U>(cols[k]));
        if (largest >= bound)
            for (size_t k = jj; k < end; ++k) checked_index(cols[k], n_col, "Aj", k, "columns");
        size_t k = jj;
        for (; k + 4 <= end; k += 4) {
            sum[0] = opaque(sum[0] + static_cast<U>(counts[static_cast<U>(cols[k])]));
            sum[1] = opaque(sum[1] + static_cast<U>(counts[static_cast<U>(cols[k + 1])]));
            sum[2] = opaque(sum[2] + static_cast<U>(counts[static_cast<U>(cols[k + 2])]));
            sum[3] = opaque(sum[3] + static_cast<U>(counts[static_cast<U>(cols[k + 3])]));
        }
        for (; k < end; ++k) sum[0] = opaque(sum[0] + static_cast<U>(counts[static_cast<U>(cols[k])]));
    }
    return static_cast<Index>(sum[0] + sum[1] + sum[2] + sum[3]);
}

// Writes the copies of stored entry jj from position n on, once per output column that col_order
// lists for its column; returns the next position.
template <class Index, class Bits>
[[gnu::noinline]] size_t copy_entry(std::span<const Index> Aj, std::span<const Bits> Ax, size_t jj,
                                    std::span<const Index> col_offsets, std::span<const int64_t> col_order,
                                    const DestEntries<Index, Bits>& B, size_t n) {
    using U = std::make_unsigned_t<Index>;
    const Index j = Aj[jj];
    if (static_cast<U>(j) >= col_offsets.size())
        raise(IndexError, format("Aj[%zu] = %lld is out of bounds for col_offsets of %zu entries", jj,
                                       static_cast<long long>(j), col_offsets.size()));
    const Index offset = col_offsets[static_cast<size_t>(j)];
    const Index prev_offset = j != 0 ? col_offsets[static_cast<size_t>(j) - 1] : Index{0};
    if (!(offset > prev_offset)) return n;
    if (prev_offset < 0 || static_cast<uint64_t>(offset) > col_order.size())
        raise(ValueError, format("col_offsets gives column %lld the positions %lld to %lld of col_order, "
                                       "which has %zu entries",
                                       static_cast<long long>(j), static_cast<long long>(prev_offset),
                                       static_cast<long long>(offset), col_order.size()));
    const auto first = static_cast<size_t>(prev_offset), copies = static_cast<size_t>(offset) - first;
    const size_t limit = B.limit();
    if (n > limit || copies > limit - n) B.too_short(n, copies);
    const Bits v = Ax[jj];
    for (size_t k = 0; k < copies; ++k) {
        B.Bj[n + k] = static_cast<Index>(col_order[first + k]);
        B.Bx[n + k] = v;
    }
    return n + copies;
}

// (col_offsets[c - 1], col_offsets[c]) for c >= 1; for int32 offsets one 64-bit load.
template <class Index>
std::pair<Index, Index> offset_pair(const Index* offsets, size_t c) {
    if constexpr (sizeof(Index) == 4) {
        uint64_t both;
        std::memcpy(&both, offsets + c - 1, sizeof both);
        return {static_cast<Index>(static_cast<uint32_t>(both)), static_cast<Index>(static_cast<uint32_t>(both >> 32))};
    } else {
        return {offsets[c - 1], offsets[c]};
    }
}

// Which columns have copies and the output column of each column with a single copy, taken from
// col_offsets and col_order once per call and read by every thread of the fill pass. Every stored
// entry is marked from a byte a column (20 KB for 20,000 columns; 4 instructions an entry, where
// a bit a column took 8); a marked entry finds its output column by the rank of its column's bit
// (popcount) in the table of the columns with copies: 20 KB for 5,000 int32 columns, where its
// offset pair and col_order entry (80 and 40 KB) came from L2 by two dependent loads. Fixed
// tables on the stack (106 KB), not an allocation; with more than 65,536 columns, or too few
// stored entries to pay for them, they are not built and entries test their offset pairs; with
// more than 8,192 columns that have copies, marked entries read their offset pairs.
class RequestedColumns {
public:
    static constexpr size_t kMaxColumns = 65536;
    static constexpr size_t kMaxCopied = 8192;
    // A column with several copies, invalid offsets or an output column that is not a 32-bit
    // value: copy_entry handles (and reports) it.
    static constexpr uint32_t kNotSingle = 0xffffffff;

    template <class Index>
    RequestedColumns(std::span<const Index> col_offsets, std::span<const int64_t> col_order, uint64_t stored)
        : size_(col_offsets.size()), usable_(size_ <= kMaxColumns && stored >= 4 * size_) {
        if (!usable_) return;
        const size_t words = (size_ + 63) / 64;
        std::fill(bits_.begin(), bits_.begin() + words, uint64_t{0});
        Index prev_offset = 0;
        uint32_t copied = 0;
        for (size_t c = 0; c < size_; ++c) {
            if (c % 64 == 0) rank_[c / 64] = static_cast<uint16_t>(std::min<uint32_t>(copied, kMaxCopied));
            const Index offset = col_offsets[c];
            flags_[c] = offset > prev_offset;
            if (offset > prev_offset) {
                bits_[c / 64] |= uint64_t{1} << (c % 64);
                if (copied < kMaxCopied) singles_[copied] = single_output(prev_offset, offset, col_order);
                ++copied;
            }
            prev_offset = offset;
        }
        singles_usable_ = copied <= kMaxCopied;
    }

    bool usable() const { return usable_; }
    bool singles_usable() const { return singles_usable_; }
    // For c below the size of col_offsets.
    uint64_t has_copies(uint64_t c) const { return flags_[c]; }
    // For a column c with copies, if singles_usable(): its output column, or kNotSingle.
    uint32_t single(uint64_t c) const {
        const uint64_t below = bits_[c / 64] & ((uint64_t{1} << (c % 64)) - 1);
        return singles_[rank_[c / 64] + static_cast<uint32_t>(std::popcount(below))];
    }

private:
    template <class Index>
    static uint32_t single_output(Index prev_offset, Index offset, std::span<const int64_t> col_order) {
        if (offset - prev_offset != 1 || prev_offset < 0 || static_cast<uint64_t>(offset) > col_order.size())
            return kNotSingle;
        const int64_t column = col_order[static_cast<size_t>(prev_offset)];
        // int32 output columns keep the low 32 bits; an int64 one must be a 32-bit value here.
        if (sizeof(Index) == 8 && static_cast<uint64_t>(column) >= kNotSingle) return kNotSingle;
        return static_cast<uint32_t>(column);
    }

    // Only the first size_ entries, and only if usable.
    std::array<uint8_t, kMaxColumns> flags_;       // 1 for a column with copies
    std::array<uint64_t, kMaxColumns / 64> bits_;  // the same as bits
    std::array<uint16_t, kMaxColumns / 64> rank_;  // columns with copies before each word
    std::array<uint32_t, kMaxCopied> singles_;     // by rank
    size_t size_;
    bool usable_;
    bool singles_usable_ = false;
};

// Writes the copies of the stored entries [first, last) from position n on; returns the next
// position; `stream` as for requested_entries.
template <class Index, class Bits>
size_t copy_requested(std::span<const Index> Aj, std::span<const Bits> Ax, std::pair<size_t, size_t> row,
                      std::span<const Index> col_offsets, const RequestedColumns& requested,
                      std::span<const int64_t> col_order, const DestEntries<Index, Bits>& B, size_t n,
                      const Lookahead& stream) {
    using U = std::make_unsigned_t<Index>;
    // Typically a small share of the columns is requested, scattered over the rows: a branch per
    // entry would mispredict at every one of them. A branch-free pass marks, a block at a time,
    // the entries with copies, and only the marked ones are visited. Columns outside col_offsets
    // are always marked, for copy_entry to report, and so is column 0 (whose offsets have no
    // predecessor) where the offset pairs are read; a block without such columns (checked in
    // vector lanes) is marked without the test. The common marked entry, one copy at a valid
    // position, is written inline; copy_entry handles the others.
    const Index* cols = Aj.data();
    const Index* offsets = col_offsets.data();
    const Bits* values = Ax.data();
    const int64_t* order = col_order.data();
    Index* out_cols = B.Bj.data();
    Bits* out_values = B.Bx.data();
    const size_t limit = B.limit();
    const auto order_size = static_cast<uint64_t>(col_order.size());
    const U size = static_cast<U>(std::min<uint64_t>(col_offsets.size(), std::numeric_limits<U>::max()));
    // With the bit table only columns outside col_offsets are special; c - 1 wraps for column 0,
    // so that one unsigned comparison finds both special cases of the offset pairs.
    const U special_from = requested.usable() ? size : static_cast<U>(size - 1);
    const U special_shift = requested.usable() ? 0 : 1;
    const bool singles = requested.usable() && requested.singles_usable();
    if (size < 2) {
        for (size_t jj = row.first; jj < row.second; ++jj) n = copy_entry(Aj, Ax, jj, col_offsets, col_order, B, n);
        return n;
    }
    // One block of `length` entries from jj on. A full block's length is a constant, for which
    // GCC unrolls the marking (its loops ran 1.5 times as long with a variable one); a row's last
    // block is a short one rather than entry by entry: rows of 1,500 entries would otherwise leave
    // 2 % of them to copy_entry, at ten times the cost.
    auto copy_block = [&](size_t jj, auto length) __attribute__((always_inline)) {
        const size_t len = length;
        const Index* block = cols + jj;
        prefetch_ahead(cols, jj, len, stream);
        prefetch_ahead(values, jj, len, stream);
        U any_special = 0;
#pragma omp simd reduction(| : any_special)
        for (size_t m = 0; m < len; ++m)
            any_special |= static_cast<U>(static_cast<U>(static_cast<U>(block[m]) - special_shift) >= special_from);
        uint64_t marked = 0;
        if (!any_special && requested.usable()) {
            size_t m = 0;
            for (; m + 4 <= len; m += 4) {
                const uint64_t four = requested.has_copies(static_cast<U>(block[m])) |
                                      requested.has_copies(static_cast<U>(block[m + 1])) << 1 |
                                      requested.has_copies(static_cast<U>(block[m + 2])) << 2 |
                                      requested.has_copies(static_cast<U>(block[m + 3])) << 3;
                marked = opaque(marked | four << m);
            }
            for (; m < len; ++m) marked |= requested.has_copies(static_cast<U>(block[m])) << m;
            if (singles) {
                for (; marked != 0; marked &= marked - 1) {
                    const size_t at = jj + static_cast<size_t>(std::countr_zero(marked));
                    const uint32_t out = requested.single(static_cast<U>(cols[at]));
                    if (out != RequestedColumns::kNotSingle && n < limit) {
                        out_cols[n] = static_cast<Index>(out);
                        out_values[n] = values[at];
                        ++n;
                    } else {
                        n = copy_entry(Aj, Ax, at, col_offsets, col_order, B, n);
                    }
                }
                return;
            }
        } else if (!any_special) {
            for (size_t m = 0; m < len; ++m) {
                const auto [prev_offset, offset] = offset_pair(offsets, static_cast<U>(block[m]));
                marked = opaque(marked | static_cast<uint64_t>(offset > prev_offset) << m);
            }
        } else {
            for (size_t m = 0; m < len; ++m) {
                const U c = static_cast<U>(block[m]);
                const bool special = static_cast<U>(c - 1) >= static_cast<U>(size - 1);
                const auto [prev_offset, offset] = offset_pair(offsets, special ? U{1} : c);
                marked = opaque(marked | static_cast<uint64_t>(special | (offset > prev_offset)) << m);
            }
        }
        for (; marked != 0; marked &= marked - 1) {
            const size_t at = jj + static_cast<size_t>(std::countr_zero(marked));
            const U c = static_cast<U>(cols[at]);
            if (static_cast<U>(c - 1) < static_cast<U>(size - 1)) {
                const auto [prev_offset, offset] = offset_pair(offsets, c);
                if (offset - prev_offset == 1 && prev_offset >= 0 && static_cast<uint64_t>(offset) <= order_size &&
                    n < limit) {
                    out_cols[n] = static_cast<Index>(order[prev_offset]);
                    out_values[n] = values[at];
                    ++n;
                    continue;
                }
            }
            n = copy_entry(Aj, Ax, at, col_offsets, col_order, B, n);
        }
    };
    size_t jj = row.first;
    for (; jj + kEntryBlock <= row.second; jj += kEntryBlock)
        copy_block(jj, std::integral_constant<size_t, kEntryBlock>{});
    if (jj < row.second) copy_block(jj, row.second - jj);
    return n;
}

// What the tables above are weighed against where all rows are read: the entries from the first
// row pointer to the last, as far as the arrays go.
template <class Index>
uint64_t entries_between(Index first, Index last, uint64_t stored) {
    return last > first ? std::min<uint64_t>(stored, static_cast<uint64_t>(wrapping_sub(last, first))) : 0;
}

// Bp[0] = 0 and Bp[i + 1] = the running sum of count(0) ... count(i), i < n. With a team the
// rows are counted by `parallel` (which runs an item function over the rows) and summed after.
template <class Index, class Count, class Parallel>
void fill_row_pointers(std::span<Index> Bp, uint64_t n, const Team& team, Count& count, Parallel&& parallel) {
    Bp[0] = 0;
    if (team.parallel()) {
        parallel([&](uint64_t i) { Bp[i + 1] = count(i); });
        prefix_sums(Bp.subspan(1), n);
        return;
    }
    Index new_nnz = 0;
    for (uint64_t i = 0; i < n; ++i) {
        new_nnz = wrapping_add(new_nnz, count(i));
        Bp[i + 1] = new_nnz;
    }
}

// --- column indexing ------------------------------------------------------------------------------

template <class Integer, class Index>
void csr_column_index1(uint32_t n_idx, std::span<const Integer> col_idxs, uint32_t n_row, uint32_t n_col,
                       std::span<const Index> Ap, std::span<const Index> Aj, std::span<Index> col_offsets,
                       std::span<Index> Bp, uint32_t num_threads) {
    require_entries(col_idxs, n_idx, "col_idxs");
    require_entries(col_offsets, n_col, "col_offsets");
    require_entries(Ap, uint64_t{n_row} + 1, "Ap");
    require_entries(Bp, uint64_t{n_row} + 1, "Bp");
    // Rows beyond n_row would be counted into Bp past its checked length.
    const std::span<const Index> rows = Ap.first(size_t{n_row} + 1);
    const std::span<const Index> requests = col_offsets;

    const Team team = Team::capped(num_threads, n_row);
    clear_requests(col_offsets, n_col, team);
    count_requests(col_idxs, n_idx, col_offsets, n_col, "col_idxs");
    const RequestCounts table(requests, n_col, entries_between(rows.front(), rows.back(), Aj.size()));
    table.with_counts(requests.data(), [&](const auto* counts) {
        auto count = [&](uint64_t i) {
            return requested_entries(Aj, stored_entries(rows, i, Aj.size()), counts, n_col, Lookahead{Aj.size()});
        };
        fill_row_pointers(Bp, n_row, team, count, [&](auto&& item) { team.for_lines(rows, item); });
    });
    prefix_sums(col_offsets, n_col);
}

template <class Index, class Bits>
void csr_column_index2(std::span<const int64_t> col_order, std::span<const Index> col_offsets, Index nnz,
                       std::span<const Index> Ap, std::span<const Index> Aj, std::span<const Bits> Ax,
                       std::span<Index> Bp, std::span<Index> Bj, std::span<Bits> Bx, uint32_t num_threads) {
    require_entries(Ap, 1, "Ap");
    const DestEntries<Index, Bits> B{Bj, Bx};
    const uint64_t n_row = Ap.size() - 1;
    const Team team = Team::capped(num_threads, n_row);
    if (team.parallel()) {
        require_entries(Bp, n_row + 1, "Bp");
        const size_t stored = std::min(Aj.size(), Ax.size());
        const RequestedColumns requested(col_offsets, col_order, entries_between(Ap.front(), Ap.back(), stored));
        team.for_lines(Ap, [&](uint64_t row) {
            const auto entries = stored_entries(Ap, row, stored);
            if (entries.second > entries.first)
                copy_requested(Aj, Ax, entries, col_offsets, requested, col_order, B,
                               dest_position(Bp[row], "Bp", row), Lookahead{stored});
            team.poll(row);
        });
    } else if (nnz > 0) {
        // One run over all stored entries; Ap and Bp are not read.
        const auto total = static_cast<uint64_t>(nnz);
        require_entries(Aj, total, "Aj");
        require_entries(Ax, total, "Ax");
        // The serial run polls once per 2^20 stored entries rather than per row.
        constexpr uint64_t kEntryPollPeriod = uint64_t{1} << 20;
        const RequestedColumns requested(col_offsets, col_order, total);
        size_t n = 0;
        for (uint64_t block = 0; block < total; block += kEntryPollPeriod) {
            const uint64_t end = std::min(total, block + kEntryPollPeriod);
            n = copy_requested(Aj, Ax, {block, end}, col_offsets, requested, col_order, B, n, Lookahead{total});
            if (end - block == kEntryPollPeriod) team.poll_now();
        }
    }
}

// --- outer indexing -------------------------------------------------------------------------------

// The entries of the row a selection names next, for prefetching only: nothing when the row or
// its pointers are not valid (the row's own turn reports them).
template <class RowInt, class Index>
std::pair<size_t, size_t> next_row(RowInt row, std::span<const Index> Ap, size_t stored) {
    const auto r = static_cast<uint64_t>(row);
    if (r + 1 >= Ap.size()) return {0, 0};
    const Index start = Ap[r], end = Ap[r + 1];
    if (start < 0 || end <= start || static_cast<uint64_t>(end) > stored) return {0, 0};
    return {static_cast<size_t>(start), static_cast<size_t>(end)};
}

// Prefetches the row pointers of selected position i, two rows ahead of their use by next_row: a
// load of them that misses cache would hold up the row before it by a memory latency.
template <class RowInt, class Index>
[[gnu::always_inline]] inline void prefetch_row_pointers(std::span<const RowInt> row_indices, uint64_t i,
                                                         std::span<const Index> Ap) {
    if (i >= row_indices.size()) return;
    const auto r = static_cast<uint64_t>(row_indices[i]);
    if (r < Ap.size()) __builtin_prefetch(Ap.data() + r);
}

// What the tables above are weighed against for n selected rows: as many stored entries as n
// rows of average length (the rows' own lengths are not summed in advance).
inline uint64_t selected_entries(uint64_t n, uint64_t n_row, uint64_t stored) {
    return n_row == 0 ? 0 : static_cast<uint64_t>(static_cast<double>(stored) / static_cast<double>(n_row) * n);
}

template <class RowInt, class ColInt, class Index>
void csr_outer_index1(std::span<const RowInt> row_indices, std::span<const ColInt> col_indices, uint32_t num_columns,
                      std::span<const Index> Ap, std::span<const Index> Aj, std::span<Index> col_offsets,
                      std::span<Index> Bp, uint32_t num_threads) {
    const auto n = static_cast<uint32_t>(row_indices.size());
    require_entries(col_offsets, num_columns, "col_offsets");
    require_entries(Bp, uint64_t{n} + 1, "Bp");
    const uint64_t n_row = Ap.empty() ? 0 : Ap.size() - 1;
    const std::span<const Index> requests = col_offsets;

    const Team team = Team::capped(num_threads, n);
    clear_requests(col_offsets, num_columns, team);
    count_requests(col_indices, col_indices.size(), col_offsets, num_columns, "col_indices");
    const RequestCounts table(requests, num_columns, selected_entries(n, n_row, Aj.size()));
    table.with_counts(requests.data(), [&](const auto* counts) {
        auto count = [&](uint64_t i) {
            const uint64_t row = checked_index(row_indices[i], n_row, "row_indices", i, "rows");
            const auto entries = stored_entries(Ap, row, Aj.size());
            Lookahead stream{entries.second};
            prefetch_row_pointers(row_indices, i + 2, Ap);
            if (i + 1 < n) {
                stream.next = next_row(row_indices[i + 1], Ap, Aj.size());
                prefetch_next_start(Aj.data(), stream, entries.second - entries.first);
            }
            return requested_entries(Aj, entries, counts, num_columns, stream);
        };
        fill_row_pointers(Bp, n, team, count, [&](auto&& item) { team.for_static(n, item); });
    });
    prefix_sums(col_offsets, num_columns);
}

template <class RowInt, class Index, class Bits>
void csr_outer_index2(std::span<const RowInt> row_indices, std::span<const int64_t> col_order,
                      std::span<const Index> col_offsets, Index, std::span<const Index> Ap, std::span<const Index> Aj,
                      std::span<const Bits> Ax, std::span<Index> Bp, std::span<Index> Bj, std::span<Bits> Bx,
                      uint32_t num_threads) {
    require_entries(Ap, 1, "Ap");
    const auto n = static_cast<uint32_t>(row_indices.size());
    const uint64_t n_row = Ap.size() - 1;
    const Team team = Team::capped(num_threads, n_row);
    if (n == 0) return;
    require_entries(Bp, uint64_t{n} + 1, "Bp");
    const DestEntries<Index, Bits> B{Bj, Bx};
    const size_t stored = std::min(Aj.size(), Ax.size());
    const RequestedColumns requested(col_offsets, col_order, selected_entries(n, n_row, stored));
    team.for_static(n, [&](uint64_t i) {
        const uint64_t row = checked_index(row_indices[i], n_row, "row_indices", i, "rows");
        const auto entries = stored_entries(Ap, row, stored);
        // The next row's first entries are prefetched as this row's lookahead runs past its end,
        // rather than all at once (128 lines that would stall on the CPU's few miss buffers).
        Lookahead stream{entries.second};
        prefetch_row_pointers(row_indices, i + 2, Ap);
        if (i + 1 < n) {
            stream.next = next_row(row_indices[i + 1], Ap, stored);
            prefetch_next_start(Aj.data(), stream, entries.second - entries.first);
            prefetch_next_start(Ax.data(), stream, entries.second - entries.first);
        }
        if (entries.second > entries.first)
            copy_requested(Aj, Ax, entries, col_offsets, requested, col_order, B, dest_position(Bp[i], "Bp", i),
                           stream);
        team.poll(i);
    });
}

}  // namespace vardle::csrcore
