// Pieces shared by the kernels that copy whole rows of a CSR matrix: checked access to a source
// row, checked block copies into the result, and the row-order flags of the _check variants.
#pragma once

#include "../common/arrays.hpp"
#include "entry_access.hpp"

#include <algorithm>
#include <atomic>
#include <cinttypes>
#include <cstdint>
#include <cstring>
#include <immintrin.h>
#include <span>
#include <type_traits>
#include <utility>

namespace vardle::csrcore {

// (has_canonical_format, has_sorted_indices) of the rows a call touched: both start true and
// are only ever cleared, by whichever thread finds a violation.
class RowOrderFlags {
public:
    template <class Index>
    void scan(const Index* cols, size_t n) {
        if (n < 2) return;
        // Or-ing the comparisons as integers of the index's width, rather than and-ing bools, lets
        // the loop vectorise.
        using U = std::make_unsigned_t<Index>;
        U repeated_or_decreasing = 0, decreasing = 0;
#pragma omp simd reduction(| : repeated_or_decreasing, decreasing)
        for (size_t j = 1; j < n; ++j) {
            repeated_or_decreasing |= static_cast<U>(cols[j - 1] >= cols[j]);
            decreasing |= static_cast<U>(cols[j - 1] > cols[j]);
        }
        if (repeated_or_decreasing) canonical_.store(false, std::memory_order_relaxed);
        if (decreasing) sorted_.store(false, std::memory_order_relaxed);
    }
    std::pair<bool, bool> result() const {
        return {canonical_.load(std::memory_order_relaxed), sorted_.load(std::memory_order_relaxed)};
    }

private:
    std::atomic<bool> canonical_{true};
    std::atomic<bool> sorted_{true};
};

// The rows of A = (Ap, Aj, Ax), each checked to lie inside Aj and Ax before it is read.
template <class Index, class Bits>
struct SourceRows {
    std::span<const Index> Ap;
    std::span<const Index> Aj;
    std::span<const Bits> Ax;

    uint64_t num_rows() const { return Ap.empty() ? 0 : Ap.size() - 1; }

    // Positions [first, second) of row `row`, a row number the caller took from its own input.
    template <class Row>
    std::pair<size_t, size_t> row(Row row, const char* what, uint64_t position) const {
        return entries(checked_index(row, num_rows(), what, position, "rows"));
    }

    // Positions of row r < num_rows(); a row's pointers must not decrease.
    std::pair<size_t, size_t> entries(uint64_t r) const {
        require_ordered_line(r, Ap[r], Ap[r + 1], kRowsOfA);
        return line_extent(r, Ap[r], Ap[r + 1], std::min(Aj.size(), Ax.size()), kRowsOfA);
    }
};

// Copies a row block. In a team, large blocks are written with streaming stores: the result is
// not read again soon, and bypassing the cache saves the read of every destination line, which
// matters once the team saturates memory. A single thread is faster with ordinary stores.
inline void block_copy(void* dst, const void* src, size_t bytes) {
    constexpr size_t kStreamFrom = 2048;
    if (bytes < kStreamFrom || !in_parallel_region()) {
        std::memcpy(dst, src, bytes);
        return;
    }
    auto* d = static_cast<char*>(dst);
    auto* s = static_cast<const char*>(src);
    const size_t head = (64 - reinterpret_cast<uintptr_t>(d) % 64) % 64;
    std::memcpy(d, s, head);
    d += head;
    s += head;
    bytes -= head;
    size_t n = bytes / 64;
    for (size_t i = 0; i < n; ++i) {
        __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 64 * i));
        __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 64 * i + 16));
        __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 64 * i + 32));
        __m128i e = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 64 * i + 48));
        _mm_stream_si128(reinterpret_cast<__m128i*>(d + 64 * i), a);
        _mm_stream_si128(reinterpret_cast<__m128i*>(d + 64 * i + 16), b);
        _mm_stream_si128(reinterpret_cast<__m128i*>(d + 64 * i + 32), c);
        _mm_stream_si128(reinterpret_cast<__m128i*>(d + 64 * i + 48), e);
    }
    std::memcpy(d + 64 * n, s + 64 * n, bytes - 64 * n);
    _mm_sfence();
}

// The column-index and value arrays of the result, written one row block at a time.
template <class Index, class Bits>
struct DestRows {
    std::span<Index> Bj;
    std::span<Bits> Bx;

    // Copies source positions [start, end) of (Aj, Ax) to `dest` onwards, as two block copies.
    template <class Position>
    void copy(const SourceRows<Index, Bits>& A, std::pair<size_t, size_t> src, Position dest) const {
        const size_t len = src.second - src.first;
        if (len == 0) return;
        if constexpr (std::is_signed_v<Position>) {
            if (dest < 0) raise(ValueError, format("negative destination position %lld", static_cast<long long>(dest)));
        }
        const auto d = static_cast<uint64_t>(dest);
        if (d > Bj.size() || len > Bj.size() - d || d > Bx.size() || len > Bx.size() - d)
            raise(ValueError, format("Bj (%zu entries) and Bx (%zu entries) are too short for a row of %zu "
                                           "entries at position %" PRIu64,
                                           Bj.size(), Bx.size(), len, d));
        block_copy(Bj.data() + d, A.Aj.data() + src.first, len * sizeof(Index));
        block_copy(Bx.data() + d, A.Ax.data() + src.first, len * sizeof(Bits));
    }
};


}  // namespace vardle::csrcore
