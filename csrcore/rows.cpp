// Functions that copy whole rows: row selection and row slicing.
#include "functions.hpp"
#include "row_selection.hpp"
#include "row_slice.hpp"

namespace vardle::csrcore {

using RowIndexParams = roles<integer_t, index_t, value_bits_t>;

#define VARDLE_ROW_INDEX_FUNCTION(fn)                                                                                \
    const FunctionInfo fn##_info = define_function<#fn, RowIndexParams, scalar<uint32_t, "n_row_idx">,              \
                                                   array<R<0>, ro, "rows">, array<R<1>, ro, "Ap">,                  \
                                                   array<R<1>, ro, "Aj">, array<R<2>, ro, "Ax">,                    \
                                                   array<R<1>, rw, "Bp">, array<R<1>, rw, "Bj">,                    \
                                                   array<R<2>, rw, "Bx">, scalar<uint32_t, "num_threads">>(         \
        VARDLE_KERNEL(fn));

VARDLE_ROW_INDEX_FUNCTION(csr_row_index)
VARDLE_ROW_INDEX_FUNCTION(csr_row_index_check)

using RowSliceParams = roles<index_t, value_bits_t>;

#define VARDLE_ROW_SLICE_FUNCTION(fn)                                                                                \
    const FunctionInfo fn##_info =                                                                                  \
        define_function<#fn, RowSliceParams, scalar<int32_t, "start">, scalar<int32_t, "stop">,                    \
                        scalar<int32_t, "step">, array<R<0>, ro, "Ap">, array<R<0>, ro, "Aj">,                      \
                        array<R<1>, ro, "Ax">, array<R<0>, rw, "Bp">, array<R<0>, rw, "Bj">,                       \
                        array<R<1>, rw, "Bx">, scalar<uint32_t, "num_threads">>(VARDLE_KERNEL(fn));

VARDLE_ROW_SLICE_FUNCTION(csr_row_slice)
VARDLE_ROW_SLICE_FUNCTION(csr_row_slice_check)

}  // namespace vardle::csrcore
