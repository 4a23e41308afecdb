// The background points of the simulation in horizontal bands, so that a box's search of the
// x-sorted points visits only the bands its vertical reach spans instead of a stripe across the
// whole plot; merged by index, the visits are those of a walk over all points, in the same order.
#pragma once

#include "geometry.hpp"

#include <cmath>
#include <cstdint>
#include <vector>

namespace vardle::labels {

class PointBands {
public:
    // points: m rows of (x, y) sorted by x; every search reaches at most max_reach up or down.
    // Points with a non-finite coordinate are left out: a search with finite reaches never
    // counts them (reach_finite says whether the searches are such).
    PointBands(const float* points, uint32_t m, float max_reach) : points_(points), m_(m) {
        double low = INFINITY, high = -INFINITY;
        uint32_t finite = 0;
        for (uint32_t s = 0; s < m; ++s) {
            const float x = points[2 * size_t{s}], y = points[2 * size_t{s} + 1];
            if (!std::isfinite(x) || !std::isfinite(y)) continue;
            low = std::min(low, double{y});
            high = std::max(high, double{y});
            ++finite;
        }
        if (finite == 0 || !std::isfinite(max_reach)) return;
        // A search spans 2·reach plus its margin (below): at most two bands of this height.
        y0_ = low;
        height_ = std::max(2.0 * max_reach + 4.0, (high - low) / std::max(finite, 1u) * 4.0);
        const double count = std::floor((high - low) / height_) + 1.0;
        num_bands_ = static_cast<uint32_t>(std::min(count, static_cast<double>(finite)));
        starts_.assign(num_bands_ + 1, 0);
        for (uint32_t s = 0; s < m; ++s)
            if (const int b = band_of_point(s); b >= 0) ++starts_[static_cast<uint32_t>(b) + 1];
        for (uint32_t b = 0; b < num_bands_; ++b) starts_[b + 1] += starts_[b];
        index_.resize(finite);
        x_.resize(finite);
        std::vector<uint32_t> next(starts_.begin(), starts_.end() - 1);
        for (uint32_t s = 0; s < m; ++s) {
            const int b = band_of_point(s);
            if (b < 0) continue;
            const uint32_t at = next[static_cast<uint32_t>(b)]++;
            index_[at] = s;
            x_[at] = points[2 * size_t{s}];
        }
    }

    // visit(sx, sy), in index order, for every point whose x lies in [x − reach_x, x + reach_x]
    // (as the walk from the bisection finds them) and that may lie within reach_y of y; the
    // visitor applies the exact tests. Every point, for a non-finite centre or reach.
    template <class Visit>
    void for_each_near(float x, float y, float reach_x, float reach_y, Visit&& visit) const {
        const float lo = x - reach_x, hi = x + reach_x;
        if (num_bands_ == 0 || !std::isfinite(y) || !std::isfinite(reach_y)) return walk(lo, hi, visit);
        // The margin covers the rounding of y − sy: a point farther than this is no candidate.
        const double margin = 1e-3 + 1e-6 * (std::fabs(double{y}) + double{reach_y});
        const int first = band_of(double{y} - reach_y - margin), last = band_of(double{y} + reach_y + margin);
        if (last - first > 1) return walk(lo, hi, visit);
        uint32_t a = start_in(first, lo), a_end = end_of(first);
        uint32_t b = last > first ? start_in(last, lo) : 0, b_end = last > first ? end_of(last) : 0;
        for (;;) {
            const bool a_live = a < a_end && !(x_[a] > hi), b_live = b < b_end && !(x_[b] > hi);
            if (!a_live && !b_live) return;
            const uint32_t s = !b_live || (a_live && index_[a] < index_[b]) ? index_[a++] : index_[b++];
            visit(points_[2 * size_t{s}], points_[2 * size_t{s} + 1]);
        }
    }

private:
    int band_of(double y) const {
        const double b = std::floor((y - y0_) / height_);
        return static_cast<int>(std::clamp(b, 0.0, double(num_bands_ - 1)));
    }
    int band_of_point(uint32_t s) const {
        const float x = points_[2 * size_t{s}], y = points_[2 * size_t{s} + 1];
        return std::isfinite(x) && std::isfinite(y) ? band_of(y) : -1;
    }
    uint32_t end_of(int band) const { return starts_[static_cast<uint32_t>(band) + 1]; }
    // The first point of the band whose x is not below lo.
    uint32_t start_in(int band, float lo) const {
        uint32_t a = starts_[static_cast<uint32_t>(band)], b = end_of(band);
        while (a < b) {
            const uint32_t mid = a + (b - a) / 2;
            if (lo > x_[mid])
                a = mid + 1;
            else
                b = mid;
        }
        return a;
    }
    template <class Visit>
    void walk(float lo, float hi, Visit& visit) const {
        for (uint32_t s = first_point_from(points_, m_, lo); s < m_; ++s) {
            const float sx = points_[2 * size_t{s}];
            if (sx > hi) break;
            visit(sx, points_[2 * size_t{s} + 1]);
        }
    }

    const float* points_;
    uint32_t m_;
    double y0_ = 0.0, height_ = 1.0;
    uint32_t num_bands_ = 0;
    std::vector<uint32_t> starts_, index_;
    std::vector<float> x_;
};

}  // namespace vardle::labels
