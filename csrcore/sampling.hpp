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

// csr_sample_values (Lookup::scan), csr_sample_values_sorted (sorted) and
// csr_sample_values_canonical (canonical). n_row is not read: Ap bounds the rows.
template <Lookup L, class Index, class Value, class RowInt, class ColInt>
void sample_values(uint32_t /* n_row */, std::span<const Index> Ap, std::span<const Index> Aj, std::span<const Value> Ax, Index n_samples,
                   std::span<const RowInt> Bi, std::span<const ColInt> Bj, std::span<Value> Bx,
                   uint32_t num_threads) {
    if (n_samples <= 0) return;
    const auto n = static_cast<uint64_t>(n_samples);
    require_entries(Bi, n, "Bi");
    require_entries(Bj, n, "Bj");
    require_entries(Bx, n, "Bx");
    const uint64_t n_row = Ap.empty() ? 0 : Ap.size() - 1;
    const size_t stored = std::min(Aj.size(), Ax.size());
    const Index* cols = Aj.data();
    const Value* values = Ax.data();

    auto sample = [&](uint64_t s) {
        const uint64_t i = checked_index(Bi[s], n_row, "Bi", s, "rows");
        // A column that index_t cannot hold keeps its low bits; a negative one matches nothing.
        const auto j = static_cast<Index>(Bj[s]);
        const auto [first, last] = stored_entries(Ap, i, stored);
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
    };
    // The team size sees the low 32 bits of the count, the loop all of it.
    Team::capped(num_threads, static_cast<uint32_t>(n)).for_static(n, sample);
}

}  // namespace vardle::csrcore
