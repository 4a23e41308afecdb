// The csrcore module: CSR matrix primitives.
#include "../common/binding/module.hpp"

// The function tables of the module's translation units, one per family of kernels.
namespace vardle::csrcore {
extern const FunctionTable row_functions;          // rows.cpp
extern const FunctionTable array_functions;        // arrays.cpp
extern const FunctionTable maintenance_functions;  // maintenance.cpp
extern const FunctionTable indexing_functions;     // indexing.cpp
extern const FunctionTable sampling_functions;     // sampling.cpp
}  // namespace vardle::csrcore

namespace {

using namespace vardle::csrcore;

const vardle::FunctionTable tables[] = {
    row_functions, array_functions, maintenance_functions, indexing_functions, sampling_functions,
};

const vardle::basekit::Op basekit_ops[] = {vardle::basekit::Op::get_thread_offset};

}  // namespace

VARDLE_MODULE(csrcore, vardle::ModuleDefinition{.functions = tables, .basekit_ops = basekit_ops});
