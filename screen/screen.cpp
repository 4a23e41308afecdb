// The screen module: per-cell quality-control metrics and the mitochondrial and MALAT1 cell masks.
#include "../common/binding/module.hpp"
#include "malat1.hpp"
#include "metrics.hpp"
#include "mito_mask.hpp"

namespace {

using namespace vardle;
using namespace vardle::screen;

using CountRoles = roles<numeric_t, index_t>;

using MetricsSignature =
    signature<CountRoles, array<R<0>, ro, "data">, array<R<1>, ro, "indices">, array<R<1>, ro, "indptr">,
              array<Flag, rw, "mt_genes">, array<uint32_t, rw, "num_counts">, array<uint32_t, rw, "num_genes_per_cell">,
              array<float, rw, "mito_fraction">, scalar<uint32_t, "num_threads">>;
using MitoMaskSignature =
    signature<CountRoles, array<R<0>, ro, "data">, array<R<1>, ro, "indices">, array<R<1>, ro, "indptr">,
              array<Flag, rw, "mt_genes">, scalar<float, "max_mito_fraction">, array<Flag, rw, "mito_mask">,
              scalar<uint32_t, "num_threads">>;
using Malat1Signature = signature<roles<index_t>, array<R<0>, ro, "indices">, array<R<0>, ro, "indptr">,
                                  scalar<R<0>, "MALAT1_index">, array<Flag, rw, "MALAT1_mask">,
                                  scalar<uint32_t, "num_threads">>;

// Ties each Python-visible name to a signature and a kernel; the signature lists the arguments in
// the order of the kernel's parameters, so a change to one needs the same change to the other. The
// signatures declare mt_genes as rw, matching the kernels' span of non-const Flag, and only_read
// marks it by name. The three MALAT1 entries share one signature and one template and differ only
// in the search mode, which is fixed at compile time.
const FunctionInfo functions[] = {
    only_read(define_function<"screen_metrics_csr", MetricsSignature>(VARDLE_KERNEL(screen_metrics_csr)), "mt_genes"),
    only_read(define_function<"screen_metrics_csc", MetricsSignature>(VARDLE_KERNEL(screen_metrics_csc)), "mt_genes"),
    only_read(define_function<"mito_mask_csr", MitoMaskSignature>(VARDLE_KERNEL(mito_mask_csr)), "mt_genes"),
    only_read(define_function<"mito_mask_csc", MitoMaskSignature>(VARDLE_KERNEL(mito_mask_csc)), "mt_genes"),
    define_function<"malat1_mask_csr", Malat1Signature>(VARDLE_KERNEL(malat1_mask, Malat1Search::sorted)),
    define_function<"malat1_mask_csr_scan", Malat1Signature>(VARDLE_KERNEL(malat1_mask, Malat1Search::scan)),
    define_function<"malat1_mask_csr_check", Malat1Signature>(VARDLE_KERNEL(malat1_mask, Malat1Search::check)),
};
// The module definition takes a list of tables; this module has one.
const FunctionTable tables[] = {functions};

const basekit::Op basekit_ops[] = {basekit::Op::get_thread_offset};

}  // namespace

// No on_start is given, unlike in sharegraph: the kernels here write to arrays the caller passes
// and create no NumPy arrays.
VARDLE_MODULE(screen, vardle::ModuleDefinition{.functions = tables, .basekit_ops = basekit_ops});
