// Type roles of type-generic functions and how an argument decides its role's element type.
#pragma once

#include "views.hpp"

#include <cstdint>

namespace vardle {

template <class... Ts>
struct type_list {
    static constexpr size_t size = sizeof...(Ts);
};

// The roles, each a list of element types in its own order.
struct index_t {
    using types = type_list<int32_t, int64_t>;
};
struct numeric_t {
    using types = type_list<int32_t, uint32_t, int64_t, uint64_t, float, double>;
};
struct value_bits_t {
    using types = type_list<uint32_t, uint64_t>;
};
struct integer_t {
    using types = type_list<int32_t, uint32_t, int64_t, uint64_t>;
};
struct library_size_t {
    using types = type_list<int64_t, uint64_t, float, double>;
};

// What dispatch needs to know of one element type of a role.
struct RoleType {
    const char* key;  // name in signature keys
    char kind;        // NumPy dtype kind
    size_t size;
    ElementKind element_kind;
};

template <class T>
constexpr RoleType role_type() {
    constexpr ElementKind k = Element<T>::kind;
    constexpr char kind = k == ElementKind::signed_int ? 'i' : k == ElementKind::unsigned_int ? 'u' : 'f';
    return {Element<T>::name, kind, sizeof(T), k};
}

struct RoleInfo {
    Py_ssize_t deciding_parameter;
    const RoleType* types;
    size_t num_types;
    int ndim = 1;  // dimensions of the deciding array (a 2-D matrix decides its role too)
};

namespace detail {

// NumPy's ndarray type, imported at the first selection; null when NumPy is absent.
inline PyObject* numpy_ndarray = nullptr;
inline bool numpy_looked_up = false;

inline void look_up_numpy() {
    numpy_looked_up = true;
    Ref numpy(PyImport_ImportModule("numpy"));
    if (numpy) numpy_ndarray = PyObject_GetAttrString(numpy.get(), "ndarray");
    if (!numpy_ndarray) {
        if (!PyErr_ExceptionMatches(PyExc_Exception)) {
            numpy_looked_up = false;
            raise_pending();
        }
        PyErr_Clear();
    }
}

inline long attribute_as_long(PyObject* obj, const char* name) {
    Ref value(PyObject_GetAttrString(obj, name));
    if (!value) raise_pending();
    long v = PyLong_AsLong(value.get());
    if (v == -1 && PyErr_Occurred()) raise_pending();
    return v;
}

// Kind character and item size of an ndarray's dtype.
inline void dtype_kind_and_size(PyObject* array, char& kind, Py_ssize_t& itemsize) {
    Ref dtype(PyObject_GetAttrString(array, "dtype"));
    if (!dtype) raise_pending();
    Ref kind_obj(PyObject_GetAttrString(dtype.get(), "kind"));
    if (!kind_obj) raise_pending();
    const char* k = PyUnicode_Check(kind_obj.get()) ? PyUnicode_AsUTF8(kind_obj.get()) : nullptr;
    if (!k) raise_pending();
    kind = k[0];
    itemsize = attribute_as_long(dtype.get(), "itemsize");
}

}  // namespace detail

// The index in `role` of the type that `value` decides, or -1 for an undecided role.
inline int decide_role(PyObject* value, const RoleInfo& role) {
    if (!detail::numpy_looked_up) detail::look_up_numpy();
    Py_ssize_t itemsize = -1;
    if (detail::numpy_ndarray && PyObject_TypeCheck(value, reinterpret_cast<PyTypeObject*>(detail::numpy_ndarray))) {
        char kind;
        detail::dtype_kind_and_size(value, kind, itemsize);
        if (detail::attribute_as_long(value, "ndim") == role.ndim)
            for (size_t k = 0; k < role.num_types; ++k)
                if (role.types[k].kind == kind && static_cast<Py_ssize_t>(role.types[k].size) == itemsize)
                    return static_cast<int>(k);
    } else if (value == Py_None) {
        return 0;
    }
    Py_buffer view;
    if (PyObject_GetBuffer(value, &view, PyBUF_RECORDS_RO) != 0) {
        if (PyErr_ExceptionMatches(PyExc_TypeError) || PyErr_ExceptionMatches(PyExc_ValueError)) {
            PyErr_Clear();
            return -1;
        }
        raise_pending();
    }
    if (itemsize < 0) itemsize = view.itemsize;
    int ndim = view.ndim;
    PyBuffer_Release(&view);
    if (ndim != role.ndim) return -1;
    for (size_t k = 0; k < role.num_types; ++k) {
        const RoleType& t = role.types[k];
        if (static_cast<Py_ssize_t>(t.size) != itemsize) continue;
        Buffer trial;
        try {
            trial.acquire(value, ro, role.ndim, t.key, t.element_kind, t.size);
            return static_cast<int>(k);
        } catch (const Error&) {
            PyErr_Clear();
        }
    }
    return -1;
}

}  // namespace vardle
