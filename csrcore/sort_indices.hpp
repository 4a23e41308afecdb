// The in-place sort of each CSR row's (column index, value) pairs: a radix sort by column for
// rows without a repeated column, an introsort for the rest.
#pragma once

#include "../common/team.hpp"
#include "entry_access.hpp"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <new>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

namespace vardle::csrcore {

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

    bool sorted(size_t n) const {
        unsigned descents = 0;
#pragma omp simd reduction(| : descents)
        for (size_t k = 1; k < n; ++k) descents |= static_cast<unsigned>(key_[k] < key_[k - 1]);
        return descents == 0;
    }

private:
    static constexpr size_t kShortRun = 16;

    void swap(size_t a, size_t b) {
        std::swap(key_[a], key_[b]);
        std::swap(value_[a], value_[b]);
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

// A least-significant-digit radix sort of one row by column, through per-thread buffers that
// grow to twice the longest row it sorts. The introsort spent 70-86 ns an element on rows of
// 1,500 shuffled columns; the columns of a row span a known range, here 15 bits, which two
// counting passes of at most 256 buckets sort in a few ns an element. A radix sort is stable and
// the introsort is not, so the two agree only on rows without a repeated column: sort() leaves
// any other row as it was, for the introsort, and every row ends exactly as the introsort
// would leave it.
template <class Index, class Bits>
class RowRadix {
public:
    // Rows shorter than this go to the introsort at once: its insertion sort finishes them sooner.
    static constexpr size_t kShortest = 64;
    // Longer rows go to the introsort too, so that the buffers never exceed 32 MiB a thread
    // (16 bytes an entry, twice): a cells-by-genes row is far shorter.
    static constexpr size_t kLongest = size_t{1} << 20;
    static constexpr unsigned kMostPasses = 3;
    static constexpr unsigned kDigitBits = 8;

    // Sorts the n pairs and returns true, or returns false with the pairs untouched: when the row
    // is too short or too long, when its columns span more than kMostPasses digits, when one
    // repeats, or when the buffers cannot grow.
    bool sort(Index* key, Bits* value, size_t n) {
        using U = std::make_unsigned_t<Index>;
        if (n < kShortest || n > kLongest) return false;
        Index low = key[0], high = key[0];
#pragma omp simd reduction(min : low) reduction(max : high)
        for (size_t i = 1; i < n; ++i) {
            low = std::min(low, key[i]);
            high = std::max(high, key[i]);
        }
        const U base = static_cast<U>(low);
        const unsigned width = static_cast<unsigned>(std::bit_width(static_cast<U>(static_cast<U>(high) - base)));
        const unsigned passes = std::max(1u, (width + kDigitBits - 1) / kDigitBits);
        if (passes > kMostPasses) return false;
        // Digits as even as the width allows: 15 bits sort as 8 + 7, with 256 and 128 buckets.
        const unsigned digit = std::max(1u, (width + passes - 1) / passes);
        if (!reserve(n)) return false;

        const U mask = static_cast<U>((U{1} << digit) - 1);
        uint32_t counts[kMostPasses][size_t{1} << kDigitBits] = {};
        for (size_t i = 0; i < n; ++i) {
            const U d = static_cast<U>(static_cast<U>(key[i]) - base);
            for (unsigned p = 0; p < passes; ++p) ++counts[p][(d >> (p * digit)) & mask];
        }
        for (unsigned p = 0; p < passes; ++p) {
            uint32_t start = 0;
            for (size_t b = 0; b <= mask; ++b) {
                const uint32_t c = counts[p][b];
                counts[p][b] = start;
                start += c;
            }
        }
        // Pass p reads the row (p = 0) or the other half of the buffers, so the row itself stays
        // as it was until the result is known to be the introsort's.
        const Index* from_key = key;
        const Bits* from_value = value;
        for (unsigned p = 0; p < passes; ++p) {
            Index* to_key = keys_.data() + (p % 2) * n;
            Bits* to_value = values_.data() + (p % 2) * n;
            uint32_t* next = counts[p];
            for (size_t i = 0; i < n; ++i) {
                const Index k = from_key[i];
                const uint32_t at = next[(static_cast<U>(static_cast<U>(k) - base) >> (p * digit)) & mask]++;
                to_key[at] = k;
                to_value[at] = from_value[i];
            }
            from_key = to_key;
            from_value = to_value;
        }
        unsigned repeats = 0;
#pragma omp simd reduction(| : repeats)
        for (size_t i = 1; i < n; ++i) repeats |= static_cast<unsigned>(from_key[i] == from_key[i - 1]);
        if (repeats) return false;
        std::copy(from_key, from_key + n, key);
        std::copy(from_value, from_value + n, value);
        return true;
    }

private:
    bool reserve(size_t n) {
        if (keys_.size() >= 2 * n) return true;
        try {
            keys_.resize(2 * n);
            values_.resize(2 * n);
        } catch (const std::bad_alloc&) {
            return false;  // the introsort needs no memory
        }
        return true;
    }

    std::vector<Index> keys_;
    std::vector<Bits> values_;
};

template <class Index, class Bits>
void csr_sort_indices(uint32_t n_row, std::span<const Index> Ap, std::span<Index> Aj, std::span<Bits> Ax,
                      uint32_t num_threads) {
    if (n_row == 0) return;
    require_entries(Ap, n_row + uint64_t{1}, "Ap");
    // Rows past n_row are not the call's: both paths take exactly rows 0 ... n_row - 1.
    const std::span<const Index> indptr = Ap.first(n_row + size_t{1});
    const uint64_t stored = std::min(Aj.size(), Ax.size());
    auto sort_rows = [&](uint64_t begin, uint64_t end) {
        RowRadix<Index, Bits> radix;
        for (uint64_t i = begin; i < end; ++i) {
            // Rows of threads must not overlap, so the pointers may not decrease.
            require_ordered_line(i, indptr[i], indptr[i + 1], kRowsOfA);
            const auto [first, last] = line_extent(i, indptr[i], indptr[i + 1], stored, kRowsOfA);
            Index* keys = Aj.data() + first;
            Bits* values = Ax.data() + first;
            PairSort<Index, Bits> pairs(keys, values);
            const size_t n = last - first;
            if (n < 2 || pairs.sorted(n) || radix.sort(keys, values, n)) continue;
            pairs.sort(n);
        }
    };

    const Team team = Team::capped(num_threads, n_row);
    if (!team.parallel()) {
        sort_rows(0, n_row);
        return;
    }
    // Each thread sorts the rows of its range, in order; one that fails leaves its range.
    team.run([&](uint32_t t) {
        const basekit::ThreadRange range = basekit::get_thread_offset<Index>(indptr, t, team.size());
        sort_rows(range.start, range.end);
    });
}

}  // namespace vardle::csrcore
