// Removal of explicitly stored zeros from a CSR matrix, in place.
#pragma once

#include "entry_access.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <span>
#include <type_traits>

#if defined(__AVX2__)
#include <immintrin.h>
#endif

namespace vardle::csrcore {

// Whether a stored value goes: zero, which for floating point includes -0.0 but not NaN, since a
// stored NaN marks a missing value, not a zero.
template <class Value>
inline bool is_stored_zero(Value x) {
    return x == Value(0);
}

// The first position in [first, last) whose value goes, or last. Until the first zero nothing
// moves, so this stretch only reads the values, a vector block at a time.
template <class Value>
size_t first_stored_zero(const Value* values, size_t first, size_t last) {
    constexpr size_t kBlock = 64;
    size_t block = first;
    for (; block + kBlock <= last; block += kBlock) {
        unsigned any = 0;
#pragma omp simd reduction(| : any)
        for (size_t k = block; k < block + kBlock; ++k) any |= is_stored_zero(values[k]) ? 1u : 0u;
        if (any) break;
    }
    while (block < last && !is_stored_zero(values[block])) ++block;
    return block;
}

// The position p with exactly `count` kept entries in [p, end), or 0 if there are fewer.
template <class Value>
size_t start_of_last_kept(const Value* values, size_t end, size_t count) {
    while (end > 0 && count > 0) count -= is_stored_zero(values[--end]) ? 0 : 1;
    return count == 0 ? end : 0;
}

// Moves the kept entries of [first, last) to positions nnz onwards, in order; returns the new
// count. Every entry is copied and the count advances by whether it stays, so that no branch
// depends on the values (zeros at random would mispredict at every one). A copy lands at or
// below the position it comes from, which has been read by then; a removed entry is written
// where the next kept one goes, so a kept entry must follow before `last`'s end of the matrix
// for the positions from the final count on to keep their old contents.
template <class Index, class Value>
size_t compact_entries(Index* cols, Value* values, size_t first, size_t last, size_t n) {
    for (size_t jj = first; jj < last; ++jj) {
        const Value x = values[jj];
        const Index j = cols[jj];
        cols[n] = j;
        values[n] = x;
        n += is_stored_zero(x) ? 0 : 1;
    }
    return n;
}

#if defined(__AVX2__)
namespace zeros_detail {

// For each 8-bit mask of kept lanes, the lanes to gather, kept ones first (vpermd indices).
constexpr std::array<uint64_t, 256> compress8_table() {
    std::array<uint64_t, 256> t{};
    for (unsigned mask = 0; mask < 256; ++mask) {
        uint64_t lanes = 0;
        unsigned n = 0;
        for (unsigned k = 0; k < 8; ++k)
            if (mask >> k & 1) lanes |= uint64_t{k} << (8 * n++);
        t[mask] = lanes;
    }
    return t;
}
// The same for 4 lanes of 8 bytes, as pairs of 32-bit lanes.
constexpr std::array<uint64_t, 16> compress4x2_table() {
    std::array<uint64_t, 16> t{};
    for (unsigned mask = 0; mask < 16; ++mask) {
        uint64_t lanes = 0;
        unsigned n = 0;
        for (unsigned k = 0; k < 4; ++k)
            if (mask >> k & 1) {
                lanes |= uint64_t{2 * k} << (8 * n++);
                lanes |= uint64_t{2 * k + 1} << (8 * n++);
            }
        t[mask] = lanes;
    }
    return t;
}
inline constexpr std::array<uint64_t, 256> kCompress8 = compress8_table();
inline constexpr std::array<uint64_t, 16> kCompress4x2 = compress4x2_table();

inline __m256i lanes(uint64_t packed) { return _mm256_cvtepu8_epi32(_mm_cvtsi64_si128(static_cast<long long>(packed))); }

inline __m256i load(const void* p) { return _mm256_loadu_si256(static_cast<const __m256i*>(p)); }
inline void store(void* p, __m256i v) { _mm256_storeu_si256(static_cast<__m256i*>(p), v); }

// The mask of lanes among 8 values whose value goes.
template <class Value>
unsigned zero_lanes(const Value* p) {
    if constexpr (std::is_same_v<Value, float>) {
        return static_cast<unsigned>(
            _mm256_movemask_ps(_mm256_cmp_ps(_mm256_loadu_ps(p), _mm256_setzero_ps(), _CMP_EQ_OQ)));
    } else if constexpr (std::is_same_v<Value, double>) {
        const __m256d zero = _mm256_setzero_pd();
        const unsigned lo = _mm256_movemask_pd(_mm256_cmp_pd(_mm256_loadu_pd(p), zero, _CMP_EQ_OQ));
        const unsigned hi = _mm256_movemask_pd(_mm256_cmp_pd(_mm256_loadu_pd(p + 4), zero, _CMP_EQ_OQ));
        return lo | hi << 4;
    } else if constexpr (sizeof(Value) == 4) {
        return static_cast<unsigned>(
            _mm256_movemask_ps(_mm256_castsi256_ps(_mm256_cmpeq_epi32(load(p), _mm256_setzero_si256()))));
    } else {
        const __m256i zero = _mm256_setzero_si256();
        const unsigned lo = _mm256_movemask_pd(_mm256_castsi256_pd(_mm256_cmpeq_epi64(load(p), zero)));
        const unsigned hi = _mm256_movemask_pd(_mm256_castsi256_pd(_mm256_cmpeq_epi64(load(p + 4), zero)));
        return lo | hi << 4;
    }
}

// Writes the kept ones of src[0 ... 8) to dst onwards, packed; the lanes after them are
// overwritten with leftovers, up to dst + 8. src[0 ... 8) is read before anything is written.
template <class T>
void store_kept(T* dst, const T* src, unsigned keep) {
    if constexpr (sizeof(T) == 4) {
        store(dst, _mm256_permutevar8x32_epi32(load(src), lanes(kCompress8[keep])));
    } else {
        const __m256i lo = load(src), hi = load(src + 4);
        const unsigned keep_lo = keep & 15;
        store(dst, _mm256_permutevar8x32_epi32(lo, lanes(kCompress4x2[keep_lo])));
        store(dst + std::popcount(keep_lo), _mm256_permutevar8x32_epi32(hi, lanes(kCompress4x2[keep >> 4])));
    }
}

// compact_entries over [first, last) eight entries at a time, while at least 8 kept entries
// follow before `last`... in the matrix (so that the leftovers always land where kept entries go
// later): `safe_end` is the end of the blocks that may be stored whole. Returns (next position
// to read, count).
template <class Index, class Value>
std::pair<size_t, size_t> compact_blocks(Index* cols, Value* values, size_t first, size_t safe_end, size_t n) {
    size_t jj = first;
    for (; jj + 8 <= safe_end; jj += 8) {
        const unsigned keep = ~zero_lanes(values + jj) & 0xFFu;
        store_kept(cols + n, cols + jj, keep);
        store_kept(values + n, values + jj, keep);
        n += static_cast<size_t>(std::popcount(keep));
    }
    return {jj, n};
}

}  // namespace zeros_detail
#endif

// Keeps every entry whose value differs from zero; for floating-point values 0.0 and -0.0 go
// while NaN stays, since a stored NaN marks a missing value, not a zero.
template <class Index, class Value>
void csr_eliminate_zeros(uint32_t n_row, uint32_t /* n_col */, std::span<Index> Ap, std::span<Index> Aj,
                         std::span<Value> Ax) {
    if (n_row == 0) return;
    require_entries(Ap, n_row + uint64_t{1}, "Ap");
    const uint64_t stored = std::min(Aj.size(), Ax.size());
    // Each row starts where the previous one ended before the rewrite, the first at 0. The entries
    // kept are packed to the front, which stays behind the rows still to be read only while the
    // pointers never decrease: they are all checked before anything moves.
    for (uint64_t i = 0; i < n_row; ++i) {
        const Index start = i == 0 ? Index{0} : Ap[i], end = Ap[i + 1];
        if (i > 0) require_ordered_line(i, start, end, kRowsOfA);
        line_extent(i, start, end, stored, kRowsOfA);
    }
    Index* cols = Aj.data();
    Value* values = Ax.data();
    const auto end = static_cast<size_t>(std::max(Ap[n_row], Index{0}));
    // Entries after the last one kept are only dropped; whole blocks are stored while 8 kept
    // entries still follow.
    const size_t kept_end = start_of_last_kept(values, end, 1) + 1;
    [[maybe_unused]] const size_t safe_end = start_of_last_kept(values, end, 8);
    size_t nnz = 0, row_end = 0;
    for (uint64_t i = 0; i < n_row; ++i) {
        size_t jj = row_end;
        row_end = static_cast<size_t>(std::max(Ap[i + 1], Index{0}));
        const size_t last = std::min(row_end, kept_end);
        if (jj < last) {
            if (nnz == jj) {
                // Nothing removed yet: every entry up to the first zero stays where it is.
                jj = first_stored_zero(values, jj, last);
                nnz = jj;
                if (jj < last) ++jj;
            }
#if defined(__AVX2__)
            std::tie(jj, nnz) = zeros_detail::compact_blocks(cols, values, jj, std::min(last, safe_end), nnz);
#endif
            nnz = compact_entries(cols, values, jj, last, nnz);
        }
        Ap[i + 1] = static_cast<Index>(nnz);
    }
}

}  // namespace vardle::csrcore
