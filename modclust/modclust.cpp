// The modclust module: Leiden community detection on a weighted CSR graph, at one resolution in
// the calling thread or at many resolutions at once, one per thread.
#include "../common/binding/module.hpp"
#include "../common/binding/wakeup.hpp"
#include "leiden.hpp"

#include <tuple>
#include <utility>

namespace vardle::modclust {
namespace {

// The module's namespace, where the wake-up socket finds threading, set_wakeup_fd and socketpair.
PyObject* module_namespace = nullptr;

template <class Index>
std::tuple<uint32_t, bool, bool> modclust(std::span<float> data, std::span<Index> indices, std::span<Index> indptr,
                                          Matrix<const uint32_t> neighbors, std::span<uint32_t> final_communities,
                                          float resolution, uint32_t min_cluster_size, uint64_t seed, bool verbose) {
    const CheckedGraph<Index> graph = check_graph<Index>(data, indices, indptr);
    require_entries(final_communities, graph.num_cells, "final_communities");
    check_neighbors(neighbors, graph.num_cells);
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

    SharedFlags flags;
    WakeupSocketInterrupt wakeup(module_namespace, {.unpack_sequence = true, .teardown_every_step = true});
    if (num_resolutions > 0) {
        const Team team = Team::exactly(num_threads);
        try {
            team.for_static(num_resolutions, [&](uint64_t i) {
                num_final_communities[i] = modclust_nogil(graph, neighbors, final_communities.row(i), resolutions[i],
                                                          min_cluster_size, seed, wakeup, flags);
            });
        } catch (...) {
            // The signal's own handlers run first, so that one Ctrl-C raises once, with what they
            // raise; the region's error stands when none does.
            if (wakeup.interrupted() && PyErr_CheckSignals() != 0) raise_pending();
            throw;
        }
    }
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
