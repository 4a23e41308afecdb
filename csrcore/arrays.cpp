// Functions over plain arrays: numeric casting, bounds checks and index wrap-around.
#include "bounds.hpp"
#include "cast.hpp"
#include "functions.hpp"

namespace vardle::csrcore {

const FunctionInfo cast_info =
    define_function<"cast", roles<numeric_t, numeric_t>, array<R<0>, ro, "input">, array<R<1>, rw, "output">,
                    scalar<uint32_t, "num_threads">>(VARDLE_KERNEL(cast));

const FunctionInfo check_bounds_only_info =
    define_function<"check_bounds_only", roles<value_bits_t>, array<R<0>, ro, "x">, scalar<uint32_t, "length">,
                    scalar<uint32_t, "num_threads">>(VARDLE_KERNEL(check_bounds_only));

#define VARDLE_SIGNED_BOUNDS_FUNCTION(fn, access)                                                                \
    const FunctionInfo fn##_info =                                                                               \
        define_function<#fn, roles<index_t>, array<R<0>, access, "x">, scalar<R<0>, "length">,                  \
                        scalar<uint32_t, "num_threads">>(VARDLE_KERNEL(fn));

VARDLE_SIGNED_BOUNDS_FUNCTION(check_bounds_and_negative_indices, ro)
VARDLE_SIGNED_BOUNDS_FUNCTION(check_bounds_and_wrap_around, rw)
VARDLE_SIGNED_BOUNDS_FUNCTION(wrap_around, rw)

}  // namespace vardle::csrcore
