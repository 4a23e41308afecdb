// The rows of a cells-by-selected-genes pattern (indices and indptr, no values) as the scoring
// kernels read them: extents checked against the indices, gene indices checked against the genes
// they address, before any output is written.
#pragma once

#include "../common/basekit_ops.hpp"
#include "../common/error.hpp"
#include "../common/sparse_lines.hpp"
#include "../common/team.hpp"

#include <cinttypes>
#include <cstdint>
#include <span>

namespace vardle::doublets {

template <class Index>
struct GeneRows {
    std::span<const Index> indices;
    LinePointers<Index> lines;

    GeneRows(std::span<const Index> indices_, std::span<const Index> indptr)
        : indices(indices_), lines(indptr, indices_.size(), indices_.size(), "row") {
        lines.names.entries = "indices";
    }

    uint64_t num_rows() const { return lines.num_lines(); }

    // Positions [first, second) of row r; a row whose start is not below its end is empty.
    std::pair<size_t, size_t> operator()(uint64_t r) const { return lines(r); }

    // Raises ValueError unless rows [begin, end) lie inside indices and name genes below
    // `num_genes` (negative indices included, as their unsigned 64-bit values).
    void check(uint64_t begin, uint64_t end, uint64_t num_genes, const char* genes) const {
        const Index* idx = indices.data();
        for (uint64_t r = begin; r < end; ++r) {
            const auto [first, last] = (*this)(r);
            uint32_t bad = 0;
#pragma omp simd reduction(| : bad)
            for (size_t p = first; p < last; ++p)
                bad |= static_cast<uint64_t>(static_cast<int64_t>(idx[p])) >= num_genes ? 1u : 0u;
            if (bad) raise_gene_out_of_range(first, last, num_genes, genes);
        }
    }

private:
    [[noreturn, gnu::noinline, gnu::cold]] void raise_gene_out_of_range(size_t first, size_t last, uint64_t num_genes,
                                                                        const char* genes) const {
        for (size_t p = first; p < last; ++p)
            if (static_cast<uint64_t>(static_cast<int64_t>(indices[p])) >= num_genes)
                raise(ValueError, format("indices[%zu] = %lld is out of range for the %" PRIu64 " genes of %s", p,
                                         static_cast<long long>(indices[p]), num_genes, genes));
        raise(RuntimeError, "a gene index out of range was found but not located");
    }
};

// The rows that logical thread t of the team handles: basekit's range over the row pointers on
// a parallel team, every row serially.
template <class Index>
ItemRange rows_of_thread(const Team& team, std::span<const Index> indptr, uint32_t t) {
    if (!team.parallel()) return {0, indptr.empty() ? 0 : indptr.size() - 1};
    const basekit::ThreadRange range = basekit::get_thread_offset<Index>(indptr, t, team.size());
    return {range.start, range.start < range.end ? range.end : range.start};
}

}  // namespace vardle::doublets
