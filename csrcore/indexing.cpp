// Two-pass indexing functions: submatrices, column selection and outer (row by column) selection.
#include "column_selection.hpp"
#include "../common/binding/function.hpp"
#include "submatrix.hpp"

namespace vardle::csrcore {
namespace {

using SubmatrixCountSignature =
    signature<roles<index_t>, scalar<uint32_t, "n_row">, scalar<uint32_t, "n_col">, array<R<0>, ro, "Ap">,
              array<R<0>, ro, "Aj">, scalar<R<0>, "ir0">, scalar<R<0>, "ir1">, scalar<R<0>, "ic0">,
              scalar<R<0>, "ic1">, array<R<0>, rw, "Bp">, scalar<uint32_t, "num_threads">>;

using SubmatrixFillSignature =
    signature<roles<index_t, value_bits_t>, scalar<uint32_t, "n_row">, scalar<uint32_t, "n_col">,
              array<R<0>, ro, "Ap">, array<R<0>, ro, "Aj">, array<R<1>, ro, "Ax">, scalar<R<0>, "ir0">,
              scalar<R<0>, "ir1">, scalar<R<0>, "ic0">, scalar<R<0>, "ic1">, array<R<0>, rw, "Bp">,
              array<R<0>, rw, "Bj">, array<R<1>, rw, "Bx">, scalar<uint32_t, "num_threads">>;

// Binds the selection kernels to Python names and argument lists, as pairs of calls that share Bp.
// The first call of a pair takes Bp writable and has no Bj or Bx; the second reads Bp and writes
// the entries, so the caller must run them in that order with the same selection. The column and
// outer pairs also hand col_offsets from the first call to the second. R<k> is the k-th type in
// roles, counted from 0, so its meaning shifts between entries: the index type of Ap is R<2> in
// csr_outer_index1 but R<1> in csr_outer_index2.
const FunctionInfo functions[] = {
    define_function<"get_csr_submatrix1", SubmatrixCountSignature>(VARDLE_KERNEL(submatrix_count, Keep::scan)),
    define_function<"get_csr_submatrix1_check", SubmatrixCountSignature>(
        VARDLE_KERNEL(submatrix_count, Keep::scan_and_check)),
    define_function<"get_csr_submatrix1_sorted", SubmatrixCountSignature>(
        VARDLE_KERNEL(submatrix_count, Keep::sorted)),
    only_read(define_function<"get_csr_submatrix2", SubmatrixFillSignature>(VARDLE_KERNEL(submatrix_fill, false)),
              "Bp"),
    only_read(define_function<"get_csr_submatrix2_sorted", SubmatrixFillSignature>(VARDLE_KERNEL(submatrix_fill, true)),
              "Bp"),
    define_function<"csr_column_index1", roles<integer_t, index_t>, scalar<uint32_t, "n_idx">,
                    array<R<0>, ro, "col_idxs">, scalar<uint32_t, "n_row">, scalar<uint32_t, "n_col">,
                    array<R<1>, ro, "Ap">, array<R<1>, ro, "Aj">, array<R<1>, rw, "col_offsets">,
                    array<R<1>, rw, "Bp">, scalar<uint32_t, "num_threads">>(VARDLE_KERNEL(csr_column_index1)),
    only_read(
        define_function<"csr_column_index2", roles<index_t, value_bits_t>, array<int64_t, ro, "col_order">,
                        array<R<0>, ro, "col_offsets">, scalar<R<0>, "nnz">, array<R<0>, ro, "Ap">,
                        array<R<0>, ro, "Aj">, array<R<1>, ro, "Ax">, array<R<0>, rw, "Bp">, array<R<0>, rw, "Bj">,
                        array<R<1>, rw, "Bx">, scalar<uint32_t, "num_threads">>(VARDLE_KERNEL(csr_column_index2)),
        "Bp"),
    define_function<"csr_outer_index1", roles<integer_t, integer_t, index_t>, array<R<0>, ro, "row_indices">,
                    array<R<1>, ro, "col_indices">, scalar<uint32_t, "num_columns">, array<R<2>, ro, "Ap">,
                    array<R<2>, ro, "Aj">, array<R<2>, rw, "col_offsets">, array<R<2>, rw, "Bp">,
                    scalar<uint32_t, "num_threads">>(VARDLE_KERNEL(csr_outer_index1)),
    only_read(
        define_function<"csr_outer_index2", roles<integer_t, index_t, value_bits_t>, array<R<0>, ro, "row_indices">,
                        array<int64_t, ro, "col_order">, array<R<1>, ro, "col_offsets">, scalar<R<1>, "nnz">,
                        array<R<1>, ro, "Ap">, array<R<1>, ro, "Aj">, array<R<2>, ro, "Ax">, array<R<1>, rw, "Bp">,
                        array<R<1>, rw, "Bj">, array<R<2>, rw, "Bx">, scalar<uint32_t, "num_threads">>(
            VARDLE_KERNEL(csr_outer_index2)),
        "Bp"),
};

}  // namespace

// The extern gives this const object external linkage, which the declaration in csrcore.cpp needs
// in order to link; the functions array itself stays private to this file, so other files can
// reuse its name. The tables array in csrcore.cpp is initialised from this object, so it must be
// constant-initialised: dynamic initialisers of different translation units run in no fixed order.
extern const FunctionTable indexing_functions{functions};

}  // namespace vardle::csrcore
