// Functions that count the stored entries of each group of cells for a subset of genes and add up
// their values.
#include "../common/binding/function.hpp"
#include "csc_groups.hpp"
#include "csr_groups.hpp"

namespace vardle::groupstats {
namespace {

using ValueRoles = roles<numeric_t, index_t>;

// Binds the CSR and CSC kernels that fill two outputs per group and gene: a uint32 count of stored
// entries and a float64 total. Their `gene_map` arguments run in opposite directions. CSR maps
// each matrix gene to an output column or -1; CSC names the matrix gene of each output column.
// Keeping genes 5 and 2 of six takes {-1, -1, 1, -1, -1, 0} for CSR but {5, 2} for CSC.
const FunctionInfo functions[] = {
    define_function<"groupby_getnnz_and_total_csr_for_gene_subset", ValueRoles, array<R<0>, ro, "data">,
                    array<R<1>, ro, "indices">, array<R<1>, ro, "indptr">, array<uint32_t, ro, "group_indices">,
                    array<uint32_t, ro, "group_ends">, array<int32_t, ro, "gene_map">, array<uint32_t, rw, "nnz", 2>,
                    array<double, rw, "total", 2>, scalar<uint32_t, "num_threads">>(
        VARDLE_KERNEL(groupby_getnnz_and_total_csr_for_gene_subset)),
    define_function<"groupby_getnnz_and_total_csc_for_gene_subset", ValueRoles, array<R<0>, ro, "data">,
                    array<R<1>, ro, "indices">, array<R<1>, ro, "indptr">, array<int32_t, ro, "group_map">,
                    array<uint32_t, ro, "gene_map">, scalar<bool, "has_missing">, array<uint32_t, rw, "nnz", 2>,
                    array<double, rw, "total", 2>, scalar<uint32_t, "num_threads">>(
        VARDLE_KERNEL(groupby_getnnz_and_total_csc_for_gene_subset)),
};

}  // namespace

extern const FunctionTable total_functions{functions};

}  // namespace vardle::groupstats
