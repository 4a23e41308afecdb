// Python-callable functions: parameter declarations, conversion of a call's arguments into
// typed kernel arguments, type-generic selection with `__signatures__`, and the function type.
//
// A translation unit declares its functions in one table, each by its name, its roles (in the
// order of their deciding parameters) and its parameters, and names its kernel, a function
// template whose template parameters are any leading ones given to VARDLE_KERNEL and then the
// role types in role order:
//
//   using RowIndexSignature = vardle::signature<vardle::roles<vardle::integer_t, vardle::index_t,
//       vardle::value_bits_t>, vardle::scalar<uint32_t, "n_row_idx">, vardle::array<vardle::R<0>,
//       vardle::ro, "rows">, ..., vardle::scalar<uint32_t, "num_threads">>;
//   const vardle::FunctionInfo functions[] = {
//       vardle::define_function<"csr_row_index", RowIndexSignature>(VARDLE_KERNEL(row_index, false)),
//       vardle::define_function<"csr_row_index_check", RowIndexSignature>(VARDLE_KERNEL(row_index, true)),
//   };
//   extern const vardle::FunctionTable row_functions{functions};
//
// (define_function<name, roles<...>, params...> declares a function with an argument list of its
// own; with_defaults(define_function<...>(...), parameter_defaults, doc) gives it a documentation
// string, optional and keyword-only parameters and annotations; in_place(define_function<...>(...),
// input, output) lets two parameters be one and the same array, and only_read(define_function<...>
// (...), names...) marks writable parameters that the kernel only reads.) The module's
// ModuleDefinition lists the tables of its translation units.
//
// Parameters: scalar<T, name> (T a C++ scalar type or R<k> for the type of role k), array<T,
// ro|rw, name, dims = 1>, object<name>, and typed_object<name, type, none_allowed> (list_or_none,
// str_or_none). The kernel receives scalars as their C++ type, one-dimensional arrays as
// std::span, two-dimensional ones as Matrix (common/arrays.hpp), with const elements for
// read-only parameters, and None as an empty view; a writable array that shares memory with
// another array argument is refused before the kernel runs (check_overlaps). The kernel's result
// becomes the call's result: void gives None; bool, integers, double, std::pair and std::tuple
// convert; a PyObject* or Ref is returned as it is. With roles<> the function is not type-generic
// (use VARDLE_PLAIN_KERNEL for a plain function). A kernel fails by throwing vardle::Error
// (common/error.hpp); any exception that leaves it becomes the Python exception of its kind, with
// the function's traceback entry.
#pragma once

#include "args.hpp"
#include "dispatch.hpp"

#include <array>
#include <span>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>

