// One Leiden run at one resolution: the iteration loop over visiting order, local moving,
// refinement and aggregation until a first pass of local moving moves nothing, then
// the final labels. Two forms share it: modclust (calling thread, interpreter lock held, progress
// lines, signal handlers at the checks) and the per-resolution routine of modclust_multiresolution
// (any team thread, no lock, the wake-up socket at the checks, messages naming the resolution).
#pragma once

#include "../common/sparse_lines.hpp"
#include "../common/team.hpp"
#include "../common/wakeup_poll.hpp"
#include "aggregation.hpp"
#include "final_labels.hpp"
#include "local_moving.hpp"
#include "refinement.hpp"
#include "texts.hpp"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <span>
#include <string>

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

// modclust: interrupt checks run the signal handlers (the lock is held throughout), progress lines
// go through print() when verbose.
struct SingleForm {
    static constexpr bool typed_views = true;
    bool verbose = false;

    void check() const { poll_interrupt(); }
    template <class Line>
    void progress(Line&& line) const {
        if (verbose) interpreter.print_line(line().c_str());
    }
    std::string suffix() const { return {}; }
};

// The per-resolution routine: interrupt checks read the wake-up socket and leave with
// KeyboardInterrupt once any thread has received a byte; the messages name the resolution.
struct ResolutionForm {
    static constexpr bool typed_views = false;
    WakeupPoll& wakeup;
    float resolution;

    void check() const {
        if (wakeup.poll()) raise(KeyboardInterrupt, "");
    }
    template <class Line>
    void progress(Line&&) const {}
    std::string suffix() const { return " (resolution = " + python_float_str(static_cast<double>(resolution)) + ")"; }
};

template <class Index, class Form>
RunResult leiden(const CheckedGraph<Index>& input, Matrix<const uint32_t> neighbors, uint32_t* labels,
                 float resolution, uint32_t min_cluster_size, uint64_t seed, const Form& form) {
    Stream stream(seed);
    RunState<Index> st;
    st.graph = input.view;
    st.labels = labels;
    allocate_working_arrays(st, input.num_cells, Form::typed_views);
    if (input.num_cells == 0) raise(ValueError, all_alone_message(resolution, form.suffix()));
    initialise(st, resolution);

    const auto check = [&] { form.check(); };
    auto iteration_line = [&](const char* what) {
        return "Modclust iteration " + with_thousands(st.iteration) + what;
    };
    for (;;) {
        form.progress([&] { return iteration_line(", move phase: ") + with_thousands(st.num_nodes) + " nodes"; });
        draw_visiting_order(st, stream);
        const bool moved = move_nodes(st, check);
        // A first pass that moves nothing ends the run (in iteration 0, with the error).
        if (!moved) {
            if (st.iteration == 0) raise(ValueError, all_alone_message(resolution, form.suffix()));
            break;
        }
        form.progress([&] { return iteration_line(", refinement"); });
        const uint32_t num_refined = refine(st, check);
        aggregate(st, num_refined, Form::typed_views,
                  [&] { form.progress([&] { return iteration_line(", aggregation"); }); });
    }
    return final_labels(st, neighbors, resolution, min_cluster_size, form.suffix());
}

// The flags that the runs of one modclust_multiresolution call share.
struct SharedFlags {
    std::atomic<uint32_t> too_large{0};
    std::atomic<uint32_t> self_neighbors{0};
};

// modclust_nogil: one run of modclust_multiresolution, writing `labels` (num_cells entries).
// A neighbour defect sets its shared flag and the run still returns its count.
template <class Index>
uint32_t modclust_nogil(const CheckedGraph<Index>& input, Matrix<const uint32_t> neighbors, uint32_t* labels,
                        float resolution, uint32_t min_cluster_size, uint64_t seed, WakeupPoll& wakeup,
                        SharedFlags& flags) {
    return as_routine("modclust_nogil", [&] {
        const RunResult r = leiden(input, neighbors, labels, resolution, min_cluster_size, seed,
                                   ResolutionForm{wakeup, resolution});
        if (r.too_large) flags.too_large.fetch_or(1, std::memory_order_relaxed);
        if (r.self_neighbors) flags.self_neighbors.fetch_or(1, std::memory_order_relaxed);
        return r.num_final_communities;
    });
}

}  // namespace vardle::modclust
