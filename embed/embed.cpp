// The embed module: UMAP membership weights and layout optimisation, PaCMAP and LocalMAP.
#include "../common/binding/module.hpp"
#include "../common/binding/neighbor_errors.hpp"
#include "fuzzy_weights.hpp"
#include "pacmap.hpp"
#include "umap_layout.hpp"

namespace {

using namespace vardle;
using namespace vardle::embed;

// Turns a defect code from the layout into the Python error that names the caller's key. The key
// travels as a const void pointer, so the layout headers need no Python types, and is cast back
// here. The too-large helper has to throw, because control would otherwise run on into the
// self-neighbour error.
void raise_neighbor_defect(const void* key_object, NeighborDefect defect, uint64_t num_cells, const char* method) {
    PyObject* key = const_cast<PyObject*>(static_cast<const PyObject*>(key_object));
    if (defect == NeighborDefect::too_large) raise_neighbor_index_too_large(key, num_cells, method);
    raise_self_neighbor(key);
}

// Borrows the key without taking a reference, so the result must not outlive the call that
// received it. The layout uses it only in check_defects, which runs before the interpreter lock is
// released, so the callback may touch Python objects.
NeighborKey neighbor_key(PyObject* key) { return {key, raise_neighbor_defect}; }

// The argument lists of pacmap and localmap share everything up to learning_rate and from seed on.
template <bool Local>
struct LayoutBinding {
    // Tail is deduced as seed, match_parallel, key and num_threads for pacmap, with max_distance
    // in front of them for localmap. The unnamed counts are accepted only to keep the argument
    // list; the widths of the pair tables come from the matrices' own columns. num_mid_near_pairs
    // is still needed, because layout uses it to offset the seed of the further pairs.
    template <class... Tail>
    void operator()(Matrix<const float> PCs, Matrix<float> embedding, Matrix<float> momentum, Matrix<float> velocity,
                    Matrix<float> gradients, std::span<float> total_distances, Matrix<uint32_t> neighbor_pairs,
                    Matrix<uint32_t> mid_near_pairs, Matrix<uint32_t> further_pairs,
                    std::span<uint32_t> neighbor_pair_indices, std::span<uint32_t> neighbor_pair_indptr,
                    std::span<uint32_t> mid_near_pair_indices, std::span<uint32_t> mid_near_pair_indptr,
                    std::span<uint32_t> further_pair_indices, std::span<uint32_t> further_pair_indptr,
                    Matrix<const uint32_t> neighbors, Matrix<const float> distances, uint32_t /*num_neighbors*/,
                    uint32_t /*num_extra_neighbors*/, uint32_t num_mid_near_pairs, uint32_t /*num_further_pairs*/,
                    uint32_t p1, uint32_t p2, uint32_t p3, float learning_rate, Tail... tail) const {
        // Stays 0 for pacmap, whose tail carries no such value, because LayoutCall has the field
        // in both forms. The tie below assigns by position and converts between number types, so a
        // swapped seed and num_threads would still compile.
        float max_distance = 0.0f;
        uint64_t seed;
        bool match_parallel;
        PyObject* key;
        uint32_t num_threads;
        if constexpr (Local)
            std::tie(max_distance, seed, match_parallel, key, num_threads) = std::tuple<Tail...>(tail...);
        else
            std::tie(seed, match_parallel, key, num_threads) = std::tuple<Tail...>(tail...);
        // Fields are filled by position, so this order must follow LayoutCall; swapping neighbours
        // of one type, such as momentum and velocity, would compile unnoticed. Shapes are checked
        // inside layout. With num_threads 1 and match_parallel false it takes the serial path and
        // skips the size checks of the three row lists.
        layout<Local>(LayoutCall{PCs,
                                 embedding,
                                 momentum,
                                 velocity,
                                 gradients,
                                 total_distances,
                                 neighbor_pairs,
                                 mid_near_pairs,
                                 further_pairs,
                                 {neighbor_pair_indices, neighbor_pair_indptr},
                                 {mid_near_pair_indices, mid_near_pair_indptr},
                                 {further_pair_indices, further_pair_indptr},
                                 neighbors,
                                 distances,
                                 num_mid_near_pairs,
                                 p1,
                                 p2,
                                 p3,
                                 learning_rate,
                                 max_distance,
                                 seed,
                                 match_parallel,
                                 neighbor_key(key),
                                 num_threads});
    }
};

// The 25 leading arguments, in the order of LayoutBinding's named parameters. Entries with a
// trailing 2 arrive as Matrix, the other arrays as spans, and ro marks those taken as const. A
// macro is used because the list has to be spliced into a longer template argument list.
#define VARDLE_LAYOUT_HEAD                                                                                         \
    array<float, ro, "PCs", 2>, array<float, rw, "embedding", 2>, array<float, rw, "momentum", 2>,                 \
        array<float, rw, "velocity", 2>, array<float, rw, "gradients", 2>, array<float, rw, "total_distances">,    \
        array<uint32_t, rw, "neighbor_pairs", 2>, array<uint32_t, rw, "mid_near_pairs", 2>,                        \
        array<uint32_t, rw, "further_pairs", 2>, array<uint32_t, rw, "neighbor_pair_indices">,                     \
        array<uint32_t, rw, "neighbor_pair_indptr">, array<uint32_t, rw, "mid_near_pair_indices">,                 \
        array<uint32_t, rw, "mid_near_pair_indptr">, array<uint32_t, rw, "further_pair_indices">,                  \
        array<uint32_t, rw, "further_pair_indptr">, array<uint32_t, ro, "neighbors", 2>,                           \
        array<float, ro, "distances", 2>, scalar<uint32_t, "num_neighbors">, scalar<uint32_t, "num_extra_neighbors">, \
        scalar<uint32_t, "num_mid_near_pairs">, scalar<uint32_t, "num_further_pairs">,                             \
        scalar<uint32_t, "num_phase_1_iterations">, scalar<uint32_t, "num_phase_2_iterations">,                    \
        scalar<uint32_t, "num_phase_3_iterations">, scalar<float, "learning_rate">
// Kept apart from the head so that localmap can insert max_distance between the two. The order is
// the one LayoutBinding unpacks.
#define VARDLE_LAYOUT_TAIL                                                                                  \
    scalar<uint64_t, "seed">, scalar<bool, "match_parallel">, str_or_none<"neighbors_key">,                 \
        scalar<uint32_t, "num_threads">

// Each descriptor list must match its kernel's parameters in order. In umap_optimize, head and
// tail both use role 0 and so share one index type; the other entries fix their element types.
const FunctionInfo functions[] = {
    define_function<"umap_fuzzy_weights", roles<>, array<float, ro, "distances", 2>, array<float, rw, "data">,
                    scalar<uint32_t, "num_threads">>(VARDLE_PLAIN_KERNEL(umap_fuzzy_weights)),
    define_function<"umap_optimize", roles<index_t>, array<float, rw, "embedding", 2>, array<R<0>, ro, "head">,
                    array<R<0>, ro, "tail">, array<float, ro, "weights">, scalar<uint32_t, "num_iterations">,
                    scalar<float, "a">, scalar<float, "b">, scalar<float, "gamma">, scalar<float, "initial_alpha">,
                    scalar<uint32_t, "negative_sample_rate">, scalar<uint32_t, "seed">,
                    scalar<uint32_t, "num_threads">>(VARDLE_KERNEL(umap_optimize)),
    define_function<"pacmap", roles<>, VARDLE_LAYOUT_HEAD, VARDLE_LAYOUT_TAIL>(
        VARDLE_PLAIN_KERNEL(LayoutBinding<false>{})),
    define_function<"localmap", roles<>, VARDLE_LAYOUT_HEAD, scalar<float, "max_distance">, VARDLE_LAYOUT_TAIL>(
        VARDLE_PLAIN_KERNEL(LayoutBinding<true>{})),
};
// The module definition takes a list of function tables, hence this list of one.
const FunctionTable tables[] = {functions};

// The two heap operations are those neighbor_row uses to keep each cell's best candidates and then
// sort them.
const basekit::Op basekit_ops[] = {basekit::Op::srand,      basekit::Op::randint,
                                   basekit::Op::random_uniform, basekit::Op::random_normal,
                                   basekit::Op::max_heap_replace_top, basekit::Op::max_heap_sort};

}  // namespace

// Placed outside the unnamed namespace, since Python must find an extension module's init function
// by its exported symbol.
VARDLE_MODULE(embed, vardle::ModuleDefinition{.functions = tables, .basekit_ops = basekit_ops});
