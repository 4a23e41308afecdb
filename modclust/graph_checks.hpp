// The checks of the caller's graph before any work: row pointers and node numbers that stay inside
// the arrays, weights that are finite and not negative, and a weight (i, j) equal to (j, i).
//
// The Leiden passes stop only because every move raises one quality that all nodes share; with a
// negative weight or a weight (i, j) that differs from (j, i) there is no such quality, and the
// queue pass can move nodes back and forth for ever (every other weight of an SNN graph negated,
// or 12 cells with random one-way weights, never returned). NaN and infinite weights make every
// gain NaN or infinite. So such graphs are refused, each with the first entry that offends.
#pragma once

#include "../common/arrays.hpp"
#include "../common/scratch.hpp"
#include "../common/sparse_lines.hpp"
#include "../common/team.hpp"
#include "run_state.hpp"
#include "texts.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <span>
#include <string>
#include <type_traits>

namespace vardle::modclust {

// The caller's graph after its checks: row pointers refused when empty (before any size is
// derived from their length), and the largest of them within data and indices.
template <class Index>
struct CheckedGraph {
    GraphView<Index> view;
    uint64_t num_cells;
};

template <class Index>
CheckedGraph<Index> check_graph(std::span<const float> data, std::span<const Index> indices,
                                std::span<const Index> indptr) {
    if (indptr.empty())
        raise(ValueError, "indptr has 0 entries, but the row pointers of a graph have one entry more than it has cells");
    uint64_t last = 0;
    for (const Index p : indptr) last = std::max(last, static_cast<uint64_t>(p));
    require_entries(data, last, "data");
    require_entries(indices, last, "indices");
    // Rows are read as the ranges their pointers give and their indices as node numbers: both are
    // checked once, so that a malformed graph raises instead of reaching outside the arrays.
    const uint64_t num_cells = indptr.size() - 1;
    const LineNames names{"indptr", "row", "indices and data"};
    for (uint64_t row = 0; row < num_cells; ++row) {
        require_ordered_line(row, indptr[row], indptr[row + 1], names);
        line_extent(row, indptr[row], indptr[row + 1], last, names);
    }
    if (num_cells > 0 && indptr[num_cells] > indptr[0]) {
        const auto first = static_cast<size_t>(indptr[0]), end = static_cast<size_t>(indptr[num_cells]);
        using U = std::make_unsigned_t<Index>;
        U outside = 0;
#pragma omp simd reduction(| : outside)
        for (size_t j = first; j < end; ++j) outside |= static_cast<U>(static_cast<U>(indices[j]) >= num_cells);
        if (outside) raise_first_out_of_bounds(indices, first, end, num_cells, "the cells");
    }
    return {{data.data(), indices.data(), indptr.data()}, num_cells};
}

// `neighbors` (None aside) covers every cell it may be read for.
inline void check_neighbors(Matrix<const uint32_t> neighbors, uint64_t num_cells) {
    if (neighbors.data == nullptr && neighbors.rows == 0) return;
    if (neighbors.rows < num_cells)
        raise(ValueError, format("neighbors has %zu rows, fewer than the %llu cells of the graph", neighbors.rows,
                                 static_cast<unsigned long long>(num_cells)));
}

namespace detail {

// The row that stored entry x belongs to (x lies inside the rows).
template <class Index>
uint64_t row_of_entry(const CheckedGraph<Index>& g, uint64_t x) {
    const Index* indptr = g.view.indptr;
    const Index* after = std::upper_bound(indptr, indptr + g.num_cells + 1, static_cast<Index>(x));
    return static_cast<uint64_t>(after - indptr) - 1;
}

// A weight as Python would show it: the float32 digits when the value is a float32 (one stored
// entry), the float64 digits of a sum of several otherwise.
inline std::string weight_text(double w) {
    const auto narrow = static_cast<float>(w);
    return static_cast<double>(narrow) == w ? python_float_str(narrow) : python_float_str(w);
}

// The weight from cell `from` to cell `to` and where it is stored: "0.5 (data[12])", "0.75 (data[12]
// and 1 more entry)", "0.0 (row 3 stores none)".
template <class Index>
std::string stored_weight(const CheckedGraph<Index>& g, uint64_t from, uint64_t to) {
    const GraphView<Index>& v = g.view;
    double sum = 0.0;
    uint64_t first = 0, count = 0;
    for (uint64_t x = v.begin(from); x < v.end(from); ++x) {
        if (static_cast<uint64_t>(v.indices[x]) != to) continue;
        if (count++ == 0) first = x;
        sum += static_cast<double>(v.data[x]);
    }
    std::string where;
    if (count == 0) {
        where = "row " + std::to_string(from) + " stores none";
    } else {
        where = "data[" + std::to_string(first) + "]";
        if (count > 1) where += " and " + std::to_string(count - 1) + (count == 2 ? " more entry" : " more entries");
    }
    return weight_text(sum) + " (" + where + ")";
}

}  // namespace detail

// Every stored weight is finite and not negative (a zero, also -0.0, is an edge that is not
// there). The first offending entry, in storage order, raises ValueError.
template <class Index>
void check_weight_values(const CheckedGraph<Index>& g) {
    if (g.num_cells == 0) return;
    const uint64_t first = g.view.begin(0), end = g.view.end(g.num_cells - 1);
    if (!(first < end)) return;
    const float* data = g.view.data;
    // 0 <= w < inf fails for negative, infinite and NaN weights alike; one test per entry, vectorised.
    bool bad = false;
#pragma omp simd reduction(| : bad)
    for (uint64_t x = first; x < end; ++x) bad |= !(data[x] >= 0.0f && data[x] < INFINITY);
    if (!bad) return;
    uint64_t x = first;
    while (data[x] >= 0.0f && data[x] < INFINITY) ++x;
    const float w = data[x];
    const char* what = std::isnan(w) ? "is not a number" : w < 0.0f ? "is negative" : "is infinite";
    const uint64_t row = detail::row_of_entry(g, x);
    raise(ValueError, "data[" + std::to_string(x) + "] = " + python_float_str(w) + " " + what +
                          " (the weight from cell " + std::to_string(row) + " to cell " +
                          std::to_string(static_cast<uint64_t>(g.view.indices[x])) +
                          "); edge weights must be finite and not negative");
}

namespace detail {

// Whether every row lists its cells in strictly increasing order and the graph is symmetric, entry
// for entry: a cheap proof for the usual graph (sharegraph's, or a canonical SciPy matrix), where
// false decides nothing. Rows are walked in order; the entries of row i for cells j > i must meet,
// in the same order, the not yet met entries of rows j, each of which lists i next with the same
// weight, and when row i's turn comes its entries for cells below i must all have been met. One
// cursor per row. Each entry above the diagonal reads its partner at a random place: on an SNN
// graph of 1M cells in random order (54M entries) about 3 s on a loaded machine, a third of what
// the general check below takes (prefetching the partners' cursors and entries made it slower, as
// the cursor must be loaded before its entry can be fetched).
template <class Index>
bool canonical_and_symmetric(const CheckedGraph<Index>& g) {
    const GraphView<Index>& v = g.view;
    const uint64_t n = g.num_cells;
    struct Cursor {
        uint64_t next, end;
    };
    Scratch<Cursor> cursors(n);
    for (uint64_t u = 0; u < n; ++u) cursors[u] = {v.begin(u), v.end(u)};
    for (uint64_t i = 0; i < n; ++i) {
        uint64_t x = cursors[i].next;
        const uint64_t e = cursors[i].end;
        if (x < e && static_cast<uint64_t>(v.indices[x]) < i) return false;
        if (x < e && static_cast<uint64_t>(v.indices[x]) == i) ++x;
        uint64_t previous = i;
        for (; x < e; ++x) {
            const auto j = static_cast<uint64_t>(v.indices[x]);
            if (j <= previous) return false;
            previous = j;
            Cursor& c = cursors[j];
            if (c.next >= c.end || static_cast<uint64_t>(v.indices[c.next]) != i || v.data[c.next] != v.data[x])
                return false;
            ++c.next;
        }
    }
    return true;
}


// Whether every row's cells strictly ascend and the graph is symmetric: for such rows that is a
// proof, and any other graph is left to the general check below, which also words the first
// offence. Each entry (i, j) above the diagonal looks its partner (j, i) up by binary search in
// row j and compares the weights; the entries below the diagonal are only counted. Rows without
// repeats make the lookups send distinct entries above to distinct entries below, so equal counts
// leave no entry below without its partner. The rows split over a team: the same proof as the
// cursors above for a call that has threads (on one thread the lookups take longer, each a chain
// of dependent loads at a random place).
template <class Index>
bool sorted_and_symmetric(const CheckedGraph<Index>& g, const Team& team) {
    const GraphView<Index>& v = g.view;
    std::atomic<bool> symmetric{true};
    std::atomic<uint64_t> above{0}, below{0};
    team.for_shares(g.num_cells, [&](uint64_t first, uint64_t last) {
        uint64_t my_above = 0, my_below = 0;
        for (uint64_t i = first; i < last; ++i) {
            if (!symmetric.load(std::memory_order_relaxed)) return;
            const uint64_t b = v.begin(i), e = v.end(i);
            bool ok = true;
            for (uint64_t x = b; x < e && ok; ++x) {
                const auto j = static_cast<uint64_t>(v.indices[x]);
                if (x > b && j <= static_cast<uint64_t>(v.indices[x - 1])) ok = false;
                if (j <= i || !ok) {
                    my_below += j < i;
                    continue;
                }
                ++my_above;
                const Index* row = v.indices + v.begin(j);
                const Index* row_end = v.indices + v.end(j);
                const Index* at = std::lower_bound(row, row_end, static_cast<Index>(i));
                ok = at != row_end && static_cast<uint64_t>(*at) == i &&
                     v.data[v.begin(j) + static_cast<uint64_t>(at - row)] == v.data[x];
            }
            if (!ok) symmetric.store(false, std::memory_order_relaxed);
        }
        above.fetch_add(my_above, std::memory_order_relaxed);
        below.fetch_add(my_below, std::memory_order_relaxed);
    });
    return symmetric.load() && above.load() == below.load();
}

}  // namespace detail

// The weight from i to j (the sum of row i's entries for j, 0 without any) equals the weight from j
// to i for every pair. Sorted symmetric graphs pass one of the proofs above; any other graph is
// decided here in O(E + n): the entries are sorted by column into the rows of the transpose (a
// counting sort), and each row is compared with its column through two dense sums indexed by the
// other cell, so rows may be unsorted, hold a cell several times or store a zero on one side only.
// Entries of a row for one cell are summed in row order, as the passes sum them.
//
// The first offence is that of the lowest cell i whose row and column differ: at the first entry
// of its row whose weight differs, else at the lowest cell j whose entries for i have no match.
// The scratch (8 bytes per entry and 32 per cell) is released before the run allocates its own,
// which is larger.
template <class Index>
void check_symmetric(const CheckedGraph<Index>& g, const Team& team) {
    const uint64_t n = g.num_cells;
    if (n == 0) return;
    const GraphView<Index>& v = g.view;
    const uint64_t first = v.begin(0), num_entries = v.end(n - 1) > first ? v.end(n - 1) - first : 0;
    if (num_entries == 0) return;
    if (team.parallel() ? detail::sorted_and_symmetric(g, team) : detail::canonical_and_symmetric(g)) return;

    // column_start[j] .. column_start[j + 1]: the entries (r, w) of column j, r ascending.
    Scratch<uint64_t> column_start = Scratch<uint64_t>::zeroed(n + 1);
    for (uint64_t x = first; x < first + num_entries; ++x) ++column_start[static_cast<uint64_t>(v.indices[x]) + 1];
    for (uint64_t j = 0; j < n; ++j) column_start[j + 1] += column_start[j];
    Scratch<uint32_t> column_rows(num_entries);
    Scratch<float> column_weights(num_entries);
    {
        Scratch<uint64_t> fill(n);
        std::copy(column_start.get(), column_start.get() + n, fill.get());
        for (uint64_t r = 0; r < n; ++r)
            for (uint64_t x = v.begin(r); x < v.end(r); ++x) {
                const uint64_t at = fill[static_cast<uint64_t>(v.indices[x])]++;
                column_rows[at] = static_cast<uint32_t>(r);
                column_weights[at] = v.data[x];
            }
    }

    Scratch<double> row_sums = Scratch<double>::zeroed(n), column_sums = Scratch<double>::zeroed(n);
    auto offence = [&](uint64_t i, uint64_t j) {
        raise(ValueError, "the graph is not symmetric: the weight from cell " + std::to_string(i) + " to cell " +
                              std::to_string(j) + " is " + detail::stored_weight(g, i, j) +
                              ", but the weight from cell " + std::to_string(j) + " to cell " + std::to_string(i) +
                              " is " + detail::stored_weight(g, j, i) +
                              "; an undirected graph stores each edge in the rows of both its cells, with the same "
                              "weight");
    };
    for (uint64_t i = 0; i < n; ++i) {
        const uint64_t s = v.begin(i), e = v.end(i);
        const uint64_t cs = column_start[i], ce = column_start[i + 1];
        for (uint64_t x = s; x < e; ++x) row_sums[static_cast<uint64_t>(v.indices[x])] += static_cast<double>(v.data[x]);
        for (uint64_t y = cs; y < ce; ++y)
            column_sums[static_cast<uint64_t>(column_rows[y])] += static_cast<double>(column_weights[y]);
        for (uint64_t x = s; x < e; ++x) {
            const auto j = static_cast<uint64_t>(v.indices[x]);
            if (row_sums[j] != column_sums[j]) offence(i, j);
        }
        for (uint64_t y = cs; y < ce; ++y) {
            const auto j = static_cast<uint64_t>(column_rows[y]);
            if (row_sums[j] != column_sums[j]) offence(i, j);
        }
        for (uint64_t x = s; x < e; ++x) row_sums[static_cast<uint64_t>(v.indices[x])] = 0.0;
        for (uint64_t y = cs; y < ce; ++y) column_sums[static_cast<uint64_t>(column_rows[y])] = 0.0;
    }
}

// The weight checks of both forms, after the checks of the arrays' lengths.
template <class Index>
void check_weights(const CheckedGraph<Index>& g, const Team& team) {
    check_weight_values(g);
    check_symmetric(g, team);
}

}  // namespace vardle::modclust
