// The genevar module: per-gene mean, variance, detected count and clipped sums over selected cells.
#include "../common/binding/module.hpp"
#include "clipped_sum.hpp"
#include "mean_variance.hpp"

namespace {

using namespace vardle;
using namespace vardle::genevar;

using CountRoles = roles<numeric_t, index_t>;

// Each entry lists a kernel's parameters in the order of its C++ signature, so the two must change
// together: clipped_sum_csr takes num_cells and num_dataset_genes before cell_indices, while
// gene_mean_and_variance_csr lists cell_indices first. R<0> is the type of the stored values and
// R<1> the one type that indices and indptr share, matching the kernels' Value and Index. The rw
// float arrays receive the results, as clipped_sum_csr and clipped_sum_csc return nothing.
// cell_mask is rw because clipped_sum_csc takes a span of non-const Flag, though it only reads the
// flags; only_read finds the parameter by name, so its string must match the one in the entry.
const FunctionInfo functions[] = {
    define_function<"gene_mean_and_variance_csr", CountRoles, array<R<0>, ro, "data">, array<R<1>, ro, "indices">,
                    array<R<1>, ro, "indptr">, array<int64_t, ro, "cell_indices">, scalar<uint64_t, "num_cells">,
                    scalar<uint32_t, "num_dataset_genes">, array<float, rw, "mean">, array<float, rw, "var">,
                    array<uint32_t, rw, "nonzero_count">, scalar<uint32_t, "num_threads">>(
        VARDLE_KERNEL(gene_mean_and_variance_csr)),
    only_read(
        define_function<"gene_mean_and_variance_csc", CountRoles, array<R<0>, ro, "data">, array<R<1>, ro, "indices">,
                        array<R<1>, ro, "indptr">, array<Flag, rw, "cell_mask">, scalar<uint64_t, "num_cells">,
                        scalar<uint32_t, "num_dataset_genes">, array<float, rw, "mean">, array<float, rw, "var">,
                        array<uint32_t, rw, "nonzero_count">, scalar<uint32_t, "num_threads">>(
            VARDLE_KERNEL(gene_mean_and_variance_csc)),
        "cell_mask"),
    define_function<"clipped_sum_csr", CountRoles, array<R<0>, ro, "data">, array<R<1>, ro, "indices">,
                    array<R<1>, ro, "indptr">, scalar<uint64_t, "num_cells">, scalar<uint32_t, "num_dataset_genes">,
                    array<int64_t, ro, "cell_indices">, array<float, ro, "clip_val">,
                    array<float, rw, "batch_counts_sum">, array<float, rw, "squared_batch_counts_sum">,
                    scalar<uint32_t, "num_threads">>(VARDLE_KERNEL(clipped_sum_csr)),
    only_read(define_function<"clipped_sum_csc", CountRoles, array<R<0>, ro, "data">, array<R<1>, ro, "indices">,
                              array<R<1>, ro, "indptr">, array<Flag, rw, "cell_mask">, array<float, ro, "clip_val">,
                              array<float, rw, "batch_counts_sum">, array<float, rw, "squared_batch_counts_sum">,
                              scalar<uint32_t, "num_threads">>(VARDLE_KERNEL(clipped_sum_csc)),
              "cell_mask"),
};
// The module definition takes a list of tables, here just the one above.
const FunctionTable tables[] = {functions};

const basekit::Op basekit_ops[] = {basekit::Op::get_thread_offset};

}  // namespace

// Designated initialisers must keep the order in which ModuleDefinition declares its fields. Both
// arrays have static storage, so references to them outlive the module's initialisation.
VARDLE_MODULE(genevar, vardle::ModuleDefinition{.functions = tables, .basekit_ops = basekit_ops});
