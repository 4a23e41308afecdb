// One stored form of the matrix (data, indices, indptr) and the checks that make every later
// pass over it stay inside the caller's arrays: line pointers within the stored entries, stored
// indices below the length of the vectors they select from.
#pragma once

#include "../common/error.hpp"
#include "../common/sparse_lines.hpp"
#include "../common/team.hpp"

#include <algorithm>
#include <cinttypes>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace vardle::eigenbasis {

template <class Index>
struct Triplet {
    std::span<const float> data;
    std::span<const Index> indices;
    std::span<const Index> indptr;

    // Positions [first, last) of line l; a line whose start is not below its end is empty.
    // Valid once check_triplet has accepted the triplet.
    size_t first(uint64_t l) const { return indptr[l] < indptr[l + 1] ? static_cast<size_t>(indptr[l]) : 0; }
    size_t last(uint64_t l) const { return indptr[l] < indptr[l + 1] ? static_cast<size_t>(indptr[l + 1]) : 0; }
};

// What the messages call a triplet and its lines.
struct TripletNames {
    const char* suffix;     // "matvec" or "rmatvec"
    const char* form;       // "CSR" or "CSC"
    const char* line;       // "cell" or "gene"
    const char* form_line;  // "row" or "column"
    const char* targets;    // what the stored indices count: "genes" or "cells"
};

// Raises IndexError for the first of indices[0, count) that is not below `bound` (as unsigned
// 64-bit, so negative indices are out of range too). Large arrays are scanned by a team of at most
// `num_threads` threads, one per 1 Mi indices.
template <class Index>
void check_indices(std::span<const Index> indices, size_t count, uint64_t bound, const TripletNames& names,
                   uint32_t num_threads) {
    auto bad_in = [&](size_t begin, size_t end) {
        uint32_t bad = 0;
#pragma omp simd reduction(| : bad)
        for (size_t p = begin; p < end; ++p)
            bad |= static_cast<uint64_t>(static_cast<int64_t>(indices[p])) >= bound ? 1u : 0u;
        return bad != 0;
    };
    constexpr size_t kPerThread = size_t{1} << 20;
    const uint64_t wanted = std::min<uint64_t>(num_threads, count / kPerThread + 1);
    bool any_bad;
    if (wanted < 2) {
        any_bad = bad_in(0, count);
    } else {
        const Team team = Team::exactly(static_cast<uint32_t>(wanted));
        std::vector<uint8_t> found(team.size(), 0);
        team.run([&](uint32_t t) {
            const ItemRange mine = team.share(count, t);
            found[t] = bad_in(mine.begin, mine.end);
        });
        any_bad = std::find(found.begin(), found.end(), 1) != found.end();
    }
    if (!any_bad) return;
    const std::string array = std::string("indices_") + names.suffix;
    const std::string target = std::string("the ") + names.targets;
    for (size_t p = 0; p < count; ++p)
        if (static_cast<uint64_t>(static_cast<int64_t>(indices[p])) >= bound)
            raise_index_out_of_bounds(array.c_str(), p, indices[p], target.c_str(), bound);
}

// Checks a triplet of `num_lines` lines whose stored indices select from `bound` entries: indptr
// has exactly num_lines + 1 entries, every non-empty line lies within the stored entries (data and
// indices alike), and every stored index that a line reaches is below `bound`. With
// `all_indices`, every entry of indices is checked (and data must be as long), since the CSR gene
// scale reads them all.
template <class Index>
void check_triplet(const Triplet<Index>& s, uint64_t num_lines, uint64_t bound, const TripletNames& names,
                   bool all_indices, uint32_t num_threads) {
    if (s.data.data() == nullptr || s.indices.data() == nullptr || s.indptr.data() == nullptr)
        raise(TypeError, format("data_%s, indices_%s and indptr_%s must all be arrays, not None", names.suffix,
                                names.suffix, names.suffix));
    if (s.indptr.size() != num_lines + 1)
        raise(ValueError, format("indptr_%s has %zu entries, but the %s triplet in %s form needs %" PRIu64
                                 " (one per %s, plus one)",
                                 names.suffix, s.indptr.size(), names.suffix, names.form, num_lines + 1,
                                 names.line));
    const uint64_t stored = std::min(s.indices.size(), s.data.size());
    uint64_t reached = 0;
    const std::string pointers = std::string("indptr_") + names.suffix;
    const std::string entries = format("indices_%s and data_%s", names.suffix, names.suffix);
    const LineNames line_names{pointers.c_str(), names.form_line, entries.c_str()};
    for (uint64_t l = 0; l < num_lines; ++l)
        reached = std::max<uint64_t>(reached, line_extent(l, s.indptr[l], s.indptr[l + 1], stored, line_names).second);
    if (all_indices) {
        if (s.data.size() < s.indices.size())
            raise(ValueError, format("data_%s has %zu entries, fewer than the %zu of indices_%s", names.suffix,
                                     s.data.size(), s.indices.size(), names.suffix));
        reached = s.indices.size();
    }
    check_indices(s.indices, static_cast<size_t>(reached), bound, names, num_threads);
}

}  // namespace vardle::eigenbasis
