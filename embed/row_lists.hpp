// Pair tables to symmetric per-cell row lists: the list of cell r holds every partner of r from
// either side, so that one thread can sum a cell's whole gradient without writing other rows.
#pragma once

#include "../common/arrays.hpp"
#include "../common/level.hpp"
#include "../common/team.hpp"

#include <algorithm>
#include <cstdint>
#include <span>
#include <vector>

namespace vardle::embed {

// One pair kind's row list: cell r's partners are indices[indptr[r] ... indptr[r + 1]).
struct RowList {
    std::span<uint32_t> indices;
    std::span<uint32_t> indptr;
};

namespace pair_detail {

// Zeroes `values` on a team of T threads (static split); inside another region the runtime would
// give a nested region one thread, so the calling task clears them itself.
inline void clear_on_team(std::span<uint32_t> values, uint32_t T, bool holds_lock) {
    if (in_parallel_region()) {
        std::fill(values.begin(), values.end(), 0u);
        return;
    }
    const Team team = holds_lock ? Team::exactly(T) : Team::exactly(T).without_lock();
    team.for_shares(values.size(), [&](uint64_t begin, uint64_t end) {
        std::fill(values.begin() + begin, values.begin() + end, 0u);
    });
}

}  // namespace pair_detail

// reformat_for_parallel: the row list of `pairs` (row j names the partners cell j chose). T > 1
// first clears both arrays on a team of T threads. It may not raise: when its scratch cannot be
// allocated it reports the failure as unraisable, writes nothing and returns false. The caller
// passes values below pairs.rows, an indptr of at least rows + 1 entries and indices of at least
// 2 × rows × cols entries.
inline bool reformat_for_parallel(Matrix<const uint32_t> pairs, uint32_t T, RowList out, bool holds_lock) {
    const uint64_t rows = pairs.rows, per_row = pairs.cols;
    std::vector<uint32_t> positions;
    try {
        positions.resize(rows);
    } catch (...) {
        interpreter.report_unraisable(current_error(), VARDLE_PACKAGE ".embed.reformat_for_parallel");
        return false;
    }
    const std::span<uint32_t> indptr = out.indptr, indices = out.indices;
    if (T > 1) {
        pair_detail::clear_on_team(indices, T, holds_lock);
        pair_detail::clear_on_team(indptr, T, holds_lock);
    }
    indptr[0] = 0;
    for (uint64_t q = 1; q < indptr.size(); ++q) indptr[q] = static_cast<uint32_t>(per_row);
    for (uint64_t j = 0; j < rows; ++j)
        for (uint64_t c = 0; c < per_row; ++c) indptr[pairs(j, c) + uint64_t{1}] += 1;
    for (uint64_t q = 2; q < indptr.size(); ++q) indptr[q] += indptr[q - 1];
    std::copy(indptr.begin(), indptr.begin() + rows, positions.begin());
    for (uint64_t j = 0; j < rows; ++j) {
        for (uint64_t c = 0; c < per_row; ++c) {
            const uint32_t v = pairs(j, c);
            indices[positions[j]] = v;
            indices[positions[v]] = static_cast<uint32_t>(j);
            ++positions[j];
            ++positions[v];
        }
    }
    return true;
}

}  // namespace vardle::embed
