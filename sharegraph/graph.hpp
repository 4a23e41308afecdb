// The shared-nearest-neighbour graph of a neighbour-index matrix: the reverse-neighbour index,
// the checks of the neighbour rows, and the count and fill passes that give each cell its
// partners (cells whose neighbourhoods, each cell counted in its own, share enough members) and
// their Jaccard weights, in CSR form.
#pragma once

#include "../common/arrays.hpp"
#include "../common/team.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

namespace vardle::sharegraph {

// What is wrong with a neighbour matrix, if anything.
enum class Defect { none, index_too_large, self_neighbor, repeated_neighbor };

// The cells that list each cell in their rows: cell c's listers, ascending, are
// indices[indptr[c] ... indptr[c + 1]).
struct ReverseIndex {
    std::vector<uint64_t> indptr;
    std::vector<uint32_t> indices;

    std::span<const uint32_t> of(uint32_t c) const {
        return {indices.data() + indptr[c], static_cast<size_t>(indptr[c + 1] - indptr[c])};
    }
};

// Counts how often each cell is listed in the first num_cells rows, into indptr[c] (indptr has
// num_cells + 1 zeros); stops at the first index at or above num_cells.
inline Defect count_listings(Matrix<const uint32_t> neighbors, uint32_t num_cells, std::vector<uint64_t>& indptr) {
    for (uint32_t i = 0; i < num_cells; ++i) {
        const uint32_t* row = neighbors.row(i);
        for (size_t j = 0; j < neighbors.cols; ++j) {
            if (row[j] >= num_cells) return Defect::index_too_large;
            ++indptr[row[j]];
        }
    }
    return Defect::none;
}

// Turns the counts of count_listings into the reverse index. Each list comes out ascending, as
// the rows are read in order.
inline void fill_reverse_index(Matrix<const uint32_t> neighbors, uint32_t num_cells, ReverseIndex& reverse) {
    std::vector<uint64_t>& indptr = reverse.indptr;
    uint64_t start = 0;
    for (uint32_t c = 0; c < num_cells; ++c) start += std::exchange(indptr[c], start);
    indptr[num_cells] = start;
    reverse.indices.resize(start);
    // The stores land anywhere in the lists: their cursors are fetched 16 rows ahead, the list
    // slots they point at 8 rows ahead.
    const auto k = neighbors.cols;
    for (uint32_t i = 0; i < num_cells; ++i) {
        if (i + 16 < num_cells)
            for (size_t j = 0; j < k; ++j) __builtin_prefetch(&indptr[neighbors(i + 16, j)]);
        if (i + 8 < num_cells)
            for (size_t j = 0; j < k; ++j) __builtin_prefetch(reverse.indices.data() + indptr[neighbors(i + 8, j)], 1);
        const uint32_t* row = neighbors.row(i);
        for (size_t j = 0; j < k; ++j) reverse.indices[indptr[row[j]]++] = i;
    }
    // Each start served as its list's cursor and now holds the list's end.
    std::move_backward(indptr.begin(), indptr.begin() + num_cells, indptr.begin() + num_cells + 1);
    indptr[0] = 0;
}

// A row that lists its own cell puts the cell in its own reverse list; one that lists a cell
// twice puts the row's cell twice in a row into that cell's list.
inline Defect find_row_defect(const ReverseIndex& reverse, uint32_t num_cells) {
    bool repeated = false;
    for (uint32_t c = 0; c < num_cells; ++c) {
        const std::span<const uint32_t> listers = reverse.of(c);
        for (size_t p = 0; p < listers.size(); ++p) {
            if (listers[p] == c) return Defect::self_neighbor;
            repeated |= p > 0 && listers[p] == listers[p - 1];
        }
    }
    return repeated ? Defect::repeated_neighbor : Defect::none;
}

// Sorts (cell << 32 | count) pairs by cell: a least-significant-digit radix sort of the cells'
// offsets from the smallest, with `spare` as the second buffer, in the number of digit passes that
// costs least for the list's length and spread. A cell's few hundred candidates sort several
// times faster so than by comparisons, whose branches a random list mispredicts.
inline void sort_by_cell(std::vector<uint64_t>& pairs, size_t n, std::vector<uint64_t>& spare) {
    constexpr size_t kShortList = 48;
    constexpr int kMaxDigitBits = 11;
    constexpr int kMaxPasses = 4;  // 44 bits, more than a cell index has
    if (n < kShortList) {
        std::sort(pairs.begin(), pairs.begin() + static_cast<ptrdiff_t>(n));
        return;
    }
    uint32_t lowest = UINT32_MAX, highest = 0;
    for (size_t p = 0; p < n; ++p) {
        const auto cell = static_cast<uint32_t>(pairs[p] >> 32);
        lowest = std::min(lowest, cell);
        highest = std::max(highest, cell);
    }
    const uint32_t spread = highest - lowest;
    if (spread == 0) return;
    const int bits = std::bit_width(spread);
    // A pass scatters every pair and clears and sums 2^digit_bits counters.
    int passes = (bits + kMaxDigitBits - 1) / kMaxDigitBits;
    auto cost = [&](int q) { return q * (n + (size_t{2} << ((bits + q - 1) / q))); };
    while (passes < kMaxPasses && cost(passes + 1) < cost(passes)) ++passes;
    const int digit_bits = (bits + passes - 1) / passes;
    const uint32_t radix = uint32_t{1} << digit_bits, mask = radix - 1;
    const uint64_t base = uint64_t{lowest} << 32;
    auto digit = [&](uint64_t pair, int pass) {
        return static_cast<uint32_t>((pair - base) >> (32 + pass * digit_bits)) & mask;
    };
    // The counts of every pass from one read of the pairs.
    std::array<uint32_t, kMaxPasses << kMaxDigitBits> counts;
    std::fill_n(counts.begin(), passes * radix, 0u);
    for (size_t p = 0; p < n; ++p)
        for (int pass = 0; pass < passes; ++pass) ++counts[pass * radix + digit(pairs[p], pass)];
    if (spare.size() < n) spare.resize(n);
    for (int pass = 0; pass < passes; ++pass) {
        uint32_t* starts = counts.data() + pass * radix;
        uint32_t start = 0;
        for (uint32_t d = 0; d < radix; ++d) start += std::exchange(starts[d], start);
        for (size_t p = 0; p < n; ++p) spare[starts[digit(pairs[p], pass)]++] = pairs[p];
        pairs.swap(spare);
    }
}

// One thread's scratch for a cell's candidates, kept from cell to cell and from the count pass to
// the fill pass: an open-addressing table that counts how often each candidate turns up (each
// time is one shared neighbourhood member), the slots it has taken, and the kept candidates as
// (cell << 32 | count), sorted by cell.
class Candidates {
public:
    static constexpr uint32_t kFree = UINT32_MAX;  // no cell index is 2^32 − 1

