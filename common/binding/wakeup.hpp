// WakeupSocketInterrupt: the socket pair through which threads that never hold the interpreter
// lock learn that a signal has arrived, and the start-up imports it needs.
//
// The interpreter's low-level signal handler writes one byte to the installed wake-up descriptor
// for every signal that has a Python-level handler; workers poll the other end of the pair without
// blocking. A module imports `threading`, `set_wakeup_fd` (from signal) and `socketpair` (from
// socket) into its namespace at start-up and hands that namespace to the constructor, which looks
// the names up there at each call.
#pragma once

#include "../wakeup_poll.hpp"
#include "errors.hpp"

#include <sys/socket.h>

#include <atomic>
#include <cstdint>
#include <utility>

namespace vardle {

// module.<name> = the module `name` (as `import name` would bind it).
inline void import_module_into(PyObject* module, const char* name) {
    Ref imported(PyImport_ImportModule(name));
    if (!imported || PyObject_SetAttrString(module, name, imported.get()) != 0) raise_pending();
}

// module.<name> = attribute `name` of the module `source` (as `from source import name`).
inline void import_name_into(PyObject* module, const char* source, const char* name) {
    Ref from(PyImport_ImportModule(source));
    if (!from) raise_pending();
    Ref value(PyObject_GetAttrString(from.get(), name));
    if (!value) {
        if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
            PyErr_Clear();
            PyErr_Format(PyExc_ImportError, "cannot import name '%s' from '%s'", name, source);
        }
        raise_pending();
    }
    if (PyObject_SetAttrString(module, name, value.get()) != 0) raise_pending();
}

// How the set-up reads socketpair()'s result and how the teardown meets a failing step.
struct WakeupOptions {
    // false: the result must be a tuple of two (TypeError otherwise). true: it is unpacked as a
    // sequence of exactly two items, as `r, w = socketpair()` would, with ValueError "too many
    // values to unpack (expected 2)" or "need more than N value(s) to unpack" otherwise.
    bool unpack_sequence = false;
    // false: the teardown stops at the first step that raises, and a failed restore leaves both
    // sockets to their references. true: it attempts every step and raises the first error; a
    // failed restore takes the call's own write end out (set_wakeup_fd(-1)) before that end is
    // closed, and if even that fails leaves the write end open, so a closed descriptor is never
    // left installed.
    bool teardown_every_step = false;
};

class WakeupSocketInterrupt : public WakeupPoll {
public:
    // Set-up, with the GIL held: note whether this is the main thread, make the non-blocking pair
    // and, on the main thread, install its write end as the wake-up descriptor. A failure here
    // propagates at once; the sockets made so far are released with their references.
    explicit WakeupSocketInterrupt(PyObject* names, WakeupOptions options = {}) : options_(options) {
        Ref threading = lookup(names, "threading");
        Ref current(PyObject_CallMethod(threading.get(), "current_thread", nullptr));
        if (!current) raise_pending();
        Ref main(PyObject_CallMethod(threading.get(), "main_thread", nullptr));
        if (!main) raise_pending();
        main_thread_ = current.get() == main.get();

        Ref pair(PyObject_CallNoArgs(lookup(names, "socketpair").get()));
        if (!pair) raise_pending();
        if (options_.unpack_sequence) {
            unpack_pair(pair.get());
        } else {
            PyObject *r = nullptr, *w = nullptr;
            if (!PyArg_ParseTuple(pair.get(), "OO;socketpair() must return two sockets", &r, &w))
                raise_pending();
            r_ = Ref::borrow(r);
            w_ = Ref::borrow(w);
        }
        for (PyObject* sock : {r_.get(), w_.get()}) {
            Ref done(PyObject_CallMethod(sock, "setblocking", "O", Py_False));
            if (!done) raise_pending();
        }
        read_fd_ = fileno(r_.get());
        if (main_thread_) {
            set_wakeup_fd_ = lookup(names, "set_wakeup_fd");
            Ref write_fd(PyObject_CallMethod(w_.get(), "fileno", nullptr));
            if (!write_fd) raise_pending();
            old_fd_ = Ref(PyObject_CallOneArg(set_wakeup_fd_.get(), write_fd.get()));
            if (!old_fd_) raise_pending();
        }
        installed_ = true;
    }

    WakeupSocketInterrupt(const WakeupSocketInterrupt&) = delete;
    WakeupSocketInterrupt& operator=(const WakeupSocketInterrupt&) = delete;

    // The teardown of a call that is failing: the error being raised stays, unless a teardown
    // step raises, whose exception then replaces it.
    ~WakeupSocketInterrupt() override {
        drop_handler_error();
        if (!installed_) return;
        PyObject *type, *value, *tb;
        PyErr_Fetch(&type, &value, &tb);
        if (teardown()) {
            PyErr_Restore(type, value, tb);
        } else {
            Py_XDECREF(type);
            Py_XDECREF(value);
            Py_XDECREF(tb);
        }
    }

    // The teardown of a call that succeeds; fails when a step raises.
    void close() {
        if (installed_ && !teardown()) raise_pending();
    }

    bool main_thread() const { return main_thread_; }

