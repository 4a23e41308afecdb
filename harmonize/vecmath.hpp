// float32 vectors for the per-cluster loops of Harmony, with exp, ln and pow of single-precision
// accuracy (Cephes' polynomials: within 1 ulp wherever the result is a normal float). The lanes
// are GCC vector extensions: eight in a 256-bit register on x86-64-v3 and v4, four in a 128-bit
// one on v2.
// Every lane computes the same function of its own input, so a value does not depend on its
// position in a row nor on the width the build chose.
#pragma once

#include <cstdint>
#include <cstring>
#include <limits>

namespace vardle::harmonize {

#if defined(__AVX__)
inline constexpr uint32_t kLanes = 8;
#else
inline constexpr uint32_t kLanes = 4;
#endif
typedef float VF __attribute__((vector_size(4 * kLanes)));
typedef int32_t VI __attribute__((vector_size(4 * kLanes)));

inline VF splat(float x) {
    VF v;
    for (uint32_t l = 0; l < kLanes; ++l) v[l] = x;
    return v;
}
inline VF vload(const float* p) {
    VF v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
inline void vstore(float* p, VF v) { std::memcpy(p, &v, sizeof v); }

// The first n (< kLanes) values at p, the other lanes 0.
inline VF load_head(const float* p, uint32_t n) {
    float lanes[kLanes] = {};
    std::memcpy(lanes, p, n * sizeof(float));
    return vload(lanes);
}
inline void store_head(float* p, VF v, uint32_t n) {
    float lanes[kLanes];
    vstore(lanes, v);
    std::memcpy(p, lanes, n * sizeof(float));
}
// All lanes set below lane n.
inline VI head_mask(uint32_t n) {
    VI lane;
    for (uint32_t l = 0; l < kLanes; ++l) lane[l] = static_cast<int32_t>(l);
    return lane < static_cast<int32_t>(n);
}

// where mask lanes are set: a, else b.
inline VF select(VI mask, VF a, VF b) {
    return reinterpret_cast<VF>((reinterpret_cast<VI>(a) & mask) | (reinterpret_cast<VI>(b) & ~mask));
}
inline VF keep(VI mask, VF a) { return reinterpret_cast<VF>(reinterpret_cast<VI>(a) & mask); }

inline float lane_sum(VF v) {
    float s = v[0];
    for (uint32_t l = 1; l < kLanes; ++l) s += v[l];
    return s;
}

// e^x: x = n ln 2 + r with |r| <= ln 2 / 2, e^r by Cephes' degree-6 polynomial, the power of two
// applied in two halves so that results between the largest finite float and the smallest
// subnormal round as IEEE arithmetic rounds them. NaN stays NaN.
inline VF vexp(VF x) {
    const VF inf = splat(std::numeric_limits<float>::infinity());
    VF c = select(x > splat(89.0f), splat(89.0f), x);
    c = select(c < splat(-104.0f), splat(-104.0f), c);
    // round(c log2 e), half to even, exact below 2^22.
    VF n = (c * splat(1.44269504088896341f) + splat(12582912.0f)) - splat(12582912.0f);
    n = select(n == n, n, splat(0.0f));
    VF r = c - n * splat(0.693359375f);
    r = r - n * splat(-2.12194440e-4f);
    const VF z = r * r;
    VF p = splat(1.9875691500e-4f);
    p = p * r + splat(1.3981999507e-3f);
    p = p * r + splat(8.3334519073e-3f);
    p = p * r + splat(4.1665795894e-2f);
    p = p * r + splat(1.6666665459e-1f);
    p = p * r + splat(5.0000001201e-1f);
    p = p * z + r + splat(1.0f);
    const VI e = __builtin_convertvector(n, VI);
    const VI e1 = e >> 1, e2 = e - e1;
    p = p * reinterpret_cast<VF>((e1 + 127) << 23);
    p = p * reinterpret_cast<VF>((e2 + 127) << 23);
    return select(x == inf, inf, p);
}

// ln x: x = m 2^e with m in [sqrt(1/2), sqrt(2)), ln m by Cephes' degree-9 polynomial in m - 1.
// ln 0 = -inf, ln of a negative number or NaN is NaN, ln inf = inf; subnormals are scaled first.
inline VF vlog(VF x) {
    const VI subnormal = (x < splat(1.17549435e-38f)) & (x > splat(0.0f));
    const VF scaled = select(subnormal, x * splat(8388608.0f), x);
    const VI bits = reinterpret_cast<VI>(scaled);
    VI e = ((bits >> 23) & 0xff) - 126 + (subnormal & -23);
    VF m = reinterpret_cast<VF>((bits & 0x007fffff) | 0x3f000000);  // [0.5, 1)
    const VI small = m < splat(0.707106781186547524f);
    e = e + small;  // minus 1 where set
    m = select(small, (m + m) - splat(1.0f), m - splat(1.0f));
    const VF z = m * m;
    VF y = splat(7.0376836292e-2f);
    y = y * m - splat(1.1514610310e-1f);
    y = y * m + splat(1.1676998740e-1f);
    y = y * m - splat(1.2420140846e-1f);
    y = y * m + splat(1.4249322787e-1f);
    y = y * m - splat(1.6668057665e-1f);
    y = y * m + splat(2.0000714765e-1f);
    y = y * m - splat(2.4999993993e-1f);
    y = y * m + splat(3.3333331174e-1f);
    y = y * m * z;
    const VF fe = __builtin_convertvector(e, VF);
    y = y + fe * splat(-2.12194440e-4f);
    y = y - splat(0.5f) * z;
    VF out = m + y;
    out = out + fe * splat(0.693359375f);
    const VF inf = splat(std::numeric_limits<float>::infinity());
    const VF nan = splat(std::numeric_limits<float>::quiet_NaN());
    out = select(x == inf, inf, out);
    out = select(x == splat(0.0f), -inf, out);
    out = select(x < splat(0.0f), nan, out);
    return select(x != x, x, out);
}

// b^t as e^(t ln b) for b >= 0, with b^0 = 1 for every b.
inline VF vpow(VF b, VF t) { return select(t == splat(0.0f), splat(1.0f), vexp(t * vlog(b))); }

// The same functions on one value, through lane 0.
inline float exp1(float x) { return vexp(splat(x))[0]; }
inline float log1(float x) { return vlog(splat(x))[0]; }

}  // namespace vardle::harmonize
