// Submatrix extraction B = A[ir0:ir1, ic0:ic1] in two passes: the count pass writes Bp, the fill
// pass copies the kept entries into the arrays that the caller allocated from it.
#pragma once

#include "../common/team.hpp"
#include "entry_access.hpp"
#include "row_copy.hpp"

namespace vardle::csrcore {

// How a pass finds the kept entries of a row: by visiting all of them, by visiting all of them
// while checking their order, or by two searches on rows that are sorted.
enum class Keep { scan, scan_and_check, sorted };

// The selected rows and columns, and the row pointers of the selected rows.
template <class Index>
struct Block {
    std::span<const Index> rows;  // Ap[ir0 ... ir0 + n]
    uint32_t n;                   // selected rows, the low 32 bits of ir1 - ir0
    Index ic0, ic1;

    static Block select(std::span<const Index> Ap, Index ir0, Index ir1, Index ic0, Index ic1) {
        if (ir0 < 0 || ir1 < ir0)
            raise(ValueError, format("ir0 = %lld and ir1 = %lld do not delimit a range of rows",
                                           static_cast<long long>(ir0), static_cast<long long>(ir1)));
        require_entries(Ap, static_cast<uint64_t>(ir1) + 1, "Ap");
        const auto n = static_cast<uint32_t>(static_cast<uint64_t>(ir1) - static_cast<uint64_t>(ir0));
        return {Ap.subspan(static_cast<size_t>(ir0), size_t{n} + 1), n, ic0, ic1};
    }

    bool keeps(Index c) const { return c >= ic0 && c < ic1; }
    // Column c of A as a column of B, in index_t arithmetic.
    Index shifted(Index c) const { return wrapping_sub(c, ic0); }

    // The kept run [start_idx, end_idx) of a sorted row.
    std::pair<size_t, size_t> sorted_run(const Index* Aj, std::pair<size_t, size_t> row) const {
        const size_t s = lower_bound(Aj, row.first, row.second - row.first, ic0);
        return {s, lower_bound(Aj, s, row.second - s, ic1)};
    }
};

// The count pass of get_csr_submatrix1 (Keep::scan), get_csr_submatrix1_check (scan_and_check,
// which returns the row-order flags) and get_csr_submatrix1_sorted (sorted). n_row and n_col are
// not read: the block's pointers bound every row.
template <Keep K, class Index>
auto submatrix_count(uint32_t /* n_row */, uint32_t /* n_col */, std::span<const Index> Ap, std::span<const Index> Aj,
                     Index ir0, Index ir1, Index ic0, Index ic1, std::span<Index> Bp, uint32_t num_threads) {
    RowOrderFlags flags;
    const Block<Index> block = Block<Index>::select(Ap, ir0, ir1, ic0, ic1);
    require_entries(Bp, uint64_t{block.n} + 1, "Bp");

    auto count = [&](uint64_t k) -> Index {
        const auto row = stored_entries(block.rows, k, Aj.size());
        const Index* cols = Aj.data();
        if constexpr (K == Keep::sorted) {
            const auto run = block.sorted_run(cols, row);
            return static_cast<Index>(run.second - run.first);
        } else {
            if constexpr (K == Keep::scan_and_check) flags.scan(cols + row.first, row.second - row.first);
            using U = std::make_unsigned_t<Index>;
            const Index ic0 = block.ic0, ic1 = block.ic1;
            U c = 0;
#pragma omp simd reduction(+ : c)
            for (size_t jj = row.first; jj < row.second; ++jj) c += static_cast<U>((cols[jj] >= ic0) & (cols[jj] < ic1));
            return static_cast<Index>(c);
        }
    };
    auto poll = [](uint64_t k) {
        if constexpr (K != Keep::sorted) poll_every(k);
    };

    Bp[0] = 0;
    const Team team = Team::capped(num_threads, block.n);
    if (team.parallel()) {
        team.for_lines(block.rows, [&](uint64_t k) {
            Bp[k + 1] = count(k);
            poll(k);
        });
        prefix_sums(Bp.subspan(1), block.n);
    } else {
        Index new_nnz = 0;
        for (uint64_t k = 0; k < block.n; ++k) {
            new_nnz = wrapping_add(new_nnz, count(k));
            Bp[k + 1] = new_nnz;
            poll(k);
        }
    }
    if constexpr (K == Keep::scan_and_check) return flags.result();
}

// The fill pass of get_csr_submatrix2 and (Sorted) get_csr_submatrix2_sorted.
template <bool Sorted, class Index, class Bits>
void submatrix_fill(uint32_t /* n_row */, uint32_t /* n_col */, std::span<const Index> Ap, std::span<const Index> Aj,
                    std::span<const Bits> Ax, Index ir0, Index ir1, Index ic0, Index ic1, std::span<Index> Bp,
                    std::span<Index> Bj, std::span<Bits> Bx, uint32_t num_threads) {
    const Block<Index> block = Block<Index>::select(Ap, ir0, ir1, ic0, ic1);
    const DestEntries<Index, Bits> B{Bj, Bx};
    const size_t stored = std::min(Aj.size(), Ax.size());

    // Copies the kept entries of submatrix row k from position kk on; returns the next position.
    auto copy_row = [&](uint64_t k, size_t kk) {
        const auto row = stored_entries(block.rows, k, stored);
        if constexpr (Sorted) {
            const auto [s, e] = block.sorted_run(Aj.data(), row);
            B.require_room(kk, e - s);
            for (size_t m = 0; m < e - s; ++m) Bj[kk + m] = block.shifted(Aj[s + m]);
            if (e > s) std::memcpy(Bx.data() + kk, Ax.data() + s, (e - s) * sizeof(Bits));
            kk += e - s;
        } else {
            const size_t limit = B.limit();
            for (size_t jj = row.first; jj < row.second; ++jj) {
                const Index c = Aj[jj];
                if (!block.keeps(c)) continue;
                if (kk >= limit) B.too_short(kk, 1);
                Bj[kk] = block.shifted(c);
                Bx[kk] = Ax[jj];
                ++kk;
            }
            poll_every(k);
        }
        return kk;
    };

    const Team team = Team::capped(num_threads, block.n);
    if (team.parallel()) {
        // Every row starts where Bp puts it, so the result does not depend on the split.
        require_entries(Bp, uint64_t{block.n} + 1, "Bp");
        team.for_lines(block.rows, [&](uint64_t k) { copy_row(k, dest_position(Bp[k], "Bp", k)); });
    } else {
        size_t kk = 0;
        for (uint64_t k = 0; k < block.n; ++k) kk = copy_row(k, kk);
    }
}

}  // namespace vardle::csrcore
