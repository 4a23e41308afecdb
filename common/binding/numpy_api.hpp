// NumPy's native array interface, loaded at import by the modules that create or inspect arrays.
//
// A module calls vardle::numpy::load_array_api() from its start-up hook; afterwards NumPy's own
// macros (PyArray_Zeros, PyArray_DATA, ...) and the helpers below may be used in any of its
// translation units. The loader is ours rather than NumPy's import_array, so that the import fails
// with the message callers expect and so that the interface of NumPy 2 (numpy._core) is found too.
#pragma once

#include "../arrays.hpp"
#include "errors.hpp"

// The table of NumPy's interface, shared by every translation unit of a module (NumPy's headers
// declare it with C linkage).
extern "C" {
inline void** vardle_numpy_array_api = nullptr;
}

#define PY_ARRAY_UNIQUE_SYMBOL vardle_numpy_array_api
#define NO_IMPORT_ARRAY
#define NPY_NO_DEPRECATED_API NPY_1_7_API_VERSION
#include <numpy/arrayobject.h>

#include <cstdint>
#include <span>
#include <type_traits>

namespace vardle::numpy {

// The ABI versions whose array objects keep the layout used here (data pointer, flags): NumPy 1.x
// and NumPy 2.x. Older feature versions than NumPy 1.23's are refused.
inline constexpr unsigned kAbiVersions[] = {0x01000009u, 0x02000000u};
inline constexpr unsigned kMinimumFeatureVersion = 0x10u;  // NumPy 1.23

namespace detail {

[[noreturn]] inline void fail_import() {
    // Keep what went wrong as the cause of the ImportError callers see.
    PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
    PyErr_Fetch(&type, &value, &tb);
    if (type) {
        PyErr_NormalizeException(&type, &value, &tb);
        if (tb) PyException_SetTraceback(value, tb);
    }
    PyErr_SetString(PyExc_ImportError, "numpy._core.multiarray failed to import");
    if (value) {
        PyObject *new_type, *new_value, *new_tb;
        PyErr_Fetch(&new_type, &new_value, &new_tb);
        PyErr_NormalizeException(&new_type, &new_value, &new_tb);
        Py_INCREF(value);
        PyException_SetCause(new_value, value);
        PyException_SetContext(new_value, value);
        PyErr_Restore(new_type, new_value, new_tb);
    }
    Py_XDECREF(type);
    Py_XDECREF(value);
    Py_XDECREF(tb);
    raise_pending();
}

inline PyObject* import_multiarray() {
    PyObject* module = PyImport_ImportModule("numpy._core._multiarray_umath");
    if (module || !PyErr_ExceptionMatches(PyExc_ModuleNotFoundError)) return module;
    // NumPy 1.x has no numpy._core.
    PyErr_Clear();
    return PyImport_ImportModule("numpy.core._multiarray_umath");
}

}  // namespace detail

// Loads the table once per process; fails with ImportError "numpy._core.multiarray
// failed to import" when NumPy is missing or its interface does not fit.
inline void load_array_api() {
    if (vardle_numpy_array_api) return;
    Ref multiarray(detail::import_multiarray());
    if (!multiarray) detail::fail_import();
    Ref capsule(PyObject_GetAttrString(multiarray.get(), "_ARRAY_API"));
    if (!capsule) detail::fail_import();
    if (!PyCapsule_CheckExact(capsule.get())) {
        PyErr_SetString(PyExc_RuntimeError, "_ARRAY_API is not a capsule");
        detail::fail_import();
    }
    auto** table = static_cast<void**>(PyCapsule_GetPointer(capsule.get(), nullptr));
    if (!table) detail::fail_import();
    // The version functions are the first entries of every table; read them before using the rest.
    vardle_numpy_array_api = table;
    const unsigned abi = PyArray_GetNDArrayCVersion();
    bool abi_known = false;
    for (unsigned v : kAbiVersions) abi_known |= abi == v;
    const unsigned feature = abi_known ? PyArray_GetNDArrayCFeatureVersion() : 0u;
    if (!abi_known || feature < kMinimumFeatureVersion) {
        vardle_numpy_array_api = nullptr;
        PyErr_Format(PyExc_RuntimeError, "NumPy's native interface has ABI version 0x%x and feature version 0x%x",
                     abi, feature);
        detail::fail_import();
    }
}

inline PyTypeObject* ndarray_type() { return &PyArray_Type; }

// A new one-dimensional array of n elements of NumPy type `typenum`, zero-filled or uninitialised.
inline Ref new_vector(uint64_t n, int typenum, bool zeroed) {
    npy_intp dims[1] = {static_cast<npy_intp>(n)};
    PyArray_Descr* descr = PyArray_DescrFromType(typenum);  // the array takes this reference
    if (!descr) raise_pending();
    Ref array(zeroed ? PyArray_Zeros(1, dims, descr, 0) : PyArray_Empty(1, dims, descr, 0));
    if (!array) raise_pending();
    return array;
}

// A new C-contiguous rows × cols array of NumPy type `typenum`, zero-filled or uninitialised.
inline Ref new_matrix(uint64_t rows, uint64_t cols, int typenum, bool zeroed) {
    npy_intp dims[2] = {static_cast<npy_intp>(rows), static_cast<npy_intp>(cols)};
    PyArray_Descr* descr = PyArray_DescrFromType(typenum);  // the array takes this reference
    if (!descr) raise_pending();
    Ref array(zeroed ? PyArray_Zeros(2, dims, descr, 0) : PyArray_Empty(2, dims, descr, 0));
    if (!array) raise_pending();
    return array;
}

// The NumPy type number of a C++ element type.
template <class T>
constexpr int type_number() {
    if constexpr (std::is_same_v<T, int32_t>) return NPY_INT32;
    else if constexpr (std::is_same_v<T, uint32_t>) return NPY_UINT32;
    else if constexpr (std::is_same_v<T, int64_t>) return NPY_INT64;
    else if constexpr (std::is_same_v<T, uint64_t>) return NPY_UINT64;
    else if constexpr (std::is_same_v<T, float>) return NPY_FLOAT32;
    else if constexpr (std::is_same_v<T, double>) return NPY_FLOAT64;
    else if constexpr (std::is_same_v<T, uint8_t>) return NPY_UINT8;
    else static_assert(sizeof(T) == 0, "no NumPy type for this element type");
}

// The data of a new array as a typed view.
template <class T>
std::span<T> vector_view(const Ref& array) {
    auto* a = reinterpret_cast<PyArrayObject*>(array.get());
    return {static_cast<T*>(PyArray_DATA(a)), static_cast<size_t>(PyArray_SIZE(a))};
}
template <class T>
Matrix<T> matrix_view(const Ref& array) {
    auto* a = reinterpret_cast<PyArrayObject*>(array.get());
    const auto rows = static_cast<size_t>(PyArray_DIM(a, 0)), cols = static_cast<size_t>(PyArray_DIM(a, 1));
    return {static_cast<T*>(PyArray_DATA(a)), rows, cols, cols};
}

template <class T>
T* vector_data(const Ref& array) {
    return static_cast<T*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(array.get())));
}

}  // namespace vardle::numpy
