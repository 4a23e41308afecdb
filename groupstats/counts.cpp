// Functions that count the stored entries of each group of cells, for every gene or for a subset.
#include "../common/binding/function.hpp"
#include "csc_groups.hpp"
#include "csr_groups.hpp"

namespace vardle::groupstats {
namespace {

// The descriptors of each entry stand in the order of its kernel's parameters. Both `indices` and
// `indptr` use R<0>, since the kernels take one Index type for the two. The CSR forms take groups
// as lists of cells, the CSC forms as a map from cell to group. The two gene_map arrays run in
// opposite directions: for CSR, entry g is the signed output column of gene g, or -1 to skip it;
// for CSC, entry c is the gene that fills column c.
const FunctionInfo functions[] = {
    define_function<"groupby_getnnz_csr", roles<index_t>, array<R<0>, ro, "indices">, array<R<0>, ro, "indptr">,
                    array<uint32_t, ro, "group_indices">, array<uint32_t, ro, "group_ends">,
                    array<uint32_t, rw, "nnz", 2>, scalar<uint32_t, "num_threads">>(VARDLE_KERNEL(groupby_getnnz_csr)),
    define_function<"groupby_getnnz_csc", roles<index_t>, array<R<0>, ro, "indices">, array<R<0>, ro, "indptr">,
                    array<int32_t, ro, "group_map">, scalar<bool, "has_missing">, array<uint32_t, rw, "nnz", 2>,
                    scalar<uint32_t, "num_threads">>(VARDLE_KERNEL(groupby_getnnz_csc)),
    define_function<"groupby_getnnz_csr_for_gene_subset", roles<index_t>, array<R<0>, ro, "indices">,
                    array<R<0>, ro, "indptr">, array<uint32_t, ro, "group_indices">,
                    array<uint32_t, ro, "group_ends">, array<int32_t, ro, "gene_map">, array<uint32_t, rw, "nnz", 2>,
                    scalar<uint32_t, "num_threads">>(VARDLE_KERNEL(groupby_getnnz_csr_for_gene_subset)),
    define_function<"groupby_getnnz_csc_for_gene_subset", roles<index_t>, array<R<0>, ro, "indices">,
                    array<R<0>, ro, "indptr">, array<int32_t, ro, "group_map">, array<uint32_t, ro, "gene_map">,
                    scalar<bool, "has_missing">, array<uint32_t, rw, "nnz", 2>, scalar<uint32_t, "num_threads">>(
        VARDLE_KERNEL(groupby_getnnz_csc_for_gene_subset)),
};

}  // namespace

// A const object at namespace scope has internal linkage by default, so `extern` is needed for
// groupstats.cpp to link to this table.
extern const FunctionTable count_functions{functions};

}  // namespace vardle::groupstats
