// What a team needs of the interpreter (common/team.hpp), installed when a module is imported.
#pragma once

#include "../team.hpp"
#include "errors.hpp"

namespace vardle::detail {

// Connects the shared `interpreter` table to Python: install_interpreter_hooks() fills it with the
// functions defined here, so that holders of the table can release the lock, poll for signals,
// print and report errors. The pointer from release_lock() is the saved thread state and must go
// back through reacquire_lock() on the same thread.
inline void* release_lock() { return PyEval_SaveThread(); }
inline void reacquire_lock(void* saved) { PyEval_RestoreThread(static_cast<PyThreadState*>(saved)); }
inline void check_signals() {
    if (PyErr_CheckSignals() != 0) throw Error::pending();
}
inline void discard_pending() { PyErr_Clear(); }

inline void print_line(const char* text) {
    PyObject* builtins = PyEval_GetBuiltins();  // borrowed
    PyObject* print = builtins ? PyDict_GetItemString(builtins, "print") : nullptr;
    if (!print) raise(RuntimeError, "print() is not available");
    Ref line(PyUnicode_FromString(text));
    if (!line) raise_pending();
    Ref done(PyObject_CallOneArg(print, line.get()));
    if (!done) raise_pending();
}

inline void report_unraisable(const Error& error, const char* routine_path) {
    GilLock gil;
    PyObject *saved_type, *saved_value, *saved_tb;
    PyErr_Fetch(&saved_type, &saved_value, &saved_tb);
    set_python_error(error);
    // The traceback is printed first, as for an unraisable error with its full traceback.
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    // PyErr_Restore takes over one reference to each object and PyErr_PrintEx(0) clears the error,
    // so a second set is kept for the report that follows.
    Py_XINCREF(type);
    Py_XINCREF(value);
    Py_XINCREF(tb);
    PyErr_Restore(type, value, tb);
    PyErr_PrintEx(0);
    Ref where(PyUnicode_FromString(routine_path));
    PyErr_Restore(type, value, tb);
    PyErr_WriteUnraisable(where ? where.get() : Py_None);
    // Puts back whatever error was pending on entry.
    PyErr_Restore(saved_type, saved_value, saved_tb);
}

inline void install_interpreter_hooks() {
    interpreter = {release_lock, reacquire_lock, check_signals, discard_pending, print_line, report_unraisable};
}

}  // namespace vardle::detail
