// The bound on `num_cells` that the doublets functions with 32-bit cell arithmetic share, with one
// message form.
#pragma once

#include "../common/arrays.hpp"

#include <cinttypes>
#include <cstdint>

namespace vardle::doublets {

// Refuses num_cells at or above `limit`, which the message writes as `limit_text`.
inline void require_cells_below(uint64_t num_cells, uint64_t limit, const char* limit_text) {
    if (num_cells >= limit)
        raise(ValueError, format("num_cells is %" PRIu64 "; it must be below %s", num_cells, limit_text));
}

}  // namespace vardle::doublets
