// The modclust module: Leiden community detection on a weighted CSR graph, at one resolution in
// the calling thread or at many resolutions at once, one per thread.
#include "../common/binding/module.hpp"
#include "../common/binding/wakeup.hpp"
#include "leiden.hpp"

#include <atomic>
#include <exception>
#include <tuple>
#include <utility>

namespace vardle::modclust {
namespace {

// A worker's departure from the region, on every path, for the calling thread that waits on it.
class LeavingWorker {
public:
    explicit LeavingWorker(WakeupPoll& wakeup) : wakeup_(wakeup) {}
    ~LeavingWorker() { wakeup_.worker_left(); }
    LeavingWorker(const LeavingWorker&) = delete;
    LeavingWorker& operator=(const LeavingWorker&) = delete;

private:
    WakeupPoll& wakeup_;
};

// The module's namespace, where the wake-up socket finds threading, set_wakeup_fd and socketpair.
PyObject* module_namespace = nullptr;

template <class Index>
std::tuple<uint32_t, bool, bool> modclust(std::span<float> data, std::span<Index> indices, std::span<Index> indptr,
                                          Matrix<const uint32_t> neighbors, std::span<uint32_t> final_communities,
                                          float resolution, uint32_t min_cluster_size, uint64_t seed, bool verbose) {
    const CheckedGraph<Index> graph = check_graph<Index>(data, indices, indptr);
    require_entries(final_communities, graph.num_cells, "final_communities");
    check_neighbors(neighbors, graph.num_cells);
    check_weights(graph, Team::serial());
    const RunResult r = leiden(graph, neighbors, final_communities.data(), resolution, min_cluster_size, seed,
                               SingleForm{verbose});
    return {r.num_final_communities, r.too_large, r.self_neighbors};
}

template <class Index>
std::pair<bool, bool> modclust_multiresolution(std::span<float> data, std::span<Index> indices,
                                               std::span<Index> indptr, Matrix<const uint32_t> neighbors,
                                               Matrix<uint32_t> final_communities,
                                               std::span<uint32_t> num_final_communities,
                                               std::span<const float> resolutions, uint32_t min_cluster_size,
                                               uint64_t seed, uint32_t num_threads) {
    const CheckedGraph<Index> graph = check_graph<Index>(data, indices, indptr);
    const uint64_t num_resolutions = resolutions.size();
    if (num_resolutions > 0 && (final_communities.rows < num_resolutions || final_communities.cols < graph.num_cells))
        raise(final_communities.data ? ValueError : TypeError,
              format("final_communities has shape (%zu, %zu), but the call writes %llu rows of %llu labels",
                     final_communities.rows, final_communities.cols, static_cast<unsigned long long>(num_resolutions),
                     static_cast<unsigned long long>(graph.num_cells)));
    require_entries(num_final_communities, num_resolutions, "num_final_communities");
    check_neighbors(neighbors, graph.num_cells);
    // The checks take the call's threads, at most one OS thread per 32,768 entries.
    const uint64_t num_entries = graph.num_cells ? graph.view.end(graph.num_cells - 1) : 0;
    check_weights(graph, Team::capped(num_threads == 0 ? Team::default_size() : num_threads, graph.num_cells)
                             .for_work(num_entries, Team::kStreamedPerOsThread));

    SharedFlags flags;
    WakeupSocketInterrupt wakeup(module_namespace, {.unpack_sequence = true, .teardown_every_step = true});
    if (num_resolutions > 0) {
        const Team team = Team::exactly(num_threads);
        // Which failed first, the calling thread's run (0) or a worker's (1): the calling thread
        // holds its error back while it serves the handlers, and every thread stops taking
        // resolutions once any run has failed.
        std::atomic<int> first_failed{-1};
        std::exception_ptr caller_failure;
        auto run_share = [&](uint32_t t) {
            const ItemRange mine = team.share(num_resolutions, t);
            try {
                for (uint64_t i = mine.begin; i < mine.end; ++i) {
                    if (team.stopped() || first_failed.load(std::memory_order_relaxed) >= 0) return;
                    num_final_communities[i] = modclust_nogil(graph, neighbors, final_communities.row(i),
                                                              resolutions[i], min_cluster_size, seed, wakeup, flags);
                }
            } catch (...) {
                int none = -1;
                first_failed.compare_exchange_strong(none, t == 0 ? 0 : 1);
                throw;
            }
        };
        wakeup.expect_workers(team.size() - 1);
        try {
            team.run([&](uint32_t t) {
                if (t > 0) {
                    const LeavingWorker leaving(wakeup);
                    run_share(t);
                    return;
                }
                // The calling thread runs the handlers that a signal wakes. Once its own share is
                // done it waits for the others and keeps running them, as long as each logical
                // thread has an OS thread of its own (otherwise the others run after it, in turn).
                try {
                    run_share(0);
                } catch (...) {
                    caller_failure = std::current_exception();
                }
                if (team.each_on_own_os_thread()) wakeup.serve_handlers_while_workers_run();
                if (caller_failure) std::rethrow_exception(caller_failure);
            });
        } catch (...) {
            // A handler that raised decides how the call ends: the workers' KeyboardInterrupt that
            // it caused, or an error after it, gives way.
            wakeup.raise_handler_error();
            if (first_failed.load() == 0) std::rethrow_exception(caller_failure);
            throw;
        }
    }
    wakeup.raise_handler_error();
    // Handlers that a byte woke after the last poll run before the call returns.
    if (wakeup.main_thread() && PyErr_CheckSignals() != 0) raise_pending();
    wakeup.close();
    return {flags.too_large.load() != 0, flags.self_neighbors.load() != 0};
}

const FunctionInfo functions[] = {
    only_read(define_function<"modclust", roles<index_t>, array<float, rw, "data">, array<R<0>, rw, "indices">,
                              array<R<0>, rw, "indptr">, array<uint32_t, ro, "neighbors", 2>,
                              array<uint32_t, rw, "final_communities">, scalar<float, "resolution">,
                              scalar<uint32_t, "min_cluster_size">, scalar<uint64_t, "seed">, scalar<bool, "verbose">>(
                  VARDLE_KERNEL(modclust)),
              "data", "indices", "indptr"),
    only_read(
        define_function<"modclust_multiresolution", roles<index_t>, array<float, rw, "data">,
                        array<R<0>, rw, "indices">, array<R<0>, rw, "indptr">, array<uint32_t, ro, "neighbors", 2>,
                        array<uint32_t, rw, "final_communities", 2>, array<uint32_t, rw, "num_final_communities">,
                        array<float, ro, "resolutions">, scalar<uint32_t, "min_cluster_size">, scalar<uint64_t, "seed">,
                        scalar<uint32_t, "num_threads">>(VARDLE_KERNEL(modclust_multiresolution)),
        "data", "indices", "indptr"),
};
const FunctionTable tables[] = {functions};
const basekit::Op basekit_ops[] = {basekit::Op::srand, basekit::Op::randint};

// threading, then the wake-up socket's functions.
void start(PyObject* module) {
    import_module_into(module, "threading");
    import_name_into(module, "signal", "set_wakeup_fd");
    import_name_into(module, "socket", "socketpair");
    module_namespace = PyModule_GetDict(module);
}

}  // namespace
}  // namespace vardle::modclust

VARDLE_MODULE(modclust, vardle::ModuleDefinition{.functions = vardle::modclust::tables,
                                                 .basekit_ops = vardle::modclust::basekit_ops,
                                                 .on_start = vardle::modclust::start});
