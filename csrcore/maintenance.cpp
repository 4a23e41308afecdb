// Functions that test or rework a whole CSR matrix: format tests, index sorting, zero
// elimination and conversion to CSC.
#include "format.hpp"
#include "functions.hpp"
#include "tocsc.hpp"
#include "zeros.hpp"

namespace vardle::csrcore {

#define VARDLE_FORMAT_TEST_FUNCTION(fn)                                                                          \
    const FunctionInfo fn##_info =                                                                               \
        define_function<#fn, roles<index_t>, scalar<uint32_t, "n_row">, array<R<0>, ro, "Ap">,                  \
                        array<R<0>, ro, "Aj">, scalar<uint32_t, "num_threads">>(VARDLE_KERNEL(fn));

VARDLE_FORMAT_TEST_FUNCTION(csr_has_canonical_format)
VARDLE_FORMAT_TEST_FUNCTION(csr_has_sorted_indices)

const FunctionInfo csr_sort_indices_info =
    define_function<"csr_sort_indices", roles<index_t, value_bits_t>, scalar<uint32_t, "n_row">,
                    array<R<0>, ro, "Ap">, array<R<0>, rw, "Aj">, array<R<1>, rw, "Ax">,
                    scalar<uint32_t, "num_threads">>(VARDLE_KERNEL(csr_sort_indices));

const FunctionInfo csr_tocsc_info =
    define_function<"csr_tocsc", roles<index_t, value_bits_t>, scalar<uint32_t, "n_row">, scalar<uint32_t, "n_col">,
                    array<R<0>, ro, "Ap">, array<R<0>, ro, "Aj">, array<R<1>, ro, "Ax">, array<R<0>, rw, "Bp">,
                    array<R<0>, rw, "Bi">, array<R<1>, rw, "Bx">, scalar<uint32_t, "num_threads">>(
        VARDLE_KERNEL(csr_tocsc));

const FunctionInfo csr_eliminate_zeros_info =
    define_function<"csr_eliminate_zeros", roles<index_t, numeric_t>, scalar<uint32_t, "n_row">,
                    scalar<uint32_t, "n_col">, array<R<0>, rw, "Ap">, array<R<0>, rw, "Aj">, array<R<1>, rw, "Ax">>(
        VARDLE_KERNEL(csr_eliminate_zeros));

}  // namespace vardle::csrcore
