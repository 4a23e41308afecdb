// The TMM factor of one sample against the reference sample, in float32 with its operations in
// a fixed order, and the 1-based average ranks its trimming uses.
#pragma once

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <type_traits>
#include <utility>
#include <vector>

namespace vardle::tmmscale {

// Sorts by this key: the float order for every number, -0 just below +0, NaNs at both ends by
// their sign, so that NaN keys cannot upset the sort.
inline uint32_t total_order_key(float f) {
    const auto bits = std::bit_cast<uint32_t>(f);
    return bits & 0x80000000u ? ~bits : bits | 0x80000000u;
}

inline uint32_t load_position(const float* buffer, uint32_t q) {
    uint32_t p;
    std::memcpy(&p, buffer + q, sizeof p);
    return p;
}
inline void store_position(float* buffer, uint32_t q, uint32_t p) { std::memcpy(buffer + q, &p, sizeof p); }

// ranks[p] = the 1-based average rank of key[p] among key[0 ... n). Positions are sorted by a
// least-significant-digit radix sort on total_order_key, four passes of 8 bits, with `indices`
// and `ranks` (before it receives the ranks) as its two buffers; a pass whose digit is the same
// for every key is skipped. Equal keys (-0 and +0 included) are adjacent in that order and
// share the mean of their positions; each NaN is a run of its own.
inline void average_ranks(const float* key, uint32_t* indices, float* ranks, uint32_t n) {
    if (n == 0) return;
    uint32_t counts[4][256] = {};
    for (uint32_t p = 0; p < n; ++p) {
        const uint32_t k = total_order_key(key[p]);
        for (int d = 0; d < 4; ++d) ++counts[d][(k >> (8 * d)) & 255];
    }
    for (uint32_t p = 0; p < n; ++p) indices[p] = p;
    bool sorted_in_indices = true;
    for (int d = 0; d < 4; ++d) {
        const int shift = 8 * d;
        if (counts[d][(total_order_key(key[0]) >> shift) & 255] == n) continue;
        uint32_t offset[256];
        uint32_t running = 0;
        for (int b = 0; b < 256; ++b) {
            offset[b] = running;
            running += counts[d][b];
        }
        if (sorted_in_indices) {
            for (uint32_t q = 0; q < n; ++q) {
                const uint32_t p = indices[q];
                store_position(ranks, offset[(total_order_key(key[p]) >> shift) & 255]++, p);
            }
        } else {
            for (uint32_t q = 0; q < n; ++q) {
                const uint32_t p = load_position(ranks, q);
                indices[offset[(total_order_key(key[p]) >> shift) & 255]++] = p;
            }
        }
        sorted_in_indices = !sorted_in_indices;
    }
    if (!sorted_in_indices)
        for (uint32_t q = 0; q < n; ++q) indices[q] = load_position(ranks, q);

    for (uint32_t s = 0; s < n;) {
        const float run_key = key[indices[s]];
        uint32_t e = s + 1;
        while (e < n && key[indices[e]] == run_key) ++e;
        const float rank = static_cast<float>(s + 1 + e) * 0.5f;
        for (uint32_t q = s; q < e; ++q) ranks[indices[q]] = rank;
        s = e;
    }
}

// A count that is zero, or NaN for floating-point counts, leaves its gene out.
template <class Count>
inline bool is_absent(Count c) {
    if constexpr (std::is_floating_point_v<Count>)
        return !(c > 0 || c < 0);
    else
        return c == 0;
}

// float32(n) × trim truncated to uint32; a product that is not positive (a negative or NaN trim)
// gives 0 and one of 2^32 or more saturates, as no unsigned truncation exists for them.
inline uint32_t trim_count(uint32_t n, float trim) {
    const float product = static_cast<float>(n) * trim;
    if (!(product > 0.0f)) return 0;
    if (product >= 0x1p32f) return UINT32_MAX;
    return static_cast<uint32_t>(product);
}

// One scratch set: room for every gene in each array, overwritten by every sample.
template <class Count>
struct SampleScratch {
    std::vector<float> logR, absE, logR_rank, absE_rank;
    std::vector<Count> counts, ref_counts;
    std::vector<uint32_t> indices;