namespace vardle {

// A string usable as a template argument.
template <size_t N>
struct Name {
    char str[N];
    constexpr Name(const char (&s)[N]) {
        for (size_t i = 0; i < N; ++i) str[i] = s[i];
    }
};

// The element type of the K-th role of the function (roles in the order of their deciding
// parameters).
template <int K>
struct R {};

// Parameter declarations.
template <class T, Name N>
struct scalar {};
template <class T, Access A, Name N, int Dims = 1>
struct array {};
template <Name N>
struct object {};  // any object, passed on as a borrowed PyObject*
template <Name N, PyTypeObject* Type, bool NoneAllowed>
struct typed_object {};  // exactly `Type` (or None), tested after every other conversion
template <Name N>
using list_or_none = typed_object<N, &PyList_Type, true>;
template <Name N>
using str_or_none = typed_object<N, &PyUnicode_Type, true>;

template <class... Roles>
struct roles {};

namespace detail {

template <size_t I, class List>
struct nth;
template <size_t I, class T, class... Ts>
struct nth<I, type_list<T, Ts...>> : nth<I - 1, type_list<Ts...>> {};
template <class T, class... Ts>
struct nth<0, type_list<T, Ts...>> {
    using type = T;
};

template <class T, class Chosen>
struct resolve {
    using type = T;
};
template <int K, class Chosen>
struct resolve<R<K>, Chosen> {
    using type = typename nth<K, Chosen>::type;
};
template <class T, class Chosen>
using resolve_t = typename resolve<T, Chosen>::type;

template <class T>
struct role_of {
    static constexpr int value = -1;
};
template <int K>
struct role_of<R<K>> {
    static constexpr int value = K;
};

// Name and role of a parameter declaration, independent of the chosen types.
template <class P>
struct param_meta;
template <class T, Name N>
struct param_meta<scalar<T, N>> {
    static constexpr const char* name = N.str;
    static constexpr int role = role_of<T>::value;
};
template <class T, Access A, Name N, int Dims>
struct param_meta<array<T, A, N, Dims>> {
    static constexpr const char* name = N.str;
    static constexpr int role = role_of<T>::value;
    static constexpr int dims = Dims;
};
template <Name N>
struct param_meta<object<N>> {
    static constexpr const char* name = N.str;
    static constexpr int role = -1;
};
template <Name N, PyTypeObject* Type, bool NoneAllowed>
struct param_meta<typed_object<N, Type, NoneAllowed>> {
    static constexpr const char* name = N.str;
    static constexpr int role = -1;
};

// One converted argument, whatever its parameter: a scalar, a view of an acquired buffer (None:
// no data, every extent 0) or a borrowed object.
union ArgValue {
    bool boolean;
    uint32_t u32;
    int32_t i32;
    uint64_t u64;
    int64_t i64;
    float f32;
    double f64;
    PyObject* object;
    struct {
        void* data;
        size_t extent0;
        size_t extent1;
    } view;
};

enum class ArgKind : uint8_t { boolean, u32, i32, u64, i64, f32, f64, array, object, typed_object };

// How one argument is converted. The conversions of every function and specialisation run through
// one loop over these descriptions (convert_arguments), so that a specialisation adds only the
// call of its kernel to the build.
struct ArgDesc {
    ArgKind kind;
    const char* name = nullptr;          // the parameter (typed objects)
    const char* element_name = nullptr;  // arrays: the element as messages name it
    ElementKind element_kind = ElementKind::any_byte;
    size_t element_size = 0;
    Access access = ro;
    int dims = 1;
    PyTypeObject* type = nullptr;  // typed objects
    bool none_allowed = false;
};

template <class T>
constexpr ArgKind scalar_kind() {
    if constexpr (std::is_same_v<T, bool>) return ArgKind::boolean;
    else if constexpr (std::is_same_v<T, uint32_t>) return ArgKind::u32;
    else if constexpr (std::is_same_v<T, int32_t>) return ArgKind::i32;
    else if constexpr (std::is_same_v<T, uint64_t>) return ArgKind::u64;
    else if constexpr (std::is_same_v<T, int64_t>) return ArgKind::i64;
    else if constexpr (std::is_same_v<T, float>) return ArgKind::f32;
    else if constexpr (std::is_same_v<T, double>) return ArgKind::f64;
    else static_assert(sizeof(T) == 0, "no scalar conversion for this type");
}

// What the frame knows of one parameter declaration, given the chosen role types: its kernel
// argument type, its conversion and how the kernel argument is read from the converted value.
template <class P, class Chosen>
struct param;

template <class T, Name N, class Chosen>
struct param<scalar<T, N>, Chosen> {
    using value_type = resolve_t<T, Chosen>;
    static constexpr ArgDesc desc() { return {.kind = scalar_kind<value_type>()}; }
    static value_type get(const ArgValue& v) {
        if constexpr (std::is_same_v<value_type, bool>) return v.boolean;
        else if constexpr (std::is_same_v<value_type, uint32_t>) return v.u32;
        else if constexpr (std::is_same_v<value_type, int32_t>) return v.i32;
        else if constexpr (std::is_same_v<value_type, uint64_t>) return v.u64;
        else if constexpr (std::is_same_v<value_type, int64_t>) return v.i64;
        else if constexpr (std::is_same_v<value_type, float>) return v.f32;
        else return v.f64;
    }
};

template <class T, Access A, Name N, int Dims, class Chosen>
struct param<array<T, A, N, Dims>, Chosen> {
    static_assert(Dims == 1 || Dims == 2);
    using element = std::conditional_t<A == ro, const resolve_t<T, Chosen>, resolve_t<T, Chosen>>;
    using value_type = std::conditional_t<Dims == 1, std::span<element>, Matrix<element>>;
    static constexpr ArgDesc desc() {
        using Info = Element<std::remove_const_t<element>>;
        return {.kind = ArgKind::array, .element_name = Info::name, .element_kind = Info::kind,
                .element_size = sizeof(element), .access = A, .dims = Dims};
    }
    static value_type get(const ArgValue& v) {
        auto* data = static_cast<element*>(v.view.data);
        if constexpr (Dims == 1)
            return {data, v.view.extent0};
        else
            return {data, v.view.extent0, v.view.extent1, v.view.extent1};
    }
};

template <Name N, class Chosen>
struct param<object<N>, Chosen> {
    using value_type = PyObject*;
    static constexpr ArgDesc desc() { return {.kind = ArgKind::object}; }
    static value_type get(const ArgValue& v) { return v.object; }
};

template <Name N, PyTypeObject* Type, bool NoneAllowed, class Chosen>
struct param<typed_object<N, Type, NoneAllowed>, Chosen> {
    using value_type = PyObject*;
    static constexpr ArgDesc desc() {
        return {.kind = ArgKind::typed_object, .name = N.str, .type = Type, .none_allowed = NoneAllowed};
    }
    static value_type get(const ArgValue& v) { return v.object; }
};

// Converts the n arguments strictly in parameter order, holding each array's buffer in
// `buffers`; typed objects are tested after every other conversion. The first failure raises.
[[gnu::noinline]] inline void convert_arguments(const ArgDesc* desc, size_t n, PyObject* const* values,
                                                Buffer* buffers, ArgValue* out) {
    for (size_t j = 0; j < n; ++j) {
        PyObject* v = values[j];
        ArgValue& a = out[j];
        switch (desc[j].kind) {
            case ArgKind::boolean: a.boolean = convert_scalar<bool>(v); break;
            case ArgKind::u32: a.u32 = convert_scalar<uint32_t>(v); break;
            case ArgKind::i32: a.i32 = convert_scalar<int32_t>(v); break;
            case ArgKind::u64: a.u64 = convert_scalar<uint64_t>(v); break;
            case ArgKind::i64: a.i64 = convert_scalar<int64_t>(v); break;
            case ArgKind::f32: a.f32 = convert_scalar<float>(v); break;
            case ArgKind::f64: a.f64 = convert_scalar<double>(v); break;
            case ArgKind::array: {
                const ArgDesc& d = desc[j];
                buffers[j].acquire(v, d.access, d.dims, d.element_name, d.element_kind, d.element_size);
                a.view = {buffers[j].data(), buffers[j].extent(0), buffers[j].extent(1)};
                break;
            }
            case ArgKind::object:
            case ArgKind::typed_object: a.object = v; break;
        }
    }
    for (size_t j = 0; j < n; ++j)
        if (desc[j].kind == ArgKind::typed_object)
            check_argument_type(values[j], desc[j].type, desc[j].name, desc[j].none_allowed);
}

// What a function's table says of memory that its array parameters may share beyond read-only
// arrays overlapping one another (see in_place and only_read).
struct Aliasing {
    int8_t in_place[2] = {-1, -1};  // two parameters that may be one and the same array; -1: none
    uint32_t only_read = 0;         // bit j: parameter j is declared writable, but the kernel only reads it
};

// Refuses an output, a writable array that the kernel writes, whose bytes overlap those of any
// other array argument, before the kernel writes anything. Kernels read inputs while they write
// outputs and keep indices they have checked; an output over its input turns them into stray
// reads and writes, endless loops or garbage. Arrays that are only read may overlap one another,
// and the function's in-place pair may be one and the same array: the same first byte and the
// same shape. None and empty arrays span no bytes. With at most 32 parameters the pairwise test
// costs nothing.
[[gnu::noinline]] inline void check_overlaps(const ArgDesc* desc, const char* const* names, size_t n,
                                             const Buffer* buffers, const Aliasing& aliasing) {
    auto spans_bytes = [&](size_t j) { return desc[j].kind == ArgKind::array && buffers[j].size_bytes() != 0; };
    auto is_output = [&](size_t j) {
        return spans_bytes(j) && desc[j].access == rw && ((aliasing.only_read >> j) & 1u) == 0;
    };
    auto first_byte = [&](size_t j) { return reinterpret_cast<uintptr_t>(buffers[j].data()); };
    auto same_in_place = [&](size_t j, size_t k) {
        const int a = aliasing.in_place[0], b = aliasing.in_place[1];
        const bool pair = (a == static_cast<int>(j) && b == static_cast<int>(k)) ||
                          (a == static_cast<int>(k) && b == static_cast<int>(j));
        return pair && buffers[j].data() == buffers[k].data() && buffers[j].size_bytes() == buffers[k].size_bytes() &&
               buffers[j].extent(0) == buffers[k].extent(0) && buffers[j].extent(1) == buffers[k].extent(1);
    };
    for (size_t j = 0; j < n; ++j) {
        if (!is_output(j)) continue;
        const uintptr_t first = first_byte(j), end = first + buffers[j].size_bytes();
        for (size_t k = 0; k < n; ++k) {
            if (k == j || !spans_bytes(k)) continue;
            const uintptr_t other_first = first_byte(k), other_end = other_first + buffers[k].size_bytes();
            if (first < other_end && other_first < end && !same_in_place(j, k))
                raise(ValueError, format("output '%s' shares memory with '%s'", names[j], names[k]));
        }
    }
}

template <class Role>
struct role_types;
template <class... Ts>
struct role_types<type_list<Ts...>> {
    static constexpr RoleType value[] = {role_type<Ts>()...};
};

}  // namespace detail

// The default of an optional parameter, made a Python object when the function is created.
struct DefaultValue {
    enum class Kind : uint8_t { none, integer, real, text };
    Kind kind = Kind::none;
    long long integer = 0;
    double real = 0;
    const char* text = nullptr;

