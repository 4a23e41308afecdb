// The work of one read_all_datasets call: fixed-size arrays, chunks and variable-length string
// datasets with their working tables.
#pragma once

#include "../common/team.hpp"

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace vardle::bulkread {

// Datasets with more strings than this are split by strings over the whole team.
inline constexpr uint64_t kSmallDatasetStrings = 9999;

// An array of trivially constructible elements that are all written before they are read, so
// nothing is spent on initialising them.
template <class T>
using Uninitialised = std::unique_ptr<T[]>;
template <class T>
Uninitialised<T> uninitialised(uint64_t n) {
    return Uninitialised<T>(new T[n]);
}

struct FixedArray {
    uint64_t file_offset;
    unsigned char* destination;
    int64_t byte_count;
};

struct ChunkPlan {
    std::span<const uint64_t> file_offsets;
    std::span<const uint64_t> byte_sizes;
    std::span<const uint64_t> destinations;
    std::span<const uint64_t> thread_boundaries;  // T + 1 entries, checked before the regions
};

// One variable-length string dataset: its heap IDs, their split, their order by collection, its
// global heap collections, and the result arrays the strings go to.
struct VlenDataset {
    uint64_t file_offset = 0;
    uint64_t num_strings = 0;

    // Heap IDs as read from the file, and their collection addresses and object indices.
    Uninitialised<unsigned char> raw_references;
    Uninitialised<uint64_t> addresses;
    Uninitialised<uint32_t> object_indices;

    // String indices grouped by collection: the strings of collection j are
    // sorted_orders[group_boundaries[j] ... group_boundaries[j + 1]).
    Uninitialised<uint32_t> sorted_orders;
    std::vector<uint64_t> unique_addresses;
    std::vector<uint64_t> group_boundaries;

    // The distinct collections, whole, back to back in address order.
    std::vector<uint64_t> collection_sizes;
    std::vector<uint64_t> collection_offsets;
    uint64_t buffer_total = 0;
    Uninitialised<unsigned char> collection_buffer;
    Uninitialised<uint64_t> string_offsets;  // where each string starts in collection_buffer

    // The result arrays: num_strings + 1 offsets, buffer_total bytes.
    int64_t* output_offsets = nullptr;
    unsigned char* output_data = nullptr;

    uint64_t num_collections() const { return unique_addresses.size(); }
};

}  // namespace vardle::bulkread
