// The platform operations that the modules of one level bind at import: thread ranges over
// index pointers, random streams, norms, BLAS wrappers, a bounded max-heap, distance tiles and
// label counts. None of them touches interpreter objects, keeps state or raises.
#include "../common/binding/module.hpp"
#include "../common/blas.hpp"
#include "../common/simd.hpp"
#include "../common/team.hpp"

#include <omp.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <utility>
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
// BLAS: SciPy's (common/blas.hpp), bound when a module that uses basekit's sgemm or sgemv is
// imported (bind_blas, with the lock held), so that importing basekit itself stays light.

int bind_blas() {
    try {
        if (!blas::bound_sgemm || !blas::bound_sgemv)
            bind_native_table(blas::scipy_blas.module, blas::scipy_blas.attribute, blas::scipy_blas.imports);
        return 0;
    } catch (...) {
        set_python_error(current_error());
        return -1;
    }
}

// Every caller bound sgemm or sgemv through the frame, which ran bind_blas at its import; an
// unbound table here means a module skipped that step, which no call can recover from.
void require_blas() {
    if (blas::bound_sgemm && blas::bound_sgemv) return;
    GilLock gil;
    if (bind_blas() != 0) {
        PyErr_WriteUnraisable(nullptr);
        std::abort();
    }
}

void sgemm(char transa, char transb, int m, int n, int k, float alpha, const float* A, int lda, const float* B, int ldb,
           float beta, float* C, int ldc) {
    require_blas();
    blas::sgemm(transa, transb, m, n, k, alpha, A, lda, B, ldb, beta, C, ldc);
}

void sgemv(char trans, int m, int n, float alpha, const float* A, int lda, const float* x, int incx, float beta,
           float* y, int incy) {
    require_blas();
    blas::sgemv(trans, m, n, alpha, A, lda, x, incx, beta, y, incy);
}

// ---------------------------------------------------------------------------------------------
// A max-heap of (index, distance) pairs on the distance, root at 0.

