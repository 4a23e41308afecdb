// Functions that read a CSR matrix at (row, column) sample positions.
#include "../common/binding/function.hpp"
#include "sampling.hpp"

namespace vardle::csrcore {
namespace {

// Values types both Ax and Bx, while Bi and Bj have separate integer roles, so their element types
// may differ.
template <class Values>
using SampleSignature =
    signature<roles<index_t, Values, integer_t, integer_t>, scalar<uint32_t, "n_row">, array<R<0>, ro, "Ap">,
              array<R<0>, ro, "Aj">, array<R<1>, ro, "Ax">, scalar<R<0>, "n_samples">, array<R<2>, ro, "Bi">,
              array<R<3>, ro, "Bj">, array<R<1>, rw, "Bx">, scalar<uint32_t, "num_threads">>;

// Scan and sorted add repeated entries, which needs numeric_t; canonical copies one entry, so raw
// bits suffice. Column 3 stored twice, as 1 and 2, samples as 3 with sorted but 1 with canonical.
const FunctionInfo functions[] = {
    define_function<"csr_sample_values", SampleSignature<numeric_t>>(VARDLE_KERNEL(sample_values, Lookup::scan)),
    define_function<"csr_sample_values_sorted", SampleSignature<numeric_t>>(
        VARDLE_KERNEL(sample_values, Lookup::sorted)),
    define_function<"csr_sample_values_canonical", SampleSignature<value_bits_t>>(
        VARDLE_KERNEL(sample_values, Lookup::canonical)),
};

}  // namespace

// Needs extern because const alone would keep it local.
extern const FunctionTable sampling_functions{functions};

}  // namespace vardle::csrcore
