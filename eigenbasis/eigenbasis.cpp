// The eigenbasis module: principal components by IRLBA on the implicitly centred and scaled matrix.
#include "../common/binding/module.hpp"
#include "../common/blas.hpp"
#include "irlba.hpp"

namespace {

using namespace vardle;
using namespace vardle::eigenbasis;

// Entries follow the parameter order of irlba, so a change to its signature has to be made here
// too. The four index arrays share R<0>, the single role index_t, because the kernel template has
// one Index type for both triplets. PCs, two-dimensional, is the only array marked rw: it receives
// k scores for each of num_cells rows.
const FunctionInfo functions[] = {
    define_function<"irlba", roles<index_t>, array<float, ro, "data_matvec">, array<R<0>, ro, "indices_matvec">,
                    array<R<0>, ro, "indptr_matvec">, array<float, ro, "data_rmatvec">,
                    array<R<0>, ro, "indices_rmatvec">, array<R<0>, ro, "indptr_rmatvec">,
                    scalar<uint64_t, "num_cells">, scalar<uint32_t, "num_genes">, scalar<uint32_t, "k">,
                    scalar<uint32_t, "subspace_size">, scalar<float, "tolerance">,
                    scalar<uint32_t, "max_iterations">, scalar<uint64_t, "seed">, scalar<bool, "match_parallel">,
                    scalar<bool, "is_csr">, scalar<uint32_t, "num_threads">, scalar<uint64_t, "chunk_size">,
                    array<float, rw, "PCs", 2>>(VARDLE_KERNEL(irlba)),
};
const FunctionTable tables[] = {functions};

const NativeBinding native_bindings[] = {blas::scipy_lapack};
// The kernel calls srand before its size checks, and the state made from seed is later handed to
// start_vector in both formulations.
const basekit::Op basekit_ops[] = {basekit::Op::get_thread_offsets, basekit::Op::srand, basekit::Op::random_normal,
                                   basekit::Op::norm, basekit::Op::sgemm, basekit::Op::sgemv};

}  // namespace

VARDLE_MODULE(eigenbasis, vardle::ModuleDefinition{
                              .functions = tables, .native_bindings = native_bindings, .basekit_ops = basekit_ops});
