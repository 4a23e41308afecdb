// Typed views of the caller's buffers: element descriptions, acquisition and its checks.
#pragma once

#include "../arrays.hpp"
#include "errors.hpp"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <type_traits>

namespace vardle {

// Gives Python objects that export the buffer protocol as typed C++ views. acquire_view() looks up
// the Element description of the wanted type and passes it to Buffer::acquire(), which takes the
// buffer and checks its dimensions, format, item size and strides. as_span() and as_matrix() then
// read the pointer and extents from that Buffer. These views own nothing, so the Buffer must stay
// held while they are in use.
enum class Access { ro, rw };
inline constexpr Access ro = Access::ro;
inline constexpr Access rw = Access::rw;

// What a view's element type accepts of a buffer's format.
enum class ElementKind { signed_int, unsigned_int, floating, any_byte };

// Left undefined, so that a view of a type not listed below fails to compile.
template <class T>
struct Element;

#define VARDLE_ELEMENT(type, type_name, element_kind)              \
    template <>                                                    \
    struct Element<type> {                                         \
        static constexpr const char* name = type_name;             \
        static constexpr ElementKind kind = ElementKind::element_kind; \
    };
// The name only appears in error messages; matching goes by kind and size. An int64_t view
// therefore accepts both 'q' and an 8-byte 'l'.
VARDLE_ELEMENT(int32_t, "int", signed_int)
VARDLE_ELEMENT(uint32_t, "unsigned int", unsigned_int)
VARDLE_ELEMENT(int64_t, "long long", signed_int)
VARDLE_ELEMENT(uint64_t, "unsigned long long", unsigned_int)
VARDLE_ELEMENT(float, "float", floating)
VARDLE_ELEMENT(double, "double", floating)
VARDLE_ELEMENT(uint8_t, "unsigned char", unsigned_int)
VARDLE_ELEMENT(int8_t, "signed char", signed_int)

VARDLE_ELEMENT(Flag, "char", any_byte)
#undef VARDLE_ELEMENT

namespace detail {

// Booleans and characters are kept apart from the integers, so a '?' buffer fits a Flag view but
// not a uint8_t one.
enum class FormatGroup { signed_int, unsigned_int, floating, boolean, character, complex, other };

struct ParsedFormat {
    char code = 0;
    FormatGroup group = FormatGroup::other;
    size_t size = 0;  // 0: unknown
    bool big_endian = false;
    bool simple = false;  // exactly one element code
};

// Reads an optional byte-order mark, an optional 'Z' and one element code. For example, "<l" gives
// a signed integer of 4 bytes, plain "l" one of sizeof(long), and "ii" is marked as not simple,
// which format_matches() rejects.
inline ParsedFormat parse_format(const char* fmt) {
    ParsedFormat p;
    // The buffer protocol defines a missing format as unsigned bytes.
    if (!fmt) fmt = "B";
    bool standard = false;
    if (*fmt == '@') {
        ++fmt;
    } else if (*fmt == '=' || *fmt == '<') {
        // With an explicit byte order, 'l' and 'L' have the standard size of 4 bytes, whatever the
        // platform's long is.
        standard = true;
        ++fmt;
    } else if (*fmt == '>' || *fmt == '!') {
        p.big_endian = true;
        standard = true;
        ++fmt;
    }
    bool complex = false;
    if (*fmt == 'Z') {
        complex = true;
        ++fmt;
    }
    p.code = *fmt;
    switch (p.code) {
        case 'b': p.group = FormatGroup::signed_int; p.size = 1; break;
        case 'B': p.group = FormatGroup::unsigned_int; p.size = 1; break;
        case 'c': p.group = FormatGroup::character; p.size = 1; break;
        case '?': p.group = FormatGroup::boolean; p.size = 1; break;
        case 'h': p.group = FormatGroup::signed_int; p.size = 2; break;
        case 'H': p.group = FormatGroup::unsigned_int; p.size = 2; break;
        case 'i': p.group = FormatGroup::signed_int; p.size = 4; break;
        case 'I': p.group = FormatGroup::unsigned_int; p.size = 4; break;
        case 'l': p.group = FormatGroup::signed_int; p.size = standard ? 4 : sizeof(long); break;
        case 'L': p.group = FormatGroup::unsigned_int; p.size = standard ? 4 : sizeof(long); break;
        case 'q': p.group = FormatGroup::signed_int; p.size = 8; break;
        case 'Q': p.group = FormatGroup::unsigned_int; p.size = 8; break;
        case 'n': p.group = FormatGroup::signed_int; p.size = sizeof(Py_ssize_t); break;
        case 'N': p.group = FormatGroup::unsigned_int; p.size = sizeof(size_t); break;
        case 'e': p.group = FormatGroup::floating; p.size = 2; break;
        case 'f': p.group = FormatGroup::floating; p.size = 4; break;
        case 'd': p.group = FormatGroup::floating; p.size = 8; break;
        case 'g': p.group = FormatGroup::floating; p.size = sizeof(long double); break;
        default: break;
    }
    // "Zf" becomes a complex of 8 bytes. The separate group keeps it from matching double, which
    // has the same size.
    if (complex && p.group == FormatGroup::floating) {
        p.group = FormatGroup::complex;
        p.size *= 2;
    }
    // An empty format has code 0, and testing that first avoids reading past its terminator.
    p.simple = p.code != 0 && fmt[1] == '\0';
    return p;
}

// The buffer's element type as its format names it, for the dtype-mismatch message.
inline const char* describe_format(const char* fmt) {
    if (!fmt) fmt = "B";
    if (*fmt == '@' || *fmt == '=' || *fmt == '<' || *fmt == '>' || *fmt == '!') ++fmt;
    bool complex = *fmt == 'Z';
    if (complex) ++fmt;
    switch (*fmt) {
        case 'c': return "'char'";
        case 'b': return "'signed char'";
        case 'B': return "'unsigned char'";
        case '?': return "'bool'";
        case 'h': return "'short'";
        case 'H': return "'unsigned short'";
        case 'i': return "'int'";
        case 'I': return "'unsigned int'";
        case 'l': return "'long'";
        case 'L': return "'unsigned long'";
        case 'q': return "'long long'";
        case 'Q': return "'unsigned long long'";
        case 'n': return "'Py_ssize_t'";
        case 'N': return "'size_t'";
        case 'e': return "'half'";
        case 'f': return complex ? "'complex float'" : "'float'";
        case 'd': return complex ? "'complex double'" : "'double'";
        case 'g': return complex ? "'complex long double'" : "'long double'";
        case 'T': return "a struct";
        case 'O': return "Python object";
        case 'P': return "a pointer";
        case 's':
        case 'p': return "a string";
        case 0: return "end";
        default: return "unparseable format string";
    }
}

// Kind and size must both agree, except for any_byte, which ignores the size argument and takes
// any one-byte integer, boolean or character.
inline bool format_matches(const ParsedFormat& p, ElementKind kind, size_t size) {
    if (!p.simple) return false;
    switch (kind) {
        case ElementKind::signed_int: return p.group == FormatGroup::signed_int && p.size == size;
        case ElementKind::unsigned_int: return p.group == FormatGroup::unsigned_int && p.size == size;
        case ElementKind::floating: return p.group == FormatGroup::floating && p.size == size;
        case ElementKind::any_byte:
            return p.size == 1 && (p.group == FormatGroup::signed_int || p.group == FormatGroup::unsigned_int ||
                                   p.group == FormatGroup::boolean || p.group == FormatGroup::character);
    }
    return false;
}

}  // namespace detail

// A buffer held for the duration of a call; released on destruction. An empty Buffer (None was
// passed) has no data and zero length in every dimension.
class Buffer {
public:
    Buffer() = default;
    Buffer(const Buffer&) = delete;
    Buffer& operator=(const Buffer&) = delete;
    ~Buffer() { release(); }

