// The order of column indices within rows: the canonical-format and sorted-indices tests, and
// the in-place sort of each row's (column index, value) pairs.
#pragma once

#include "../common/team.hpp"
#include "entry_access.hpp"
#include "scan.hpp"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <span>
#include <utility>

namespace vardle::csrcore {

// ---------------------------------------------------------------------------------------------
// Format tests

// Whether row i breaks the canonical format (Canonical) or the sorted order of its column indices.
template <bool Canonical, class Index>
bool row_breaks_order(std::span<const Index> Ap, std::span<const Index> Aj, uint64_t i) {
    const Index start = Ap[i], end = Ap[i + 1];
    if (Canonical && start > end) return true;
    // Only rows of two or more positions are read.
    if (!(start < end) || start + 1 == end) return false;
    line_extent(i, start, end, Aj.size(), LineNames{"Ap", "row", "Aj"});
    const Index* cols = Aj.data() + start;
    const uint64_t pairs = static_cast<uint64_t>(end - start) - 1;
    unsigned broken = 0;
#pragma omp simd reduction(| : broken)
    for (uint64_t k = 0; k < pairs; ++k) {
        if constexpr (Canonical)
            broken |= static_cast<unsigned>(cols[k + 1] <= cols[k]);
        else
            broken |= static_cast<unsigned>(cols[k + 1] < cols[k]);
    }
    return broken != 0;
}

// csr_has_canonical_format (Canonical) and csr_has_sorted_indices.
template <bool Canonical, class Index>
bool rows_in_order(uint32_t n_row, std::span<const Index> Ap, std::span<const Index> Aj, uint32_t num_threads) {
    if (n_row == 0) return true;
    require_entries(Ap, n_row + uint64_t{1}, "Ap");
    // One row per block: the region's status is looked at before every row.
    return !Team::capped(num_threads, n_row).scan_until(n_row, 1, [&](uint64_t begin, uint64_t end) {
        for (uint64_t i = begin; i < end; ++i)
            if (row_breaks_order<Canonical>(Ap, Aj, i)) return true;
        return false;
    });
}

// ---------------------------------------------------------------------------------------------
// Sorting the pairs of one row in place: introsort (median-of-three quicksort that falls back to
// heapsort when the recursion gets deeper than 2 log2 m), finished by insertion sort on short
// runs. O(m log m) comparisons for every input, no memory besides a few locals.

template <class Index, class Bits>
class PairSort {
public:
    PairSort(Index* keys, Bits* values) : key_(keys), value_(values) {}

    void sort(size_t n) {
        if (n < 2 || sorted(n)) return;
        introsort(0, n, 2 * static_cast<unsigned>(std::bit_width(n) - 1));
        insertion_sort(0, n);
    }

private:
    static constexpr size_t kShortRun = 16;

    void swap(size_t a, size_t b) {
        std::swap(key_[a], key_[b]);
        std::swap(value_[a], value_[b]);
    }

    bool sorted(size_t n) const {
        unsigned descents = 0;
#pragma omp simd reduction(| : descents)
        for (size_t k = 1; k < n; ++k) descents |= static_cast<unsigned>(key_[k] < key_[k - 1]);
        return descents == 0;
    }

    // Leaves runs of at most kShortRun unsorted for the final insertion sort; every element of
    // such a run lies between the runs before and after it.
    void introsort(size_t first, size_t last, unsigned depth) {
        while (last - first > kShortRun) {
            if (depth == 0) {
                heapsort(first, last);
                return;
            }
            --depth;
            const size_t cut = partition(first, last);
            // Recurse into the smaller side so that the stack stays O(log m).
            if (cut - first < last - cut) {
                introsort(first, cut, depth);
                first = cut;
            } else {
                introsort(cut, last, depth);
                last = cut;
            }
        }
    }

    // Moves the median of key[first + 1], key[mid], key[last - 1] to `first` as the pivot, then
    // splits [first + 1, last) at the returned cut: keys before it are <= the pivot, keys from it
    // on are >= the pivot. The scans need no bounds tests: after the median move an element >= the
    // pivot and one <= the pivot stand at the ends of the range.
    size_t partition(size_t first, size_t last) {
        const size_t a = first + 1, mid = first + (last - first) / 2, c = last - 1;
        if (key_[a] < key_[mid]) {
            if (key_[mid] < key_[c])
                swap(first, mid);
            else if (key_[a] < key_[c])
                swap(first, c);
            else
                swap(first, a);
        } else if (key_[a] < key_[c]) {
            swap(first, a);
        } else if (key_[mid] < key_[c]) {
            swap(first, c);
        } else {
            swap(first, mid);
        }
        const Index pivot = key_[first];
        size_t lo = first + 1, hi = last;
        for (;;) {
            while (key_[lo] < pivot) ++lo;
            --hi;
            while (pivot < key_[hi]) --hi;
            if (!(lo < hi)) return lo;
            swap(lo, hi);
            ++lo;
        }
    }

    void sift_down(size_t first, size_t hole, size_t size, Index key, Bits value) {
        for (;;) {
            size_t child = 2 * hole + 1;
            if (child >= size) break;
            if (child + 1 < size && key_[first + child] < key_[first + child + 1]) ++child;
            if (!(key < key_[first + child])) break;
            key_[first + hole] = key_[first + child];
            value_[first + hole] = value_[first + child];
            hole = child;
        }
        key_[first + hole] = key;
        value_[first + hole] = value;
    }

    void heapsort(size_t first, size_t last) {
        const size_t n = last - first;
        for (size_t i = n / 2; i-- > 0;) sift_down(first, i, n, key_[first + i], value_[first + i]);
        for (size_t end = n - 1; end > 0; --end) {
            const Index key = key_[first + end];
            const Bits value = value_[first + end];
            key_[first + end] = key_[first];
            value_[first + end] = value_[first];
            sift_down(first, 0, end, key, value);
        }
    }

    void insertion_sort(size_t first, size_t last) {
        for (size_t i = first + 1; i < last; ++i) {
            const Index key = key_[i];
            if (!(key < key_[i - 1])) continue;
            const Bits value = value_[i];
            size_t j = i;
            do {
                key_[j] = key_[j - 1];
                value_[j] = value_[j - 1];
                --j;
            } while (j > first && key < key_[j - 1]);
            key_[j] = key;
            value_[j] = value;
        }
    }

    Index* key_;
    Bits* value_;
};

template <class Index, class Bits>
void csr_sort_indices(uint32_t n_row, std::span<const Index> Ap, std::span<Index> Aj, std::span<Bits> Ax,
                      uint32_t num_threads) {
    if (n_row == 0) return;
    require_entries(Ap, n_row + uint64_t{1}, "Ap");
    // Rows past n_row are not the call's: both paths take exactly rows 0 ... n_row - 1.
    const std::span<const Index> indptr = Ap.first(n_row + size_t{1});
    const uint64_t stored = std::min(Aj.size(), Ax.size());
    auto sort_row = [&](uint64_t i) {
        // Rows of threads must not overlap, so the pointers may not decrease.
        require_ordered_line(i, indptr[i], indptr[i + 1], kRowsOfA);
        const auto [first, last] = line_extent(i, indptr[i], indptr[i + 1], stored, kRowsOfA);
        if (first < last) PairSort<Index, Bits>(Aj.data() + first, Ax.data() + first).sort(last - first);
    };

    Team::capped(num_threads, n_row).for_lines(indptr, sort_row);
}

}  // namespace vardle::csrcore
