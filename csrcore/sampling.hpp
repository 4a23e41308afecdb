// Value sampling Bx[n] = A[Bi[n], Bj[n]] by a scan of the row, or by a search in sorted or
// canonical rows.
#pragma once

#include "../common/team.hpp"
#include "entry_access.hpp"
#include "row_copy.hpp"

namespace vardle::csrcore {

enum class Lookup { scan, sorted, canonical };

// The sum, in storage order, of the values stored in column j of the entries [first, last).
template <class Index, class Value>
Value scan_sum(const Index* cols, const Value* values, size_t first, size_t last, Index j) {
    // Runs of entries without a match are skipped a vector at a time; the matches are added one
    // by one, so that float sums keep their order.
    constexpr size_t kRun = 64 / sizeof(Index);
    Value x = 0;
    size_t jj = first;
    for (; jj + kRun <= last; jj += kRun) {
        unsigned matches = 0;
#pragma omp simd reduction(| : matches)
        for (size_t m = 0; m < kRun; ++m) matches |= static_cast<unsigned>(cols[jj + m] == j);
        if (!matches) continue;
        for (size_t m = 0; m < kRun; ++m)
            if (cols[jj + m] == j) x = wrapping_add(x, values[jj + m]);
    }
    for (; jj < last; ++jj)
        if (cols[jj] == j) x = wrapping_add(x, values[jj]);
    return x;
}

// The caller's sample coordinates, read a block at a time: rows as 64-bit row numbers already
// checked against the matrix (kBadRow where the check failed, reported when the sample's turn
// comes), columns in index_t. Only this reading depends on the element types of Bi and Bj, so the
// sample loop is compiled once per lookup, index and value type instead of once for each of the
// 16 pairs of coordinate types.
template <class Index>
struct SampleCoordinates {
    static constexpr uint64_t kBadRow = ~uint64_t{0};
    static constexpr uint64_t kBlock = 256;

    const void* Bi;
    const void* Bj;
    void (*load)(const void* Bi, const void* Bj, uint64_t first, uint64_t count, uint64_t n_row, uint64_t* rows,
                 Index* cols);
    void (*raise_bad_row)(const void* Bi, uint64_t s, uint64_t n_row);  // never returns
};

template <class RowInt, class ColInt, class Index>
void load_coordinates(const void* Bi, const void* Bj, uint64_t first, uint64_t count, uint64_t n_row, uint64_t* rows,
                      Index* cols) {
    const RowInt* r = static_cast<const RowInt*>(Bi) + first;
    const ColInt* c = static_cast<const ColInt*>(Bj) + first;
    for (uint64_t k = 0; k < count; ++k) {
        // Negative rows are out of bounds as unsigned numbers too.
        const auto row = static_cast<uint64_t>(r[k]);
        rows[k] = (std::is_signed_v<RowInt> && r[k] < 0) || row >= n_row ? SampleCoordinates<Index>::kBadRow : row;
        // A column that index_t cannot hold keeps its low bits; a negative one matches nothing.
        cols[k] = static_cast<Index>(c[k]);
    }
}

template <class RowInt>
void raise_bad_row(const void* Bi, uint64_t s, uint64_t n_row) {
    checked_index(static_cast<const RowInt*>(Bi)[s], n_row, "Bi", s, "rows");
    raise(RuntimeError, "a sample row out of bounds was found but not located");
}

template <Lookup L, class Index, class Value>
[[gnu::noinline]] void sample_all(std::span<const Index> Ap, std::span<const Index> Aj, std::span<const Value> Ax,
                                  Index n_samples, const SampleCoordinates<Index>& at, size_t num_rows_given,
                                  size_t num_cols_given, std::span<Value> Bx, uint32_t num_threads) {
    if (n_samples <= 0) return;
    const auto n = static_cast<uint64_t>(n_samples);
    if (num_rows_given < n) detail::raise_too_short(at.Bi, num_rows_given, n, "Bi", SourcePos::here());
    if (num_cols_given < n) detail::raise_too_short(at.Bj, num_cols_given, n, "Bj", SourcePos::here());
    require_entries(Bx, n, "Bx");
    const uint64_t n_row = Ap.empty() ? 0 : Ap.size() - 1;
    const size_t stored = std::min(Aj.size(), Ax.size());
    const Index* cols = Aj.data();
    const Value* values = Ax.data();
    constexpr uint64_t kBlock = SampleCoordinates<Index>::kBlock;
    // The team size sees the low 32 bits of the count, the loop all of it.
    const Team team = Team::capped(num_threads, static_cast<uint32_t>(n));
    team.for_shares(n, [&](uint64_t begin, uint64_t end) {
        uint64_t rows[kBlock];
        Index columns[kBlock];
        for (uint64_t block = begin; block < end; block += kBlock) {
            const uint64_t count = std::min(kBlock, end - block);
            at.load(at.Bi, at.Bj, block, count, n_row, rows, columns);
            for (uint64_t k = 0; k < count; ++k) {
                const uint64_t s = block + k;
                // On a team, every thread stops before its next sample once the region has failed.
                if (team.stopped()) return;
                if (rows[k] == SampleCoordinates<Index>::kBadRow) at.raise_bad_row(at.Bi, s, n_row);
                const Index j = columns[k];
                const auto [first, last] = stored_entries(Ap, rows[k], stored);
                Value v = 0;
                if constexpr (L == Lookup::scan) {
                    v = scan_sum(cols, values, first, last, j);
                } else {
                    size_t p = lower_bound(cols, first, last - first, j);
                    if constexpr (L == Lookup::sorted) {
                        for (; p < last && cols[p] == j; ++p) v = wrapping_add(v, values[p]);
                    } else if (p < last && cols[p] == j) {
                        v = values[p];
                    }
                }
                Bx[s] = v;
                if constexpr (L != Lookup::canonical) poll_every(s);
            }
        }
    });
}

// csr_sample_values (Lookup::scan), csr_sample_values_sorted (sorted) and
// csr_sample_values_canonical (canonical). n_row is not read: Ap bounds the rows.
template <Lookup L, class Index, class Value, class RowInt, class ColInt>
void sample_values(uint32_t /* n_row */, std::span<const Index> Ap, std::span<const Index> Aj,
                   std::span<const Value> Ax, Index n_samples, std::span<const RowInt> Bi, std::span<const ColInt> Bj,
                   std::span<Value> Bx, uint32_t num_threads) {
    const SampleCoordinates<Index> at{Bi.data(), Bj.data(), &load_coordinates<RowInt, ColInt, Index>,
                                      &raise_bad_row<RowInt>};
    sample_all<L>(Ap, Aj, Ax, n_samples, at, Bi.size(), Bj.size(), Bx, num_threads);
}

}  // namespace vardle::csrcore