    void size_to(uint32_t num_genes) {
        logR.resize(num_genes);
        absE.resize(num_genes);
        logR_rank.resize(num_genes);
        absE_rank.resize(num_genes);
        counts.resize(num_genes);
        ref_counts.resize(num_genes);
        indices.resize(num_genes);
    }
};

// Reference quantities and arguments shared by every sample of a call.
struct TmmParameters {
    const float* log_normalized_X_ref;
    float logratio_trim;
    float sum_trim;
    float A_cutoff;
};

constexpr float kLargeEnoughLogR = std::bit_cast<float>(0x358637bdu);  // 1e-6

// The sample's factor, every operation rounded to float32 in the written order: the quotients
// are true divisions and the weighted sum a fused multiply-add, both summed in ascending order.
template <class Count>
float tmm_sample_factor(const Count* sample, const Count* reference, uint32_t num_genes, const TmmParameters& p,
                        float inverse_library_size, float inverse_relative_library_size_i,
                        float total_inverse_library_size, SampleScratch<Count>& scratch) {
    float* logR = scratch.logR.data();
    float* absE = scratch.absE.data();
    Count* counts = scratch.counts.data();
    Count* ref_counts = scratch.ref_counts.data();
    uint32_t n = 0;
    bool large_enough_logR = false;
    for (uint32_t j = 0; j < num_genes; ++j) {
        const Count ref_count = reference[j];
        if (is_absent(ref_count)) continue;
        const Count count = sample[j];
        if (is_absent(count)) continue;
        const auto cf = static_cast<float>(count);
        const float A = (std::log2(cf * inverse_library_size) + p.log_normalized_X_ref[j]) * 0.5f;
        if (p.A_cutoff >= A) continue;
        const float quotient = cf / static_cast<float>(ref_count);
        const float log_ratio = std::log2(quotient * inverse_relative_library_size_i);
        logR[n] = log_ratio;
        absE[n] = A;
        counts[n] = count;
        ref_counts[n] = ref_count;
        ++n;
        if (std::fabs(log_ratio) >= kLargeEnoughLogR) large_enough_logR = true;
    }
    if (!large_enough_logR) return 1.0f;

    const uint32_t loL = trim_count(n, p.logratio_trim), hiL = n - loL;
    const uint32_t loS = trim_count(n, p.sum_trim), hiS = n - loS;
    float* logR_rank = scratch.logR_rank.data();
    float* absE_rank = scratch.absE_rank.data();
    average_ranks(logR, scratch.indices.data(), logR_rank, n);
    average_ranks(absE, scratch.indices.data(), absE_rank, n);
    const auto lower1 = static_cast<float>(loL + 1), upper1 = static_cast<float>(hiL);
    const auto lower2 = static_cast<float>(loS + 1), upper2 = static_cast<float>(hiS);

    float total_weight = 0.0f, weighted_sum = 0.0f;
    for (uint32_t k = 0; k < n; ++k) {
        if (!(lower1 <= logR_rank[k] && logR_rank[k] <= upper1 && lower2 <= absE_rank[k] && absE_rank[k] <= upper2))
            continue;
        const float reciprocals = 1.0f / static_cast<float>(counts[k]) + 1.0f / static_cast<float>(ref_counts[k]);
        const float variance = reciprocals - total_inverse_library_size;
        const float weight = 1.0f / variance;
        total_weight = total_weight + weight;
        weighted_sum = std::fma(weight, logR[k], weighted_sum);
    }
    if (total_weight == 0.0f || std::isnan(total_weight)) return 1.0f;
    return std::exp2(weighted_sum / total_weight);
}

}  // namespace vardle::tmmscale
