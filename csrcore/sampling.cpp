// Functions that read a CSR matrix at (row, column) sample positions.
#include "functions.hpp"
#include "sampling.hpp"

namespace vardle::csrcore {

#define VARDLE_SAMPLE_FUNCTION(fn, values)                                                                           \
    const FunctionInfo fn##_info =                                                                                  \
        define_function<#fn, roles<index_t, values, integer_t, integer_t>, scalar<uint32_t, "n_row">,              \
                        array<R<0>, ro, "Ap">, array<R<0>, ro, "Aj">, array<R<1>, ro, "Ax">,                       \
                        scalar<R<0>, "n_samples">, array<R<2>, ro, "Bi">, array<R<3>, ro, "Bj">,                   \
                        array<R<1>, rw, "Bx">, scalar<uint32_t, "num_threads">>(VARDLE_KERNEL(fn));

VARDLE_SAMPLE_FUNCTION(csr_sample_values, numeric_t)
VARDLE_SAMPLE_FUNCTION(csr_sample_values_sorted, numeric_t)
VARDLE_SAMPLE_FUNCTION(csr_sample_values_canonical, value_bits_t)

}  // namespace vardle::csrcore
