// The tmmscale module: TMM normalization factors of pseudobulk samples.
#include "../common/binding/module.hpp"
#include "factors.hpp"

namespace {

using namespace vardle;
using namespace vardle::tmmscale;

// The descriptors follow calc_tmmscale's parameter order, with R<0> as its Count and R<1> as its
// LibrarySize. library_size is declared rw to match the kernel's non-const span, yet the kernel
// only reads it, hence the only_read wrapper naming it; tmmscale is the one array written.
const FunctionInfo functions[] = {
    only_read(
        define_function<"calc_tmmscale", roles<numeric_t, library_size_t>, array<R<0>, ro, "X", 2>,
                        scalar<float, "logratio_trim">, scalar<float, "sum_trim">, scalar<float, "A_cutoff">,
                        scalar<uint32_t, "ref_sample">, array<float, rw, "tmmscale">, array<R<1>, rw, "library_size">,
                        scalar<uint32_t, "num_threads">>(VARDLE_KERNEL(calc_tmmscale)),
        "library_size"),
};
const FunctionTable tables[] = {functions};

}  // namespace

VARDLE_MODULE(tmmscale, vardle::ModuleDefinition{.functions = tables});
