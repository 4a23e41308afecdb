// The native operations of `basekit`: their C++ types, table entry names and signature texts,
// shared by basekit (which exports them) and by the modules that bind them at import.
#pragma once

#include "level.hpp"

#include <cstdint>
#include <span>
#include <type_traits>

namespace vardle::basekit {

// Describes a table of function pointers through which modules call shared native operations.
// Three lists run in parallel: the Fn aliases give the C++ types, Entry numbers the operations,
// and the entries table holds their names and signature texts at the same positions. A module
// looks up the entries of an Op with entries_of and stores the addresses in bound. The inline
// wrappers at the end then cast the stored pointer back to its Fn type and call it. An entry
// therefore has to be bound before its wrapper is called.
inline constexpr const char* module_name = VARDLE_PACKAGE ".basekit";
inline constexpr const char* table_attribute = "__vardle_native__";

// The rows [start, end) of an index-pointer array that one thread handles; empty when start >= end.
struct ThreadRange {
    uint32_t start;
    uint32_t end;
};

// The state of one random stream.
using RngState = uint64_t;

// These aliases are what bound_as casts to. The compiler does not compare them with the signature
// texts in the entries table, so a changed parameter or result type has to be changed in both
// places.
template <class I>
using GetThreadOffsetFn = ThreadRange (*)(std::span<const I> indptr, uint32_t thread_index, uint32_t num_threads);
template <class I>
using GetThreadOffsetsFn = void (*)(std::span<const I> indptr, std::span<uint32_t> offsets, uint32_t num_threads);
using SrandFn = RngState (*)(uint64_t seed);
using RandFn = uint32_t (*)(RngState* state);
using RandintFn = uint32_t (*)(uint32_t n, RngState* state);
using RandomUniformFn = float (*)(RngState* state);
using RandomNormalFn = float (*)(RngState* state);
using NormFn = float (*)(std::span<const float> x);
using SgemmFn = void (*)(char transa, char transb, int m, int n, int k, float alpha, const float* A, int lda,
                         const float* B, int ldb, float beta, float* C, int ldc);
using SgemvFn = void (*)(char trans, int m, int n, float alpha, const float* A, int lda, const float* x, int incx,
                         float beta, float* y, int incy);
using BindBlasFn = int (*)();
using MaxHeapReplaceTopFn = void (*)(uint32_t* idx, float* dist, uint32_t new_idx, float new_dist, uint32_t size);
using MaxHeapPopFn = void (*)(uint32_t* idx, float* dist, uint32_t size);
using MaxHeapSortFn = void (*)(uint32_t* idx, float* dist, uint32_t size);
using PartialDistancesFn = void (*)(const float* A, const float* B, const float* normsB, float* out, uint32_t n_a,
                                    uint32_t n_b, uint32_t ld, uint32_t dims);
template <class L>
using BinCountFn = void (*)(std::span<const L> labels, std::span<uint32_t> counts, uint32_t num_threads);

// Every exported entry; variants of a type-generic operation are numbered in type order.
enum Entry : int {
    // The numbering starts at 0 and follows the rows of the entries table, so a new entry goes to
    // the same position in both. Variants of one operation stay adjacent, because entries_of
    // describes them as a first entry and a count.
    get_thread_offset_int32,
    get_thread_offset_int64,
    get_thread_offsets_int32,
    get_thread_offsets_int64,
    // The _entry suffix keeps these unscoped enumerators apart from the wrapper functions of the
    // same name, such as srand and norm, which live in the same namespace. Op is a scoped enum and
    // can use the plain names.
    srand_entry,
    rand_entry,
    randint_entry,
    random_uniform_entry,
    random_normal_entry,
    norm_entry,
    sgemm_entry,
    sgemv_entry,
    max_heap_replace_top_entry,
    max_heap_pop_entry,
    max_heap_sort_entry,
    partial_distances_entry,
    // The four variants keep the order of integer_variant, which is added to this first one to
    // select an entry.
    bin_count_nogil_int32,
    bin_count_nogil_uint32,
    bin_count_nogil_int64,
    bin_count_nogil_uint64,
    // Not an operation: binds SciPy's BLAS for sgemm and sgemv, with the interpreter lock held;
    // returns 0, or -1 with a Python exception set. Modules that bind sgemm or sgemv call it at
    // import, so that basekit itself imports SciPy only when a module needs its BLAS.
    bind_blas_entry,
    // Stays last: its value is the number of entries before it, and it sizes both the entries
    // table and bound.
    num_entries
};

struct EntryInfo {
    const char* typed_entry;  // operation and element type; null for operations with one form
    const char* entry;        // operation and variant number, or the operation's name
    const char* signature;
};

// Indexed by Entry. A surplus row does not compile, but a missing one would only leave null
// pointers in the last row, and two swapped rows would pair an operation with the wrong name and
// signature.
inline constexpr EntryInfo entries[num_entries] = {
    {"get_thread_offset[int32_t]", "get_thread_offset[0]",
     "vardle::basekit::ThreadRange (std::span<const int32_t>, uint32_t, uint32_t)"},
    {"get_thread_offset[int64_t]", "get_thread_offset[1]",
     "vardle::basekit::ThreadRange (std::span<const int64_t>, uint32_t, uint32_t)"},
    {"get_thread_offsets[int32_t]", "get_thread_offsets[0]",
     "void (std::span<const int32_t>, std::span<uint32_t>, uint32_t)"},
    {"get_thread_offsets[int64_t]", "get_thread_offsets[1]",
     "void (std::span<const int64_t>, std::span<uint32_t>, uint32_t)"},
    {nullptr, "srand", "uint64_t (uint64_t)"},
    {nullptr, "rand", "uint32_t (uint64_t *)"},
    {nullptr, "randint", "uint32_t (uint32_t, uint64_t *)"},
    {nullptr, "random_uniform", "float (uint64_t *)"},
    {nullptr, "random_normal", "float (uint64_t *)"},
    {nullptr, "norm", "float (std::span<const float>)"},
    {nullptr, "sgemm",
     "void (char, char, int, int, int, float, const float *, int, const float *, int, float, float *, int)"},
    {nullptr, "sgemv", "void (char, int, int, float, const float *, int, const float *, int, float, float *, int)"},
    {nullptr, "max_heap_replace_top", "void (uint32_t *, float *, uint32_t, float, uint32_t)"},
    {nullptr, "max_heap_pop", "void (uint32_t *, float *, uint32_t)"},
    {nullptr, "max_heap_sort", "void (uint32_t *, float *, uint32_t)"},
    {nullptr, "partial_distances",
     "void (const float *, const float *, const float *, float *, uint32_t, uint32_t, uint32_t, uint32_t)"},
    {"bin_count_nogil[int32_t]", "bin_count_nogil[0]", "void (std::span<const int32_t>, std::span<uint32_t>, uint32_t)"},
    {"bin_count_nogil[uint32_t]", "bin_count_nogil[1]",
     "void (std::span<const uint32_t>, std::span<uint32_t>, uint32_t)"},
    {"bin_count_nogil[int64_t]", "bin_count_nogil[2]", "void (std::span<const int64_t>, std::span<uint32_t>, uint32_t)"},
    {"bin_count_nogil[uint64_t]", "bin_count_nogil[3]",
     "void (std::span<const uint64_t>, std::span<uint32_t>, uint32_t)"},
    {nullptr, "bind_blas", "int (void)"},
};

// The operations a module can bind; binding one binds all its variants.
enum class Op {
    // Has no member for bind_blas, so entries_of cannot yield that entry; code that needs it has
    // to use bind_blas_entry directly.
    get_thread_offset,
    get_thread_offsets,
    srand,
    rand,
    randint,
    random_uniform,
    random_normal,
    norm,
    sgemm,
    sgemv,
    max_heap_replace_top,
    max_heap_pop,
    max_heap_sort,
    partial_distances,
    bin_count_nogil,
};

// A run of adjacent entries, [first, first + count).
struct EntrySpan {
    int first;
    int count;
};
// Maps an operation to all its variants. For example, bin_count_nogil gives first 16 and count 4,
// which covers entries 16 to 19, the int32, uint32, int64 and uint64 forms.
constexpr EntrySpan entries_of(Op op) {
    switch (op) {
        case Op::get_thread_offset: return {get_thread_offset_int32, 2};
        case Op::get_thread_offsets: return {get_thread_offsets_int32, 2};
        case Op::srand: return {srand_entry, 1};
        case Op::rand: return {rand_entry, 1};
        case Op::randint: return {randint_entry, 1};
        case Op::random_uniform: return {random_uniform_entry, 1};
        case Op::random_normal: return {random_normal_entry, 1};
        case Op::norm: return {norm_entry, 1};
        case Op::sgemm: return {sgemm_entry, 1};
        case Op::sgemv: return {sgemv_entry, 1};
        case Op::max_heap_replace_top: return {max_heap_replace_top_entry, 1};
        case Op::max_heap_pop: return {max_heap_pop_entry, 1};
        case Op::max_heap_sort: return {max_heap_sort_entry, 1};
        case Op::partial_distances: return {partial_distances_entry, 1};
        case Op::bin_count_nogil: return {bin_count_nogil_int32, 4};
    }
    // Reached only for a value that is no enumerator of Op; the empty span makes a loop over the
    // entries do nothing.
    return {0, 0};
}

// The addresses a module bound at import, by entry.
inline void* bound[num_entries] = {};

// F has to be the alias that belongs to entry e: the cast checks nothing, and calling through
// another function type is undefined. A slot that has not been filled yields a null pointer.
template <class F>
inline F bound_as(Entry e) {
    return reinterpret_cast<F>(bound[e]);
}

// The offset of T's variant within an operation that has all four integer forms. Any other type
// reaches no return, which stops compilation where the result initialises a constexpr value, as in
// bin_count_nogil.
template <class T>
constexpr int integer_variant() {
    if constexpr (std::is_same_v<T, int32_t>) return 0;
    if constexpr (std::is_same_v<T, uint32_t>) return 1;
    if constexpr (std::is_same_v<T, int64_t>) return 2;
    if constexpr (std::is_same_v<T, uint64_t>) return 3;
}

// Calls of the bound operations.
// The range is cut at the last row of indptr: a range reaching past it would make the kernels that
// trust it read and write past their arrays.
template <class I>
inline ThreadRange get_thread_offset(std::span<const I> indptr, uint32_t thread_index, uint32_t num_threads) {
    static_assert(std::is_same_v<I, int32_t> || std::is_same_v<I, int64_t>);
    // Chosen by a conditional, not by integer_variant: these operations have only two forms, and
    // the 2 that integer_variant gives for int64_t would land on get_thread_offsets_int32.
    constexpr Entry e = std::is_same_v<I, int32_t> ? get_thread_offset_int32 : get_thread_offset_int64;
    const ThreadRange range = bound_as<GetThreadOffsetFn<I>>(e)(indptr, thread_index, num_threads);
    // An index-pointer array has one entry more than it has rows. The empty case is handled apart
    // because size() - 1 would wrap around to a huge unsigned number.
    const uint64_t n = indptr.empty() ? 0 : indptr.size() - 1;
    // The smaller of row and n never exceeds row, so the cast back to 32 bits loses nothing.
    const auto cut = [n](uint32_t row) { return static_cast<uint32_t>(row < n ? row : n); };
    // With 11 entries in indptr, n is 10: a range of 8 to 12 becomes 8 to 10, and 12 to 15 becomes
    // 10 to 10, which is empty. Cutting both ends keeps their order, so an empty range stays
    // empty.
    return {cut(range.start), cut(range.end)};
}
template <class I>
inline void get_thread_offsets(std::span<const I> indptr, std::span<uint32_t> offsets, uint32_t num_threads) {
    static_assert(std::is_same_v<I, int32_t> || std::is_same_v<I, int64_t>);
    constexpr Entry e = std::is_same_v<I, int32_t> ? get_thread_offsets_int32 : get_thread_offsets_int64;
    bound_as<GetThreadOffsetsFn<I>>(e)(indptr, offsets, num_threads);
}
// Returns the state by value. The caller keeps it and passes its address to the drawing functions
// below, so separate streams need separate states.
inline RngState srand(uint64_t seed) { return bound_as<SrandFn>(srand_entry)(seed); }
inline uint32_t rand(RngState* state) { return bound_as<RandFn>(rand_entry)(state); }
inline uint32_t randint(uint32_t n, RngState* state) { return bound_as<RandintFn>(randint_entry)(n, state); }
inline float random_uniform(RngState* state) { return bound_as<RandomUniformFn>(random_uniform_entry)(state); }
inline float random_normal(RngState* state) { return bound_as<RandomNormalFn>(random_normal_entry)(state); }
inline float norm(std::span<const float> x) { return bound_as<NormFn>(norm_entry)(x); }
inline void sgemm(char transa, char transb, int m, int n, int k, float alpha, const float* A, int lda, const float* B,
                  int ldb, float beta, float* C, int ldc) {
    bound_as<SgemmFn>(sgemm_entry)(transa, transb, m, n, k, alpha, A, lda, B, ldb, beta, C, ldc);
}
inline void sgemv(char trans, int m, int n, float alpha, const float* A, int lda, const float* x, int incx, float beta,
                  float* y, int incy) {
    bound_as<SgemvFn>(sgemv_entry)(trans, m, n, alpha, A, lda, x, incx, beta, y, incy);
}
inline void max_heap_replace_top(uint32_t* idx, float* dist, uint32_t new_idx, float new_dist, uint32_t size) {
    bound_as<MaxHeapReplaceTopFn>(max_heap_replace_top_entry)(idx, dist, new_idx, new_dist, size);
}
inline void max_heap_pop(uint32_t* idx, float* dist, uint32_t size) {
    bound_as<MaxHeapPopFn>(max_heap_pop_entry)(idx, dist, size);
}
inline void max_heap_sort(uint32_t* idx, float* dist, uint32_t size) {
    bound_as<MaxHeapSortFn>(max_heap_sort_entry)(idx, dist, size);
}
inline void partial_distances(const float* A, const float* B, const float* normsB, float* out, uint32_t n_a,
                              uint32_t n_b, uint32_t ld, uint32_t dims) {
    bound_as<PartialDistancesFn>(partial_distances_entry)(A, B, normsB, out, n_a, n_b, ld, dims);
}
template <class L>
inline void bin_count_nogil(std::span<const L> labels, std::span<uint32_t> counts, uint32_t num_threads) {
    // For int64_t labels this is 16 + 2 = 18, bin_count_nogil_int64. Being constexpr, the choice
    // costs nothing at run time and rejects unsupported label types during compilation.
    constexpr Entry e = static_cast<Entry>(bin_count_nogil_int32 + integer_variant<L>());
    bound_as<BinCountFn<L>>(e)(labels, counts, num_threads);
}

}  // namespace vardle::basekit
