// Functions that add up the stored values of each group of cells.
#include "../common/binding/function.hpp"
#include "csc_groups.hpp"
#include "csr_groups.hpp"

namespace vardle::groupstats {
namespace {

using ValueRoles = roles<numeric_t, index_t>;

// Binds two kernels that add up stored values per group, one for each sparse layout, and gathers
// them in one table. `indices` and `indptr` share role R<1>, so one call uses one index type for
// both, while `data` varies on its own.
const FunctionInfo functions[] = {
    define_function<"groupby_sum_csr", ValueRoles, array<R<0>, ro, "data">, array<R<1>, ro, "indices">,
                    array<R<1>, ro, "indptr">, array<uint32_t, ro, "group_indices">, array<uint32_t, ro, "group_ends">,
                    array<uint32_t, rw, "result", 2>, scalar<uint32_t, "num_threads">>(VARDLE_KERNEL(groupby_sum_csr)),
    define_function<"groupby_sum_csc", ValueRoles, array<R<0>, ro, "data">, array<R<1>, ro, "indices">,
                    array<R<1>, ro, "indptr">, array<int32_t, ro, "group_map">, scalar<bool, "has_missing">,
                    array<uint32_t, rw, "result", 2>, scalar<uint32_t, "num_threads">>(VARDLE_KERNEL(groupby_sum_csc)),
};

}  // namespace

// Without extern, a const at namespace scope has internal linkage and other translation units
// could not refer to it.
extern const FunctionTable sum_functions{functions};

}  // namespace vardle::groupstats
