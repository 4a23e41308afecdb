// Python errors as C++ control flow: raising from serial code or team threads, the per-region
// error slot, translation of C++ failures, and traceback entries.
#pragma once

#include "python.hpp"

#include <frameobject.h>

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <ios>
#include <new>
#include <source_location>
#include <stdexcept>
#include <string>
#include <typeinfo>

namespace vardle {

// Where an error was raised; shown as file and line of the function's traceback entry.
struct SourcePos {
    const char* file = "";
    int line = 0;

    static SourcePos here(std::source_location loc = std::source_location::current()) {
        return {short_file(loc.file_name()), static_cast<int>(loc.line())};
    }

private:
    // The build passes paths relative to the build directory ("../csrcore/x.hpp"); keep the
    // part below the source root.
    static const char* short_file(const char* path) {
        while (path[0] == '.' && path[1] == '.' && path[2] == '/') path += 3;
        return path;
    }
};

// Thrown (with the GIL held) once a Python exception is set in the calling thread.
struct PythonError {
    SourcePos pos;
};

// Thrown inside a team thread after its error was stored in the region's slot: it only unwinds
// that thread's share of the work.
struct RegionStop {};

// Takes the GIL for the current thread, whether or not it holds it already; for team threads
// this creates (and later destroys) a thread state of their own.
class GilLock {
public:
    GilLock() : state_(PyGILState_Ensure()) {}
    ~GilLock() { PyGILState_Release(state_); }
    GilLock(const GilLock&) = delete;
    GilLock& operator=(const GilLock&) = delete;

private:
    PyGILState_STATE state_;
};

// Sets the Python exception matching the C++ exception being handled, unless one is already set.
// Must be called from inside a catch block, with the GIL held.
inline void set_error_from_current_exception() noexcept {
    if (PyErr_Occurred()) return;
    try {
        throw;
    } catch (const std::bad_alloc& e) {
        PyErr_SetString(PyExc_MemoryError, e.what());
    } catch (const std::bad_cast& e) {
        PyErr_SetString(PyExc_TypeError, e.what());
    } catch (const std::bad_typeid& e) {
        PyErr_SetString(PyExc_TypeError, e.what());
    } catch (const std::domain_error& e) {
        PyErr_SetString(PyExc_ValueError, e.what());
    } catch (const std::invalid_argument& e) {
        PyErr_SetString(PyExc_ValueError, e.what());
    } catch (const std::ios_base::failure& e) {
        PyErr_SetString(PyExc_OSError, e.what());
    } catch (const std::out_of_range& e) {
        PyErr_SetString(PyExc_IndexError, e.what());
    } catch (const std::overflow_error& e) {
        PyErr_SetString(PyExc_OverflowError, e.what());
    } catch (const std::range_error& e) {
        PyErr_SetString(PyExc_ArithmeticError, e.what());
    } catch (const std::underflow_error& e) {
        PyErr_SetString(PyExc_ArithmeticError, e.what());
    } catch (const std::exception& e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
    } catch (...) {
        PyErr_SetString(PyExc_RuntimeError, "Unknown exception");
    }
}

// Appends a traceback entry "funcname" at filename:line to the current exception.
inline void add_traceback(const char* funcname, const char* filename, int line) {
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

// The first error of one parallel region, and the status that tells the team to wind down.
// Status 0: running; kReturned: a thread produced the call's result early; kFailed: an error
// was stored (or met).
class ParallelErrorSlot {
public:
    static constexpr uint32_t kRunning = 0;
    static constexpr uint32_t kReturned = 3;
    static constexpr uint32_t kFailed = 4;

    ParallelErrorSlot() = default;
    ParallelErrorSlot(const ParallelErrorSlot&) = delete;
    ParallelErrorSlot& operator=(const ParallelErrorSlot&) = delete;
    ~ParallelErrorSlot() {
        if (type_ || value_ || tb_) {
            GilLock gil;
            Py_XDECREF(type_);
            Py_XDECREF(value_);
            Py_XDECREF(tb_);
        }
    }

    uint32_t status() const { return status_.load(std::memory_order_relaxed); }
    // Threads of a static-split loop test this before each item.
    bool stopped() const { return status() != kRunning; }
    bool failed() const { return status() == kFailed; }
    void mark_returned() { status_.store(kReturned, std::memory_order_relaxed); }

    // With the GIL held and a Python exception set in this thread: keep it if it is the
    // region's first, discard it otherwise; either way the region is marked failed.
    void store_current_exception(SourcePos pos) {
        if (!type_) {
            PyErr_Fetch(&type_, &value_, &tb_);
            pos_ = pos;
        } else {
            PyErr_Clear();
        }
        status_.store(kFailed, std::memory_order_relaxed);
    }

    // In the calling thread after the join, with the GIL held: raise the stored error, if any.
    void rethrow_if_failed() {
        if (!failed()) return;
        if (type_) {
            PyErr_Restore(type_, value_, tb_);
            type_ = value_ = tb_ = nullptr;
        } else if (!PyErr_Occurred()) {
            PyErr_SetString(PyExc_RuntimeError, "Unknown exception");
        }
        throw PythonError{pos_};
    }

private:
    std::atomic<uint32_t> status_{kRunning};
    PyObject* type_ = nullptr;
    PyObject* value_ = nullptr;
    PyObject* tb_ = nullptr;
    SourcePos pos_;
};

// The slot of the region the current thread works in; null on serial paths.
inline thread_local ParallelErrorSlot* current_region_slot = nullptr;

// Sets an exception of `type` with `message` and leaves the current work: on a serial path the
// call fails; in a team thread the error goes to the region's slot and the thread's share ends.
[[noreturn]] inline void raise(PyObject* type, const std::string& message, SourcePos pos = SourcePos::here()) {
    if (ParallelErrorSlot* slot = current_region_slot) {
        {
            GilLock gil;
            PyErr_SetString(type, message.c_str());
            slot->store_current_exception(pos);
        }
        throw RegionStop{};
    }
    PyErr_SetString(type, message.c_str());
    throw PythonError{pos};
}

// Leaves the current work with the Python exception already set in this thread (GIL held).
[[noreturn]] inline void raise_current(SourcePos pos = SourcePos::here()) {
    if (ParallelErrorSlot* slot = current_region_slot) {
        slot->store_current_exception(pos);
        throw RegionStop{};
    }
    throw PythonError{pos};
}

// Runs the pending signal handlers (GIL taken when needed) and leaves the current work with the
// exception one of them raised. Handlers run only on the main thread; elsewhere this finds nothing.
inline void poll_interrupt(SourcePos pos = SourcePos::here()) {
    if (ParallelErrorSlot* slot = current_region_slot) {
        bool failed = false;
        {
            GilLock gil;
            if (PyErr_CheckSignals() != 0) {
                slot->store_current_exception(pos);
                failed = true;
            }
        }
        if (failed) throw RegionStop{};
        return;
    }
    if (PyErr_CheckSignals() != 0) throw PythonError{pos};
}

// Kernels that hand a per-call scratch vector to their loops as a typed array refuse an empty one.
inline void require_scratch(size_t length, SourcePos pos = SourcePos::here()) {
    if (length == 0) raise(PyExc_ValueError, "cannot create an array view of an empty scratch buffer", pos);
}

// printf-style formatting into a std::string, for error messages.
[[gnu::format(printf, 1, 2)]] inline std::string format(const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    va_list copy;
    va_copy(copy, args);
    int n = std::vsnprintf(nullptr, 0, fmt, copy);
    va_end(copy);
    std::string out(n > 0 ? static_cast<size_t>(n) : 0, '\0');
    if (n > 0) std::vsnprintf(out.data(), out.size() + 1, fmt, args);
    va_end(args);
    return out;
}

}  // namespace vardle
