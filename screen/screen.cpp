// The screen module: per-cell quality-control metrics and the mitochondrial and MALAT1 cell masks.
#include "../common/module.hpp"
#include "malat1.hpp"
#include "metrics.hpp"
#include "mito_mask.hpp"

namespace {

using namespace vardle;
using namespace vardle::screen;

using CountRoles = roles<numeric_t, index_t>;

#define VARDLE_SCREEN_METRICS(fn)                                                                               \
    const FunctionInfo fn##_info =                                                                              \
        define_function<#fn, CountRoles, array<R<0>, ro, "data">, array<R<1>, ro, "indices">,                  \
                        array<R<1>, ro, "indptr">, array<Flag, rw, "mt_genes">, array<uint32_t, rw, "num_counts">, \
                        array<uint32_t, rw, "num_genes_per_cell">, array<float, rw, "mito_fraction">,          \
                        scalar<uint32_t, "num_threads">>(VARDLE_KERNEL(fn));

#define VARDLE_MITO_MASK(fn)                                                                                    \
    const FunctionInfo fn##_info =                                                                              \
        define_function<#fn, CountRoles, array<R<0>, ro, "data">, array<R<1>, ro, "indices">,                  \
                        array<R<1>, ro, "indptr">, array<Flag, rw, "mt_genes">, scalar<float, "max_mito_fraction">, \
                        array<Flag, rw, "mito_mask">, scalar<uint32_t, "num_threads">>(VARDLE_KERNEL(fn));

#define VARDLE_MALAT1_MASK(fn)                                                                                  \
    const FunctionInfo fn##_info =                                                                              \
        define_function<#fn, roles<index_t>, array<R<0>, ro, "indices">, array<R<0>, ro, "indptr">,            \
                        scalar<R<0>, "MALAT1_index">, array<Flag, rw, "MALAT1_mask">,                           \
                        scalar<uint32_t, "num_threads">>(VARDLE_KERNEL(fn));

VARDLE_SCREEN_METRICS(screen_metrics_csr)
VARDLE_SCREEN_METRICS(screen_metrics_csc)
VARDLE_MITO_MASK(mito_mask_csr)
VARDLE_MITO_MASK(mito_mask_csc)
VARDLE_MALAT1_MASK(malat1_mask_csr)
VARDLE_MALAT1_MASK(malat1_mask_csr_scan)
VARDLE_MALAT1_MASK(malat1_mask_csr_check)

const FunctionInfo* const functions[] = {
    &screen_metrics_csr_info, &screen_metrics_csc_info,  &mito_mask_csr_info,          &mito_mask_csc_info,
    &malat1_mask_csr_info,    &malat1_mask_csr_scan_info, &malat1_mask_csr_check_info,
};

const basekit::Op basekit_ops[] = {basekit::Op::get_thread_offset};

}  // namespace

VARDLE_MODULE(screen, vardle::ModuleDefinition{.functions = functions, .basekit_ops = basekit_ops});
