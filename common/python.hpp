// The interpreter's headers, the build's level and module names, and a small owning reference.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <utility>

#ifndef VARDLE_LEVEL
#error "VARDLE_LEVEL (2, 3 or 4) must be defined by the build"
#endif

#define VARDLE_STRINGIFY_(x) #x
#define VARDLE_STRINGIFY(x) VARDLE_STRINGIFY_(x)

// The subpackage of the x86-64 level this translation unit is compiled for.
#define VARDLE_PACKAGE "vardle.x86_64_v" VARDLE_STRINGIFY(VARDLE_LEVEL)

namespace vardle {

// An owned (strong) reference, released on destruction.
class Ref {
public:
    Ref() = default;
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

    static Ref borrow(PyObject* borrowed) {
        Py_XINCREF(borrowed);
        return Ref(borrowed);
    }
    PyObject* get() const { return p_; }
    PyObject* release() { return std::exchange(p_, nullptr); }
    explicit operator bool() const { return p_ != nullptr; }

private:
    PyObject* p_ = nullptr;
};

}  // namespace vardle
