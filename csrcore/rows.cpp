// Functions that copy whole rows: row selection and row slicing.
#include "../common/binding/function.hpp"
#include "row_selection.hpp"
#include "row_slice.hpp"

namespace vardle::csrcore {
namespace {

using RowIndexSignature =
    signature<roles<integer_t, index_t, value_bits_t>, scalar<uint32_t, "n_row_idx">, array<R<0>, ro, "rows">,
              array<R<1>, ro, "Ap">, array<R<1>, ro, "Aj">, array<R<2>, ro, "Ax">, array<R<1>, rw, "Bp">,
              array<R<1>, rw, "Bj">, array<R<2>, rw, "Bx">, scalar<uint32_t, "num_threads">>;

using RowSliceSignature =
    signature<roles<index_t, value_bits_t>, scalar<int32_t, "start">, scalar<int32_t, "stop">, scalar<int32_t, "step">,
              array<R<0>, ro, "Ap">, array<R<0>, ro, "Aj">, array<R<1>, ro, "Ax">, array<R<0>, rw, "Bp">,
              array<R<0>, rw, "Bj">, array<R<1>, rw, "Bx">, scalar<uint32_t, "num_threads">>;

// The boolean given to each kernel is its Check parameter: true also scans every copied source row
// and returns the row-order flags, false returns nothing. Bp is declared rw beside the outputs,
// yet the kernels never write it: a parallel team reads row k's destination from Bp[k], while a
// serial run packs rows from 0 and ignores it.
const FunctionInfo functions[] = {
    only_read(define_function<"csr_row_index", RowIndexSignature>(VARDLE_KERNEL(row_index, false)), "Bp"),
    only_read(define_function<"csr_row_index_check", RowIndexSignature>(VARDLE_KERNEL(row_index, true)), "Bp"),
    only_read(define_function<"csr_row_slice", RowSliceSignature>(VARDLE_KERNEL(row_slice, false)), "Bp"),
    only_read(define_function<"csr_row_slice_check", RowSliceSignature>(VARDLE_KERNEL(row_slice, true)), "Bp"),
};

}  // namespace

// A const at namespace scope has internal linkage by default, so extern is needed for other
// translation units to link to this table.
extern const FunctionTable row_functions{functions};

}  // namespace vardle::csrcore
