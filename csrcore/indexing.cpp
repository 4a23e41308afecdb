// Two-pass indexing functions: submatrices, column selection and outer (row by column) selection.
#include "column_selection.hpp"
#include "functions.hpp"
#include "submatrix.hpp"

namespace vardle::csrcore {

#define VARDLE_SUBMATRIX_COUNT_FUNCTION(fn)                                                                          \
    const FunctionInfo fn##_info =                                                                                  \
        define_function<#fn, roles<index_t>, scalar<uint32_t, "n_row">, scalar<uint32_t, "n_col">,                 \
                        array<R<0>, ro, "Ap">, array<R<0>, ro, "Aj">, scalar<R<0>, "ir0">, scalar<R<0>, "ir1">,     \
                        scalar<R<0>, "ic0">, scalar<R<0>, "ic1">, array<R<0>, rw, "Bp">,                           \
                        scalar<uint32_t, "num_threads">>(VARDLE_KERNEL(fn));

VARDLE_SUBMATRIX_COUNT_FUNCTION(get_csr_submatrix1)
VARDLE_SUBMATRIX_COUNT_FUNCTION(get_csr_submatrix1_check)
VARDLE_SUBMATRIX_COUNT_FUNCTION(get_csr_submatrix1_sorted)

#define VARDLE_SUBMATRIX_FILL_FUNCTION(fn)                                                                           \
    const FunctionInfo fn##_info =                                                                                  \
        define_function<#fn, roles<index_t, value_bits_t>, scalar<uint32_t, "n_row">, scalar<uint32_t, "n_col">,   \
                        array<R<0>, ro, "Ap">, array<R<0>, ro, "Aj">, array<R<1>, ro, "Ax">, scalar<R<0>, "ir0">,   \
                        scalar<R<0>, "ir1">, scalar<R<0>, "ic0">, scalar<R<0>, "ic1">, array<R<0>, rw, "Bp">,       \
                        array<R<0>, rw, "Bj">, array<R<1>, rw, "Bx">, scalar<uint32_t, "num_threads">>(            \
            VARDLE_KERNEL(fn));

VARDLE_SUBMATRIX_FILL_FUNCTION(get_csr_submatrix2)
VARDLE_SUBMATRIX_FILL_FUNCTION(get_csr_submatrix2_sorted)

const FunctionInfo csr_column_index1_info =
    define_function<"csr_column_index1", roles<integer_t, index_t>, scalar<uint32_t, "n_idx">,
                    array<R<0>, ro, "col_idxs">, scalar<uint32_t, "n_row">, scalar<uint32_t, "n_col">,
                    array<R<1>, ro, "Ap">, array<R<1>, ro, "Aj">, array<R<1>, rw, "col_offsets">,
                    array<R<1>, rw, "Bp">, scalar<uint32_t, "num_threads">>(VARDLE_KERNEL(csr_column_index1));

const FunctionInfo csr_column_index2_info =
    define_function<"csr_column_index2", roles<index_t, value_bits_t>, array<int64_t, ro, "col_order">,
                    array<R<0>, ro, "col_offsets">, scalar<R<0>, "nnz">, array<R<0>, ro, "Ap">,
                    array<R<0>, ro, "Aj">, array<R<1>, ro, "Ax">, array<R<0>, rw, "Bp">, array<R<0>, rw, "Bj">,
                    array<R<1>, rw, "Bx">, scalar<uint32_t, "num_threads">>(VARDLE_KERNEL(csr_column_index2));

const FunctionInfo csr_outer_index1_info =
    define_function<"csr_outer_index1", roles<integer_t, integer_t, index_t>, array<R<0>, ro, "row_indices">,
                    array<R<1>, ro, "col_indices">, scalar<uint32_t, "num_columns">, array<R<2>, ro, "Ap">,
                    array<R<2>, ro, "Aj">, array<R<2>, rw, "col_offsets">, array<R<2>, rw, "Bp">,
                    scalar<uint32_t, "num_threads">>(VARDLE_KERNEL(csr_outer_index1));

const FunctionInfo csr_outer_index2_info =
    define_function<"csr_outer_index2", roles<integer_t, index_t, value_bits_t>, array<R<0>, ro, "row_indices">,
                    array<int64_t, ro, "col_order">, array<R<1>, ro, "col_offsets">, scalar<R<1>, "nnz">,
                    array<R<1>, ro, "Ap">, array<R<1>, ro, "Aj">, array<R<2>, ro, "Ax">, array<R<1>, rw, "Bp">,
                    array<R<1>, rw, "Bj">, array<R<2>, rw, "Bx">, scalar<uint32_t, "num_threads">>(
        VARDLE_KERNEL(csr_outer_index2));

}  // namespace vardle::csrcore
