// The groupstats module: per-group sums and detection counts, detection rates, fold changes and
// the Pareto front of marker candidates.
#include "../common/binding/module.hpp"
#include "markers.hpp"

namespace vardle::groupstats {

extern const FunctionTable sum_functions;
extern const FunctionTable count_functions;
extern const FunctionTable total_functions;

namespace {

// The kernels in markers.hpp are not templates, so roles<> is empty. The candidates entry
// overwrites every is_pareto flag with the result of the two threshold tests; pareto_front then
// only clears flags that are set, so it needs them filled beforehand. Its rate and fold change
// arrays are declared rw to match the kernel's Matrix<float> parameters, and only_read names them
// because the kernel writes nothing but is_pareto.
const FunctionInfo functions[] = {
    define_function<"get_detection_rate", roles<>, array<uint32_t, ro, "detection_count", 2>,
                    array<uint32_t, ro, "total_detection_count">, array<uint32_t, ro, "num_cells_per_cell_type">,
                    scalar<uint32_t, "total_num_cells">, array<float, rw, "detection_rate", 2>,
                    scalar<uint32_t, "num_threads">>(VARDLE_PLAIN_KERNEL(get_detection_rate)),
    define_function<"get_detection_rate_and_fold_change", roles<>, array<uint32_t, ro, "detection_count", 2>,
                    array<uint32_t, ro, "total_detection_count">, array<uint32_t, ro, "num_cells_per_cell_type">,
                    scalar<uint32_t, "total_num_cells">, array<float, rw, "detection_rate", 2>,
                    array<float, rw, "fold_change", 2>, scalar<uint32_t, "num_threads">>(
        VARDLE_PLAIN_KERNEL(get_detection_rate_and_fold_change)),
    define_function<"get_detection_rate_and_fold_change_and_pareto_candidates", roles<>,
                    array<uint32_t, ro, "detection_count", 2>, array<uint32_t, ro, "total_detection_count">,
                    array<uint32_t, ro, "num_cells_per_cell_type">, scalar<uint32_t, "total_num_cells">,
                    scalar<float, "min_detection_rate">, scalar<float, "min_fold_change">,
                    array<float, rw, "detection_rate", 2>, array<float, rw, "fold_change", 2>,
                    array<Flag, rw, "is_pareto", 2>, scalar<uint32_t, "num_threads">>(
        VARDLE_PLAIN_KERNEL(get_detection_rate_and_fold_change_and_pareto_candidates)),
    only_read(define_function<"pareto_front", roles<>, array<float, rw, "detection_rate", 2>,
                              array<float, rw, "fold_change", 2>, array<Flag, rw, "is_pareto", 2>,
                              scalar<uint32_t, "num_threads">>(VARDLE_PLAIN_KERNEL(pareto_front)),
              "detection_rate", "fold_change"),
};

// The last element is made from the array above; the other three come from the extern tables, and
// functions reach the module definition only through this list.
const FunctionTable tables[] = {sum_functions, count_functions, total_functions, functions};

// Kept apart from the tables because these are basekit::Op values, with no kernel or array
// descriptors here.
const basekit::Op basekit_ops[] = {basekit::Op::get_thread_offset};

}  // namespace
}  // namespace vardle::groupstats

// Stands outside the namespace, hence the qualified names; members of the unnamed namespace can
// still be reached through the enclosing one within this source file.
VARDLE_MODULE(groupstats, vardle::ModuleDefinition{.functions = vardle::groupstats::tables,
                                                   .basekit_ops = vardle::groupstats::basekit_ops});
