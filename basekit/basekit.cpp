// The platform operations that the modules of one level bind at import: thread ranges over
// index pointers, random streams, norms, BLAS wrappers, a bounded max-heap, distance tiles and
// label counts. None of them touches interpreter objects, keeps state or raises.
#include "../common/module.hpp"
#include "../common/parallel.hpp"

#include <dlfcn.h>
#include <omp.h>

#include <algorithm>
#include <cmath>
#include <mutex>
#include <vector>

namespace vardle::basekit::impl {

// ---------------------------------------------------------------------------------------------
// Thread ranges. Boundaries are balanced by stored entries, each row also counting as one entry
// so that runs of empty rows are spread too. A boundary is a binary search for the first row
// whose prefix weight reaches the target; binary search is monotone in the target for any input,
// so the ranges are contiguous, disjoint and ascending even for row pointers that decrease.

template <class I>
uint32_t boundary(std::span<const I> indptr, uint32_t t, uint32_t T) {
    if (indptr.size() < 2 || T == 0) return 0;
    const uint64_t n = indptr.size() - 1;
    if (t == 0) return 0;
    if (t >= T) return static_cast<uint32_t>(n);
    const __int128 base = indptr[0];
    auto weight = [&](uint64_t row) -> unsigned __int128 {
        // Entries before `row` plus the rows themselves; negative differences (corrupt input)
        // count as zero entries. The difference of two pointers of any values fits in 128 bits.
        const __int128 entries = static_cast<__int128>(indptr[row]) - base;
        return static_cast<unsigned __int128>(entries > 0 ? entries : 0) + row;
    };
    const unsigned __int128 target = weight(n) * t / T;
    uint64_t lo = 0, count = n;  // lower_bound over rows 0 ... n - 1
    while (count > 0) {
        uint64_t step = count / 2, mid = lo + step;
        if (weight(mid) < target) {
            lo = mid + 1;
            count -= step + 1;
        } else {
            count = step;
        }
    }
    return static_cast<uint32_t>(lo);
}

template <class I>
ThreadRange get_thread_offset(std::span<const I> indptr, uint32_t thread_index, uint32_t num_threads) {
    const uint32_t end = thread_index < num_threads ? boundary(indptr, thread_index + 1, num_threads)
                                                    : boundary(indptr, num_threads, num_threads);
    return {boundary(indptr, thread_index, num_threads), end};
}

template <class I>
void get_thread_offsets(std::span<const I> indptr, std::span<uint32_t> offsets, uint32_t num_threads) {
    for (uint64_t t = 0; t <= num_threads && t < offsets.size(); ++t)
        offsets[t] = boundary(indptr, static_cast<uint32_t>(t), num_threads);
}

// ---------------------------------------------------------------------------------------------
// Random streams: PCG32 (the XSH-RR output of a 64-bit linear congruential state, O'Neill 2014)
// with its state seeded through splitmix64, so that consecutive seeds give unrelated streams.

constexpr uint64_t kPcgMultiplier = 6364136223846793005ULL;
constexpr uint64_t kPcgIncrement = 1442695040888963407ULL;

RngState srand(uint64_t seed) {
    uint64_t z = seed + 0x9e3779b97f4a7c15ULL;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
}

uint32_t rand(RngState* state) {
    uint64_t old = *state;
    *state = old * kPcgMultiplier + kPcgIncrement;
    auto xorshifted = static_cast<uint32_t>(((old >> 18) ^ old) >> 27);
    auto rot = static_cast<uint32_t>(old >> 59);
    return (xorshifted >> rot) | (xorshifted << ((32 - rot) & 31));
}

// Uniform in [0, n) without bias (Lemire's multiply-and-reject).
uint32_t randint(uint32_t n, RngState* state) {
    uint64_t m = static_cast<uint64_t>(rand(state)) * n;
    auto low = static_cast<uint32_t>(m);
    if (low < n) {
        uint32_t threshold = static_cast<uint32_t>(-n) % n;
        while (low < threshold) {
            m = static_cast<uint64_t>(rand(state)) * n;
            low = static_cast<uint32_t>(m);
        }
    }
    return static_cast<uint32_t>(m >> 32);
}

float random_uniform(RngState* state) { return static_cast<float>(rand(state) >> 8) * 0x1p-24f; }

// Marsaglia's polar method; the second variate of each pair is dropped, as the state is one word.
float random_normal(RngState* state) {
    for (;;) {
        double u = (static_cast<double>(rand(state)) + 0.5) * 0x1p-31 - 1.0;
        double v = (static_cast<double>(rand(state)) + 0.5) * 0x1p-31 - 1.0;
        double s = u * u + v * v;
        if (s < 1.0 && s > 0.0) return static_cast<float>(u * std::sqrt(-2.0 * std::log(s) / s));
    }
}

// ---------------------------------------------------------------------------------------------

float norm(std::span<const float> x) {
    double sum = 0.0;
#pragma omp simd reduction(+ : sum)
    for (size_t i = 0; i < x.size(); ++i) sum += static_cast<double>(x[i]) * x[i];
    return static_cast<float>(std::sqrt(sum));
}

// ---------------------------------------------------------------------------------------------
// BLAS: the system's libblas.so.3 (OpenBLAS where installed), resolved at the first call so that
// importing basekit stays light; a plain implementation stands in when no BLAS can be loaded.

using FortranSgemm = void (*)(const char*, const char*, const int*, const int*, const int*, const float*, const float*,
                              const int*, const float*, const int*, const float*, float*, const int*);
using FortranSgemv = void (*)(const char*, const int*, const int*, const float*, const float*, const int*,
                              const float*, const int*, const float*, float*, const int*);

struct Blas {
    FortranSgemm sgemm = nullptr;
    FortranSgemv sgemv = nullptr;
};

const Blas& blas() {
    static Blas b;
    static std::once_flag once;
    std::call_once(once, [] {
        for (const char* name : {"libblas.so.3", "libopenblas.so.0"}) {
            void* lib = dlopen(name, RTLD_NOW | RTLD_LOCAL);
            if (!lib) continue;
            auto mm = reinterpret_cast<FortranSgemm>(dlsym(lib, "sgemm_"));
            auto mv = reinterpret_cast<FortranSgemv>(dlsym(lib, "sgemv_"));
            if (mm && mv) {
                b.sgemm = mm;
                b.sgemv = mv;
                return;
            }
        }
    });
    return b;
}

inline bool transposed(char t) { return t == 'T' || t == 't' || t == 'C' || t == 'c'; }

void reference_sgemm(char transa, char transb, int m, int n, int k, float alpha, const float* A, int lda,
                     const float* B, int ldb, float beta, float* C, int ldc) {
    const bool ta = transposed(transa), tb = transposed(transb);
    for (int j = 0; j < n; ++j) {
        float* c = C + static_cast<size_t>(j) * ldc;
        for (int i = 0; i < m; ++i) c[i] = beta == 0.0f ? 0.0f : beta * c[i];
        if (alpha == 0.0f) continue;
        for (int l = 0; l < k; ++l) {
            float b = tb ? B[j + static_cast<size_t>(l) * ldb] : B[l + static_cast<size_t>(j) * ldb];
            float s = alpha * b;
            for (int i = 0; i < m; ++i) {
                float a = ta ? A[l + static_cast<size_t>(i) * lda] : A[i + static_cast<size_t>(l) * lda];
                c[i] += s * a;
            }
        }
    }
}

void reference_sgemv(char trans, int m, int n, float alpha, const float* A, int lda, const float* x, int incx,
                     float beta, float* y, int incy) {
    const bool t = transposed(trans);
    const int leny = t ? n : m, lenx = t ? m : n;
    auto at = [](const float* v, int inc, int len, int i) {
        return v[static_cast<ptrdiff_t>(inc > 0 ? i : i - (len - 1)) * inc];
    };
    auto yref = [&](int i) -> float& { return y[static_cast<ptrdiff_t>(incy > 0 ? i : i - (leny - 1)) * incy]; };
    for (int i = 0; i < leny; ++i) yref(i) = beta == 0.0f ? 0.0f : beta * yref(i);
    if (alpha == 0.0f) return;
    for (int i = 0; i < leny; ++i) {
        float s = 0.0f;
        for (int j = 0; j < lenx; ++j) {
            float a = t ? A[j + static_cast<size_t>(i) * lda] : A[i + static_cast<size_t>(j) * lda];
            s += a * at(x, incx, lenx, j);
        }
        yref(i) += alpha * s;
    }
}

void sgemm(char transa, char transb, int m, int n, int k, float alpha, const float* A, int lda, const float* B, int ldb,
           float beta, float* C, int ldc) {
    if (m <= 0 || n <= 0) return;
    if (const auto f = blas().sgemm) {
        f(&transa, &transb, &m, &n, &k, &alpha, A, &lda, B, &ldb, &beta, C, &ldc);
        return;
    }
    reference_sgemm(transa, transb, m, n, k, alpha, A, lda, B, ldb, beta, C, ldc);
}

void sgemv(char trans, int m, int n, float alpha, const float* A, int lda, const float* x, int incx, float beta,
           float* y, int incy) {
    if (m < 0 || n < 0) return;
    if (const auto f = blas().sgemv) {
        f(&trans, &m, &n, &alpha, A, &lda, x, &incx, &beta, y, &incy);
        return;
    }
    reference_sgemv(trans, m, n, alpha, A, lda, x, incx, beta, y, incy);
}

// ---------------------------------------------------------------------------------------------
// A max-heap of (index, distance) pairs on the distance, root at 0.

void sift_down(uint32_t* idx, float* dist, uint32_t size, uint32_t pos, uint32_t moving_idx, float moving_dist) {
    for (;;) {
        uint32_t left = 2 * pos + 1;
        if (left >= size) break;
        uint32_t child = left;
        if (left + 1 < size && dist[left + 1] > dist[left]) child = left + 1;
        if (!(dist[child] > moving_dist)) break;
        idx[pos] = idx[child];
        dist[pos] = dist[child];
        pos = child;
    }
    idx[pos] = moving_idx;
    dist[pos] = moving_dist;
}

void max_heap_replace_top(uint32_t* idx, float* dist, uint32_t new_idx, float new_dist, uint32_t size) {
    if (size == 0) return;
    sift_down(idx, dist, size, 0, new_idx, new_dist);
}

void max_heap_pop(uint32_t* idx, float* dist, uint32_t size) {
    if (size == 0) return;
    uint32_t last = size - 1;
    uint32_t top_idx = idx[0];
    float top_dist = dist[0];
    if (last > 0) sift_down(idx, dist, last, 0, idx[last], dist[last]);
    idx[last] = top_idx;
    dist[last] = top_dist;
}

// Pops the root to the end repeatedly, leaving the pairs in ascending order of distance.
void max_heap_sort(uint32_t* idx, float* dist, uint32_t size) {
    for (uint32_t n = size; n > 1; --n) max_heap_pop(idx, dist, n);
}

// ---------------------------------------------------------------------------------------------

void partial_distances(const float* A, const float* B, const float* normsB, float* out, uint32_t n_a, uint32_t n_b,
                       uint32_t ld, uint32_t dims) {
    for (uint32_t i = 0; i < n_a; ++i) {
        const float* a = A + static_cast<size_t>(i) * dims;
        float* o = out + static_cast<size_t>(i) * ld;
        for (uint32_t j = 0; j < n_b; ++j) {
            const float* b = B + static_cast<size_t>(j) * dims;
            float dot = 0.0f;
#pragma omp simd reduction(+ : dot)
            for (uint32_t d = 0; d < dims; ++d) dot += a[d] * b[d];
            o[j] = normsB[j] - 2.0f * dot;
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Label counts. Labels at or past the end of `counts` are not counted.

template <class L>
void count_serial(std::span<const L> labels, std::span<uint32_t> counts) {
    std::fill(counts.begin(), counts.end(), 0u);
    for (L label : labels)
        if (label >= 0 && static_cast<uint64_t>(label) < counts.size()) ++counts[static_cast<size_t>(label)];
}

template <class L>
void bin_count_nogil(std::span<const L> labels, std::span<uint32_t> counts, uint32_t num_threads) {
    const size_t n = labels.size();
    uint32_t T = std::min<uint64_t>(num_threads == 0 ? static_cast<uint32_t>(omp_get_max_threads()) : num_threads,
                                    n / 65536 + 1);
    // A child forked after its parent had threads cannot start a team (see common/parallel.hpp).
    if (T < 2 || omp_in_parallel() || detail::forked_after_threads.load(std::memory_order_relaxed))
        return count_serial(labels, counts);
    std::vector<uint32_t> partial;
    try {
        partial.assign(static_cast<size_t>(T) * counts.size(), 0u);
    } catch (const std::bad_alloc&) {
        return count_serial(labels, counts);
    }
#pragma omp parallel num_threads(T)
    {
        const auto step = static_cast<uint64_t>(omp_get_num_threads());
        for (uint64_t t = static_cast<uint64_t>(omp_get_thread_num()); t < T; t += step) {
            uint32_t* mine = partial.data() + static_cast<size_t>(t) * counts.size();
            const ItemRange share = proportional_share(n, T, static_cast<uint32_t>(t));
            const size_t begin = share.begin, end = share.end;
            for (size_t i = begin; i < end; ++i) {
                L label = labels[i];
                if (label >= 0 && static_cast<uint64_t>(label) < counts.size()) ++mine[static_cast<size_t>(label)];
            }
        }
    }
    for (size_t b = 0; b < counts.size(); ++b) {
        uint32_t sum = 0;
        for (uint32_t t = 0; t < T; ++t) sum += partial[static_cast<size_t>(t) * counts.size() + b];
        counts[b] = sum;
    }
}

// ---------------------------------------------------------------------------------------------

template <class F>
void* address(F f) {
    return reinterpret_cast<void*>(f);
}

const void* const addresses[num_entries] = {
    address<GetThreadOffsetFn<int32_t>>(&get_thread_offset<int32_t>),
    address<GetThreadOffsetFn<int64_t>>(&get_thread_offset<int64_t>),
    address<GetThreadOffsetsFn<int32_t>>(&get_thread_offsets<int32_t>),
    address<GetThreadOffsetsFn<int64_t>>(&get_thread_offsets<int64_t>),
    address<SrandFn>(&srand),
    address<RandFn>(&rand),
    address<RandintFn>(&randint),
    address<RandomUniformFn>(&random_uniform),
    address<RandomNormalFn>(&random_normal),
    address<NormFn>(&norm),
    address<SgemmFn>(&sgemm),
    address<SgemvFn>(&sgemv),
    address<MaxHeapReplaceTopFn>(&max_heap_replace_top),
    address<MaxHeapPopFn>(&max_heap_pop),
    address<MaxHeapSortFn>(&max_heap_sort),
    address<PartialDistancesFn>(&partial_distances),
    address<BinCountFn<int32_t>>(&bin_count_nogil<int32_t>),
    address<BinCountFn<uint32_t>>(&bin_count_nogil<uint32_t>),
    address<BinCountFn<int64_t>>(&bin_count_nogil<int64_t>),
    address<BinCountFn<uint64_t>>(&bin_count_nogil<uint64_t>),
};

void export_table(PyObject* module) {
    std::vector<NativeExport> exports;
    for (int e = 0; e < num_entries; ++e)
        exports.push_back({entries[e].entry, entries[e].signature, const_cast<void*>(addresses[e])});
    export_native_table(module, table_attribute, exports);
}

}  // namespace vardle::basekit::impl

VARDLE_MODULE(basekit, vardle::ModuleDefinition{.on_start = vardle::basekit::impl::export_table});
