// The second placement stage: deterministic repair cycles that untangle crossing leaders, push
// boxes off other labels' leaders and off the points inside them, move a box off its own anchor to
// the nearest side that stays in the axes, and separate overlapping boxes inside the axes; and,
// when the cycles end unsettled, a last phase of crossing swaps and overlap passes alone.
#pragma once

#include "geometry.hpp"
#include "lanes.hpp"
#include "polls.hpp"

#include <immintrin.h>

namespace vardle::labels {

namespace detail {

inline constexpr uint32_t kOverlapPasses = 200;
// Leaders shorter than 1e-6 pixels (squared: the float just below 1e-12) push nothing.
inline constexpr float kShortestLeader2 = 9.9999989e-13f;
// Boxes within 0.5 pixels of a leader count as crossed and end 1.5 pixels clear of its line.
inline constexpr float kLeaderMargin = 0.5f;
inline constexpr float kLeaderClearance = 1.5f;

// The leader end of a box: the point of [c − half, c + half] nearest to the anchor coordinate a.
inline float leader_end(float c, float half, float a) {
    if (a < c - half) return c - half;
    if (c + half < a) return c + half;
    return a;
}

// 1 / sqrt(s) from the hardware estimate and one Newton–Raphson step.
inline float reciprocal_sqrt(float s) {
    const float r = _mm_cvtss_f32(_mm_rsqrt_ss(_mm_set_ss(s)));
    return -0.5f * r * (r * s * r - 3.0f);
}

// Whether the segment from a (t = 0) to e (t = 1) passes through the box [left, right] x
// [bottom, top] (Liang–Barsky clipping; an edge parallel to the segment within 1e-12 only rejects).
inline bool segment_meets_box(float ax, float ay, float ex, float ey, float left, float right, float bottom,
                              float top) {
    const float p[4] = {ax - ex, ex - ax, ay - ey, ey - ay};
    const float q[4] = {ax - left, right - ax, ay - bottom, top - ay};
    float t0 = 0.0f, t1 = 1.0f;
    for (int e = 0; e < 4; ++e) {
        if (std::fabs(p[e]) < 1e-12f) {
            if (q[e] < 0.0f) return false;
            continue;
        }
        const float t = q[e] / p[e];
        if (p[e] < 0.0f) {
            if (t > t1) return false;
            if (t > t0) t0 = t;
        } else {
            if (t < t0) return false;
            if (t < t1) t1 = t;
        }
    }
    return t0 < t1;
}

// Moves the box at (x, y), half sizes (hw, hh), off a point strictly inside it, along the axis of
// the smaller penetration and away from the point, until the point lies on the box's edge.
inline void push_off_point(float& x, float& y, float hw, float hh, float px, float py) {
    const float dx = x - px, dy = y - py;
    const float pen_x = hw - std::fabs(dx), pen_y = hh - std::fabs(dy);
    if (pen_y >= pen_x)
        x += dx >= 0.0f ? pen_x : -pen_x;
    else
        y += dy >= 0.0f ? pen_y : -pen_y;
}

struct LeaderEnds {
    float* ex;
    float* ey;
    void update(const Boxes& b, uint32_t k) const {
        ex[k] = leader_end(b.cx[k], b.hw[k], b.ax[k]);
        ey[k] = leader_end(b.cy[k], b.hh[k], b.ay[k]);
    }
};

// Stage 2: swaps the centres of labels whose leaders cross.
inline bool swap_crossing_leaders(Boxes& b, const LeaderEnds& e, SpacedPolls& polls) {
    bool moved = false;
    for (uint32_t l = 0; l + 1 < b.n; ++l) {
        polls.step(b.n - l);
        for (uint32_t m = l + 1; m < b.n; ++m) {
            if (!properly_cross(b.ax[l], b.ay[l], e.ex[l], e.ey[l], b.ax[m], b.ay[m], e.ex[m], e.ey[m])) continue;
            b.swap_centres(l, m);
            e.update(b, l);
            e.update(b, m);
            moved = true;
        }
    }
    return moved;
}

// Stage 3: moves boxes that another label's leader crosses (within the margin) to 1.5 pixels off
// that leader's line, on the side of their centre.
inline bool clear_boxes_off_leaders(Boxes& b, const LeaderEnds& e, SpacedPolls& polls) {
    bool moved = false;
    for (uint32_t k = 0; k < b.n; ++k) {
        polls.step(b.n);
        const float ax = b.ax[k], ay = b.ay[k], ex = e.ex[k], ey = e.ey[k];
        const float lx = ex - ax, ly = ey - ay;
        const float s = std::fma(lx, lx, ly * ly);
        if (!(s >= kShortestLeader2)) continue;
        const float r = reciprocal_sqrt(s);
        const float nx = (ay - ey) * r, ny = (ex - ax) * r;
        const float lo_x = std::min(ax, ex), hi_x = std::max(ax, ex), lo_y = std::min(ay, ey), hi_y = std::max(ay, ey);
        for (uint32_t l = 0; l < b.n; ++l) {
            if (l == k) continue;
            const float hw = b.hw[l], hh = b.hh[l];
            const float left = b.cx[l] - hw - kLeaderMargin, right = b.cx[l] + hw + kLeaderMargin;
            const float bottom = b.cy[l] - hh - kLeaderMargin, top = b.cy[l] + hh + kLeaderMargin;
            if (hi_x < left || lo_x > right || hi_y < bottom || lo_y > top) continue;
            if (!segment_meets_box(ax, ay, ex, ey, left, right, bottom, top)) continue;
            const float half = std::fabs(nx * hw) + std::fabs(ny * hh);
            const float d = std::fma(nx, b.cx[l] - ax, ny * (b.cy[l] - ay));
            const float penetration = half - std::fabs(d);
            if (!(penetration > -kLeaderClearance)) continue;
            const float step = d >= 0.0f ? penetration + kLeaderClearance : -(penetration + kLeaderClearance);
            b.cx[l] = std::fma(step, nx, b.cx[l]);
            b.cy[l] = std::fma(step, ny, b.cy[l]);
            moved = true;
        }
    }
    return moved;
}

// Stage 4.3: the nearest of the four positions that put the padded box's edge on its own anchor
// with the whole box in the axes (right, left, above, below; a later one only when strictly
// nearer). False when none qualifies.
inline bool step_off_own_anchor(float& x, float& y, float hw, float hh, float ax, float ay, float padding,
                                const AxesRect& axes) {
    const bool fits_x = axes.x0 <= x - hw && x + hw <= axes.x1;
    const bool fits_y = axes.y0 <= y - hh && y + hh <= axes.y1;
    const float options[4] = {ax + hw + padding, ax - padding - hw, ay + hh + padding, ay - hh - padding};
    int best = -1;
    float best_shift = 0.0f;
    for (int o = 0; o < 4; ++o) {
        const bool horizontal = o < 2;
        const float v = options[o], half = horizontal ? hw : hh;
        const bool fits = horizontal ? fits_y && axes.x0 <= v - half && v + half <= axes.x1
                                     : fits_x && axes.y0 <= v - half && v + half <= axes.y1;
        if (!fits) continue;
        const float shift = std::fabs(v - (horizontal ? x : y));
        if (best < 0 || shift < best_shift) {
            best = o;
            best_shift = shift;
        }
    }
    if (best < 0) return false;
    (best < 2 ? x : y) = options[best];
    return true;
}

// Stage 4: moves boxes off the anchors and background points strictly inside them, then off their
// own anchor by `padding`.
inline bool clear_points_from_boxes(Boxes& b, const float* points, uint32_t m, float padding, const AxesRect& axes,
                                    SpacedPolls& polls) {
    bool moved = false;
    for (uint32_t i = 0; i < b.n; ++i) {
        polls.step(b.n + 64);
        float x = b.cx[i], y = b.cy[i];
        const float hw = b.hw[i], hh = b.hh[i];
        for (uint32_t t = 0; t < b.n; ++t) {
            if (t == i || !strictly_inside(x - b.ax[t], y - b.ay[t], hw, hh)) continue;
            push_off_point(x, y, hw, hh, b.ax[t], b.ay[t]);
            moved = true;
        }
        if (m > 0) {
            for (uint32_t s = first_point_from(points, m, x - hw); s < m; ++s) {
                const float sx = points[2 * size_t{s}], sy = points[2 * size_t{s} + 1];
                if (sx > x + hw) break;
                if (!strictly_inside(x - sx, y - sy, hw, hh)) continue;
                push_off_point(x, y, hw, hh, sx, sy);
                moved = true;
            }
        }
        const float ax = b.ax[i], ay = b.ay[i];
        if (std::fabs(x - ax) < hw + padding && std::fabs(y - ay) < hh + padding)
            moved |= step_off_own_anchor(x, y, hw, hh, ax, ay, padding, axes);
        b.cx[i] = x;
        b.cy[i] = y;
    }
    return moved;
}

// part(k, l) for each pair k < l, in that order, whose boxes overlap when the pass reaches it
// (earlier parts move boxes); true when any pair overlapped. Pairs that do not overlap change
// nothing, so the search skips them eight at a time.
template <class Part>
inline bool for_overlapping_pairs(Boxes& b, SpacedPolls& polls, Part&& part) {
    bool any = false;
    for (uint32_t k = 0; k + 1 < b.n; ++k) {
        polls.step(b.n - k);
        for (uint32_t l = k; (l = first_overlap(b.cx.data(), b.cy.data(), b.hw, b.hh, l + 1, b.n, b.cx[k], b.cy[k],
                                                b.hw[k], b.hh[k])) < b.n;) {
            part(k, l);
            any = true;
        }
    }
    return any;
}

// One pass of stage 5: every overlapping pair moves apart by half the overlap each, along the axis
// of the smaller overlap; then every box is clamped to the axes. True when a pair moved.
inline bool separate_overlaps(Boxes& b, const AxesRect& axes, SpacedPolls& polls) {
    const bool moved = for_overlapping_pairs(b, polls, [&](uint32_t k, uint32_t l) {
        const float dx = b.cx[k] - b.cx[l], dy = b.cy[k] - b.cy[l];
        const float ox = b.hw[k] + b.hw[l] - std::fabs(dx), oy = b.hh[k] + b.hh[l] - std::fabs(dy);
        if (ox <= oy) {
            const float s = dx < 0.0f ? -(0.5f * ox) : 0.5f * ox;
            b.cx[k] += s;
            b.cx[l] -= s;
        } else {
            const float s = dy < 0.0f ? -(0.5f * oy) : 0.5f * oy;
            b.cy[k] += s;
            b.cy[l] -= s;
        }
    });
    for (uint32_t i = 0; i < b.n; ++i) {
        b.cx[i] = clamp_axis(b.cx[i], b.hw[i], axes.x0, axes.x1);
        b.cy[i] = clamp_axis(b.cy[i], b.hh[i], axes.y0, axes.y1);
    }
    return moved;
}

// The last phase, for the cycles that end unsettled. On a crowded plot stages 4 and 5 undo each
// other (a box pushed off a point lands on another box, the overlap pass pushes it back onto the
// point), and the cycle limit then leaves boxes overlapping and leaders crossing. This phase drops
// the point and leader repairs and keeps what the layout promises: it alternates the crossing
// swaps with overlap passes until a round changes nothing. Its overlap passes part boxes so that
// they stay apart:
// - half the overlap plus kSettleGap each, so that rounding cannot leave a parted pair overlapping
//   by less than a float step (a chain of touching boxes then never settles);
// - a pair that the clamp would stop (a box pushed against the axes edge) parts along the other
//   axis when it fits there, or else only the free box moves;
// - a round whose passes have not settled after kSettlePasses ends with one crosswise pass, which
//   parts every pair still overlapping along its larger overlap: a column of boxes pressed
//   between two edges of the axes, whose pairs push one another up and down for ever (seen on 4
//   of 20 crowded plots of 60 labels), then splits into two columns side by side.
inline constexpr float kSettleGap = 0.015625f;  // 1/64 pixel: invisible, yet ~250 float steps at 500 px
inline constexpr uint32_t kSettlePasses = 1000;

// A box coordinate c with half size h is left alone by the clamp to [lo, hi].
inline bool clamp_keeps(float c, float h, float lo, float hi) { return !(lo + h > c) && !(hi - h < c); }

// Moves u (to larger values when `up`, else smaller) and v (the other way) one float step at a
// time while (half_sum − |u − v|) > 0: a backstop for coordinates so far from 0 that kSettleGap is
// below their float step. 64 steps bound it.
inline void step_apart(float& u, float& v, float half_sum, bool up) {
    const float to_u = up ? INFINITY : -INFINITY;
    for (int step = 0; step < 64 && half_sum - std::fabs(u - v) > 0.0f; ++step) {
        u = std::nextafter(u, to_u);
        v = std::nextafter(v, -to_u);
    }
}

// One axis of a pair: the coordinates u and v, half sizes hu and hv, offset d = u − v, overlap o,
// and the axes' range along it.
struct PairAxis {
    float* u;
    float* v;
    float hu, hv, d, o, lo, hi;

