// The csrcore module: CSR matrix primitives.
#include "../common/module.hpp"
#include "functions.hpp"

namespace {

using namespace vardle::csrcore;

const vardle::FunctionInfo* const functions[] = {
    &csr_row_index_info,
    &csr_row_index_check_info,
    &cast_info,
    &check_bounds_only_info,
    &check_bounds_and_negative_indices_info,
    &check_bounds_and_wrap_around_info,
    &wrap_around_info,
    &csr_has_canonical_format_info,
    &csr_has_sorted_indices_info,
    &csr_sort_indices_info,
    &csr_tocsc_info,
    &csr_eliminate_zeros_info,
};

const vardle::basekit::Op basekit_ops[] = {vardle::basekit::Op::get_thread_offset};

}  // namespace

VARDLE_MODULE(csrcore, vardle::ModuleSpec{.functions = functions, .basekit_ops = basekit_ops});
