// Native functions exchanged between modules at import: a dict attribute of the exporting module
// maps entry names to capsules, each capsule named by its function's signature text.
#pragma once

#include <span>

namespace vardle {

struct NativeExport {
    const char* entry;
    const char* signature;
    void* address;
};

// One native function to bind. `typed_entry`, when not null, is looked up first and may be
// missing; `entry` is required when the typed one is absent.
struct NativeImport {
    const char* typed_entry;
    const char* entry;
    const char* signature;
    void** target;
};

// A table bound at import, such as SciPy's BLAS or LAPACK functions.
struct NativeBinding {
    const char* module;
    const char* attribute;
    std::span<const NativeImport> imports;
};

}  // namespace vardle