    void reserve(uint64_t size) {
        grow_table(size);
        slots_.reserve(size);
        kept_.reserve(size);
        spare_.reserve(size);
    }

    // Prepares for at most `most` insertions.
    void start(uint64_t most) {
        grow_table(2 * most);
        if (slots_.size() < most) slots_.resize(most);
        num_slots_ = 0;
    }
    // Counts each cell of [first, last) once more. A probe that finds its cell or a free slot
    // at once, as nearly all do in a table at most half full, takes no branch that depends on
    // which of the two it found.
    void insert(const uint32_t* first, const uint32_t* last) {
        uint32_t* const cells = cells_.data();
        uint32_t* const counts = counts_.data();
        uint32_t* const slots = slots_.data();
        const uint32_t mask = mask_;
        const int shift = shift_;
        size_t num_slots = num_slots_;
        for (; first != last; ++first) {
            const uint32_t cell = *first;
            uint32_t h = (cell * 0x9e3779b1u) >> shift;
            uint32_t held = cells[h];
            // Zero when the slot holds the cell or is free (kFree has every bit set).
            while (std::min(held ^ cell, ~held) != 0) {
                h = (h + 1) & mask;
                held = cells[h];
            }
            slots[num_slots] = h;
            num_slots += held == kFree;
            cells[h] = cell;
            ++counts[h];
        }
        num_slots_ = num_slots;
    }
    void insert(uint32_t cell) { insert(&cell, &cell + 1); }

    // Keeps the candidates other than `excluded` counted at least min_count times (sorted by
    // cell when `sorted`), and empties the table; returns how many were kept.
    size_t finish(uint32_t excluded, uint32_t min_count, bool sorted) {
        if (kept_.size() < num_slots_) kept_.resize(num_slots_);
        size_t n = 0;
        for (size_t s = 0; s < num_slots_; ++s) {
            const uint32_t h = slots_[s];
            const uint32_t cell = cells_[h], count = counts_[h];
            kept_[n] = (uint64_t{cell} << 32) | count;
            n += cell != excluded && count >= min_count;
            cells_[h] = kFree;
            counts_[h] = 0;
        }
        if (sorted) sort_by_cell(kept_, n, spare_);
        return n;
    }
    uint32_t cell(size_t p) const { return static_cast<uint32_t>(kept_[p] >> 32); }
    uint32_t count(size_t p) const { return static_cast<uint32_t>(kept_[p]); }

private:
    // At least `size` slots, a power of two, at most half full.
    void grow_table(uint64_t size) {
        const uint64_t wanted = std::bit_ceil(std::max<uint64_t>(size, 64));
        if (wanted <= cells_.size()) return;
        cells_.assign(wanted, kFree);
        counts_.assign(wanted, 0);
        mask_ = static_cast<uint32_t>(wanted - 1);
        shift_ = 32 - std::countr_zero(wanted);
    }

    std::vector<uint32_t> cells_, counts_;
    std::vector<uint32_t> slots_;
    std::vector<uint64_t> kept_, spare_;
    size_t num_slots_ = 0;
    uint32_t mask_ = 0;
    int shift_ = 32;
};

// The inputs of the two passes. With a map, filtered cell i owns row map[i] of the result and its
// partners are written as map values; without one, cell i owns row i. The map is the call's own
// checked copy of the caller's.
struct Passes {
    Matrix<const uint32_t> neighbors;
    const ReverseIndex& reverse;
    uint32_t num_cells;
    uint32_t min_shared_neighbors;
    std::span<const int64_t> map;  // empty: no map

