// Matching positional and keyword arguments to parameters, and converting scalar arguments.
#pragma once

#include "errors.hpp"

#include <cstdint>
#include <limits>
#include <type_traits>

namespace vardle {

[[noreturn]] inline void raise_argument_count(const char* function, Py_ssize_t expected, Py_ssize_t given) {
    PyErr_Format(PyExc_TypeError, "%.200s() takes %.8s %zd positional argument%.1s (%zd given)", function, "exactly",
                 expected, expected == 1 ? "" : "s", given);
    raise_pending();
}

// Index of the parameter called `key`, or -1.
inline Py_ssize_t find_parameter(PyObject* key, const char* const* names, PyObject* const* interned, Py_ssize_t n) {
    for (Py_ssize_t j = 0; j < n; ++j)
        if (interned[j] == key) return j;
    for (Py_ssize_t j = 0; j < n; ++j)
        if (PyUnicode_CompareWithASCIIString(key, names[j]) == 0) return j;
    return -1;
}

// Places the keyword arguments of a vectorcall into out[0 ... n), which holds the positional ones
// given (null where none was).
inline void match_keywords(const char* function, const char* const* names, PyObject* const* interned, Py_ssize_t n,
                           PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, PyObject** out) {
    const Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t k = 0; k < nkw; ++k) {
        PyObject* key = PyTuple_GET_ITEM(kwnames, k);
        if (!PyUnicode_Check(key)) {
            PyErr_Format(PyExc_TypeError, "%.200s() keywords must be strings", function);
            raise_pending();
        }
        Py_ssize_t j = find_parameter(key, names, interned, n);
        if (j < 0) {
            PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", function, key);
            raise_pending();
        }
        if (out[j]) {
            PyErr_Format(PyExc_TypeError, "%s() got multiple values for keyword argument '%U'", function, key);
            raise_pending();
        }
        out[j] = args[nargs + k];
    }
}

// Fills out[0 ... n) with borrowed references to the arguments of a vectorcall. Every parameter
// is positional-or-keyword and required.
[[gnu::noinline]] inline void match_arguments(const char* function, const char* const* names, PyObject* const* interned, Py_ssize_t n,
                            PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, PyObject** out) {
    Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    if (nkw == 0) {
        if (nargs != n) raise_argument_count(function, n, nargs);
        for (Py_ssize_t j = 0; j < n; ++j) out[j] = args[j];
        return;
    }
    if (nargs > n) raise_argument_count(function, n, nargs);
    for (Py_ssize_t j = 0; j < n; ++j) out[j] = j < nargs ? args[j] : nullptr;
    match_keywords(function, names, interned, n, args, nargs, kwnames, out);
    for (Py_ssize_t j = 0; j < n; ++j)
        if (!out[j]) raise_argument_count(function, n, j);
}

// The argument-count error of a function that takes from `at_least` to `at_most` positional
// arguments: "exactly" when the two are equal, else "at least" or "at most", whichever `given` misses.
[[noreturn]] inline void raise_argument_range(const char* function, Py_ssize_t at_least, Py_ssize_t at_most,
                                              Py_ssize_t given) {
    const bool too_many = given > at_most;
    const Py_ssize_t expected = too_many ? at_most : at_least;
    PyErr_Format(PyExc_TypeError, "%.200s() takes %.8s %zd positional argument%.1s (%zd given)", function,
                 at_least == at_most ? "exactly" : too_many ? "at most" : "at least", expected,
                 expected == 1 ? "" : "s", given);
    raise_pending();
}

// As match_arguments, for a function whose first `num_positional` parameters may be given by
// position and the rest only by keyword, and whose parameters from `num_required` on (with
// num_required <= num_positional) are optional: an optional parameter not given takes its entry of
// `defaults`, a tuple with one value per optional parameter.
[[gnu::noinline]] inline void match_arguments_with_defaults(const char* function, const char* const* names,
                                                            PyObject* const* interned, Py_ssize_t n,
                                                            Py_ssize_t num_positional, Py_ssize_t num_required,
                                                            PyObject* defaults, PyObject* const* args, Py_ssize_t nargs,
                                                            PyObject* kwnames, PyObject** out) {
    if (nargs > num_positional) raise_argument_range(function, num_required, num_positional, nargs);
    for (Py_ssize_t j = 0; j < n; ++j) out[j] = j < nargs ? args[j] : nullptr;
    if (kwnames && PyTuple_GET_SIZE(kwnames) > 0) match_keywords(function, names, interned, n, args, nargs, kwnames, out);
    for (Py_ssize_t j = 0; j < num_required; ++j)
        if (!out[j]) raise_argument_range(function, num_required, num_positional, j);
    for (Py_ssize_t j = num_required; j < n; ++j)
        if (!out[j]) out[j] = PyTuple_GET_ITEM(defaults, j - num_required);
}

