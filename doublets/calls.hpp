// Doublet calls: singlet flags by a threshold on the cxds score, or for an expected fraction of
// doublets by a partial selection of the highest scores, at the cells' dataset-wide positions.
#pragma once

#include "../common/arrays.hpp"
#include "../common/team.hpp"

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdint>
#include <numeric>
#include <span>

namespace vardle::doublets {

// Where the flags (and with batches the scores) of the cells of one call go.
struct CallOutputs {
    std::span<const uint32_t> batch_indices;  // empty: cell i goes to position i
    std::span<Flag> singlets;
    std::span<float> doublet_scores;  // written only with batch_indices

    bool batched() const { return !batch_indices.empty(); }
    bool copies_scores() const { return batched() && !doublet_scores.empty(); }
    uint32_t position(uint64_t cell) const {
        return batched() ? batch_indices[cell] : static_cast<uint32_t>(cell);
    }

    // Raises ValueError unless every cell's output position lies inside the outputs it is written to.
    void check(uint64_t num_cells) const {
        if (!batched()) {
            require_entries(singlets, num_cells, "singlets");
            return;
        }
        require_entries(batch_indices, num_cells, "batch_indices");
        const uint32_t* b = batch_indices.data();
        uint32_t largest = 0;
#pragma omp simd reduction(max : largest)
        for (uint64_t i = 0; i < num_cells; ++i) largest = std::max(largest, b[i]);
        if (num_cells == 0) return;
        if (largest >= singlets.size()) raise_out_of_range(num_cells, singlets.size(), "singlets");
        if (copies_scores() && largest >= doublet_scores.size())
            raise_out_of_range(num_cells, doublet_scores.size(), "doublet_scores");
    }

private:
    [[noreturn, gnu::noinline, gnu::cold]] void raise_out_of_range(uint64_t num_cells, size_t size,
                                                                   const char* target) const {
        for (uint64_t i = 0; i < num_cells; ++i)
            if (batch_indices[i] >= size)
                raise(ValueError, format("batch_indices[%" PRIu64 "] = %u is out of range for %s (%zu entries)", i,
                                         batch_indices[i], target, size));
        raise(RuntimeError, "a batch index out of range was found but not located");
    }
};

// Runs body(begin, end) over [0, n): on a team of num_threads threads, split statically, when
// num_threads is at least 2 and n reaches max(num_threads, 10000); else in the calling thread.
template <class Body>
void call_loop(uint64_t n, uint32_t num_threads, Body&& body) {
    const uint64_t parallel_threshold = std::max<uint32_t>(num_threads, 10000);
    if (num_threads >= 2 && n >= parallel_threshold)
        Team::exactly(num_threads).for_shares(n, body);
    else if (n > 0)
        body(uint64_t{0}, n);
}

inline void call_doublets(std::span<const float> cxds_scores, float median_cxds_score_sim,
                          std::span<const uint32_t> batch_indices, std::span<uint32_t> doublet_indices,
                          std::span<Flag> singlets, std::span<float> doublet_scores, float doublet_fraction,
                          uint32_t num_threads) {
    const uint64_t num_cells = cxds_scores.size();
    if (num_cells > UINT32_MAX)
        raise(ValueError, format("cxds_scores has %" PRIu64 " entries; a call takes fewer than 2**32 cells", num_cells));
    const CallOutputs out{batch_indices, singlets, doublet_scores};
    out.check(num_cells);
    const float* scores = cxds_scores.data();
    Flag* flags = singlets.data();

    if (doublet_fraction == -1.0f) {
        const float threshold = median_cxds_score_sim;
        call_loop(num_cells, num_threads, [&](uint64_t begin, uint64_t end) {
            if (!out.batched()) {
                for (uint64_t i = begin; i < end; ++i) flags[i].value = threshold > scores[i] ? 1 : 0;
                return;
            }
            for (uint64_t i = begin; i < end; ++i) {
                const uint32_t t = batch_indices[i];
                flags[t].value = threshold > scores[i] ? 1 : 0;
                if (out.copies_scores()) doublet_scores[t] = scores[i];
            }
        });
        return;
    }

    // A fraction outside [0, 1] (or NaN) would ask for more doublets than cells or a negative
    // number of them; at 1 the float32 product can still round above num_cells (2^24 + 3 cells
    // give 2^24 + 4), which means every cell.
    if (!(doublet_fraction >= 0.0f && doublet_fraction <= 1.0f))
        raise(ValueError, format("doublet_fraction is %g; it must be between 0 and 1, or -1 to call doublets by "
                                 "the simulated doublets' median score",
                                 static_cast<double>(doublet_fraction)));
    require_entries(doublet_indices, num_cells, "doublet_indices");
    const float product = static_cast<float>(num_cells) * doublet_fraction;
    const auto num_doublets = static_cast<uint32_t>(std::min<uint64_t>(static_cast<uint64_t>(product), num_cells));

    uint32_t* order = doublet_indices.data();
    std::iota(order, order + num_cells, uint32_t{0});
    if (num_cells != 0 && num_doublets != num_cells) {
        // Highest score first. NaN, outside the scores' range, ranks below every number, so that
        // the selection always sees a strict weak order; without NaN a plain comparison does.
        bool any_nan = false;
#pragma omp simd reduction(| : any_nan)
        for (uint64_t i = 0; i < num_cells; ++i) any_nan |= scores[i] != scores[i];
        if (any_nan)
            std::nth_element(order, order + num_doublets, order + num_cells, [scores](uint32_t a, uint32_t b) {
                const float x = scores[a], y = scores[b];
                return x > y || (std::isnan(y) && !std::isnan(x));
            });
        else
            std::nth_element(order, order + num_doublets, order + num_cells,
                             [scores](uint32_t a, uint32_t b) { return scores[a] > scores[b]; });
    }
    auto flag_cells = [&](uint64_t first, uint64_t count, uint8_t value) {
        call_loop(count, num_threads, [&](uint64_t begin, uint64_t end) {
            for (uint64_t k = first + begin; k < first + end; ++k) flags[out.position(order[k])].value = value;
        });
    };
    flag_cells(0, num_doublets, 0);
    flag_cells(num_doublets, num_cells - num_doublets, 1);
    if (out.copies_scores())
        call_loop(num_cells, num_threads, [&](uint64_t begin, uint64_t end) {
            for (uint64_t i = begin; i < end; ++i) doublet_scores[batch_indices[i]] = scores[i];
        });
}

}  // namespace vardle::doublets
