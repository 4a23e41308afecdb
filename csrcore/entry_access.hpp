// Checked access to the stored entries of CSR rows by position, for kernels that take row and
// column numbers or write positions from their caller: row extents, wrapping sums, the
// lower-bound search of sorted rows, prefetching and checked destinations.
#pragma once

#include "../common/sparse_lines.hpp"
#include "../common/arrays.hpp"

#include <algorithm>
#include <cinttypes>
#include <cstdint>
#include <span>
#include <type_traits>
#include <utility>

namespace vardle::csrcore {

// The names of A's arrays in messages about its rows.
inline constexpr LineNames kRowsOfA{"Ap", "row", "Aj and Ax"};

// Positions [first, second) of row r < Ap.size() - 1; a row whose end does not lie above its start
// is empty and none of its pointers is trusted further. A non-empty row must lie inside the first
// `stored` entries of the arrays that Ap indexes.
template <class Index>
std::pair<size_t, size_t> stored_entries(std::span<const Index> Ap, uint64_t r, size_t stored,
                                         SourcePos pos = SourcePos::here()) {
    return line_extent(r, Ap[r], Ap[r + 1], stored, LineNames{"Ap", "row", "the stored entries"}, pos);
}

// a + b modulo 2^bits for integers (two's complement, without signed overflow); IEEE sum for floats.
template <class T>
T wrapping_add(T a, T b) {
    if constexpr (std::is_integral_v<T>) {
        using U = std::make_unsigned_t<T>;
        return static_cast<T>(static_cast<U>(a) + static_cast<U>(b));
    } else {
        return a + b;
    }
}

template <class T>
T wrapping_sub(T a, T b) {
    using U = std::make_unsigned_t<T>;
    return static_cast<T>(static_cast<U>(a) - static_cast<U>(b));
}

// Inclusive prefix sums of p[0 ... n) in place, wrapping like the counts they add.
template <class Index>
void prefix_sums(std::span<Index> p, uint64_t n) {
    for (uint64_t k = 1; k < n; ++k) p[k] = wrapping_add(p[k], p[k - 1]);
}

// The first position p in [first, first + len) with cols[p] >= value, or first + len: the halving
// search that sorted rows are read with.
template <class Index>
size_t lower_bound(const Index* cols, size_t first, size_t len, Index value) {
    while (len > 0) {
        const size_t half = len / 2;
        if (cols[first + half] < value) {
            first += half + 1;
            len -= half + 1;
        } else {
            len = half;
        }
    }
    return first;
}

// Loops that do a table lookup per stored entry run at about one entry per cycle, too slowly for
// the hardware prefetcher to keep their stream of entries in cache; they ask for the entries
// kPrefetchDistance bytes ahead of the block they start, as far as their stream goes.
inline constexpr size_t kPrefetchDistance = 4096;

// Prefetches entries [first, last) of `data`. These helpers are always inlined: GCC finds that a
// function of prefetches alone has no effect and drops the calls.
template <class T>
[[gnu::always_inline]] inline void prefetch_entries(const T* data, size_t first, size_t last) {
    for (size_t b = first * sizeof(T); b < last * sizeof(T); b += 64)
        __builtin_prefetch(reinterpret_cast<const char*>(data) + b);
}

// Where a stream of entries goes on: positions below `end` are its own; past them it continues at
// the entries `next` of the row read after it (none where rows are read in storage order).
struct Lookahead {
    size_t end;
    std::pair<size_t, size_t> next{0, 0};
};

// Prefetches the `count` entries that lie kPrefetchDistance bytes after position `at` of the
// stream, as far as it goes.
template <class T>
[[gnu::always_inline]] inline void prefetch_ahead(const T* data, size_t at, size_t count, const Lookahead& stream) {
    const size_t first = at + kPrefetchDistance / sizeof(T), last = first + count;
    if (first < stream.end) prefetch_entries(data, first, std::min(stream.end, last));
    if (last > stream.end) {
        const size_t from = stream.next.first + (first > stream.end ? first - stream.end : 0);
        const size_t to = std::min(stream.next.second, stream.next.first + (last - stream.end));
        if (from < to) prefetch_entries(data, from, to);
    }
}

// Prefetches the first entries of the next row of `stream` that the lookahead of a row of
// `length` entries before it does not reach (kPrefetchDistance bytes less those of that row).
template <class T>
[[gnu::always_inline]] inline void prefetch_next_start(const T* data, const Lookahead& stream, size_t length) {
    constexpr size_t kDistance = kPrefetchDistance / sizeof(T);
    if (length < kDistance)
        prefetch_entries(data, stream.next.first,
                         std::min(stream.next.second, stream.next.first + (kDistance - length)));
}

// The value unchanged, through an empty asm statement that the vectoriser cannot look through:
// loops of table lookups stay scalar, where GCC would otherwise emulate gathers lane by lane, at
// twice the instructions.
template <class T>
inline T opaque(T x) {
    asm("" : "+r"(x));
    return x;
}

// A write position taken from the caller's row pointers.
template <class Index>
size_t dest_position(Index p, const char* what, uint64_t position, SourcePos pos = SourcePos::here()) {
    if (p < 0)
        raise(ValueError, format("%s[%" PRIu64 "] = %lld is a negative position", what, position,
                                       static_cast<long long>(p)), pos);
    return static_cast<size_t>(p);
}

// The output arrays of a fill pass, written entry by entry up to the shorter of the two.
template <class Index, class Bits>
struct DestEntries {
    std::span<Index> Bj;
    std::span<Bits> Bx;

    size_t limit() const { return std::min(Bj.size(), Bx.size()); }

    [[noreturn]] void too_short(size_t at, size_t count, SourcePos pos = SourcePos::here()) const {
        raise(ValueError, format("Bj (%zu entries) and Bx (%zu entries) are too short for %zu entries at "
                                       "position %zu",
                                       Bj.size(), Bx.size(), count, at), pos);
    }
    // Refuses `count` entries from position `at` on unless they fit.
    void require_room(size_t at, size_t count) const {
        const size_t n = limit();
        if (at > n || count > n - at) too_short(at, count);
    }
};

}  // namespace vardle::csrcore
