// The csrcore module: CSR matrix primitives.
#include "../common/module.hpp"
#include "functions.hpp"

namespace {

using namespace vardle::csrcore;

const vardle::FunctionInfo* const functions[] = {
    &csr_row_index_info,
    &csr_row_index_check_info,
};

const vardle::basekit::Op basekit_ops[] = {vardle::basekit::Op::get_thread_offset};

}  // namespace

VARDLE_MODULE(csrcore, vardle::ModuleSpec{.functions = functions, .basekit_ops = basekit_ops});
