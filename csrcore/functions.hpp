// The Python-callable functions of csrcore, defined in the translation unit of their kernels.
#pragma once

#include "../common/function.hpp"

namespace vardle::csrcore {

// Declares the descriptors of the module's Python-callable functions and reserves no storage for
// them. The extern is needed on each line: a const object at namespace scope otherwise has
// internal linkage, and the line would be a definition private to every file that includes the
// header.
extern const FunctionInfo csr_row_index_info;
extern const FunctionInfo csr_row_index_check_info;
extern const FunctionInfo cast_info;
extern const FunctionInfo check_bounds_only_info;
extern const FunctionInfo check_bounds_and_negative_indices_info;
extern const FunctionInfo check_bounds_and_wrap_around_info;
extern const FunctionInfo wrap_around_info;
extern const FunctionInfo csr_has_canonical_format_info;
extern const FunctionInfo csr_has_sorted_indices_info;
extern const FunctionInfo csr_sort_indices_info;
extern const FunctionInfo csr_tocsc_info;
extern const FunctionInfo csr_eliminate_zeros_info;
extern const FunctionInfo csr_row_slice_info;
extern const FunctionInfo csr_row_slice_check_info;
// The digit tells the passes apart: the submatrix1 variants take Bp writable and no output
// entries, while the submatrix2 variants take Bp as read-only together with Bj and Bx.
extern const FunctionInfo get_csr_submatrix1_info;
extern const FunctionInfo get_csr_submatrix1_check_info;
extern const FunctionInfo get_csr_submatrix1_sorted_info;
extern const FunctionInfo get_csr_submatrix2_info;
extern const FunctionInfo get_csr_submatrix2_sorted_info;
extern const FunctionInfo csr_column_index1_info;
extern const FunctionInfo csr_column_index2_info;
extern const FunctionInfo csr_outer_index1_info;
extern const FunctionInfo csr_outer_index2_info;
extern const FunctionInfo csr_sample_values_info;
extern const FunctionInfo csr_sample_values_sorted_info;
extern const FunctionInfo csr_sample_values_canonical_info;

}  // namespace vardle::csrcore
