// The first placement stage: a force and velocity simulation in display pixels that pushes label
// boxes off one another, off the anchors and off the background points, springs a label that
// touches nothing back towards its anchor, keeps boxes in the axes and on a leash, and swaps
// labels whose leaders cross.
#pragma once

#include "bands.hpp"
#include "geometry.hpp"
#include "lanes.hpp"
#include "polls.hpp"

namespace vardle::labels {

// Per-sweep decay of the repulsion and of the spring.
inline constexpr float kRepulsionDecay = 0.99999f;
inline constexpr float kSpringDecay = 0.9999f;

struct RelaxParams {
    float padding;             // clearance between a box and a point
    float attraction;          // spring strength
    float repulsion_strength;  // label-to-label force constant before the first decay
    float min_sep2;            // floor of the squared distance in the force law
    uint32_t max_iter;         // most sweeps
    AxesRect axes;
};

namespace detail {

// The push a contact at offset (dx, dy) adds: strength / d³, doubled along the axis of the
// smaller separation, with d² floored at min_sep2 (a NaN distance too).
inline void add_push(float dx, float dy, float strength, float min_sep2, float& fx, float& fy) {
    float d2 = std::fma(dx, dx, dy * dy);
    if (!(d2 >= min_sep2)) d2 = min_sep2;
    const float f = strength / (d2 * std::sqrt(d2));
    if (std::fabs(dx) > std::fabs(dy)) {
        fx += dx * f;
        fy += 2.0f * dy * f;
    } else {
        fx += 2.0f * dx * f;
        fy += dy * f;
    }
}

}  // namespace detail

// Moves the box centres (n x 2) and updates the velocities (n x 2) in place. The anchors (n x 2),
// half sizes and rescaled widths have n entries, the background points m x 2 rows sorted by x.
inline void relax_label_positions(Matrix<float> centers_px, std::span<const float> half_width,
                                  std::span<const float> half_height, Matrix<const float> xy_px,
                                  Matrix<const float> scatter_px, std::span<const float> width,
                                  Matrix<float> velocity, const RelaxParams& p, SpacedPolls& polls) {
    const auto n = static_cast<uint32_t>(centers_px.rows);
    const auto m = static_cast<uint32_t>(scatter_px.rows);
    if (p.max_iter == 0 || n == 0) return;
    Boxes b(centers_px, xy_px, half_width, half_height);
    std::vector<float> vx(n), vy(n);
    for (uint32_t i = 0; i < n; ++i) {
        vx[i] = velocity(i, 0);
        vy[i] = velocity(i, 1);
    }
    const float padding = p.padding, min_sep2 = p.min_sep2;
    float max_reach = 0.0f;
    for (uint32_t i = 0; i < n; ++i) max_reach = std::max(max_reach, padding + b.hh[i]);
    const PointBands background(scatter_px.data, m, max_reach);
    const float reach = padding * 100.0f;
    float label_strength = kRepulsionDecay * p.repulsion_strength;
    float point_strength = reach * label_strength;
    float spring = kSpringDecay * p.attraction;

    for (uint32_t j = 1;; ++j) {
        uint32_t sweep_total = 0;
        const bool crossing_sweep = j % 5 == 0;
        for (uint32_t k = 0; k < n; ++k) {
            polls.step(2 * uint64_t{n} + 64);
            float x = b.cx[k], y = b.cy[k];
            const float hw = b.hw[k], hh = b.hh[k], ax = b.ax[k], ay = b.ay[k];
            float fx = 0.0f, fy = 0.0f;
            uint32_t c = 0;
            // Boxes that overlap this one, and anchors within padding of it.
            for_each_overlap(b.cx.data(), b.cy.data(), b.hw, b.hh, n, x, y, hw, hh, k, [&](uint32_t t) {
                detail::add_push(x - b.cx[t], y - b.cy[t], label_strength, min_sep2, fx, fy);
                ++c;
            });
            const float reach_x = padding + hw, reach_y = padding + hh;
            for_each_near(b.ax.data(), b.ay.data(), n, x, y, reach_x, reach_y, [&](uint32_t t) {
                const float dx = x - b.ax[t], dy = y - b.ay[t];
                if (!within_padding(dx, dy, hw, hh, padding)) return;
                detail::add_push(dx, dy, point_strength, min_sep2, fx, fy);
                ++c;
            });
            if (m > 0) {
                background.for_each_near(x, y, reach_x, reach_y, [&](float sx, float sy) {
                    const float dx = x - sx, dy = y - sy;
                    if (!(-reach_y <= dy && dy <= reach_y) || !within_padding(dx, dy, hw, hh, padding)) return;
                    detail::add_push(dx, dy, point_strength, min_sep2, fx, fy);
                    ++c;
                });
            }
            float pressure = 1.0f;
            if (c == 0) {
                fx = spring * (ax - x);
                fy = spring * (ay - y);
            } else {
                pressure = c <= 10 ? std::fma(static_cast<float>(c), 0.05f, 1.0f) : 1.5f;
            }
            const float damping = ((1e-6f + width[k]) * 0.7f) * pressure;
            vx[k] = std::fma(damping, vx[k], fx);
            vy[k] = std::fma(damping, vy[k], fy);
            x += vx[k];
            y += vy[k];
            x = clamp_axis(x, hw, p.axes.x0, p.axes.x1);
            y = clamp_axis(y, hh, p.axes.y0, p.axes.y1);
            // The leash: at most two half widths from the anchor.
            const float lx = x - ax, ly = y - ay;
            const float dist = std::sqrt(std::fma(lx, lx, ly * ly));
            const float leash = 2.0f * hw;
            if (dist > leash) {
                const float r = 1.0f / dist;
                x = std::fma(leash * lx, r, ax);
                y = std::fma(leash * ly, r, ay);
            }
            b.cx[k] = x;
            b.cy[k] = y;
            sweep_total += c;
            if (sweep_total == 0 || crossing_sweep) {
                for (uint32_t l = 0; l < n; ++l) {
                    if (l == k) continue;
                    if (properly_cross(b.cx[l], b.cy[l], b.ax[l], b.ay[l], b.cx[k], b.cy[k], ax, ay)) {
                        b.swap_centres(k, l);
                        ++sweep_total;
                    }
                }
            }
        }
        if (sweep_total == 0 || j >= p.max_iter) break;
        label_strength *= kRepulsionDecay;
        spring *= kSpringDecay;
        point_strength = reach * label_strength;
    }
    b.store_centres(centers_px);
    for (uint32_t i = 0; i < n; ++i) {
        velocity(i, 0) = vx[i];
        velocity(i, 1) = vy[i];
    }
}

}  // namespace vardle::labels
