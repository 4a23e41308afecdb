// Checked access to the lines (CSR rows or CSC columns) of a matrix given as data, indices and
// indptr, so that malformed pointers or indices raise instead of reading outside the arrays.
#pragma once

#include "error.hpp"

#include <cinttypes>
#include <cstdint>
#include <span>
#include <type_traits>
#include <utility>

namespace vardle {

// The number of lines of a matrix whose line count comes from its pointers alone. An empty
// indptr (None included) would give -1 lines, so it is refused.
template <class Index>
uint64_t counted_lines(std::span<const Index> indptr, const char* lines, SourcePos pos = SourcePos::here()) {
    if (indptr.empty())
        raise(ValueError,
              format("indptr is empty or None; it needs one entry more than the number of %s", lines), pos);
    return indptr.size() - 1;
}

// What the messages about a matrix's lines call its pointers, its lines and its stored entries.
struct LineNames {
    const char* pointers = "indptr";
    const char* line = "row";
    const char* entries = "indices and data";
};

// Positions [first, second) of line l, which the caller's pointers give as [start, end). A line
// whose start is not below its end has no entries; any other must lie inside the first
// `num_entries` stored entries.
template <class Index>
std::pair<size_t, size_t> line_extent(uint64_t l, Index start, Index end, uint64_t num_entries, const LineNames& names,
                                      SourcePos pos = SourcePos::here()) {
    if (!(start < end)) return {0, 0};
    if (start < 0 || static_cast<uint64_t>(end) > num_entries)
        raise(ValueError,
              format("%s[%" PRIu64 "] = %lld and %s[%" PRIu64 "] = %lld do not delimit a %s of %s (%" PRIu64 " entries)",
                     names.pointers, l, static_cast<long long>(start), names.pointers, l + 1,
                     static_cast<long long>(end), names.line, names.entries, num_entries),
              pos);
    return {static_cast<size_t>(start), static_cast<size_t>(end)};
}

// Kernels that reorder or move entries line by line need lines that never overlap: pointers
// that decrease raise ValueError.
template <class Index>
void require_ordered_line(uint64_t l, Index start, Index end, const LineNames& names,
                          SourcePos pos = SourcePos::here()) {
    if (end < start)
        raise(ValueError,
              format("%s[%" PRIu64 "] = %lld is below %s[%" PRIu64 "] = %lld: %s pointers must not decrease",
                     names.pointers, l + 1, static_cast<long long>(end), names.pointers, l,
                     static_cast<long long>(start), names.line),
              pos);
}

// The caller's `what`[position] as a line number below `bound`; `axis` names what the bound
// counts ("rows", "columns"). The whole value is checked, so that a value that would only fit
// after a narrowing conversion is refused as well.
template <class Int>
uint64_t checked_index(Int value, uint64_t bound, const char* what, uint64_t position, const char* axis,
                       SourcePos pos = SourcePos::here()) {
    if constexpr (std::is_signed_v<Int>) {
        if (value < 0)
            raise(IndexError, format("%s[%" PRIu64 "] = %lld is negative", what, position,
                                           static_cast<long long>(value)), pos);
    }
    const auto v = static_cast<uint64_t>(value);
    if (v >= bound)
        raise(IndexError, format("%s[%" PRIu64 "] = %" PRIu64 " is out of bounds for a matrix of %" PRIu64 " %s",
                                       what, position, v, bound, axis), pos);
    return v;
}

// The pointers of a matrix whose entries are the first `num_entries` of indices and data.
template <class Index>
struct LinePointers {
    std::span<const Index> indptr;
    size_t num_entries;
    LineNames names;

    LinePointers(std::span<const Index> pointers, size_t num_indices, size_t num_data, const char* line)
        : indptr(pointers), num_entries(num_indices < num_data ? num_indices : num_data), names{.line = line} {}

    uint64_t num_lines() const { return indptr.empty() ? 0 : indptr.size() - 1; }
    // The stored entries of an average line, rounded down (all of them where there is no line).
    uint64_t entries_per_line() const { return num_entries / (num_lines() == 0 ? 1 : num_lines()); }

    // Positions [first, second) of line l < num_lines().
    std::pair<size_t, size_t> operator()(uint64_t l) const {
        return line_extent(l, indptr[l], indptr[l + 1], num_entries, names);
    }

    // Positions of line `l`, taken from the caller's `array`[position], whose value was `shown`.
    std::pair<size_t, size_t> at(uint64_t l, long long shown, const char* array, uint64_t position) const {
        if (l >= num_lines())
            raise(IndexError, format("%s[%" PRIu64 "] = %lld is out of bounds for a matrix of %" PRIu64 " %ss",
                                           array, position, shown, num_lines(), names.line));
        return (*this)(l);
    }
};

// IndexError for entry `position` of `array`, whose value indexes `target` of `limit` entries.
template <class Value>
[[noreturn]] void raise_index_out_of_bounds(const char* array, size_t position, Value value, const char* target,
                                            uint64_t limit, SourcePos pos = SourcePos::here()) {
    const long long v = std::is_signed_v<Value> ? static_cast<long long>(value)
                                                : static_cast<long long>(static_cast<uint64_t>(value));
    if constexpr (std::is_signed_v<Value>)
        raise(IndexError, format("%s[%zu] = %lld is out of bounds for %s (%" PRIu64 " entries)", array, position,
                                       v, target, limit), pos);
    else
        raise(IndexError, format("%s[%zu] = %" PRIu64 " is out of bounds for %s (%" PRIu64 " entries)", array,
                                       position, static_cast<uint64_t>(value), target, limit), pos);
}

// Raises for the first of indices[first, last) that is not below `limit` (as unsigned 64-bit, so
// negative indices are out of bounds too); called once a row's scan has found one.
template <class Index>
[[noreturn]] void raise_first_out_of_bounds(std::span<const Index> indices, size_t first, size_t last, uint64_t limit,
                                            const char* target, SourcePos pos = SourcePos::here()) {
    for (size_t j = first; j < last; ++j)
        if (static_cast<uint64_t>(static_cast<int64_t>(indices[j])) >= limit)
            raise_index_out_of_bounds("indices", j, indices[j], target, limit, pos);
    raise(RuntimeError, "an index out of bounds was found but not located", pos);
}

}  // namespace vardle
