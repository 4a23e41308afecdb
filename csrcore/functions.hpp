// The Python-callable functions of csrcore, defined in the translation unit of their kernels.
#pragma once

#include "../common/function.hpp"

namespace vardle::csrcore {

extern const FunctionInfo csr_row_index_info;
extern const FunctionInfo csr_row_index_check_info;

}  // namespace vardle::csrcore
