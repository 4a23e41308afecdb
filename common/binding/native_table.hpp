// Tables of native functions exchanged between modules: a dict attribute of the exporting module
// mapping entry names to capsules, each capsule named by its function's signature text.
#pragma once

#include "../native_abi.hpp"
#include "errors.hpp"

#include <cstring>
#include <span>

namespace vardle {

// Sets `module.<attribute>` to a dict of capsules for `exports`.
inline void export_native_table(PyObject* module, const char* attribute, std::span<const NativeExport> exports) {
    Ref table(PyDict_New());
    if (!table) raise_pending();
    for (const NativeExport& e : exports) {
        Ref capsule(PyCapsule_New(e.address, e.signature, nullptr));
        if (!capsule || PyDict_SetItemString(table.get(), e.entry, capsule.get()) != 0)
            raise_pending();
    }
    if (PyObject_SetAttrString(module, attribute, table.get()) != 0) raise_pending();
}

namespace detail {

// Binds the capsule `capsule` of entry `entry` to `target` if its signature text is `signature`.
inline void bind_capsule(PyObject* capsule, const char* module_name, const char* entry, const char* signature,
                         void** target) {
    const char* got = PyCapsule_CheckExact(capsule) ? PyCapsule_GetName(capsule) : nullptr;
    if (!got || std::strcmp(got, signature) != 0) {
        PyErr_Clear();
        PyErr_Format(PyExc_TypeError, "C %.8s %.200s.%.200s has wrong signature (expected %.500s, got %.500s)",
                     "function", module_name, entry, signature, got ? got : "(not a capsule)");
        raise_pending();
    }
    void* address = PyCapsule_GetPointer(capsule, got);
    if (!address) raise_pending();
    *target = address;
}

}  // namespace detail

// Imports `module_name` and binds every import from its table `attribute`. A missing module raises
// the interpreter's ImportError, a missing entry ImportError, a wrong signature TypeError.
inline void bind_native_table(const char* module_name, const char* attribute, std::span<const NativeImport> imports) {
    Ref module(PyImport_ImportModule(module_name));
    if (!module) raise_pending();
    Ref table(PyObject_GetAttrString(module.get(), attribute));
    if (!table) raise_pending();
    for (const NativeImport& imp : imports) {
        if (imp.typed_entry) {
            PyObject* capsule = PyDict_Check(table.get()) ? PyDict_GetItemString(table.get(), imp.typed_entry) : nullptr;
            if (capsule) {
                detail::bind_capsule(capsule, module_name, imp.typed_entry, imp.signature, imp.target);
                continue;
            }
        }
        PyObject* capsule = PyDict_Check(table.get()) ? PyDict_GetItemString(table.get(), imp.entry) : nullptr;
        if (!capsule) {
            PyErr_Format(PyExc_ImportError, "%.200s does not export expected C %.8s %.200s", module_name, "function",
                         imp.entry);
            raise_pending();
        }
        detail::bind_capsule(capsule, module_name, imp.entry, imp.signature, imp.target);
    }
}

}  // namespace vardle