    static constexpr DefaultValue none() { return {}; }
    static constexpr DefaultValue of(long long v) { return {.kind = Kind::integer, .integer = v}; }
    static constexpr DefaultValue of(double v) { return {.kind = Kind::real, .real = v}; }
    static constexpr DefaultValue of(const char* v) { return {.kind = Kind::text, .text = v}; }
};

// Parameters beyond the positional-or-keyword required ones (see with_defaults): the first
// `num_positional` parameters may be given by position, the rest only by keyword; those from
// `num_required` on (num_required <= num_positional, and after every deciding parameter) are
// optional, with one entry of `values` each in parameter order. `annotations`, when not empty,
// holds one string per parameter (nullptr: none) and then the result's.
struct ParameterDefaults {
    Py_ssize_t num_positional;
    Py_ssize_t num_required;
    std::span<const DefaultValue> values;
    std::span<const char* const> annotations = {};
};

// Static description of one Python-callable function.
struct FunctionInfo {
    const char* name;
    const char* doc;
    Py_ssize_t num_params;
    const char* const* param_names;
    size_t num_roles;
    const RoleInfo* roles;
    size_t num_specialisations;
    const vectorcallfunc* specialisations;  // in role order, the first role varying slowest
    const ParameterDefaults* defaults = nullptr;  // null: every parameter positional-or-keyword and required
    detail::Aliasing aliasing = {};  // see in_place and only_read
};

// A function declaration (define_function) with a documentation string and the optional and
// keyword-only parameters of `defaults`; its object carries `__defaults__`, `__kwdefaults__` and
// `__annotations__` as a Python function does.
constexpr FunctionInfo with_defaults(FunctionInfo info, const ParameterDefaults& defaults, const char* doc) {
    info.defaults = &defaults;
    info.doc = doc;
    return info;
}

namespace detail {
// The index of parameter `name` of `info`; a name that is not a parameter stops the build.
consteval int8_t parameter_index(const FunctionInfo& info, const char* name) {
    for (Py_ssize_t j = 0; j < info.num_params; ++j) {
        const char* a = info.param_names[j];
        const char* b = name;
        while (*a != '\0' && *a == *b) ++a, ++b;
        if (*a == *b) return static_cast<int8_t>(j);
    }
    throw "no parameter of this name";
}
}  // namespace detail

// Declares that parameters `input` and `output` of a function may be given one and the same array
// (its kernel reads each element of `input` before it writes that position of `output`):
//
//   vardle::in_place(vardle::define_function<"normalize_rows", ...>(...), "arr", "out"),
//
// Any other overlap of the two, and of either with a third array, is still refused.
consteval FunctionInfo in_place(FunctionInfo info, const char* input, const char* output) {
    info.aliasing.in_place[0] = detail::parameter_index(info, input);
    info.aliasing.in_place[1] = detail::parameter_index(info, output);
    if (info.aliasing.in_place[0] == info.aliasing.in_place[1]) throw "an in-place pair needs two parameters";
    return info;
}

// Declares parameters that must be writable (a read-only buffer is refused) but that the kernel
// only reads, such as the row pointers a count pass left for its fill pass: they may overlap other
// arrays that are only read, as read-only parameters may.
//
//   vardle::only_read(vardle::define_function<"csr_row_slice", ...>(...), "Bp"),
template <class... Names>
consteval FunctionInfo only_read(FunctionInfo info, Names... names) {
    ((info.aliasing.only_read |= uint32_t{1} << detail::parameter_index(info, names)), ...);
    return info;
}

// The function object: a generic function (with `__signatures__`) or one specialisation.
struct FunctionObject {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    const FunctionInfo* info;
    PyObject* qualname;        // "vardle.x86_64_vN.<module>.<function>", also the traceback name
    PyObject* module_name;     // "vardle.x86_64_vN.<module>"
    PyObject* param_names;     // tuple of interned parameter names
    PyObject* signatures;      // generic functions: key -> specialisation
    PyObject* specialisations; // generic functions: tuple in combination order
    PyObject* defaults;        // with ParameterDefaults: the optional parameters' values, in order
};

inline const char* qualname_of(PyObject* self) {
    return PyUnicode_AsUTF8(reinterpret_cast<FunctionObject*>(self)->qualname);
}
inline const char* module_name_of(PyObject* self) {
    return PyUnicode_AsUTF8(reinterpret_cast<FunctionObject*>(self)->module_name);
}

// Results of kernels as Python objects.
inline PyObject* to_python(bool v) { return PyBool_FromLong(v); }
inline PyObject* to_python(PyObject* owned) { return owned; }
inline PyObject* to_python(Ref v) { return v.release(); }
inline PyObject* to_python(uint32_t v) { return PyLong_FromUnsignedLong(v); }
inline PyObject* to_python(double v) { return PyFloat_FromDouble(v); }
inline PyObject* to_python(uint64_t v) { return PyLong_FromUnsignedLongLong(v); }
inline PyObject* to_python(int64_t v) { return PyLong_FromLongLong(v); }
template <class... Ts>
PyObject* to_python(const std::tuple<Ts...>& t) {
    PyObject* items[sizeof...(Ts)];
    size_t n = 0;
    bool ok = true;
    std::apply([&](const auto&... v) { ((ok = ok && (items[n++] = to_python(v)) != nullptr), ...); }, t);
    if (!ok) {
        for (size_t i = 0; i + 1 < n; ++i) Py_DECREF(items[i]);
        return nullptr;
    }
    PyObject* tuple = PyTuple_New(sizeof...(Ts));
    for (size_t i = 0; i < sizeof...(Ts); ++i) {
        if (tuple)
            PyTuple_SET_ITEM(tuple, i, items[i]);
        else
            Py_DECREF(items[i]);
    }
    return tuple;
}
template <class A, class B>
PyObject* to_python(const std::pair<A, B>& p) {
    return to_python(std::tuple<A, B>(p.first, p.second));
}

namespace detail {

template <class Chosen, class Kernel, class... Params, size_t... I>
PyObject* run_kernel(const ArgValue* a, std::index_sequence<I...>) {
    using Result = decltype(Kernel{}(Chosen{}, param<Params, Chosen>::get(a[I])...));
    if constexpr (std::is_void_v<Result>) {
        Kernel{}(Chosen{}, param<Params, Chosen>::get(a[I])...);
        Py_RETURN_NONE;
    } else {
        PyObject* result = to_python(Kernel{}(Chosen{}, param<Params, Chosen>::get(a[I])...));
        if (!result) raise_pending();
        return result;
    }
}

template <class Chosen, class Kernel, class... Params>
PyObject* run_specialisation(const ArgValue* a) {
    return run_kernel<Chosen, Kernel, Params...>(a, std::make_index_sequence<sizeof...(Params)>{});
}

// The largest number of parameters a function may have.
inline constexpr size_t kMaxParams = 32;

// A specialisation's argument list and kernel, as the shared call path needs them.
struct SpecialisationEntry {
    const char* function;
    const char* const* names;
    const ArgDesc* desc;
    size_t num_params;
    PyObject* (*run)(const ArgValue*);
};

// Every specialisation's call: match the arguments, convert them, refuse outputs that share memory
// with another array argument, run the kernel, and turn any failure into the Python exception with
// the function's traceback entry. One copy for all.
[[gnu::noinline]] inline PyObject* call_specialisation(const SpecialisationEntry& e, PyObject* self,
                                                       PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    auto* f = reinterpret_cast<FunctionObject*>(self);
    PyObject* values[kMaxParams];
    try {
        Buffer buffers[kMaxParams];
        ArgValue converted[kMaxParams];
        PyObject* const* interned = &PyTuple_GET_ITEM(f->param_names, 0);
        const auto n = static_cast<Py_ssize_t>(e.num_params);
        if (const ParameterDefaults* d = f->info->defaults)
            match_arguments_with_defaults(e.function, e.names, interned, n, d->num_positional, d->num_required,
                                          f->defaults, args, PyVectorcall_NARGS(nargsf), kwnames, values);
        else
            match_arguments(e.function, e.names, interned, n, args, PyVectorcall_NARGS(nargsf), kwnames, values);
        convert_arguments(e.desc, e.num_params, values, buffers, converted);
        check_overlaps(e.desc, e.names, e.num_params, buffers, f->info->aliasing);
        return e.run(converted);
    } catch (...) {
        fail_with_traceback(module_name_of(self), qualname_of(self));
    }
    return nullptr;
}

// The vectorcall entry of one specialisation.
template <Name FName, class Chosen, class Kernel, class... Params>
PyObject* specialisation_call(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    constexpr size_t n = sizeof...(Params);
    static_assert(n <= kMaxParams);
    static constexpr const char* names[n ? n : 1] = {param_meta<Params>::name...};
    static constexpr ArgDesc desc[n ? n : 1] = {param<Params, Chosen>::desc()...};
    static constexpr SpecialisationEntry entry{FName.str, names, desc, n, &run_specialisation<Chosen, Kernel, Params...>};
    return call_specialisation(entry, self, args, nargsf, kwnames);
}

template <class RoleList>
struct role_sizes;
template <class... Roles>
struct role_sizes<roles<Roles...>> {
    static constexpr size_t count = sizeof...(Roles);
    static constexpr size_t sizes[count ? count : 1] = {Roles::types::size...};
    static constexpr size_t combinations = (Roles::types::size * ... * size_t{1});
    template <size_t K>
    static constexpr size_t stride() {
        size_t s = 1;
        for (size_t j = K + 1; j < count; ++j) s *= sizes[j];
        return s;
    }
};

// The role types of combination C (role 0 varying slowest).
template <size_t C, class RoleList, class Seq>
struct combination;
template <size_t C, class... Roles, size_t... K>
struct combination<C, roles<Roles...>, std::index_sequence<K...>> {
    using S = role_sizes<roles<Roles...>>;
    using type = type_list<typename nth<(C / S::template stride<K>()) % S::sizes[K], typename Roles::types>::type...>;
};

template <class P>
constexpr int dims_of() {
    if constexpr (requires { P::dims; })
        return P::dims;
    else
        return 1;
}

template <class RoleList, class... Params>
struct deciding;
template <class... Roles, class... Params>
struct deciding<roles<Roles...>, Params...> {
    static constexpr int param_roles[sizeof...(Params) ? sizeof...(Params) : 1] = {
        param_meta<Params>::role...};
    static constexpr int param_dims[sizeof...(Params) ? sizeof...(Params) : 1] = {
        dims_of<param_meta<Params>>()...};
    static constexpr Py_ssize_t first_of(int k) {
        for (size_t j = 0; j < sizeof...(Params); ++j)
            if (param_roles[j] == k) return static_cast<Py_ssize_t>(j);
        return -1;
    }
    // Dimensions of the array that decides role k.
    static constexpr int ndim_of(int k) {
        Py_ssize_t j = first_of(k);
        return j >= 0 ? param_dims[j] : 1;
    }
};

template <Name FName, class RoleList, class Kernel, class... Params>
struct FunctionDef;
template <Name FName, class... Roles, class Kernel, class... Params>
struct FunctionDef<FName, roles<Roles...>, Kernel, Params...> {
    using S = role_sizes<roles<Roles...>>;
    using Decide = deciding<roles<Roles...>, Params...>;
    static constexpr size_t num_roles = sizeof...(Roles);
    static constexpr const char* names[sizeof...(Params) ? sizeof...(Params) : 1] = {
        param_meta<Params>::name...};

