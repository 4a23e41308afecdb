// Binomial tail statistics of gene pairs: S(i, j) = ln P(X >= o) for X ~ Binomial(n, p), by the
// normal approximation with continuity correction when n p and n (1 - p) both exceed 10, and by
// the exact sum of the probability mass otherwise. Double precision, stored as float32.
#pragma once

#include "../common/arrays.hpp"
#include "../common/team.hpp"
#include "cell_count.hpp"

#include <cmath>
#include <cstdint>
#include <span>

namespace vardle::doublets {

// ln Γ(x) of a positive integer x as the Cephes log-gamma routine forms it for arguments of 13 and
// above (Stirling's series), and as the log of the factorial below.
class LogGamma {
public:
    LogGamma() {
        for (uint32_t x = 0; x <= 12; ++x) {
            double factorial = 1.0;
            for (uint32_t k = x - 1; x >= 3 && k >= 2; --k) factorial *= k;
            small_[x] = std::log(factorial);
        }
    }

    double operator()(uint32_t x) const {
        if (x <= 12) return small_[x];
        const double xd = x;
        const double stirling = (xd - 0.5) * std::log(xd) - xd + kHalfLog2Pi;
        if (x > 100000000) return stirling;
        const double t = 1.0 / (xd * xd);
        if (x >= 1000)
            return stirling + ((0.0007936507936507937 * t - 0.002777777777777778) * t + 0.08333333333333333) / xd;
        const double a = (((0.0008116141674705085 * t - 0.0005950619042843014) * t + 0.0007936503404577169) * t -
                          0.002777777777300997) * t + 0.08333333333333319;
        return stirling + a / xd;
    }

private:
    static constexpr double kHalfLog2Pi = 0.9189385332046728;
    double small_[13];
};

// The binomial mode as an unsigned 32-bit count; values that are no count (NaN from a zero
// denominator, or out of range when the inputs break the counts' bounds) saturate.
inline uint32_t truncated_count(double x) {
    if (!(x >= 0.0)) return 0;
    if (x >= 4294967296.0) return UINT32_MAX;
    return static_cast<uint32_t>(x);
}

// ln P(X >= o) for the pairs of one call: n cells, the pair's detection counts and discordant cells.
class BinomialTail {
public:
    explicit BinomialTail(uint64_t num_cells)
        : n_(num_cells),
          n32_(static_cast<uint32_t>(num_cells)),
          N_(static_cast<double>(n32_)),
          inverse_num_cells_squared_(1.0 / static_cast<double>(num_cells * num_cells)),
          log_gamma_n1_(log_gamma_(n32_ + 1)) {}

    float operator()(uint32_t o, uint64_t c_i, uint64_t c_j) const {
        if (o == 0) return 0.0f;
        const double p = static_cast<double>(c_j * (n_ - c_i) + c_i * (n_ - c_j)) * inverse_num_cells_squared_;
        const double pN = p * N_;
        const double S = pN > 10.0 && N_ * (1.0 - p) > 10.0 ? normal(o, p, pN) : exact(o, p);
        return static_cast<float>(S);
    }

private:
    static constexpr double kMinusLn2 = -0.6931471805599453;

    // ln(erfc(z) / 2) at the continuity-corrected z / sqrt(2).
    static double normal(uint32_t o, double p, double pN) {
        const double z = (static_cast<double>(o - 1) + 0.5 - pN) / std::sqrt((1.0 - p) * pN) * 0.7071067811865476;
        if (z * z < 0.02460783300575925) {
            // The series of ln erfc in y = z / sqrt(pi), degree 13.
            static constexpr double P[] = {0.00048204,           -0.00142906,          0.0013200243174,
                                           0.0009461589032,      -0.0045563339802,     0.00556964649138,
                                           0.00125993961762116,  -0.01621575378835404, 0.02629651521057465,
                                           -0.001829764677455021, -0.09439510239319526, 0.28613578213673563,
                                           1.0,                  1.0};
            const double y = z * 0.5641895835477563;
            double poly = P[0];
            for (size_t k = 1; k < std::size(P); ++k) poly = poly * y + P[k];
            return (-2.0 * y) * poly + kMinusLn2;
        }
        if (z > 8.0) {
            // erfc(z) exp(z^2) as R(z) / Q(z), Q monic.
            static constexpr double R[] = {0.5641895835477551, 1.2753666447299659, 5.019049726784267,
                                           6.160209853109631,  7.409740605964742,  2.978865626393993};
            static constexpr double Q[] = {1.0,               2.260528520767327,  9.396034016235054, 12.048951927855128,
                                           17.081440747466004, 9.608965327192788, 3.3690752069827528};
            double r = R[0], q = Q[0];
            for (size_t k = 1; k < std::size(R); ++k) r = r * z + R[k];
            for (size_t k = 1; k < std::size(Q); ++k) q = q * z + Q[k];
            return std::log(r / q) - z * z + kMinusLn2;
        }
        return std::log(std::erfc(z)) + kMinusLn2;
    }

    // ln of the sum over k = o ... n of pmf(k), each term scaled by pmf(m) at m = max(o, mode).
    double exact(uint32_t o, double p) const {
        const double lp = std::log(p);
        const double lq = std::log1p(-p);
        auto log_pmf = [&](uint32_t k) {
            return log_gamma_n1_ - log_gamma_(k + 1) - log_gamma_(n32_ - k + 1) + static_cast<double>(k) * lp +
                   static_cast<double>(n32_ - k) * lq;
        };
        const uint32_t f = truncated_count(std::floor(p * static_cast<double>(n32_ + 1)));
        const uint32_t m = o - 1 < f ? f : o;
        const double log_pmf_m = log_pmf(m);
        double sum = 0.0;
        if (o <= n32_) {
            for (uint32_t k = o;; ++k) {
                const double x = log_pmf(k) - log_pmf_m;
                sum = sum + std::exp(x);
                // Past m the sum holds exp(0) = 1 and the terms only fall (m is at or past the
                // mode): from exp(-50) < 2^-54 on, every later term rounds away, so ending here
                // changes no bit of the sum.
                if (k == n32_ || (k > m && x < -50.0)) break;
            }
        }
        return std::log(sum) + log_pmf_m;
    }

    uint64_t n_;
    uint32_t n32_;
    double N_;
    double inverse_num_cells_squared_;
    LogGamma log_gamma_;
    double log_gamma_n1_;
};

inline void compute_S(Matrix<const uint32_t> obs, std::span<const uint32_t> detection_counts, uint64_t num_cells,
                      Matrix<float> S, uint32_t num_threads) {
    // The binomial size is n's low 32 bits and n + 1 is formed in 32 bits: at 2^32 - 1 cells and
    // above both would silently describe another count.
    require_cells_below(num_cells, UINT32_MAX, "2**32 - 1");
    const auto num_genes = static_cast<uint32_t>(detection_counts.size());
    if (num_genes >= 2) {
        require_extent(obs, num_genes, num_genes, "obs");
        require_extent(S, num_genes, num_genes, "S");
    }
    const BinomialTail tail(num_cells);
    const uint32_t* c = detection_counts.data();
    Team::capped(num_threads, num_genes).for_shares(num_genes, [&](uint64_t begin, uint64_t end) {
        for (uint64_t i = begin; i < end; ++i) {
            const uint32_t* o = obs.row(i);
            float* s = S.row(i);
            for (uint64_t j = i + 1; j < num_genes; ++j) s[j] = tail(o[j], c[i], c[j]);
        }
    });
}

}  // namespace vardle::doublets
