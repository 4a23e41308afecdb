// Functions that test or rework a whole CSR matrix: format tests, index sorting, zero
// elimination and conversion to CSC.
#include "format.hpp"
#include "../common/binding/function.hpp"
#include "sort_indices.hpp"
#include "tocsc.hpp"
#include "zeros.hpp"

namespace vardle::csrcore {
namespace {

using FormatTestSignature = signature<roles<index_t>, scalar<uint32_t, "n_row">, array<R<0>, ro, "Ap">,
                                      array<R<0>, ro, "Aj">, scalar<uint32_t, "num_threads">>;

// Binds the whole-matrix functions, which differ in what they overwrite. Both format tests run
// rows_in_order and only read: columns 1, 3, 3 pass the sorted test but fail the canonical one,
// and a row whose end lies below its start fails only the canonical one. Sorting takes Aj and Ax
// writable but leaves Ap read-only, conversion writes to separate Bp, Bi and Bx, and zero
// elimination takes all three arrays of A writable and no num_threads.
const FunctionInfo functions[] = {
    define_function<"csr_has_canonical_format", FormatTestSignature>(VARDLE_KERNEL(rows_in_order, true)),
    define_function<"csr_has_sorted_indices", FormatTestSignature>(VARDLE_KERNEL(rows_in_order, false)),
    define_function<"csr_sort_indices", roles<index_t, value_bits_t>, scalar<uint32_t, "n_row">,
                    array<R<0>, ro, "Ap">, array<R<0>, rw, "Aj">, array<R<1>, rw, "Ax">,
                    scalar<uint32_t, "num_threads">>(VARDLE_KERNEL(csr_sort_indices)),
    define_function<"csr_tocsc", roles<index_t, value_bits_t>, scalar<uint32_t, "n_row">, scalar<uint32_t, "n_col">,
                    array<R<0>, ro, "Ap">, array<R<0>, ro, "Aj">, array<R<1>, ro, "Ax">, array<R<0>, rw, "Bp">,
                    array<R<0>, rw, "Bi">, array<R<1>, rw, "Bx">, scalar<uint32_t, "num_threads">>(
        VARDLE_KERNEL(csr_tocsc)),
    define_function<"csr_eliminate_zeros", roles<index_t, numeric_t>, scalar<uint32_t, "n_row">,
                    scalar<uint32_t, "n_col">, array<R<0>, rw, "Ap">, array<R<0>, rw, "Aj">, array<R<1>, rw, "Ax">>(
        VARDLE_KERNEL(csr_eliminate_zeros)),
};

}  // namespace

// Needs extern for the linkage that csrcore.cpp relies on; this name must match the declaration
// there.
extern const FunctionTable maintenance_functions{functions};

}  // namespace vardle::csrcore