    template <size_t... K>
    static constexpr std::array<RoleInfo, num_roles ? num_roles : 1> make_roles(std::index_sequence<K...>) {
        if constexpr (num_roles == 0) {
            return {RoleInfo{-1, nullptr, 0}};
        } else {
            return {RoleInfo{Decide::first_of(static_cast<int>(K)), role_types<typename Roles::types>::value,
                             Roles::types::size, Decide::ndim_of(static_cast<int>(K))}...};
        }
    }
    static constexpr auto role_infos = make_roles(std::make_index_sequence<num_roles>{});
    static constexpr bool every_role_decided() {
        for (size_t k = 0; k < num_roles; ++k)
            if (Decide::first_of(static_cast<int>(k)) < 0) return false;
        return true;
    }
    static_assert(every_role_decided(), "every role needs a deciding parameter");

    template <size_t... C>
    static constexpr std::array<vectorcallfunc, sizeof...(C)> make_specialisations(std::index_sequence<C...>) {
        return {&specialisation_call<FName,
                                     typename combination<C, roles<Roles...>, std::make_index_sequence<num_roles>>::type,
                                     Kernel, Params...>...};
    }
    static constexpr auto calls = make_specialisations(std::make_index_sequence<S::combinations>{});

    static constexpr FunctionInfo info() {
        return {FName.str,   nullptr, static_cast<Py_ssize_t>(sizeof...(Params)), names, num_roles, role_infos.data(),
                calls.size(), calls.data()};
    }
};

}  // namespace detail

// The roles and parameters of functions that share one argument list.
template <class RoleList, class... Params>
struct signature {};

namespace detail {
template <Name FName, class Kernel, class RoleList, class... Params>
struct define_from {
    static constexpr FunctionInfo info() { return FunctionDef<FName, RoleList, Kernel, Params...>::info(); }
};
template <Name FName, class Kernel, class RoleList, class... Params>
struct define_from<FName, Kernel, signature<RoleList, Params...>> {
    static constexpr FunctionInfo info() { return FunctionDef<FName, RoleList, Kernel, Params...>::info(); }
};
}  // namespace detail

// Declares a function (see the top of this file): define_function<name, roles<...>, params...>,
// or define_function<name, signature<roles<...>, params...>> for an argument list that several
// functions share. With no roles the function is not type-generic.
template <Name FName, class RoleListOrSignature, class... Params, class Kernel>
constexpr FunctionInfo define_function(Kernel) {
    return detail::define_from<FName, Kernel, RoleListOrSignature, Params...>::info();
}

// The functions that one translation unit defines; the module's definition lists the tables.
using FunctionTable = std::span<const FunctionInfo>;

// Adapts a kernel template for define_function: its template parameters are the leading ones
// given here (if any), then the role types in role order. VARDLE_KERNEL(row_index, true) calls
// row_index<true, RoleTypes...>(args...).
#define VARDLE_KERNEL(kernel, ...)                                                                   \
    []<class... RoleTypes_>(::vardle::type_list<RoleTypes_...>, auto&&... args_) -> decltype(auto) { \
        return kernel<__VA_ARGS__ __VA_OPT__(, ) RoleTypes_...>(args_...);                         \
    }
// Adapts a plain (not type-generic) kernel function.
#define VARDLE_PLAIN_KERNEL(...) \
    [](::vardle::type_list<>, auto&&... args_) -> decltype(auto) { return __VA_ARGS__(args_...); }

namespace detail {

inline PyObject* generic_call(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    auto* f = reinterpret_cast<FunctionObject*>(self);
    const FunctionInfo& info = *f->info;
    Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    try {
        size_t combination = 0;
        bool undecided = false;
        for (size_t k = 0; k < info.num_roles; ++k) {
            const RoleInfo& role = info.roles[k];
            PyObject* value =
                find_argument(role.deciding_parameter, info.param_names[role.deciding_parameter], args, nargs, kwnames);
            if (!value) {
                PyErr_Format(PyExc_TypeError, "Expected at least %zd argument%.1s, got %zd", info.num_params,
                             info.num_params == 1 ? "" : "s", nargs);
                raise_pending();
            }
            int t = decide_role(value, role);
            if (t < 0) undecided = true;
            combination = combination * role.num_types + static_cast<size_t>(t < 0 ? 0 : t);
        }
        if (undecided) {
            PyErr_SetString(PyExc_TypeError, info.num_roles == 1 ? "No matching signature found"
                                                                 : "Function call with ambiguous argument types");
            raise_pending();
        }
        PyObject* specialisation = PyTuple_GET_ITEM(f->specialisations, combination);
        return info.specialisations[combination](specialisation, args, nargsf, kwnames);
    } catch (...) {
        fail_with_traceback(module_name_of(self), qualname_of(self));
    }
    return nullptr;
}

inline void function_dealloc(PyObject* self) {
    auto* f = reinterpret_cast<FunctionObject*>(self);
    Py_XDECREF(f->qualname);
    Py_XDECREF(f->module_name);
    Py_XDECREF(f->param_names);
    Py_XDECREF(f->signatures);
    Py_XDECREF(f->specialisations);
    Py_XDECREF(f->defaults);
    Py_TYPE(self)->tp_free(self);
}

inline PyObject* function_get_name(PyObject* self, void*) {
    return PyUnicode_FromString(reinterpret_cast<FunctionObject*>(self)->info->name);
}
inline PyObject* function_get_qualname(PyObject* self, void*) {
    return function_get_name(self, nullptr);
}
inline PyObject* function_get_module(PyObject* self, void*) {
    return Py_NewRef(reinterpret_cast<FunctionObject*>(self)->module_name);
}
inline PyObject* function_get_doc(PyObject* self, void*) {
    const char* doc = reinterpret_cast<FunctionObject*>(self)->info->doc;
    if (!doc) Py_RETURN_NONE;
    return PyUnicode_FromString(doc);
}
inline PyObject* function_get_signatures(PyObject* self, void*) {
    auto* f = reinterpret_cast<FunctionObject*>(self);
    if (!f->signatures) {
        PyErr_SetString(PyExc_AttributeError, "__signatures__");
        return nullptr;
    }
    return Py_NewRef(f->signatures);
}
// Functions without ParameterDefaults have none of the three attributes below.
inline const ParameterDefaults* defaults_or_raise(PyObject* self, const char* attribute) {
    auto* f = reinterpret_cast<FunctionObject*>(self);
    if (!f->info->defaults)
        PyErr_Format(PyExc_AttributeError, "'%.50s' object has no attribute '%s'", Py_TYPE(self)->tp_name, attribute);
    return f->info->defaults;
}
// The defaults of parameters [first, last) as a tuple, or as a dict by name; None when there are none.
inline PyObject* function_defaults_of(PyObject* self, Py_ssize_t first, Py_ssize_t last, bool by_name) {
    auto* f = reinterpret_cast<FunctionObject*>(self);
    const Py_ssize_t required = f->info->defaults->num_required;
    if (first >= last) Py_RETURN_NONE;
    if (!by_name) return PyTuple_GetSlice(f->defaults, first - required, last - required);
    Ref dict(PyDict_New());
    if (!dict) return nullptr;
    for (Py_ssize_t j = first; j < last; ++j)
        if (PyDict_SetItem(dict.get(), PyTuple_GET_ITEM(f->param_names, j), PyTuple_GET_ITEM(f->defaults, j - required)) != 0)
            return nullptr;
    return dict.release();
}
inline PyObject* function_get_defaults(PyObject* self, void*) {
    const ParameterDefaults* d = defaults_or_raise(self, "__defaults__");
    return d ? function_defaults_of(self, d->num_required, d->num_positional, false) : nullptr;
}
inline PyObject* function_get_kwdefaults(PyObject* self, void*) {
    const ParameterDefaults* d = defaults_or_raise(self, "__kwdefaults__");
    if (!d) return nullptr;
    auto* f = reinterpret_cast<FunctionObject*>(self);
    return function_defaults_of(self, d->num_positional, f->info->num_params, true);
}
inline PyObject* function_get_annotations(PyObject* self, void*) {
    const ParameterDefaults* d = defaults_or_raise(self, "__annotations__");
    if (!d) return nullptr;
    auto* f = reinterpret_cast<FunctionObject*>(self);
    Ref dict(PyDict_New());
    if (!dict) return nullptr;
    for (size_t j = 0; j < d->annotations.size(); ++j) {
        if (!d->annotations[j]) continue;
        const bool result = static_cast<Py_ssize_t>(j) == f->info->num_params;
        Ref value(PyUnicode_FromString(d->annotations[j]));
        if (!value) return nullptr;
        const int set = result ? PyDict_SetItemString(dict.get(), "return", value.get())
                               : PyDict_SetItem(dict.get(), PyTuple_GET_ITEM(f->param_names, j), value.get());
        if (set != 0) return nullptr;
    }
    return dict.release();
}

inline PyObject* function_repr(PyObject* self) {
    auto* f = reinterpret_cast<FunctionObject*>(self);
    return PyUnicode_FromFormat("<function %U>", f->qualname);
}

inline PyGetSetDef function_getset[] = {
    {"__name__", function_get_name, nullptr, nullptr, nullptr},
    {"__qualname__", function_get_qualname, nullptr, nullptr, nullptr},
    {"__module__", function_get_module, nullptr, nullptr, nullptr},
    {"__doc__", function_get_doc, nullptr, nullptr, nullptr},
    {"__signatures__", function_get_signatures, nullptr, nullptr, nullptr},
    {"__defaults__", function_get_defaults, nullptr, nullptr, nullptr},
    {"__kwdefaults__", function_get_kwdefaults, nullptr, nullptr, nullptr},
    {"__annotations__", function_get_annotations, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

inline PyTypeObject function_type = [] {
    PyTypeObject t;
    std::memset(&t, 0, sizeof t);
    Py_SET_REFCNT(&t, 1);
    t.tp_name = "vardle_function";
    t.tp_basicsize = sizeof(FunctionObject);
    t.tp_dealloc = function_dealloc;
    t.tp_vectorcall_offset = offsetof(FunctionObject, vectorcall);
    t.tp_repr = function_repr;
    t.tp_call = PyVectorcall_Call;
    t.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_VECTORCALL;
    t.tp_getset = function_getset;
    return t;
}();

inline Ref new_function_object(const FunctionInfo& info, vectorcallfunc call, PyObject* module_name,
                               PyObject* qualname, PyObject* param_names, PyObject* defaults) {
    auto* f = PyObject_New(FunctionObject, &function_type);
    if (!f) raise_pending();
    f->vectorcall = call;
    f->info = &info;
    f->qualname = Py_NewRef(qualname);
    f->module_name = Py_NewRef(module_name);
    f->param_names = Py_NewRef(param_names);
    f->signatures = nullptr;
    f->specialisations = nullptr;
    f->defaults = Py_XNewRef(defaults);
    return Ref(reinterpret_cast<PyObject*>(f));
}

inline std::string signature_key(const FunctionInfo& info, size_t combination) {
    std::string key;
    size_t rest = combination;
    for (size_t k = info.num_roles; k-- > 0;) {
        const RoleInfo& role = info.roles[k];
        std::string part = role.types[rest % role.num_types].key;
        rest /= role.num_types;
        key = k + 1 < info.num_roles ? part + "|" + key : part;
    }
    return key;
}

// The tuple of the optional parameters' defaults (an empty Ref without ParameterDefaults).
inline Ref default_values(const FunctionInfo& info) {
    const ParameterDefaults* d = info.defaults;
    if (!d) return Ref();
    const Py_ssize_t num_optional = info.num_params - d->num_required;
    bool consistent = d->num_required <= d->num_positional && d->num_positional <= info.num_params &&
                      static_cast<Py_ssize_t>(d->values.size()) == num_optional &&
                      (d->annotations.empty() || static_cast<Py_ssize_t>(d->annotations.size()) == info.num_params + 1);
    for (size_t k = 0; k < info.num_roles; ++k) consistent &= info.roles[k].deciding_parameter < d->num_required;
    if (!consistent) raise(RuntimeError, format("%s() declares defaults that do not fit its parameters", info.name));
    Ref values(PyTuple_New(num_optional));
    if (!values) raise_pending();
    for (Py_ssize_t j = 0; j < num_optional; ++j) {
        const DefaultValue& v = d->values[static_cast<size_t>(j)];
        PyObject* value = nullptr;
        switch (v.kind) {
            case DefaultValue::Kind::none: value = Py_NewRef(Py_None); break;
            case DefaultValue::Kind::integer: value = PyLong_FromLongLong(v.integer); break;
            case DefaultValue::Kind::real: value = PyFloat_FromDouble(v.real); break;
            case DefaultValue::Kind::text: value = PyUnicode_FromString(v.text); break;
        }
        if (!value) raise_pending();
        PyTuple_SET_ITEM(values.get(), j, value);
    }
    return values;
}

}  // namespace detail

// Creates the Python object of a function of module `module_name` ("vardle.x86_64_vN.<module>").
inline Ref make_function(const FunctionInfo& info, PyObject* module_name) {
    if (PyType_Ready(&detail::function_type) != 0) raise_pending();
    Ref qualname(PyUnicode_FromFormat("%U.%s", module_name, info.name));
    Ref names(PyTuple_New(info.num_params));
    if (!qualname || !names) raise_pending();
    for (Py_ssize_t j = 0; j < info.num_params; ++j) {
        PyObject* name = PyUnicode_InternFromString(info.param_names[j]);
        if (!name) raise_pending();
        PyTuple_SET_ITEM(names.get(), j, name);
    }
    Ref defaults = detail::default_values(info);
    if (info.num_roles == 0)
        return detail::new_function_object(info, info.specialisations[0], module_name, qualname.get(), names.get(),
                                           defaults.get());

    Ref generic = detail::new_function_object(info, detail::generic_call, module_name, qualname.get(), names.get(),
                                              defaults.get());
    Ref signatures(PyDict_New());
    Ref specialisations(PyTuple_New(static_cast<Py_ssize_t>(info.num_specialisations)));
    if (!signatures || !specialisations) raise_pending();
    for (size_t c = 0; c < info.num_specialisations; ++c) {
        Ref s = detail::new_function_object(info, info.specialisations[c], module_name, qualname.get(), names.get(),
                                            defaults.get());
        if (PyDict_SetItemString(signatures.get(), detail::signature_key(info, c).c_str(), s.get()) != 0)
            raise_pending();
        PyTuple_SET_ITEM(specialisations.get(), static_cast<Py_ssize_t>(c), s.release());
    }
    auto* f = reinterpret_cast<FunctionObject*>(generic.get());
    f->signatures = signatures.release();
    f->specialisations = specialisations.release();
    return generic;
}

}  // namespace vardle
