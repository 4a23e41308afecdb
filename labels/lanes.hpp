// Box and point tests of one label against all others, eight (AVX) or four (SSE) at a time: the
// tests give a bit mask, and the labels that pass are visited in index order, so the sums built
// from them are those of a plain loop. Most labels touch few others, so the visit is rare.
#pragma once

#include <immintrin.h>

#include <cmath>
#include <cstdint>

namespace vardle::labels {

namespace lanes {
#if defined(__AVX__)
using F = __m256;
inline constexpr uint32_t kW = 8;
inline F load(const float* p) { return _mm256_loadu_ps(p); }
inline F set1(float x) { return _mm256_set1_ps(x); }
inline F sub(F a, F b) { return _mm256_sub_ps(a, b); }
inline F add(F a, F b) { return _mm256_add_ps(a, b); }
inline F abs(F a) { return _mm256_andnot_ps(_mm256_set1_ps(-0.0f), a); }
// Lane bits of a > b (false for NaN), and of !(a > b) (true for NaN).
inline unsigned greater(F a, F b) { return static_cast<unsigned>(_mm256_movemask_ps(_mm256_cmp_ps(a, b, _CMP_GT_OQ))); }
inline unsigned not_greater(F a, F b) {
    return static_cast<unsigned>(_mm256_movemask_ps(_mm256_cmp_ps(a, b, _CMP_NGT_UQ)));
}
#else
using F = __m128;
inline constexpr uint32_t kW = 4;
inline F load(const float* p) { return _mm_loadu_ps(p); }
inline F set1(float x) { return _mm_set1_ps(x); }
inline F sub(F a, F b) { return _mm_sub_ps(a, b); }
inline F add(F a, F b) { return _mm_add_ps(a, b); }
inline F abs(F a) { return _mm_andnot_ps(_mm_set1_ps(-0.0f), a); }
inline unsigned greater(F a, F b) { return static_cast<unsigned>(_mm_movemask_ps(_mm_cmpgt_ps(a, b))); }
inline unsigned not_greater(F a, F b) { return static_cast<unsigned>(_mm_movemask_ps(_mm_cmpngt_ps(a, b))); }
#endif

// Calls visit(t) for every set bit of `mask`, lowest first, as label first + bit.
template <class Visit>
inline void visit_bits(unsigned mask, uint32_t first, Visit&& visit) {
    while (mask) {
        visit(first + static_cast<uint32_t>(__builtin_ctz(mask)));
        mask &= mask - 1;
    }
}
}  // namespace lanes

// visit(t), in index order, for every box t ≠ k that overlaps the box at (x, y) with half sizes
// (hw, hh): hw + hw_t > |x − x_t| and hh + hh_t > |y − y_t|.
template <class Visit>
inline void for_each_overlap(const float* cx, const float* cy, const float* hws, const float* hhs, uint32_t n,
                             float x, float y, float hw, float hh, uint32_t k, Visit&& visit) {
    using namespace lanes;
    const F vx = set1(x), vy = set1(y), vhw = set1(hw), vhh = set1(hh);
    uint32_t t = 0;
    for (; t + kW <= n; t += kW) {
        unsigned mask = greater(add(vhw, load(hws + t)), abs(sub(vx, load(cx + t)))) &
                        greater(add(vhh, load(hhs + t)), abs(sub(vy, load(cy + t))));
        if (k - t < kW) mask &= ~(1u << (k - t));
        visit_bits(mask, t, visit);
    }
    for (; t < n; ++t)
        if (t != k && hw + hws[t] > std::fabs(x - cx[t]) && hh + hhs[t] > std::fabs(y - cy[t])) visit(t);
}

// The first box l in [start, n) that overlaps the box at (x, y) with half sizes (hw, hh) along
// both axes, (hw + hw_l) − |x − x_l| > 0 and (hh + hh_l) − |y − y_l| > 0; n when there is none.
inline uint32_t first_overlap(const float* cx, const float* cy, const float* hws, const float* hhs, uint32_t start,
                              uint32_t n, float x, float y, float hw, float hh) {
    using namespace lanes;
    const F vx = set1(x), vy = set1(y), vhw = set1(hw), vhh = set1(hh), zero = set1(0.0f);
    uint32_t l = start;
    for (; l + kW <= n; l += kW) {
        const unsigned mask = greater(sub(add(vhw, load(hws + l)), abs(sub(vx, load(cx + l)))), zero) &
                              greater(sub(add(vhh, load(hhs + l)), abs(sub(vy, load(cy + l)))), zero);
        if (mask) return l + static_cast<uint32_t>(__builtin_ctz(mask));
    }
    for (; l < n; ++l)
        if ((hw + hws[l]) - std::fabs(x - cx[l]) > 0.0f && (hh + hhs[l]) - std::fabs(y - cy[l]) > 0.0f) return l;
    return n;
}

// visit(t), in index order, for every point t not farther than (reach_x, reach_y) from (x, y)
// along each axis: !(|x − px_t| > reach_x) and !(|y − py_t| > reach_y), so NaN offsets pass.
template <class Visit>
inline void for_each_near(const float* px, const float* py, uint32_t n, float x, float y, float reach_x,
                          float reach_y, Visit&& visit) {
    using namespace lanes;
    const F vx = set1(x), vy = set1(y), rx = set1(reach_x), ry = set1(reach_y);
    uint32_t t = 0;
    for (; t + kW <= n; t += kW) {
        const unsigned mask = not_greater(abs(sub(vx, load(px + t))), rx) & not_greater(abs(sub(vy, load(py + t))), ry);
        visit_bits(mask, t, visit);
    }
    for (; t < n; ++t)
        if (!(std::fabs(x - px[t]) > reach_x) && !(std::fabs(y - py[t]) > reach_y)) visit(t);
}

}  // namespace vardle::labels
