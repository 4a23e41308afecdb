// One Leiden run at one resolution: the iteration loop over visiting order, local moving,
// refinement and aggregation until a first pass of local moving moves nothing, then
// the final labels. Two forms share it: modclust (calling thread, interpreter lock held, progress
// lines, signal handlers at the checks) and the per-resolution routine of modclust_multiresolution
// (any team thread, no lock, the wake-up socket at the checks, messages naming the resolution).
#pragma once

#include "../common/team.hpp"
#include "../common/wakeup_poll.hpp"
#include "aggregation.hpp"
#include "final_labels.hpp"
#include "graph_checks.hpp"
#include "local_moving.hpp"
#include "refinement.hpp"
#include "texts.hpp"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <span>
#include <string>

namespace vardle::modclust {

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

// The per-resolution routine: interrupt checks read the wake-up socket, run the handlers a byte
// woke when this is the calling thread, and leave with KeyboardInterrupt once one of them has
// raised; the messages name the resolution.
struct ResolutionForm {
    static constexpr bool typed_views = false;
    WakeupPoll& wakeup;
    float resolution;

    void check() const {
        if (wakeup.poll_handlers()) raise(KeyboardInterrupt, "");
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
