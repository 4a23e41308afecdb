// The nearscan module: k nearest neighbours searched only in each row's nearest clusters.
#include "../common/binding/module.hpp"
#include "driver.hpp"

namespace {

using namespace vardle;

// The two argument lists differ in order as well as content: cell_norms comes after distances in
// nearscan_self but before neighbors in nearscan_cross. Only the cross search takes a writable
// query_norms, because in the self search the queries are the rows of X and cell_norms already
// holds their norms. centroid_distances and nearest_clusters are rw because the cluster phase
// builds its heaps in place in them.
const FunctionInfo functions[] = {
    define_function<"nearscan_self", roles<>, array<float, ro, "X", 2>, array<uint32_t, ro, "sorted_order">,
                    array<float, ro, "centroids", 2>, array<uint32_t, ro, "num_cells_per_cluster">,
                    array<uint32_t, rw, "neighbors", 2>, array<float, rw, "distances", 2>,
                    array<float, ro, "cell_norms">, array<float, rw, "centroid_distances", 2>,
                    array<uint32_t, rw, "nearest_clusters", 2>, scalar<uint32_t, "num_neighbors">,
                    scalar<uint32_t, "num_clusters_searched">, scalar<uint32_t, "chunk_size_kmeans">,
                    scalar<uint32_t, "chunk_size_search">, scalar<bool, "is_mac">, scalar<uint32_t, "num_threads">>(
        VARDLE_PLAIN_KERNEL(nearscan::nearscan_self)),
    define_function<"nearscan_cross", roles<>, array<float, ro, "Y", 2>, array<float, ro, "X", 2>,
                    array<float, ro, "centroids", 2>, array<uint32_t, ro, "num_cells_per_cluster">,
                    array<float, ro, "cell_norms">, array<uint32_t, rw, "neighbors", 2>,
                    array<float, rw, "distances", 2>, array<float, rw, "centroid_distances", 2>,
                    array<uint32_t, rw, "nearest_clusters", 2>, array<float, rw, "query_norms">,
                    scalar<uint32_t, "num_neighbors">, scalar<uint32_t, "num_clusters_searched">,
                    scalar<uint32_t, "chunk_size_kmeans">, scalar<uint32_t, "chunk_size_search">,
                    scalar<bool, "is_mac">, scalar<uint32_t, "num_threads">>(
        VARDLE_PLAIN_KERNEL(nearscan::nearscan_cross)),
};
const FunctionTable tables[] = {functions};
// The basekit operations behind the cluster phase, in order of use: partial distances for a tile,
// replacement of a heap's root by a nearer candidate, then the sort that leaves each row nearest
// first.
const basekit::Op ops[] = {basekit::Op::partial_distances, basekit::Op::max_heap_replace_top,
                           basekit::Op::max_heap_sort};

}  // namespace

// Both arrays have static storage duration, so they outlive any view the definition keeps of them.
VARDLE_MODULE(nearscan, vardle::ModuleDefinition{.functions = tables, .basekit_ops = ops});