    void release() {
        // The flag guards view_, which is uninitialised until a buffer is taken, and makes
        // repeated calls harmless.
        if (held_) {
            PyBuffer_Release(&view_);
            held_ = false;
        }
    }

    // Acquires `obj` as a C-contiguous buffer of `ndim` dimensions with elements described by
    // (name, kind, size); throws the ValueError of the first failed check.
    [[gnu::noinline]] void acquire(PyObject* obj, Access access, int ndim, const char* name, ElementKind kind,
                                   size_t size) {
        // A Buffer may be reused; the earlier view is given back first.
        release();
        // None is not an error here: held_ stays false, so data() is null and each extent is 0.
        if (obj == Py_None) return;
        // PyBUF_WRITABLE makes the exporter refuse a read-only object, whereas an ro view accepts
        // writable and read-only objects alike.
        int flags = PyBUF_FORMAT | PyBUF_C_CONTIGUOUS | (access == rw ? PyBUF_WRITABLE : 0);
        if (PyObject_GetBuffer(obj, &view_, flags) != 0) raise_pending();
        // Set before check(), whose failure path relies on it to release the buffer.
        held_ = true;
        check(access, ndim, name, kind, size);
    }

    bool held() const { return held_; }
    void* data() const { return held_ ? view_.buf : nullptr; }
    // The bytes the view spans, [data(), data() + size_bytes()); 0 for None and for no elements.
    size_t size_bytes() const { return held_ ? static_cast<size_t>(view_.len) : 0; }
    size_t extent(int dim) const {
        // A dimension the view lacks has extent 0. Without a shape, the length follows from the
        // bytes: 24 bytes of 8-byte items give 3.
        return held_ && dim < view_.ndim ? static_cast<size_t>(view_.shape ? view_.shape[dim] : view_.len / view_.itemsize)
                                         : 0;
    }

private:
    [[gnu::noinline]] void check(Access access, int ndim, const char* name, ElementKind kind, size_t size) {
        // The message arguments read view_, and they are evaluated before the call, so the text is
        // complete by the time the buffer is released.
        auto fail = [this](ErrorKind kind, const std::string& msg) {
            release();
            raise(kind, msg);
        };
        // Comes first because the stride loop below indexes shape and strides by ndim.
        if (view_.ndim != ndim)
            fail(ValueError,
                 format("Buffer has wrong number of dimensions (expected %d, got %d)", ndim, view_.ndim));
        detail::ParsedFormat parsed = detail::parse_format(view_.format);
        if (parsed.big_endian) fail(ValueError, "Big-endian buffer not supported on little-endian compiler");
        const char* konst = access == ro ? "const " : "";
        if (!detail::format_matches(parsed, kind, size))
            fail(ValueError, format("Buffer dtype mismatch, expected %s%s%s%s but got %s", "'", konst, name, "'",
                                          detail::describe_format(view_.format)));
        // The exporter states the item size separately from the format, and typed access steps by
        // sizeof(E), so this has to agree as well.
        if (static_cast<size_t>(view_.itemsize) != size) {
            size_t got = static_cast<size_t>(view_.itemsize);
            fail(ValueError,
                 format("Item size of buffer (%zu byte%s) does not match size of '%s%s' (%zu byte%s)", got,
                        got == 1 ? "" : "s", konst, name, size, size == 1 ? "" : "s"));
        }
        if (view_.strides) {
            Py_ssize_t expected = view_.itemsize;
            // Goes from the last dimension outwards, where each stride must be the item size times
            // the extents further in. A 3 × 4 matrix of doubles needs 8, then 32. A dimension of
            // extent 1 is skipped, as its stride is never stepped.
            for (int d = ndim - 1; d >= 0; --d) {
                if (view_.shape[d] > 1 && view_.strides[d] != expected) fail(ValueError, "Buffer not C contiguous.");
                expected *= view_.shape[d];
            }
        }
    }

    Py_buffer view_;  // valid while held_; left uninitialised otherwise, as calls make many Buffers
    bool held_ = false;
};

// Typed access to an acquired buffer.
template <class T>
std::span<T> as_span(const Buffer& b) {
    // The cast is unchecked, so T must be the element type the buffer was acquired with. An empty
    // Buffer gives an empty span.
    return {static_cast<T*>(b.data()), b.extent(0)};
}
template <class T>
Matrix<T> as_matrix(const Buffer& b) {
    return {static_cast<T*>(b.data()), b.extent(0), b.extent(1)};
}

// Acquires `obj` as a view of element type E (the element's own description).
template <class E>
void acquire_view(Buffer& b, PyObject* obj, Access access, int ndim) {
    using Info = Element<std::remove_const_t<E>>;
    // Constness is dropped for the lookup only; whether a writable buffer is requested depends on
    // access alone, so a view acquired as ro should use a const element type.
    b.acquire(obj, access, ndim, Info::name, Info::kind, sizeof(E));
}

}  // namespace vardle