    float half_move() const { return d < 0.0f ? -(0.5f * (o + kSettleGap)) : 0.5f * (o + kSettleGap); }
    bool clamp_stops() const {
        const float s = half_move();
        return !clamp_keeps(*u + s, hu, lo, hi) || !clamp_keeps(*v - s, hv, lo, hi);
    }
    // Parts the pair by half moves, both shifted back inside the range when one would leave it;
    // false, with nothing moved, when the two side by side do not fit in the range.
    bool part_inside() const {
        const float s = half_move();
        float nu = *u + s, nv = *v - s;
        const bool up = !(d < 0.0f);
        float& high = up ? nu : nv;
        float& low = up ? nv : nu;
        const float h_high = up ? hu : hv, h_low = up ? hv : hu;
        if (const float excess = high - (hi - h_high); excess > 0.0f) {
            high -= excess;
            low -= excess;
        }
        if (const float shortfall = (lo + h_low) - low; shortfall > 0.0f) {
            high += shortfall;
            low += shortfall;
        }
        if (!clamp_keeps(nu, hu, lo, hi) || !clamp_keeps(nv, hv, lo, hi)) return false;
        step_apart(nu, nv, hu + hv, up);
        *u = nu;
        *v = nv;
        return true;
    }
    void part() const {
        const float s = half_move();
        *u += s;
        *v -= s;
        step_apart(*u, *v, hu + hv, !(d < 0.0f));
    }
};

// One overlap pass of the last phase, then the clamp; `changed` tells whether any centre moved.
// Crosswise, every pair parts along its larger overlap when it fits there.
template <bool crosswise = false>
inline bool settle_overlaps(Boxes& b, const AxesRect& axes, SpacedPolls& polls, bool& changed) {
    const bool moved = for_overlapping_pairs(b, polls, [&](uint32_t k, uint32_t l) {
        const float dx = b.cx[k] - b.cx[l], dy = b.cy[k] - b.cy[l];
        const PairAxis x{&b.cx[k], &b.cx[l], b.hw[k], b.hw[l], dx, b.hw[k] + b.hw[l] - std::fabs(dx), axes.x0, axes.x1};
        const PairAxis y{&b.cy[k], &b.cy[l], b.hh[k], b.hh[l], dy, b.hh[k] + b.hh[l] - std::fabs(dy), axes.y0, axes.y1};
        const PairAxis& along = x.o <= y.o ? x : y;
        const PairAxis& across = x.o <= y.o ? y : x;
        if (crosswise) {
            if (!across.part_inside()) along.part();
        } else if (!along.clamp_stops())
            along.part();
        else if (!across.part_inside() && !along.part_inside())
            along.part();
    });
    changed = moved;
    for (uint32_t i = 0; i < b.n; ++i) {
        const float x = clamp_axis(b.cx[i], b.hw[i], axes.x0, axes.x1);
        const float y = clamp_axis(b.cy[i], b.hh[i], axes.y0, axes.y1);
        // The clamp returns a NaN centre as it is; only a moved centre counts.
        changed |= (x != b.cx[i] && x == x) || (y != b.cy[i] && y == y);
        b.cx[i] = x;
        b.cy[i] = y;
    }
    return moved;
}

// Rounds of crossing swaps and overlap passes until a round changes nothing: then no two leaders
// cross and no two boxes overlap. At most 6n + 6 rounds of at most kSettlePasses passes (and the
// crosswise one), and no
// more passes in all than the cycles may run (200 for each of 6n + 6), which boxes jammed between
// the edges of the axes use up.
inline void settle_crossings_and_overlaps(Boxes& b, const LeaderEnds& ends, const AxesRect& axes, SpacedPolls& polls) {
    const uint32_t last_round = 6 * b.n + 6;
    uint64_t passes_left = uint64_t{kOverlapPasses} * last_round;
    for (uint32_t round = 1; round <= last_round && passes_left > 0; ++round) {
        for (uint32_t k = 0; k < b.n; ++k) ends.update(b, k);
        const bool swapped = swap_crossing_leaders(b, ends, polls);
        bool changed;
        bool more = settle_overlaps(b, axes, polls, changed);
        --passes_left;
        for (uint32_t pass = 2; more && pass <= kSettlePasses && passes_left > 0; ++pass, --passes_left) {
            bool clamped;
            more = settle_overlaps(b, axes, polls, clamped);
        }
        if (more && passes_left > 0) {
            bool clamped;
            settle_overlaps<true>(b, axes, polls, clamped);
            --passes_left;
        }
        if (!swapped && !changed) return;
    }
}

}  // namespace detail

// Moves the box centres (n x 2) in place until a cycle changes nothing, or for 6n + 6 cycles and
// then the last phase (settle_crossings_and_overlaps). The anchors (n x 2), half sizes, ex_px and
// ey_px have n entries; ex_px and ey_px are working space.
inline void clear_leader_lines(Matrix<float> centers_px, Matrix<const float> xy_px, std::span<const float> half_width,
                               std::span<const float> half_height, Matrix<const float> scatter_px,
                               const AxesRect& axes, float padding, std::span<float> ex_px, std::span<float> ey_px,
                               SpacedPolls& polls) {
    using namespace detail;
    Boxes b(centers_px, xy_px, half_width, half_height);
    const auto m = static_cast<uint32_t>(scatter_px.rows);
    const LeaderEnds ends{ex_px.data(), ey_px.data()};
    const uint32_t last_cycle = 6 * b.n + 6;
    for (uint32_t cycle = 1;; ++cycle) {
        for (uint32_t k = 0; k < b.n; ++k) ends.update(b, k);
        bool moved = swap_crossing_leaders(b, ends, polls);
        moved |= clear_boxes_off_leaders(b, ends, polls);
        moved |= clear_points_from_boxes(b, scatter_px.data, m, padding, axes, polls);
        // Clamping is not idempotent for a box wider than the axes, so the pass count is exact.
        const bool overlapped = separate_overlaps(b, axes, polls);
        for (uint32_t pass = 2, more = overlapped; more && pass <= kOverlapPasses; ++pass)
            more = separate_overlaps(b, axes, polls);
        if (!overlapped && !moved) break;
        if (cycle >= last_cycle) {
            settle_crossings_and_overlaps(b, ends, axes, polls);
            break;
        }
    }
    b.store_centres(centers_px);
}

}  // namespace vardle::labels
