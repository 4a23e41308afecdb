// TMM normalization factors of every sample of a dense samples-by-genes count matrix, rescaled to
// geometric mean 1 and multiplied by the samples' library sizes.
#pragma once

#include "../common/team.hpp"
#include "../common/arrays.hpp"
#include "sample_factor.hpp"

#include <cmath>
#include <cstdint>
#include <span>
#include <vector>

namespace vardle::tmmscale {

// The sum of ln(factor) over the samples in 16 lanes (sample i in lane i mod 16), the lanes then
// added pairwise: a fixed grouping, so every level and team size gives the same scale.
inline float sum_of_logs(std::span<const float> factors) {
    constexpr int kLanes = 16;
    float lanes[kLanes] = {};
    for (size_t i = 0; i < factors.size(); ++i) lanes[i % kLanes] += std::log(factors[i]);
    for (int width = kLanes / 2; width >= 1; width /= 2)
        for (int l = 0; l < width; ++l) lanes[l] += lanes[l + width];
    return lanes[0];
}

template <class Count, class LibrarySize>
void calc_tmmscale(Matrix<const Count> X, float logratio_trim, float sum_trim, float A_cutoff, uint32_t ref_sample,
                   std::span<float> tmmscale, std::span<LibrarySize> library_size, uint32_t num_threads) {
    const auto num_samples = static_cast<uint32_t>(X.rows);
    const auto num_genes = static_cast<uint32_t>(X.cols);
    require_scratch(num_samples);
    std::vector<float> inverse_relative_library_size(num_samples);
    require_scratch(num_genes);
    std::vector<float> log_normalized_X_ref(num_genes);
    if (ref_sample >= num_samples)
        raise(ValueError, format("ref_sample is %u, but X has only %u samples", ref_sample, num_samples));
    require_entries(library_size, num_samples, "library_size");
    require_entries(tmmscale, num_samples, "tmmscale");

    // Library sizes enter the arithmetic as float32, nothing is computed in their own type.
    auto library_size_of = [&](uint32_t i) { return static_cast<float>(library_size[i]); };
    const float ref_library_size = library_size_of(ref_sample);
    const float inverse_ref_library_size = 1.0f / ref_library_size;
    for (uint32_t i = 0; i < num_samples; ++i) inverse_relative_library_size[i] = ref_library_size / library_size_of(i);
    const Count* reference = X.row(ref_sample);
    for (uint32_t j = 0; j < num_genes; ++j)
        log_normalized_X_ref[j] = std::log2(static_cast<float>(reference[j]) * inverse_ref_library_size);

    const TmmParameters parameters{log_normalized_X_ref.data(), logratio_trim, sum_trim, A_cutoff};
    auto sample_step = [&](uint32_t i, SampleScratch<Count>& scratch) {
        const float inverse_library_size = 1.0f / library_size_of(i);
        tmmscale[i] = tmm_sample_factor(X.row(i), reference, num_genes, parameters, inverse_library_size,
                                        inverse_relative_library_size[i],
                                        inverse_ref_library_size + inverse_library_size, scratch);
    };

    const Team team = Team::capped(num_threads, num_samples);
    if (!team.parallel()) {
        SampleScratch<Count> scratch;
        scratch.size_to(num_genes);
        for (uint32_t i = 0; i < num_samples; ++i) sample_step(i, scratch);
    } else {
        // Thread t takes samples floor(n t / T) up to floor(n (t + 1) / T).
        std::vector<SampleScratch<Count>> thread_scratch(team.size());
        team.run([&](uint32_t t) {
            thread_scratch[t].size_to(num_genes);
            const ItemRange samples = proportional_share(num_samples, team.size(), t);
            for (auto i = static_cast<uint32_t>(samples.begin); i < samples.end; ++i) sample_step(i, thread_scratch[t]);
        });
    }

    const std::span<float> factors = tmmscale.first(num_samples);
    const float scale = std::exp(-sum_of_logs(factors) / static_cast<float>(num_samples));
    for (float& f : factors) f = f * scale;
    for (uint32_t i = 0; i < num_samples; ++i) factors[i] = factors[i] * library_size_of(i);
}

}  // namespace vardle::tmmscale
