// Module creation and start-up: one module object per process and interpreter, the version
// check, binding of native tables, and the creation of the module's functions.
//
// A module's main source ends with
//
//   VARDLE_MODULE(csrcore, vardle::ModuleDefinition{.functions = ..., .basekit_ops = ...});
//
// where .functions lists the function tables of the module's translation units.
#pragma once

#include "../basekit_ops.hpp"
#include "function.hpp"
#include "interpreter.hpp"
#include "native_table.hpp"

#include <span>
#include <string>
#include <vector>

namespace vardle {

// Turns a static description into a live Python module by multi-phase initialisation.
// VARDLE_MODULE defines the PyInit function, which hands the import system two slots:
// create_module() makes the object and exec_module() fills it. Both work on one static
// ModuleState, which remembers the interpreter, the object and whether execution finished. Steps
// throw an Error on failure, and the two slot functions turn it into a Python exception at the
// boundary to C.
struct ModuleDefinition {
    std::span<const FunctionTable> functions = {};
    std::span<const NativeBinding> native_bindings = {};  // bound before basekit
    std::span<const basekit::Op> basekit_ops = {};
    // Further start-up steps (imports of Python modules, NumPy's native interface), run after the
    // bindings and before the functions are created; they throw an Error on failure.
    void (*on_start)(PyObject* module) = nullptr;
};

namespace detail {

// Lives in static storage, one for each VARDLE_MODULE. The interpreter ID is -1 until the first
// creation, module is a strong reference of its own, and executed becomes true only once
// exec_module() has completed its last step.
struct ModuleState {
    int64_t interpreter = -1;
    PyObject* module = nullptr;    // the module object, kept for the life of the process
    bool executed = false;
};

// The import record is what the import system hands to module creation: the module's name,
// loader, origin, parent package and search locations.
inline void set_attribute_from_record(PyObject* import_record, PyObject* module, const char* from, const char* to,
                                      bool skip_none) {
    Ref value(PyObject_GetAttrString(import_record, from));
    if (!value) {
        // A record without the attribute just leaves the module without its counterpart; other
        // errors are passed on.
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) raise_pending();
        PyErr_Clear();
        return;
    }
    // Used for the search locations, where None means that the module is not a package. Python
    // takes a module that has __path__ for a package, so the attribute must stay unset.
    if (skip_none && value.get() == Py_None) return;
    if (PyObject_SetAttrString(module, to, value.get()) != 0) raise_pending();
}

inline PyObject* create_module(ModuleState& state, PyObject* import_record) {
    int64_t current = PyInterpreterState_GetID(PyThreadState_GetInterpreter(PyThreadState_Get()));
    // The first creation claims the module for its interpreter. The ID is not reset when a later
    // step fails, so another interpreter is refused even then.
    if (state.interpreter == -1) {
        state.interpreter = current;
    } else if (state.interpreter != current) {
        PyErr_SetString(PyExc_ImportError,
                        "Interpreter change detected - this module can only be loaded into one interpreter per process.");
        return nullptr;
    }
    // A repeated import gets a new reference to the same object, and exec_module() then returns at
    // once if that object was already executed.
    if (state.module) return Py_NewRef(state.module);
    try {
        Ref name(PyObject_GetAttrString(import_record, "name"));
        if (!name) raise_pending();
        Ref module(PyModule_NewObject(name.get()));
        if (!module) raise_pending();
        set_attribute_from_record(import_record, module.get(), "loader", "__loader__", false);
        set_attribute_from_record(import_record, module.get(), "origin", "__file__", false);
        set_attribute_from_record(import_record, module.get(), "parent", "__package__", false);
        set_attribute_from_record(import_record, module.get(), "submodule_search_locations", "__path__", true);
        // The state keeps one reference and the caller gets the other, so the object survives
        // removal from sys.modules.
        state.module = Py_NewRef(module.get());
        return module.release();
    } catch (...) {
        // The caller is the interpreter's C code, which expects null with an exception set and
        // cannot receive a C++ exception.
        set_python_error(current_error());
        return nullptr;
    }
}

// The running interpreter's (major, minor), as sys.version_info reports it.
inline void runtime_version(long& major, long& minor) {
    // The compiled-in version is the fallback: if version_info is absent or unreadable,
    // check_version() finds both equal and gives no warning.
    major = PY_MAJOR_VERSION;
    minor = PY_MINOR_VERSION;
    PyObject* info = PySys_GetObject("version_info");
    if (!info) return;
    Ref a(PySequence_GetItem(info, 0)), b(a ? PySequence_GetItem(info, 1) : nullptr);
    long x = a ? PyLong_AsLong(a.get()) : -1, y = b ? PyLong_AsLong(b.get()) : -1;
    if (PyErr_Occurred()) {
        PyErr_Clear();
        return;
    }
    major = x;
    minor = y;
}

inline void check_version(const char* full_name) {
    long major, minor;
    runtime_version(major, minor);
    if (major == PY_MAJOR_VERSION && minor == PY_MINOR_VERSION) return;
    // A mismatch only warns, for example when a module built for 3.12 runs on 3.13; patch releases
    // are not compared. The call returns nonzero when the warning filters turn the warning into an
    // exception, and the import then fails.
    if (PyErr_WarnFormat(PyExc_RuntimeWarning, 1,
                         "compile time Python version %d.%d of module '%.100s' %s runtime version %d.%d",
                         PY_MAJOR_VERSION, PY_MINOR_VERSION, full_name, "does not match", static_cast<int>(major),
                         static_cast<int>(minor)) != 0)
        raise_pending();
}

inline void bind_basekit(std::span<const basekit::Op> ops) {
    if (ops.empty()) return;
    // The entries of all requested ops are collected first, so one bind_native_table() call
    // resolves them together.
    std::vector<NativeImport> imports;
    auto add = [&](int e) {
        imports.push_back(
            {basekit::entries[e].typed_entry, basekit::entries[e].entry, basekit::entries[e].signature, &basekit::bound[e]});
    };
    bool needs_blas = false;
    for (basekit::Op op : ops) {
        basekit::EntrySpan span = basekit::entries_of(op);
        // An op may need several consecutive entries: a span with first 4 and count 2 adds entries
        // 4 and 5.
        for (int e = span.first; e < span.first + span.count; ++e) add(e);
        needs_blas |= op == basekit::Op::sgemm || op == basekit::Op::sgemv;
    }
    if (needs_blas) add(basekit::bind_blas_entry);
    bind_native_table(basekit::module_name, basekit::table_attribute, imports);
    // The BLAS entry is itself a bound function, so it can be called only after
    // bind_native_table() has filled its slot. A nonzero result is treated as a pending Python
    // error.
    if (needs_blas && basekit::bound_as<basekit::BindBlasFn>(basekit::bind_blas_entry)() != 0) raise_pending();
}

inline int exec_module(ModuleState& state, const ModuleDefinition& definition, const char* short_name, PyObject* module) {
    // Executing the same object again is a successful no-op, while a different object is refused,
    // since the state describes a single module.
    if (state.executed) {
        if (module == state.module) return 0;
        PyErr_Format(PyExc_RuntimeError,
                     "Module '%.200s' has already been imported. Re-initialisation is not supported.", short_name);
        return -1;
    }
    const std::string full_name = std::string(VARDLE_PACKAGE ".") + short_name;
    try {
        install_interpreter_hooks();
        check_version(full_name.c_str());
        PyObject* modules = PyImport_GetModuleDict();
        PyObject* entered = PyDict_GetItemString(modules, full_name.c_str());
        // An existing entry is kept. This comes before the bindings and on_start, so that an
        // import of this module made while they run finds the entry in sys.modules.
        if (!entered && PyDict_SetItemString(modules, full_name.c_str(), module) != 0)
            raise_pending();
        for (const NativeBinding& b : definition.native_bindings) bind_native_table(b.module, b.attribute, b.imports);
        bind_basekit(definition.basekit_ops);
        if (definition.on_start) definition.on_start(module);
        Ref module_name(PyUnicode_FromString(full_name.c_str()));
        if (!module_name) raise_pending();
        for (const FunctionTable& table : definition.functions) {
            for (const FunctionInfo& info : table) {
                Ref function = make_function(info, module_name.get());
                // PyModule_AddObjectRef adds its own reference, so the one held by function is
                // still dropped at the end of each round.
                if (PyModule_AddObjectRef(module, info.name, function.get()) != 0) raise_pending();
            }
        }
    } catch (...) {
        const std::string entry = "init " + full_name;
        const Error error = current_error();
        // A pending error means that the exception is already set in the interpreter. Should none
        // be there, an ImportError is set, because returning -1 without an exception would surface
        // as a SystemError.
        if (error.kind() == ErrorKind::pending && !PyErr_Occurred())
            PyErr_SetString(PyExc_ImportError, entry.c_str());
        else
            set_python_error(error);
        add_traceback(entry.c_str(), error.pos().file, error.pos().line);
        // Forgetting the object lets a later import create a fresh one and run all steps again, as
        // executed is still false.
        Py_CLEAR(state.module);
        return -1;
    }
    state.executed = true;
    return 0;
}

}  // namespace detail
}  // namespace vardle