// The value of parameter `index` for dispatch: positional if given so, else the keyword of its
// name, else null.
inline PyObject* find_argument(Py_ssize_t index, const char* name, PyObject* const* args, Py_ssize_t nargs,
                               PyObject* kwnames) {
    if (index < nargs) return args[index];
    if (!kwnames) return nullptr;
    Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t k = 0; k < nkw; ++k) {
        PyObject* key = PyTuple_GET_ITEM(kwnames, k);
        if (PyUnicode_Check(key) && PyUnicode_CompareWithASCIIString(key, name) == 0) return args[nargs + k];
    }
    return nullptr;
}

// An exact int for `value`: ints (bool included) as they are, anything else through its type's
// __int__ (a float is truncated).
[[gnu::noinline]] inline Ref integer_argument(PyObject* value) {
    if (PyLong_Check(value)) return Ref::borrow(value);
    PyNumberMethods* number = Py_TYPE(value)->tp_as_number;
    if (!number || !number->nb_int) {
        PyErr_SetString(PyExc_TypeError, "an integer is required");
        raise_pending();
    }
    Ref result(number->nb_int(value));
    if (!result) raise_pending();
    if (!PyLong_CheckExact(result.get())) {
        if (!PyLong_Check(result.get())) {
            PyErr_Format(PyExc_TypeError, "__int__ returned non-int (type %.200s)", Py_TYPE(result.get())->tp_name);
            raise_pending();
        }
        if (PyErr_WarnFormat(PyExc_DeprecationWarning, 1,
                             "__int__ returned non-int (type %.200s).  The ability to return an instance of a strict "
                             "subclass of int is deprecated, and may be removed in a future version of Python.",
                             Py_TYPE(result.get())->tp_name) != 0)
            raise_pending();
    }
    return result;
}

[[noreturn]] inline void raise_overflow(const char* what, const char* type_name) {
    PyErr_Format(PyExc_OverflowError, what, type_name);
    raise_pending();
}

template <class T>
struct ScalarName;
template <>
struct ScalarName<uint32_t> {
    static constexpr const char* name = "unsigned int";
};
template <>
struct ScalarName<int32_t> {
    static constexpr const char* name = "int";
};
template <>
struct ScalarName<uint64_t> {
    static constexpr const char* name = "uint64_t";
};
template <>
struct ScalarName<int64_t> {
    static constexpr const char* name = "long long";
};

// Converts an argument to the scalar type T with the messages the callers see.
template <class T>
[[gnu::noinline]] T convert_scalar(PyObject* value) {
    if constexpr (std::is_same_v<T, bool>) {
        int truth = PyObject_IsTrue(value);
        if (truth < 0) raise_pending();
        return truth != 0;
    } else if constexpr (std::is_floating_point_v<T>) {
        double d = PyFloat_AsDouble(value);
        if (d == -1.0 && PyErr_Occurred()) raise_pending();
        return static_cast<T>(d);
    } else {
        Ref integer = integer_argument(value);
        PyObject* x = integer.get();
        if constexpr (std::is_unsigned_v<T>) {
            if (_PyLong_Sign(x) < 0) raise_overflow("can't convert negative value to %.200s", ScalarName<T>::name);
            unsigned long long v = PyLong_AsUnsignedLongLong(x);
            if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) raise_pending();
            if (v > std::numeric_limits<T>::max())
                raise_overflow("value too large to convert to %.200s", ScalarName<T>::name);
            return static_cast<T>(v);
        } else {
            long long v = PyLong_AsLongLong(x);
            if (v == -1 && PyErr_Occurred()) raise_pending();
            if (v < std::numeric_limits<T>::min() || v > std::numeric_limits<T>::max())
                raise_overflow("value too large to convert to %.200s", ScalarName<T>::name);
            return static_cast<T>(v);
        }
    }
}

// Requires `value` to be exactly of `type` (or None when allowed), as typed object parameters do.
[[gnu::noinline]] inline void check_argument_type(PyObject* value, PyTypeObject* type, const char* parameter, bool none_allowed) {
    if (Py_IS_TYPE(value, type) || (none_allowed && value == Py_None)) return;
    if (PyObject_TypeCheck(value, type)) {
        PyErr_Format(PyExc_TypeError,
                     "Argument '%.200s' has incorrect type (expected %.200s, got %.200s). A subclass of %.200s is not "
                     "accepted.",
                     parameter, type->tp_name, Py_TYPE(value)->tp_name, type->tp_name);
    } else {
        PyErr_Format(PyExc_TypeError, "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)", parameter,
                     type->tp_name, Py_TYPE(value)->tp_name);
    }
    raise_pending();
}

}  // namespace vardle
