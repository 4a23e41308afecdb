// Functions over plain arrays: numeric casting, bounds checks and index wrap-around.
#include "bounds.hpp"
#include "cast.hpp"
#include "../common/binding/function.hpp"

namespace vardle::csrcore {
namespace {

using SignedBoundsRoles = roles<index_t>;

// The signed entries share one role between x and length because the kernels compare and add the
// two in the element type; cast has two roles, so input and output types vary independently.
// Arrays marked rw are changed in place: with length 5, wrap_around turns -2 into 3 but, testing
// no bounds, -7 into -2.
const FunctionInfo functions[] = {
    define_function<"cast", roles<numeric_t, numeric_t>, array<R<0>, ro, "input">, array<R<1>, rw, "output">,
                    scalar<uint32_t, "num_threads">>(VARDLE_KERNEL(cast)),
    define_function<"check_bounds_only", roles<value_bits_t>, array<R<0>, ro, "x">, scalar<uint32_t, "length">,
                    scalar<uint32_t, "num_threads">>(VARDLE_KERNEL(check_bounds_only)),
    define_function<"check_bounds_and_negative_indices", SignedBoundsRoles, array<R<0>, ro, "x">,
                    scalar<R<0>, "length">, scalar<uint32_t, "num_threads">>(
        VARDLE_KERNEL(check_bounds_and_negative_indices)),
    define_function<"check_bounds_and_wrap_around", SignedBoundsRoles, array<R<0>, rw, "x">, scalar<R<0>, "length">,
                    scalar<uint32_t, "num_threads">>(VARDLE_KERNEL(check_bounds_and_wrap_around)),
    define_function<"wrap_around", SignedBoundsRoles, array<R<0>, rw, "x">, scalar<R<0>, "length">,
                    scalar<uint32_t, "num_threads">>(VARDLE_KERNEL(wrap_around)),
};

}  // namespace

// A const object at namespace scope has internal linkage by default; extern lets other translation
// units link to this table, while the array behind it stays local.
extern const FunctionTable array_functions{functions};

}  // namespace vardle::csrcore
