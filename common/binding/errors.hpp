// The binding layer's side of errors: the Python exception an Error becomes, traceback entries,
// and taking the interpreter lock from any thread.
#pragma once

#include "../error.hpp"
#include "python.hpp"

#include <frameobject.h>

#include <string>

namespace vardle {

// Leaves with the Python exception already set in the calling thread.
[[noreturn]] inline void raise_pending(SourcePos pos = SourcePos::here()) { throw Error::pending(pos); }

// Takes the interpreter lock for the current thread, whether or not it holds it already.
class GilLock {
public:
    GilLock() : state_(PyGILState_Ensure()) {}
    ~GilLock() { PyGILState_Release(state_); }
    GilLock(const GilLock&) = delete;
    GilLock& operator=(const GilLock&) = delete;

private:
    PyGILState_STATE state_;
};

inline PyObject* python_exception_type(ErrorKind kind) {
    switch (kind) {
        case ErrorKind::value_error: return PyExc_ValueError;
        case ErrorKind::type_error: return PyExc_TypeError;
        case ErrorKind::index_error: return PyExc_IndexError;
        case ErrorKind::overflow_error: return PyExc_OverflowError;
        case ErrorKind::memory_error: return PyExc_MemoryError;
        case ErrorKind::os_error: return PyExc_OSError;
        case ErrorKind::eof_error: return PyExc_EOFError;
        case ErrorKind::arithmetic_error: return PyExc_ArithmeticError;
        case ErrorKind::attribute_error: return PyExc_AttributeError;
        case ErrorKind::keyboard_interrupt: return PyExc_KeyboardInterrupt;
        case ErrorKind::runtime_error:
        case ErrorKind::pending: break;
    }
    return PyExc_RuntimeError;
}

// Sets the Python exception of `error`, with the lock held. A Python exception that is set
// already stays, and the failure is dropped; a pending error without one (which should not
// happen) becomes RuntimeError "Unknown exception".
[[gnu::noinline]] inline void set_python_error(const Error& error) {
    if (PyErr_Occurred()) return;
    if (error.kind() == ErrorKind::pending) {
        PyErr_SetString(PyExc_RuntimeError, "Unknown exception");
    } else if (error.kind() == ErrorKind::keyboard_interrupt && error.message().empty()) {
        PyErr_SetNone(PyExc_KeyboardInterrupt);
    } else {
        PyErr_SetString(python_exception_type(error.kind()), error.message().c_str());
    }
}

// Appends a traceback entry "funcname" at filename:line to the current exception.
[[gnu::noinline]] inline void add_traceback(const char* funcname, const char* filename, int line) {
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    PyCodeObject* code = PyCode_NewEmpty(filename, funcname, line);
    PyObject* globals = code ? PyDict_New() : nullptr;
    PyFrameObject* frame = globals ? PyFrame_New(PyThreadState_Get(), code, globals, nullptr) : nullptr;
    // Failing to build the entry must not replace the error being reported.
    PyErr_Clear();
    PyErr_Restore(type, value, tb);
    if (frame) PyTraceBack_Here(frame);
    Py_XDECREF(frame);
    Py_XDECREF(globals);
    Py_XDECREF(code);
}

// Inside a catch block, with the lock held: makes the exception being handled the Python
// exception of a failing call, with the traceback entries of the inner routines it passed
// ("<module path>.<routine>") and then the entry `entry_name` of the function itself.
[[gnu::noinline]] inline void fail_with_traceback(const char* module_path, const char* entry_name) {
    const Error error = current_error();
    set_python_error(error);
    for (int i = 0; i < error.num_routines(); ++i) {
        const std::string routine = std::string(module_path) + "." + error.routine(i);
        add_traceback(routine.c_str(), error.pos().file, error.pos().line);
    }
    add_traceback(entry_name, error.pos().file, error.pos().line);
}

}  // namespace vardle
