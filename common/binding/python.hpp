// The interpreter's headers and a small owning reference.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "../level.hpp"

#include <utility>

namespace vardle {

// An owned (strong) reference, released on destruction.
class Ref {
public:
    Ref() = default;
    // Takes over the caller's reference without adding one. Null is accepted and gives an empty
    // Ref, so API results can be wrapped first and tested afterwards.
    explicit Ref(PyObject* owned) : p_(owned) {}
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    Ref(Ref&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
    Ref& operator=(Ref&& o) noexcept {
        if (this != &o) {
            Py_XDECREF(p_);
            p_ = std::exchange(o.p_, nullptr);
        }
        return *this;
    }
    ~Ref() { Py_XDECREF(p_); }

    // Adds a reference of its own, which balances the decrement in the destructor.
    static Ref borrow(PyObject* borrowed) {
        Py_XINCREF(borrowed);
        return Ref(borrowed);
    }
    PyObject* get() const { return p_; }
    // The caller becomes the owner and the destructor has nothing left to drop.
    PyObject* release() { return std::exchange(p_, nullptr); }
    explicit operator bool() const { return p_ != nullptr; }

private:
    PyObject* p_ = nullptr;
};

}  // namespace vardle
