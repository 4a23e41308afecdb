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
    &csr_row_slice_info,
    &csr_row_slice_check_info,
    &get_csr_submatrix1_info,
    &get_csr_submatrix1_check_info,
    &get_csr_submatrix1_sorted_info,
    &get_csr_submatrix2_info,
    &get_csr_submatrix2_sorted_info,
    &csr_column_index1_info,
    &csr_column_index2_info,
    &csr_outer_index1_info,
    &csr_outer_index2_info,
    &csr_sample_values_info,
    &csr_sample_values_sorted_info,
    &csr_sample_values_canonical_info,
};

const vardle::basekit::Op basekit_ops[] = {vardle::basekit::Op::get_thread_offset};

}  // namespace

VARDLE_MODULE(csrcore, vardle::ModuleDefinition{.functions = functions, .basekit_ops = basekit_ops});