    uint64_t row_of(uint32_t i) const { return map.empty() ? i : static_cast<uint64_t>(map[i]); }

    // The partners of cell i (sorted when `sorted`: the count pass needs only their number);
    // returns their number. A cell turns up once for every
    // neighbourhood member it shares with i: among i's listers for the member i, and, for each
    // neighbour j, as j itself or among j's listers for the member j. Cell i is among the listers
    // of every one of its neighbours and is left out at the end.
    size_t collect(uint32_t i, Candidates& c, bool sorted) const {
        const uint32_t* row = neighbors.row(i);
        const std::span<const uint32_t> listers = reverse.of(i);
        uint64_t most = listers.size();
        for (size_t j = 0; j < neighbors.cols; ++j) most += 1 + reverse.of(row[j]).size();
        c.start(most);
        c.insert(listers.data(), listers.data() + listers.size());
        c.insert(row, row + neighbors.cols);
        for (size_t j = 0; j < neighbors.cols; ++j) {
            const std::span<const uint32_t> theirs = reverse.of(row[j]);
            c.insert(theirs.data(), theirs.data() + theirs.size());
        }
        return c.finish(i, min_shared_neighbors, sorted);
    }

    // The lists of a cell's neighbours lie anywhere in memory: while one cell is collected, the
    // lists of a cell a few ahead are fetched, and the list positions of one further on. (Inlined
    // by force: GCC takes a function that only prefetches for one without effect, and drops it.)
    [[gnu::always_inline]] void prefetch_positions(uint32_t i) const {
        const uint32_t* row = neighbors.row(i);
        for (size_t j = 0; j < neighbors.cols; ++j) __builtin_prefetch(&reverse.indptr[row[j]]);
    }
    [[gnu::always_inline]] void prefetch_lists(uint32_t i) const {
        const uint32_t* row = neighbors.row(i);
        prefetch_list(i);
        for (size_t j = 0; j < neighbors.cols; ++j) prefetch_list(row[j]);
    }
    [[gnu::always_inline]] void prefetch_list(uint32_t c) const {
        const std::span<const uint32_t> list = reverse.of(c);
        for (size_t p = 0; p < list.size(); p += 16) __builtin_prefetch(list.data() + p);
    }
};

// Runs pass(i, candidates) for every cell, serially or over the team's static shares, each
// thread with its own candidate scratch (reserved once, kept between the passes). A thread that
// fails leaves its remaining cells; the others finish theirs. A pass over millions of cells runs
// for seconds, so the thread that runs signal handlers polls by elapsed time every 64 cells, and
// once a handler has raised there every thread leaves its remaining cells.
template <class Pass>
void run_pass(const Passes& p, const Team& team, std::vector<Candidates>& buffers, uint64_t reserve_size, Pass&& pass) {
    team.run([&](uint32_t t) {
        Candidates& mine = buffers[t];
        mine.reserve(reserve_size);
        const ItemRange cells = team.share(p.num_cells, t);
        for (uint64_t i = cells.begin; i < cells.end; ++i) {
            if (i + 8 < cells.end) p.prefetch_positions(static_cast<uint32_t>(i + 8));
            if (i + 4 < cells.end) p.prefetch_lists(static_cast<uint32_t>(i + 4));
            pass(static_cast<uint32_t>(i), mine);
            if (i % 64 == 63) {
                team.poll_if_due();
                if (team.interrupted()) return;
            }
        }
    });
}

// Count pass: the number of partners of each cell, at the entry after its row's (in the call's
// own copy of the row pointers: see shared_neighbor_graph).
inline void count_partners(const Passes& p, const Team& team, std::vector<Candidates>& buffers, uint64_t reserve_size,
                           std::span<int64_t> indptr) {
    run_pass(p, team, buffers, reserve_size, [&](uint32_t i, Candidates& c) {
        indptr[p.row_of(i) + 1] = static_cast<int64_t>(p.collect(i, c, false));
    });
}

// Fill pass: each cell's partners, ascending, and their weights s / (2 (k + 1) − s), from the
// start of its row.
inline void fill_partners(const Passes& p, const Team& team, std::vector<Candidates>& buffers, uint64_t reserve_size,
                          std::span<const int64_t> indptr, std::span<uint32_t> indices, std::span<float> data) {
    const auto union_size = static_cast<uint32_t>(2 * (p.neighbors.cols + 1));
    run_pass(p, team, buffers, reserve_size, [&](uint32_t i, Candidates& c) {
        const size_t n = p.collect(i, c, true);
        const auto first = static_cast<uint64_t>(indptr[p.row_of(i)]);
        for (size_t q = 0; q < n; ++q) {
            const uint32_t x = c.cell(q), num_shared = c.count(q);
            indices[first + q] = p.map.empty() ? x : static_cast<uint32_t>(p.map[x]);
            data[first + q] = static_cast<float>(num_shared) / static_cast<float>(union_size - num_shared);
        }
    });
}

}  // namespace vardle::sharegraph
