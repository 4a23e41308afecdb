// The harmonize module: Harmony batch integration (on OpenMP teams and in one thread), row
// normalization and label transfer by majority vote among nearest neighbours.
#include "../common/binding/module.hpp"
#include "harmony_single.hpp"
#include "harmony_threads.hpp"
#include "label_vote.hpp"
#include "row_norm.hpp"

namespace {

using namespace vardle;
using namespace vardle::harmonize;

// Exposes two forms of Harmony, row normalization and label transfer as one module. The Harmony
// wrappers take a flat argument list, pack its scalars through one shared helper and pass them on
// with the arrays, which receive the results. The other two kernels are bound directly. The
// function table, the BLAS binding and the basekit operations then meet in the module definition.
HarmonyParams params(uint32_t num_batches, uint32_t max_iterations, uint32_t max_clustering_iterations,
                     float block_proportion, float tolerance, bool early_stopping, float clustering_tolerance,
                     float theta, float tau, float alpha, float sigma, uint32_t chunk_size, uint64_t seed,
                     bool verbose) {
    // The values are matched to the fields of HarmonyParams by position alone. Swapping neighbours
    // of one type, such as theta and tau, would still compile and silently change the result.
    return {num_batches, max_iterations,       max_clustering_iterations, block_proportion, tolerance,
            early_stopping, clustering_tolerance, theta, tau, alpha, sigma, chunk_size, seed, verbose};
}

// PCs is read only, while Z, Y and R are written through the caller's arrays. num_threads stays
// outside HarmonyParams because the single-threaded form has no such argument.
void harmony_entry(Matrix<const float> PCs, Matrix<float> Z, Matrix<float> Y, Matrix<float> R,
                   std::span<const uint32_t> batch_labels, uint32_t num_batches, uint32_t max_iterations,
                   uint32_t max_clustering_iterations, float block_proportion, float tolerance, bool early_stopping,
                   float clustering_tolerance, float theta, float tau, float alpha, float sigma, uint32_t chunk_size,
                   uint64_t seed, bool verbose, uint32_t num_threads) {
    harmony(PCs, Z, Y, R, batch_labels,
            params(num_batches, max_iterations, max_clustering_iterations, block_proportion, tolerance,
                   early_stopping, clustering_tolerance, theta, tau, alpha, sigma, chunk_size, seed, verbose),
            num_threads);
}

// Takes the same arguments in the same order as harmony_entry, less the final num_threads, so that
// both can be described by one parameter list.
void harmony_original_entry(Matrix<const float> PCs, Matrix<float> Z, Matrix<float> Y, Matrix<float> R,
                            std::span<const uint32_t> batch_labels, uint32_t num_batches, uint32_t max_iterations,
                            uint32_t max_clustering_iterations, float block_proportion, float tolerance,
                            bool early_stopping, float clustering_tolerance, float theta, float tau, float alpha,
                            float sigma, uint32_t chunk_size, uint64_t seed, bool verbose) {
    harmony_original(PCs, Z, Y, R, batch_labels,
                     params(num_batches, max_iterations, max_clustering_iterations, block_proportion, tolerance,
                            early_stopping, clustering_tolerance, theta, tau, alpha, sigma, chunk_size, seed, verbose));
}

// The descriptors follow the parameter order of both wrappers, with ro for the const arrays and rw
// for the ones written. A new shared argument has to be added here, in both wrappers, in params
// and in HarmonyParams, at the matching position each time.
#define HARMONY_PARAMETERS                                                                                        \
    array<float, ro, "PCs", 2>, array<float, rw, "Z", 2>, array<float, rw, "Y", 2>, array<float, rw, "R", 2>,    \
        array<uint32_t, ro, "batch_labels">, scalar<uint32_t, "num_batches">, scalar<uint32_t, "max_iterations">, \
        scalar<uint32_t, "max_clustering_iterations">, scalar<float, "block_proportion">,                         \
        scalar<float, "tolerance">, scalar<bool, "early_stopping">, scalar<float, "clustering_tolerance">,        \
        scalar<float, "theta">, scalar<float, "tau">, scalar<float, "alpha">, scalar<float, "sigma">,             \
        scalar<uint32_t, "chunk_size">, scalar<uint64_t, "seed">, scalar<bool, "verbose">

// roles<> is empty because each array here has one fixed element type, float or uint32, so no
// kernel is chosen by dtype. "harmony" adds num_threads after the shared list, where harmony_entry
// expects it.
const FunctionInfo functions[] = {
    define_function<"harmony", roles<>, HARMONY_PARAMETERS, scalar<uint32_t, "num_threads">>(
        VARDLE_PLAIN_KERNEL(harmony_entry)),
    define_function<"harmony_original", roles<>, HARMONY_PARAMETERS>(VARDLE_PLAIN_KERNEL(harmony_original_entry)),
    in_place(define_function<"normalize_rows", roles<>, array<float, ro, "arr", 2>, array<float, rw, "out", 2>,
                             scalar<uint32_t, "num_threads">, scalar<bool, "is_mac">>(
                 VARDLE_PLAIN_KERNEL(normalize_rows)),
             "arr", "out"),
    define_function<"label_transfer", roles<>, array<uint32_t, ro, "neighbors", 2>,
                    array<uint32_t, ro, "original_cell_type_column">, scalar<uint32_t, "num_cell_types">,
                    array<uint32_t, rw, "cell_types">, array<float, rw, "confidences">,
                    array<uint32_t, rw, "next_best_cell_types">, array<float, rw, "next_best_confidences">,
                    scalar<uint32_t, "num_threads">>(VARDLE_PLAIN_KERNEL(label_transfer)),
};
#undef HARMONY_PARAMETERS

const FunctionTable tables[] = {functions};
// The penalty sums call sgemv and the ridge steps call sgemm through the blas namespace, so the
// module declares the SciPy BLAS binding.
const NativeBinding native_bindings[] = {blas::scipy_blas};
const basekit::Op basekit_ops[] = {basekit::Op::srand, basekit::Op::randint, basekit::Op::bin_count_nogil};

}  // namespace

// C++ requires designated initializers to follow the order in which ModuleDefinition declares its
// fields.
VARDLE_MODULE(harmonize, vardle::ModuleDefinition{
                             .functions = tables, .native_bindings = native_bindings, .basekit_ops = basekit_ops});