// Defines PyInit_<name> for a module built from a vardle::ModuleDefinition.
#define VARDLE_MODULE(name, ...)                                                                               \
    namespace {                                                                                                \
    const ::vardle::ModuleDefinition vardle_module_definition_ = __VA_ARGS__;                                  \
    ::vardle::detail::ModuleState vardle_module_state_;                                                        \
    PyObject* vardle_module_create_(PyObject* import_record, PyModuleDef*) {                                   \
        return ::vardle::detail::create_module(vardle_module_state_, import_record);                           \
    }                                                                                                          \
    int vardle_module_exec_(PyObject* module) {                                                                \
        return ::vardle::detail::exec_module(vardle_module_state_, vardle_module_definition_, #name, module);  \
    }                                                                                                          \
    PyModuleDef_Slot vardle_module_slots_[] = {                                                                \
        {Py_mod_create, reinterpret_cast<void*>(vardle_module_create_)},                                       \
        {Py_mod_exec, reinterpret_cast<void*>(vardle_module_exec_)},                                           \
        {0, nullptr}};                                                                                         \
    PyModuleDef vardle_module_def_ = {PyModuleDef_HEAD_INIT, VARDLE_PACKAGE "." #name, nullptr, 0, nullptr,    \
                                      vardle_module_slots_,  nullptr,                  nullptr, nullptr};      \
    }                                                                                                          \
    PyMODINIT_FUNC PyInit_##name(void) { return PyModuleDef_Init(&vardle_module_def_); }
