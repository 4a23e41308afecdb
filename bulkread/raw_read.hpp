// The raw-read region: fixed-size arrays, chunks and the heap IDs of variable-length string
// datasets, each heap ID split into its collection address and object index.
#pragma once

#include "plan.hpp"
#include "pread.hpp"

#include <cstring>

namespace vardle::bulkread {

struct RawReadPlan {
    std::span<const FixedArray> fixed;
    ChunkPlan chunks;
    std::span<VlenDataset> vlen;
    std::span<const uint32_t> large_vlen;  // datasets of more than kSmallDatasetStrings strings
    std::span<const uint32_t> small_vlen;  // datasets of 1 ... kSmallDatasetStrings strings
    uint32_t offset_size;                  // 1 ... 8
};

// A heap ID is a 4-byte sequence length (not needed), the little-endian collection address of
// offset_size bytes, and the 4-byte object index.
inline void split_heap_ids(VlenDataset& d, uint32_t offset_size, uint64_t first, uint64_t last) {
    const uint64_t ref_size = offset_size + 8;
    const unsigned char* raw = d.raw_references.get();
    for (uint64_t j = first; j < last; ++j) {
        const unsigned char* id = raw + j * ref_size;
        uint64_t address = 0;
        std::memcpy(&address, id + 4, offset_size);
        uint32_t index;
        std::memcpy(&index, id + 4 + offset_size, 4);
        d.addresses[j] = address;
        d.object_indices[j] = index;
    }
}

// The share of thread t of T. A thread leaves as soon as it sees an interrupt; after an error it
// finishes the unit it is in and skips the rest.
inline void raw_read(ReadState& state, const RawReadPlan& plan, uint32_t t, uint32_t T) {
    for (const FixedArray& a : plan.fixed) {
        const ItemRange bytes = proportional_share(static_cast<uint64_t>(a.byte_count), T, t);
        if (bytes.size() > 0)
            pread_fully(state, a.destination + bytes.begin, bytes.size(), a.file_offset + bytes.begin);
        if (state.interrupted()) return;
        if (state.failed()) break;
    }

    if (!state.failed()) {
        const ChunkPlan& c = plan.chunks;
        for (uint64_t i = c.thread_boundaries[t]; i < c.thread_boundaries[t + 1]; ++i) {
            if (c.byte_sizes[i] > 0)
                pread_fully(state, reinterpret_cast<void*>(static_cast<uintptr_t>(c.destinations[i])), c.byte_sizes[i],
                            c.file_offsets[i]);
            if (state.interrupted()) return;
            if (state.failed()) break;
        }
    }

    const uint64_t ref_size = plan.offset_size + 8;
    if (!state.stopped()) {
        for (uint32_t index : plan.large_vlen) {
            VlenDataset& d = plan.vlen[index];
            const ItemRange strings = proportional_share(d.num_strings, T, t);
            if (strings.size() > 0)
                pread_fully(state, d.raw_references.get() + strings.begin * ref_size, strings.size() * ref_size,
                            d.file_offset + strings.begin * ref_size);
            if (state.interrupted()) return;
            if (state.failed()) break;
            split_heap_ids(d, plan.offset_size, strings.begin, strings.end);
        }
    }

    if (!state.stopped()) {
        const ItemRange datasets = proportional_share(plan.small_vlen.size(), T, t);
        for (uint64_t k = datasets.begin; k < datasets.end; ++k) {
            VlenDataset& d = plan.vlen[plan.small_vlen[k]];
            pread_fully(state, d.raw_references.get(), d.num_strings * ref_size, d.file_offset);
            if (state.stopped()) return;
            split_heap_ids(d, plan.offset_size, 0, d.num_strings);
        }
    }
}

}  // namespace vardle::bulkread
