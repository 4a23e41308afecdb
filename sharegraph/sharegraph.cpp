// The sharegraph module: the Jaccard-weighted shared-nearest-neighbour graph of a neighbour-index
// matrix, its row pointers in the caller's indptr and its column indices and weights in new
// NumPy arrays.
#include "../common/binding/module.hpp"
#include "../common/binding/neighbor_errors.hpp"
#include "../common/binding/numpy_api.hpp"
#include "graph.hpp"

#include <limits>

namespace vardle::sharegraph {
namespace {

// The neighbour-index errors of a shared-neighbour call; a repeated neighbour is its own text.
[[noreturn]] void raise_defect(Defect defect, PyObject* neighbors_key, uint64_t num_cells) {
    // The defects are told apart in turn, and what is left at the end is a repeated neighbour.
    // Callers must not pass Defect::none, which would be reported as one.
    if (defect == Defect::index_too_large)
        raise_neighbor_index_too_large(neighbors_key, num_cells, "shared_neighbors()");
    if (defect == Defect::self_neighbor) raise_self_neighbor(neighbors_key);
    // The message's %U takes a Python string object, so the key is turned into its repr, which may
    // itself fail with an exception set.
    Ref key(PyObject_Repr(neighbors_key));
    if (!key) raise_pending();
    PyErr_Format(PyExc_ValueError,
                 "some nearest-neighbor indices in obsm[%U] list the same cell twice among the neighbors of one "
                 "cell, i.e. obsm[%U][i, j] == obsm[%U][i, l] for some i and j != l. This may happen if you created "
                 "obsm[%U] manually rather than following the recommended approach of running neighbors().",
                 key.get(), key.get(), key.get(), key.get());
    raise_pending();
}

// The map sends each filtered cell to its own row of indptr: values in [0, rows), no two alike.
void check_map(std::span<const int64_t> map, uint64_t rows) {
    // One bit per row, rounded up to whole words: 130 rows take 3 words, and row 70 is bit 6 of
    // word 1.
    std::vector<uint64_t> seen((rows + 63) / 64, 0);
    for (size_t i = 0; i < map.size(); ++i) {
        const int64_t row = map[i];
        if (row < 0 || static_cast<uint64_t>(row) >= rows)
            raise(ValueError, format("SCREENed_to_full_map[%zu] is %lld, outside the %llu rows of indptr", i,
                                     static_cast<long long>(row), static_cast<unsigned long long>(rows)));
        uint64_t& word = seen[static_cast<uint64_t>(row) / 64];
        const uint64_t bit = uint64_t{1} << (row % 64);
        if (word & bit)
            raise(ValueError, format("SCREENed_to_full_map holds %lld twice: two cells cannot share one row",
                                     static_cast<long long>(row)));
        word |= bit;
    }
}

// Checks the input, builds the reverse index, counts each cell's partners, sums the counts into
// row pointers, then allocates the two result arrays at their exact length and fills them.
PyObject* shared_neighbor_graph(Matrix<const uint32_t> neighbors, std::span<const int64_t> map,
                                std::span<int64_t> indptr, uint32_t min_shared_neighbors, PyObject* neighbors_key,
                                uint32_t num_threads) {
    const bool has_map = !map.empty();
    const uint64_t num_cells = has_map ? map.size() : neighbors.rows;
    const uint64_t k = neighbors.cols;
    if (has_map && neighbors.data == nullptr) {
        PyErr_SetString(PyExc_TypeError, "'NoneType' is not iterable");
        raise_pending();
    }
    // With at most 2^32 − 1 cells the largest index is 2^32 − 2, which keeps UINT32_MAX free as
    // the empty mark of the candidate table.
    if (num_cells > std::numeric_limits<uint32_t>::max())
        raise(ValueError, format("the graph takes fewer than 2^32 cells, not %llu",
                                 static_cast<unsigned long long>(num_cells)));
    // Can fail only with a map, as num_cells is otherwise the row count itself. Surplus rows are
    // allowed and are not read.
    if (neighbors.rows < num_cells)
        raise(ValueError, format("neighbors has %zu rows, fewer than the %llu cells of SCREENed_to_full_map",
                                 neighbors.rows, static_cast<unsigned long long>(num_cells)));
    const auto cells = static_cast<uint32_t>(num_cells);

    ReverseIndex reverse;
    reverse.indptr.assign(num_cells + 1, 0);
    // Must come before fill_reverse_index, which uses the neighbour indices as subscripts without
    // checking them.
    if (count_listings(neighbors, cells, reverse.indptr) != Defect::none)
        raise_defect(Defect::index_too_large, neighbors_key, num_cells);
    // Without cells or neighbours the reverse index would be an empty scratch buffer.
    require_scratch(num_cells * k);
    require_array(indptr, "indptr");
    if (!has_map && indptr.size() != num_cells + 1)
        raise(ValueError, format("indptr has %zu entries, but %llu cells need %llu", indptr.size(),
                                 static_cast<unsigned long long>(num_cells),
                                 static_cast<unsigned long long>(num_cells + 1)));
    // The size is compared with 2 first, so the subtraction cannot wrap for an empty array. The
    // upper limit makes each row number, and so each map value, fit the uint32 column indices.
    if (indptr.size() < 2 || indptr.size() - 1 > std::numeric_limits<uint32_t>::max())
        raise(ValueError, format("indptr has %zu entries, but a graph over the full dataset needs from 2 to 2^32",
                                 indptr.size()));
    // The passes index rows by the map and positions by the row pointers: both live in the call's
    // own memory, so that another thread writing the caller's arrays during the call (a race on a
    // shared output) cannot send a write outside them.
    const std::vector<int64_t> own_map(map.begin(), map.end());
    // The copy is checked, not the caller's array, as the copy is what the passes use.
    if (has_map) check_map(own_map, indptr.size() - 1);
    fill_reverse_index(neighbors, cells, reverse);
    // Relies on the ascending lists just filled, where a repeated lister sits next to its twin.
    if (const Defect defect = find_row_defect(reverse, cells); defect != Defect::none)
        raise_defect(defect, neighbors_key, num_cells);
    poll_interrupt();

    // What collect asks for when each cell is listed k times, plus one: for k = 15, 15 listers and
    // 15 × (1 + 15) more make 255, and this gives 256. It is only a starting size; the buffers
    // grow for cells that need more.
    const uint64_t reserve_size = (k + 1) * (k + 1);
    const Team team = Team::capped(num_threads, num_cells);
    std::vector<Candidates> buffers(team.size());
    const Passes passes{neighbors, reverse, cells, min_shared_neighbors, own_map};
    // Starts at zero so that a row no filtered cell maps to counts no partners and comes out
    // empty.
    std::vector<int64_t> row_pointers(indptr.size(), 0);
    if (has_map) std::fill(indptr.begin(), indptr.end(), 0);
    count_partners(passes, team, buffers, reserve_size, row_pointers);
    std::copy(row_pointers.begin() + 1, row_pointers.end(), indptr.begin() + 1);
    poll_interrupt();

    row_pointers[0] = 0;
    // Turns counts into offsets. Entry 1 already equals its own sum, so the loop starts at 2:
    // counts 2, 0, 3 become 0, 2, 2, 5.
    for (size_t r = 2; r < row_pointers.size(); ++r) row_pointers[r] += row_pointers[r - 1];
    std::copy(row_pointers.begin(), row_pointers.end(), indptr.begin());
    const auto nnz = static_cast<uint64_t>(row_pointers.back());
    Ref indices = numpy::new_vector(nnz, NPY_UINT32, false);
    Ref data = numpy::new_vector(nnz, NPY_FLOAT32, false);
    fill_partners(passes, team, buffers, reserve_size, row_pointers, numpy::vector_view<uint32_t>(indices),
                  numpy::vector_view<float>(data));
    // PyTuple_Pack takes its own references, so the two Refs can drop theirs on return.
    PyObject* result = PyTuple_Pack(2, indices.get(), data.get());
    if (!result) raise_pending();
    return result;
}

const FunctionInfo functions[] = {
    define_function<"sharegraph", roles<>, array<uint32_t, ro, "neighbors", 2>,
                    array<int64_t, ro, "SCREENed_to_full_map">, array<int64_t, rw, "indptr">,
                    scalar<uint32_t, "min_shared_neighbors">, str_or_none<"neighbors_key">,
                    scalar<uint32_t, "num_threads">>(VARDLE_PLAIN_KERNEL(shared_neighbor_graph)),
};
const FunctionTable tables[] = {functions};
const basekit::Op ops[] = {basekit::Op::get_thread_offset};

// The NumPy C API must be loaded before the first call that creates an array.
void start(PyObject*) { numpy::load_array_api(); }

}  // namespace
}  // namespace vardle::sharegraph

VARDLE_MODULE(sharegraph, vardle::ModuleDefinition{.functions = vardle::sharegraph::tables,
                                                   .basekit_ops = vardle::sharegraph::ops,
                                                   .on_start = vardle::sharegraph::start});