// Moves (moving_idx, moving_dist) down from `pos` to its place among the first `size` pairs.
// The larger child is chosen without a branch (the right one only when strictly larger), so
// that a sift costs one unpredictable branch, where it stops.
void sift_down(uint32_t* idx, float* dist, uint32_t size, uint32_t pos, uint32_t moving_idx, float moving_dist) {
    for (uint32_t left = 2 * pos + 1; left + 1 < size; left = 2 * pos + 1) {
        const float l = dist[left], r = dist[left + 1];
        const bool right = r > l;
        const uint32_t child = left + right;
        const float larger = right ? r : l;
        if (!(larger > moving_dist)) {
            idx[pos] = moving_idx;
            dist[pos] = moving_dist;
            return;
        }
        idx[pos] = idx[child];
        dist[pos] = larger;
        pos = child;
    }
    const uint32_t left = 2 * pos + 1;
    if (left < size && dist[left] > moving_dist) {
        idx[pos] = idx[left];
        dist[pos] = dist[left];
        pos = left;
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
// Distance tiles, out[i × ld + j] = normsB[j] − 2 ⟨A_i, B_j⟩, computed like a small GEMM: B is
// packed kNr rows at a time into a panel that holds, for each dimension, the kNr values as
// consecutive floats; a micro-kernel keeps kMr × kNr dot products in registers and adds one
// dimension after the other (fused where the level has FMA). Every dot product is that same
// sequential sum whatever its place in the tiles, so a pair's value does not depend on the other
// rows of the call. The 256-bit kernel (common/simd.hpp) also serves x86-64-v4.

namespace tiles {

using namespace simd;

constexpr uint32_t kMr = 6;       // rows of A per micro-kernel: 2 × kMr accumulators + 3 registers
constexpr uint32_t kNr = 2 * kW;  // rows of B per panel
constexpr uint32_t kKc = 256;     // dimensions per panel: 16 KiB of stack with AVX

// Rows [j0, j0 + ncols) of B, dimensions [d0, d0 + kc), into panel[d × kNr + c]; the slots of
// rows past ncols hold zeros.
void pack_panel(const float* B, size_t dims, uint32_t j0, uint32_t ncols, uint32_t d0, uint32_t kc, float* panel) {
    for (uint32_t c0 = 0; c0 < kNr; c0 += kW) {
        if (c0 + kW <= ncols) {
            const float* rows = B + (static_cast<size_t>(j0) + c0) * dims + d0;
            uint32_t d = 0;
            for (; d + kW <= kc; d += kW) {
                V r[kW];
                for (uint32_t c = 0; c < kW; ++c) r[c] = vload(rows + c * dims + d);
                transpose(r);
                for (uint32_t k = 0; k < kW; ++k) vstore(panel + (d + k) * kNr + c0, r[k]);
            }
            for (; d < kc; ++d)
                for (uint32_t c = 0; c < kW; ++c) panel[d * kNr + c0 + c] = rows[c * dims + d];
        } else {
            for (uint32_t c = c0; c < c0 + kW; ++c) {
                if (c < ncols) {
                    const float* row = B + (static_cast<size_t>(j0) + c) * dims + d0;
                    for (uint32_t d = 0; d < kc; ++d) panel[d * kNr + c] = row[d];
                } else {
                    for (uint32_t d = 0; d < kc; ++d) panel[d * kNr + c] = 0.0f;
                }
            }
        }
    }
}

// MR ≤ kMr rows a (stride lda) against one panel, for the panel's first `ncols` rows (all kNr
// when Full): the first block of dimensions starts from zero, later ones from the sums left in
// out; the last block writes normsB[j] − 2 × sum.
template <uint32_t MR, bool First, bool Last, bool Full>
void micro_kernel(const float* a, size_t lda, const float* panel, uint32_t kc, float* out, size_t ld,
                  const float* normsB, uint32_t ncols) {
    alignas(32) float edge[kNr];
    auto padded = [&](const float* p) {
        if constexpr (Full) return p;
        for (uint32_t c = 0; c < kNr; ++c) edge[c] = c < ncols ? p[c] : 0.0f;
        return static_cast<const float*>(edge);
    };
    V acc[MR][2];
    for (uint32_t r = 0; r < MR; ++r) {
        if constexpr (First) {
            acc[r][0] = acc[r][1] = vzero();
        } else {
            const float* p = padded(out + r * ld);
            acc[r][0] = vload(p);
            acc[r][1] = vload(p + kW);
        }
    }
    for (uint32_t d = 0; d < kc; ++d) {
        const V b0 = vload(panel + d * kNr), b1 = vload(panel + d * kNr + kW);
        for (uint32_t r = 0; r < MR; ++r) {
            const V x = vset1(a[r * lda + d]);
            acc[r][0] = vmadd(x, b0, acc[r][0]);
            acc[r][1] = vmadd(x, b1, acc[r][1]);
        }
    }
    if constexpr (Last) {
        // normsB − 2 × sum: the doubling is exact, so this is the one rounding of a subtraction.
        const float* p = padded(normsB);
        const V n0 = vload(p), n1 = vload(p + kW);
        for (uint32_t r = 0; r < MR; ++r) {
            acc[r][0] = vsub(n0, vadd(acc[r][0], acc[r][0]));
            acc[r][1] = vsub(n1, vadd(acc[r][1], acc[r][1]));
        }
    }
    for (uint32_t r = 0; r < MR; ++r) {
        float* o = out + r * ld;
        if constexpr (Full) {
            vstore(o, acc[r][0]);
            vstore(o + kW, acc[r][1]);
        } else {
            vstore(edge, acc[r][0]);
            vstore(edge + kW, acc[r][1]);
            for (uint32_t c = 0; c < ncols; ++c) o[c] = edge[c];
        }
    }
}

using MicroKernel = void (*)(const float*, size_t, const float*, uint32_t, float*, size_t, const float*, uint32_t);

// The micro-kernels by (rows − 1, first, last, full).
template <uint32_t... R>
constexpr auto micro_kernel_table(std::integer_sequence<uint32_t, R...>) {
    return std::array<std::array<MicroKernel, 8>, sizeof...(R)>{{{
        &micro_kernel<R + 1, false, false, false>, &micro_kernel<R + 1, false, false, true>,
        &micro_kernel<R + 1, false, true, false>, &micro_kernel<R + 1, false, true, true>,
        &micro_kernel<R + 1, true, false, false>, &micro_kernel<R + 1, true, false, true>,
        &micro_kernel<R + 1, true, true, false>, &micro_kernel<R + 1, true, true, true>}...}};
}
constexpr auto kMicroKernels = micro_kernel_table(std::make_integer_sequence<uint32_t, kMr>{});

}  // namespace tiles

void partial_distances(const float* A, const float* B, const float* normsB, float* out, uint32_t n_a, uint32_t n_b,
                       uint32_t ld, uint32_t dims) {
    using namespace tiles;
    if (n_a == 0 || n_b == 0) return;
    alignas(64) float panel[kKc * kNr];
    for (uint32_t j0 = 0; j0 < n_b; j0 += kNr) {
        const uint32_t ncols = std::min(kNr, n_b - j0);
        uint32_t d0 = 0;
        do {  // once even for dims 0, which leaves out = normsB
            const uint32_t kc = std::min(kKc, dims - d0);
            pack_panel(B, dims, j0, ncols, d0, kc, panel);
            const unsigned variant = (d0 == 0) * 4 + (d0 + kc == dims) * 2 + (ncols == kNr);
            for (uint32_t i = 0; i < n_a; i += kMr) {
                const uint32_t rows = std::min(kMr, n_a - i);
                kMicroKernels[rows - 1][variant](A + static_cast<size_t>(i) * dims + d0, dims, panel, kc,
                                                 out + static_cast<size_t>(i) * ld + j0, ld, normsB + j0, ncols);
            }
            d0 += kc;
        } while (d0 < dims);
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
    const uint32_t wanted = num_threads == 0 ? Team::default_size() : num_threads;
    // Below 64 Ki labels a thread costs more than it saves; inside another team, one thread.
    const uint64_t T = std::min<uint64_t>(wanted, n / 65536 + 1);
    if (T < 2 || omp_in_parallel()) return count_serial(labels, counts);
    const Team team = Team::exactly(static_cast<uint32_t>(T)).without_lock();
    try {
        PerThread<uint32_t> partial(team);
        team.run(
            [&](uint32_t t) {
                std::span<uint32_t> mine = partial.make(t, counts.size(), 0u);
                const ItemRange share = proportional_share(n, T, t);
                for (size_t i = share.begin; i < share.end; ++i) {
                    const L label = labels[i];
                    if (label >= 0 && static_cast<uint64_t>(label) < counts.size()) ++mine[static_cast<size_t>(label)];
                }
            },
            [&](uint32_t t) {
                if (team.stopped()) return;
                const ItemRange bins = team.share(counts.size(), t);
                for (uint64_t b = bins.begin; b < bins.end; ++b) counts[b] = partial.sum(b);
            });
    } catch (...) {
        // basekit raises nothing: without room for the per-thread tables, one thread counts.
        count_serial(labels, counts);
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
    address<BindBlasFn>(&bind_blas),
};

void export_table(PyObject* module) {
    std::vector<NativeExport> exports;
    for (int e = 0; e < num_entries; ++e)
        exports.push_back({entries[e].entry, entries[e].signature, const_cast<void*>(addresses[e])});
    export_native_table(module, table_attribute, exports);
}

}  // namespace vardle::basekit::impl

VARDLE_MODULE(basekit, vardle::ModuleDefinition{.on_start = vardle::basekit::impl::export_table});
