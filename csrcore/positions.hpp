// Checks that the positions a kernel reads or writes lie inside the caller's arrays: the row
// pointers are the caller's data, and a wrong one must not make a kernel touch foreign memory.
#pragma once

#include "../common/views.hpp"

#include <cinttypes>
#include <cstdint>
#include <string>

namespace vardle::csrcore {

// The arrays that the positions of one row must lie in, named for the error message.
struct RowArrays {
    const char* names;  // e.g. "Aj and Ax"
    uint64_t size;      // the smallest of their lengths
};

[[noreturn]] inline void raise_row_outside(uint64_t row, long long start, long long end, const RowArrays& arrays,
                                           SourcePos pos = SourcePos::here()) {
    raise(PyExc_ValueError,
          format("Ap[%" PRIu64 "] = %lld and Ap[%" PRIu64 "] = %lld delimit positions outside %s (%" PRIu64
                 " entries)",
                 row, start, row + 1, end, arrays.names, arrays.size),
          pos);
}

// Raises ValueError unless the non-empty positions [start, end) of `row` lie inside `arrays`.
template <class Index>
inline void require_row_inside(uint64_t row, Index start, Index end, const RowArrays& arrays,
                               SourcePos pos = SourcePos::here()) {
    if (start < 0 || static_cast<uint64_t>(end) > arrays.size)
        raise_row_outside(row, static_cast<long long>(start), static_cast<long long>(end), arrays, pos);
}

// Raises ValueError when row `row` ends before it starts: kernels that reorder or move entries
// row by row need rows that never overlap.
template <class Index>
inline void require_ordered_row(uint64_t row, Index start, Index end, SourcePos pos = SourcePos::here()) {
    if (end < start)
        raise(PyExc_ValueError,
              format("Ap[%" PRIu64 "] = %lld is below Ap[%" PRIu64 "] = %lld: row pointers must not decrease",
                     row + 1, static_cast<long long>(end), row, static_cast<long long>(start)),
              pos);
}

}  // namespace vardle::csrcore