    // After a region, with the GIL held: leave with KeyboardInterrupt once a byte has arrived. The
    // signal's own handlers run first, so that one Ctrl-C raises once and not a second time at the
    // interpreter's next check; what they raise propagates, and a bare KeyboardInterrupt is raised
    // only when none did.
    void raise_if_interrupted(SourcePos pos = SourcePos::here()) {
        if (!interrupted()) return;
        if (PyErr_CheckSignals() != 0) raise_pending(pos);
        PyErr_SetNone(PyExc_KeyboardInterrupt);
        raise_pending(pos);
    }

    // After a region, with the GIL held: when a handler that poll_handlers() ran raised, its
    // exception leaves the call (in place of the workers' KeyboardInterrupt).
    void raise_handler_error(SourcePos pos = SourcePos::here()) {
        if (!handler_type_) return;
        PyErr_Restore(std::exchange(handler_type_, nullptr), std::exchange(handler_value_, nullptr),
                      std::exchange(handler_tb_, nullptr));
        raise_pending(pos);
    }

protected:
    // Only the main thread can run handlers. The first exception that one raises is kept aside
    // until the region has ended; the lock is held only while the handlers run.
    bool run_handlers() noexcept override {
        if (!main_thread_) return false;
        GilLock gil;
        if (PyErr_CheckSignals() == 0) return false;
        if (handler_type_)
            PyErr_Clear();
        else
            PyErr_Fetch(&handler_type_, &handler_value_, &handler_tb_);
        return true;
    }

private:
    void drop_handler_error() {
        Py_CLEAR(handler_type_);
        Py_CLEAR(handler_value_);
        Py_CLEAR(handler_tb_);
    }

    static Ref lookup(PyObject* names, const char* name) {
        PyObject* value = PyDict_GetItemString(names, name);
        if (!value) {
            PyErr_Format(PyExc_NameError, "name '%s' is not defined", name);
            raise_pending();
        }
        return Ref::borrow(value);
    }

    static int fileno(PyObject* sock) {
        Ref fd(PyObject_CallMethod(sock, "fileno", nullptr));
        if (!fd) raise_pending();
        long value = PyLong_AsLong(fd.get());
        if (value == -1 && PyErr_Occurred()) raise_pending();
        if (value < 0 || value > INT32_MAX) {
            PyErr_Format(PyExc_ValueError, "fileno() returned %ld", value);
            raise_pending();
        }
        return static_cast<int>(value);
    }

    // Restores the previous descriptor before either socket is closed; false, with the exception
    // of the first failed step set, when a step raises.
    bool teardown() {
        installed_ = false;
        if (options_.teardown_every_step) return teardown_every_step();
        if (main_thread_) {
            Ref done(PyObject_CallOneArg(set_wakeup_fd_.get(), old_fd_.get()));
            if (!done) return false;
        }
        for (PyObject* sock : {r_.get(), w_.get()}) {
            Ref done(PyObject_CallMethod(sock, "close", nullptr));
            if (!done) return false;
        }
        return true;
    }

    bool teardown_every_step() {
        PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
        // Keeps the first error of the teardown; a later one is dropped.
        auto failed = [&] {
            if (type) {
                PyErr_Clear();
            } else {
                PyErr_Fetch(&type, &value, &tb);
            }
        };
        bool close_write_end = true;
        if (main_thread_) {
            Ref done(PyObject_CallOneArg(set_wakeup_fd_.get(), old_fd_.get()));
            if (!done) {
                failed();
                Ref none(PyLong_FromLong(-1));
                Ref removed(none ? PyObject_CallOneArg(set_wakeup_fd_.get(), none.get()) : nullptr);
                if (!removed) {
                    PyErr_Clear();
                    close_write_end = false;
                }
            }
        }
        Ref closed_r(PyObject_CallMethod(r_.get(), "close", nullptr));
        if (!closed_r) failed();
        // A write end that stays installed is detached from its socket, which would close it.
        Ref closed_w(PyObject_CallMethod(w_.get(), close_write_end ? "close" : "detach", nullptr));
        if (!closed_w) failed();
        if (!type) return true;
        PyErr_Restore(type, value, tb);
        return false;
    }

    void unpack_pair(PyObject* pair) {
        Ref items(PySequence_Fast(pair, "cannot unpack a non-iterable socketpair() result"));
        if (!items) raise_pending();
        const Py_ssize_t n = PySequence_Fast_GET_SIZE(items.get());
        if (n > 2) {
            PyErr_Format(PyExc_ValueError, "too many values to unpack (expected %zd)", Py_ssize_t{2});
            raise_pending();
        }
        if (n < 2) {
            PyErr_Format(PyExc_ValueError, "need more than %zd value%.1s to unpack", n, n == 1 ? "" : "s");
            raise_pending();
        }
        r_ = Ref::borrow(PySequence_Fast_GET_ITEM(items.get(), 0));
        w_ = Ref::borrow(PySequence_Fast_GET_ITEM(items.get(), 1));
    }

    WakeupOptions options_;
    bool main_thread_ = false;
    bool installed_ = false;
    Ref r_, w_, set_wakeup_fd_, old_fd_;
    PyObject *handler_type_ = nullptr, *handler_value_ = nullptr, *handler_tb_ = nullptr;
};

}  // namespace vardle
