// What a team needs of the interpreter (common/team.hpp), installed when a module is imported.
#pragma once

#include "../team.hpp"
#include "errors.hpp"

namespace vardle::detail {

inline void* release_lock() { return PyEval_SaveThread(); }
inline void reacquire_lock(void* saved) { PyEval_RestoreThread(static_cast<PyThreadState*>(saved)); }
inline void check_signals() {
    if (PyErr_CheckSignals() != 0) throw Error::pending();
}
// The calling thread, inside a region: the exception a handler raised stays in its own thread
// state while the lock is released again, and is current once the region has ended.
inline void check_signals_from(void* saved) {
    PyEval_RestoreThread(static_cast<PyThreadState*>(saved));
    const int raised = PyErr_CheckSignals();
    PyEval_SaveThread();
    if (raised != 0) throw Error::pending();
}
inline void discard_pending() { PyErr_Clear(); }

inline void install_interpreter_hooks() {
    interpreter = {release_lock, reacquire_lock, check_signals, check_signals_from, discard_pending};
}

}  // namespace vardle::detail
