// The frame's error type: what a kernel throws when a call fails (the Python exception it becomes,
// its message and the source position of its traceback entry), with the formatting of messages.
// Kernels see no interpreter; the binding layer turns an Error into the Python exception.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <ios>
#include <new>
#include <source_location>
#include <stdexcept>
#include <string>
#include <typeinfo>
#include <utility>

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

// The Python exception an Error becomes. `pending` means that the exception is already set in the
// calling thread's interpreter state (a signal handler raised it at a poll, or an interpreter call
// of the binding layer failed).
enum class ErrorKind : uint8_t {
    pending,
    value_error,
    type_error,
    index_error,
    overflow_error,
    memory_error,
    runtime_error,
    os_error,
    eof_error,
    arithmetic_error,
    attribute_error,
    keyboard_interrupt,
};

// The names kernels raise by, as Python spells them.
inline constexpr ErrorKind ValueError = ErrorKind::value_error;
inline constexpr ErrorKind TypeError = ErrorKind::type_error;
inline constexpr ErrorKind IndexError = ErrorKind::index_error;
inline constexpr ErrorKind OverflowError = ErrorKind::overflow_error;
inline constexpr ErrorKind MemoryError = ErrorKind::memory_error;
inline constexpr ErrorKind RuntimeError = ErrorKind::runtime_error;
inline constexpr ErrorKind OSError = ErrorKind::os_error;
inline constexpr ErrorKind EOFError = ErrorKind::eof_error;
inline constexpr ErrorKind ArithmeticError = ErrorKind::arithmetic_error;
inline constexpr ErrorKind AttributeError = ErrorKind::attribute_error;
inline constexpr ErrorKind KeyboardInterrupt = ErrorKind::keyboard_interrupt;

class Error : public std::exception {
public:
    // Inner routines whose traceback entries an error carries below the function's own.
    static constexpr int kMaxRoutines = 3;

    Error(ErrorKind kind, std::string message, SourcePos pos) : kind_(kind), message_(std::move(message)), pos_(pos) {}

    // A Python exception is set in the calling thread already.
    static Error pending(SourcePos pos = SourcePos::here()) { return Error(ErrorKind::pending, {}, pos); }

    ErrorKind kind() const { return kind_; }
    const std::string& message() const { return message_; }
    SourcePos pos() const { return pos_; }
    const char* what() const noexcept override { return message_.c_str(); }

    // Notes that the error passed out of the inner routine `name` (innermost first).
    void add_routine(const char* name) {
        if (num_routines_ < kMaxRoutines) routines_[num_routines_++] = name;
    }
    int num_routines() const { return num_routines_; }
    const char* routine(int i) const { return routines_[i]; }

private:
    ErrorKind kind_;
    std::string message_;
    SourcePos pos_;
    const char* routines_[kMaxRoutines] = {};
    int num_routines_ = 0;
};

// Fails the current work: on a serial path the call, in a team thread that thread's share. Never
// inlined: a kernel's failure paths stay out of its loops, and out of the build's time.
[[noreturn, gnu::noinline, gnu::cold]] inline void raise(ErrorKind kind, std::string message,
                                                         SourcePos pos = SourcePos::here()) {
    throw Error(kind, std::move(message), pos);
}

// The Error that the exception being handled becomes: an Error as it is, a standard-library
// failure as the Python exception its kind maps to, with its own description, anything else as
// RuntimeError "Unknown exception". Must be called from inside a catch block.
inline Error current_error(SourcePos pos = SourcePos::here()) {
    try {
        throw;
    } catch (const Error& e) {
        return e;
    } catch (const std::bad_alloc& e) {
        return Error(MemoryError, e.what(), pos);
    } catch (const std::bad_cast& e) {
        return Error(TypeError, e.what(), pos);
    } catch (const std::bad_typeid& e) {
        return Error(TypeError, e.what(), pos);
    } catch (const std::domain_error& e) {
        return Error(ValueError, e.what(), pos);
    } catch (const std::invalid_argument& e) {
        return Error(ValueError, e.what(), pos);
    } catch (const std::ios_base::failure& e) {
        return Error(OSError, e.what(), pos);
    } catch (const std::out_of_range& e) {
        return Error(IndexError, e.what(), pos);
    } catch (const std::overflow_error& e) {
        return Error(OverflowError, e.what(), pos);
    } catch (const std::range_error& e) {
        return Error(ArithmeticError, e.what(), pos);
    } catch (const std::underflow_error& e) {
        return Error(ArithmeticError, e.what(), pos);
    } catch (const std::exception& e) {
        return Error(RuntimeError, e.what(), pos);
    } catch (...) {
        return Error(RuntimeError, "Unknown exception", pos);
    }
}

// Runs `body` as the inner routine `name` ("modclust_nogil"): an Error leaving it carries the
// routine's traceback entry below the function's.
template <class Body>
decltype(auto) as_routine(const char* name, Body&& body) {
    try {
        return body();
    } catch (Error& e) {
        e.add_routine(name);
        throw;
    } catch (...) {
        Error e = current_error();
        e.add_routine(name);
        throw e;
    }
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
