// What both placement stages share: label boxes in structure-of-arrays form, the axes rectangle,
// segment crossings, the search of the x-sorted background points, and the contact and clamp tests.
#pragma once

#include "../common/arrays.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

namespace vardle::labels {

// The axes rectangle in display pixels: left, bottom, right, top.
struct AxesRect {
    float x0, y0, x1, y1;
};

// The label boxes as the loops read them: centres and anchors in separate x and y arrays, so that
// a box test over all labels loads eight labels at a time. The caller's n x 2 rows are copied in
// once and the centres copied back once (store_centres).
struct Boxes {
    uint32_t n;
    std::vector<float> cx, cy, ax, ay;
    const float* hw;  // padded half sizes
    const float* hh;

    Boxes(Matrix<const float> centres, Matrix<const float> anchors, std::span<const float> half_width,
          std::span<const float> half_height)
        : n(static_cast<uint32_t>(centres.rows)), cx(n), cy(n), ax(n), ay(n), hw(half_width.data()),
          hh(half_height.data()) {
        for (uint32_t i = 0; i < n; ++i) {
            cx[i] = centres(i, 0);
            cy[i] = centres(i, 1);
            ax[i] = anchors(i, 0);
            ay[i] = anchors(i, 1);
        }
    }
    void store_centres(Matrix<float> centres) const {
        for (uint32_t i = 0; i < n; ++i) {
            centres(i, 0) = cx[i];
            centres(i, 1) = cy[i];
        }
    }
    void swap_centres(uint32_t k, uint32_t l) {
        std::swap(cx[k], cx[l]);
        std::swap(cy[k], cy[l]);
    }
};

// u.x·v.y − u.y·v.x with the first product fused into the second.
inline float cross(float ux, float uy, float vx, float vy) { return std::fma(ux, vy, -(uy * vx)); }

// Whether the segments (p1, q1) and (p2, q2) properly cross: each straddles the other's line
// strictly, so touching or collinear segments do not count.
inline bool properly_cross(float p1x, float p1y, float q1x, float q1y, float p2x, float p2y, float q2x, float q2y) {
    const float d1x = q1x - p1x, d1y = q1y - p1y, d2x = q2x - p2x, d2y = q2y - p2y;
    const float o1 = cross(d1x, d1y, p2x - p1x, p2y - p1y), o2 = cross(d1x, d1y, q2x - p1x, q2y - p1y);
    const float o3 = cross(d2x, d2y, p1x - p2x, p1y - p2y), o4 = cross(d2x, d2y, q1x - p2x, q1y - p2y);
    return o1 * o2 < 0.0f && o3 * o4 < 0.0f;
}

// A box centre coordinate kept inside [lo + half, hi − half]; the lower bound is tested first, so
// a box wider than the range ends at the upper bound unless it lies below the lower one.
inline float clamp_axis(float v, float half, float lo, float hi) {
    if (lo + half > v) return lo + half;
    if (hi - half < v) return hi - half;
    return v;
}

// Background points: m rows of (x, y), sorted by x. The index of the first point whose x is not
// below `lo`.
inline uint32_t first_point_from(const float* points, uint32_t m, float lo) {
    uint32_t a = 0, b = m;
    while (a < b) {
        const uint32_t mid = a + (b - a) / 2;
        if (lo > points[2 * size_t{mid}])
            a = mid + 1;
        else
            b = mid;
    }
    return a;
}

// Whether a point at offset (dx, dy) from a box's centre lies within `padding` of the box (half
// sizes hw, hh) measured to the box with quarter-circle corners.
inline bool within_padding(float dx, float dy, float hw, float hh, float padding) {
    const float rx = std::max(std::fabs(dx) - hw, 0.0f), ry = std::max(std::fabs(dy) - hh, 0.0f);
    return padding * padding >= std::fma(rx, rx, ry * ry);
}

// Whether a point at offset (dx, dy) from a box's centre lies strictly inside the box.
inline bool strictly_inside(float dx, float dy, float hw, float hh) { return hw > std::fabs(dx) && hh > std::fabs(dy); }

}  // namespace vardle::labels
