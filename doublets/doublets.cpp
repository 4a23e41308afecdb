// The doublets module: gene selection, discordance counts, binomial tail statistics and cxds
// scores of gene co-expression, doublet simulation and doublet calls.
#include "../common/binding/module.hpp"
#include "calls.hpp"
#include "discordance.hpp"
#include "genes.hpp"
#include "scores.hpp"
#include "simulation.hpp"
#include "tails.hpp"

namespace {

using namespace vardle;
using namespace vardle::doublets;

// Each entry binds a name to a kernel, with the arguments in the order of the kernel's parameters,
// so a changed signature must be changed here too. R<0> and R<1> pick from the entry's roles: in
// simulate_doublets data follows numeric_t while the index arrays share index_t. Entries with
// empty roles use VARDLE_PLAIN_KERNEL. all_detection_counts is rw to fit get_genevars' mutable
// span, and only_read marks that the kernel never writes it. get_genevars can keep fewer than
// num_genes genes, and compute_obs takes its gene count from the length of detection_counts, so
// the unused tail has to be cut off between the two calls.
const FunctionInfo functions[] = {
    only_read(define_function<"get_genevars", roles<>, array<uint32_t, rw, "all_detection_counts">,
                              array<uint32_t, rw, "detection_counts">, array<uint32_t, rw, "genevars">,
                              array<float, rw, "distances">, scalar<uint64_t, "num_cells">,
                              scalar<uint32_t, "num_total_genes">, scalar<uint32_t, "num_genes">>(
                  VARDLE_PLAIN_KERNEL(get_genevars)),
              "all_detection_counts"),
    define_function<"compute_obs", roles<index_t>, array<uint32_t, ro, "detection_counts">,
                    array<R<0>, ro, "indices">, array<R<0>, ro, "indptr">, array<uint32_t, rw, "obs", 2>,
                    scalar<uint32_t, "num_threads">>(VARDLE_KERNEL(compute_obs)),
    define_function<"compute_S", roles<>, array<uint32_t, ro, "obs", 2>, array<uint32_t, ro, "detection_counts">,
                    scalar<uint64_t, "num_cells">, array<float, rw, "S", 2>, scalar<uint32_t, "num_threads">>(
        VARDLE_PLAIN_KERNEL(compute_S)),
    define_function<"compute_cxds", roles<index_t>, array<R<0>, ro, "indices">, array<R<0>, ro, "indptr">,
                    array<float, ro, "S", 2>, array<float, rw, "cxds_scores">, scalar<uint32_t, "num_threads">>(
        VARDLE_KERNEL(compute_cxds)),
    define_function<"simulate_doublets", roles<numeric_t, index_t>, array<R<0>, ro, "data">,
                    array<R<1>, ro, "indices">, array<R<1>, ro, "indptr">, array<R<1>, rw, "sim_indices">,
                    array<R<1>, rw, "sim_indptr">, scalar<uint64_t, "num_cells">, scalar<uint64_t, "seed">>(
        VARDLE_KERNEL(simulate_doublets)),
    define_function<"get_simulated_doublets_max_nnz", roles<index_t>, array<R<0>, ro, "indptr">,
                    scalar<uint64_t, "num_cells">, scalar<uint64_t, "seed">>(
        VARDLE_KERNEL(get_simulated_doublets_max_nnz)),
    define_function<"call_doublets", roles<>, array<float, ro, "cxds_scores">, scalar<float, "median_cxds_score_sim">,
                    array<uint32_t, ro, "batch_indices">, array<uint32_t, rw, "doublet_indices">,
                    array<Flag, rw, "singlets">, array<float, rw, "doublet_scores">,
                    scalar<float, "doublet_fraction">, scalar<uint32_t, "num_threads">>(
        VARDLE_PLAIN_KERNEL(call_doublets)),
};
// The module definition takes a list of tables, not of functions, hence this array of one.
const FunctionTable tables[] = {functions};

// get_genevars calls the two heap operations, and compute_cxds reaches get_thread_offset through
// rows_of_thread, only when its team is parallel.
const basekit::Op basekit_ops[] = {basekit::Op::get_thread_offset,    basekit::Op::srand,
                                   basekit::Op::rand,                 basekit::Op::randint,
                                   basekit::Op::max_heap_replace_top, basekit::Op::max_heap_pop};

}  // namespace

// Designated initializers must follow the member order of ModuleDefinition. Both arrays have
// static storage, so they last as long as the module's code can use them.
VARDLE_MODULE(doublets, vardle::ModuleDefinition{.functions = tables, .basekit_ops = basekit_ops});
