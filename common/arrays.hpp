// What kernels receive of the caller's arrays (spans, one-byte flags, dense row-major matrices
// with a leading dimension) and the checks that an array holds what a call reads or writes.
#pragma once

#include "error.hpp"

#include <cstddef>
#include <cstdint>
#include <span>

namespace vardle {

// One-byte flags: any buffer of one-byte elements (bool, signed or unsigned, char) is accepted.
struct Flag {
    uint8_t value;
};

// A dense row-major matrix: row i starts at data + i × ld, its cols entries contiguous. A
// caller's C-contiguous 2-D array has ld = cols; a block of rows or columns of it keeps the ld of
// the whole. Seen by a column-major routine (BLAS, LAPACK) the same memory is the transposed
// matrix, cols × rows with leading dimension ld.
template <class T>
struct Matrix {
    T* data = nullptr;
    size_t rows = 0;
    size_t cols = 0;
    size_t ld = cols;

    T* row(size_t i) const { return data + i * ld; }
    T& operator()(size_t i, size_t j) const { return data[i * ld + j]; }
    size_t size() const { return rows * cols; }
    bool empty() const { return rows == 0 || cols == 0; }
    bool contiguous() const { return ld == cols || rows <= 1; }
    // All entries, for a contiguous matrix.
    std::span<T> flat() const { return {data, size()}; }

    // Rows [first, first + count) as a matrix of their own.
    Matrix rows_block(size_t first, size_t count) const { return {data + first * ld, count, cols, ld}; }
    // Columns [first, first + count) of every row.
    Matrix cols_block(size_t first, size_t count) const { return {data + first, rows, count, ld}; }
    operator Matrix<const T>() const { return {data, rows, cols, ld}; }
};

// Kernels check that an array holds what the call will read or write: too short an array raises
// ValueError, and None (an empty view without data) TypeError.
namespace detail {
[[noreturn, gnu::noinline, gnu::cold]] inline void raise_too_short(const void* data, size_t size, uint64_t needed,
                                                                   const char* name, SourcePos pos) {
    if (data == nullptr)
        raise(TypeError, format("%s is None, but the call needs %llu of its entries", name,
                                static_cast<unsigned long long>(needed)), pos);
    raise(ValueError, format("%s has %zu entries, fewer than the %llu the call needs", name, size,
                             static_cast<unsigned long long>(needed)), pos);
}
}  // namespace detail

template <class T>
void require_entries(std::span<T> view, uint64_t needed, const char* name, SourcePos pos = SourcePos::here()) {
    if (view.size() < needed) detail::raise_too_short(view.data(), view.size(), needed, name, pos);
}

// For an array whose length sets the size of the work: None raises TypeError.
template <class T>
void require_array(std::span<T> view, const char* name, SourcePos pos = SourcePos::here()) {
    if (view.data() == nullptr) raise(TypeError, format("%s is None, but the call needs its entries", name), pos);
}

// A matrix of exactly rows × cols (None included, as 0 × 0), else ValueError.
template <class T>
void require_shape(const Matrix<T>& m, uint64_t rows, uint64_t cols, const char* name,
                   SourcePos pos = SourcePos::here()) {
    if (m.rows == rows && m.cols == cols) return;
    if (m.data == nullptr)
        raise(TypeError, format("%s is None, but the call needs a %llu x %llu matrix", name,
                                static_cast<unsigned long long>(rows), static_cast<unsigned long long>(cols)), pos);
    raise(ValueError, format("%s has shape (%zu, %zu), but the call needs (%llu, %llu)", name, m.rows, m.cols,
                             static_cast<unsigned long long>(rows), static_cast<unsigned long long>(cols)), pos);
}

// A matrix of at least rows × cols (None included, as 0 × 0), else ValueError; None raises
// TypeError when the call needs any of its entries.
template <class T>
void require_extent(const Matrix<T>& m, uint64_t rows, uint64_t cols, const char* name,
                    SourcePos pos = SourcePos::here()) {
    if (m.rows >= rows && m.cols >= cols) return;
    if (m.data == nullptr)
        raise(TypeError, format("%s is None, but the call needs a matrix of at least %llu x %llu", name,
                                static_cast<unsigned long long>(rows), static_cast<unsigned long long>(cols)), pos);
    raise(ValueError, format("%s has shape (%zu, %zu), but the call needs at least (%llu, %llu)", name, m.rows, m.cols,
                             static_cast<unsigned long long>(rows), static_cast<unsigned long long>(cols)), pos);
}

// Kernels that hand a per-call scratch vector to their loops as a typed array refuse an empty one.
inline void require_scratch(size_t length, SourcePos pos = SourcePos::here()) {
    if (length == 0) raise(ValueError, "cannot create an array view of an empty scratch buffer", pos);
}

}  // namespace vardle
