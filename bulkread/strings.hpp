// Variable-length strings: grouping a dataset's strings by global heap collection, reading each
// collection once, finding the heap objects in it, and packing the strings in string order.
#pragma once

#include "plan.hpp"
#include "pread.hpp"

#include <algorithm>
#include <cstring>

namespace vardle::bulkread {

// ---------------------------------------------------------------------------------------------
// Grouping by collection. Consecutive strings mostly share a collection, so the strings are
// taken as runs of equal address in string order and only the runs are sorted.

struct Run {
    uint64_t address;
    uint32_t first;   // the run's first string
    uint32_t length;  // number of consecutive strings
};

struct Grouping {
    std::vector<Run> runs;           // ascending address (ties by string order)
    std::vector<uint64_t> position;  // where each run starts among the sorted strings
};

inline Grouping group_by_collection(const VlenDataset& d) {
    Grouping g;
    const uint64_t n = d.num_strings;
    for (uint64_t s = 0; s < n;) {
        uint64_t e = s + 1;
        while (e < n && d.addresses[e] == d.addresses[s]) ++e;
        g.runs.push_back({d.addresses[s], static_cast<uint32_t>(s), static_cast<uint32_t>(e - s)});
        s = e;
    }
    std::sort(g.runs.begin(), g.runs.end(), [](const Run& a, const Run& b) {
        return a.address != b.address ? a.address < b.address : a.first < b.first;
    });
    g.position.resize(g.runs.size() + 1);
    g.position[0] = 0;
    for (size_t r = 0; r < g.runs.size(); ++r) g.position[r + 1] = g.position[r] + g.runs[r].length;
    return g;
}

// The distinct addresses and where each one's strings begin in the sorted order.
inline void collections_of(VlenDataset& d, const Grouping& g) {
    d.unique_addresses.clear();
    d.group_boundaries.clear();
    for (size_t r = 0; r < g.runs.size(); ++r) {
        if (r == 0 || g.runs[r].address != g.runs[r - 1].address) {
            d.unique_addresses.push_back(g.runs[r].address);
            d.group_boundaries.push_back(g.position[r]);
        }
    }
    d.group_boundaries.push_back(d.num_strings);
    d.collection_sizes.assign(d.num_collections(), 0);
    d.collection_offsets.assign(d.num_collections(), 0);
}

// Writes sorted_orders[k] for the sorted positions k of [begin, end).
inline void write_sorted_orders(VlenDataset& d, const Grouping& g, uint64_t begin, uint64_t end) {
    if (begin >= end) return;
    size_t r = static_cast<size_t>(std::upper_bound(g.position.begin(), g.position.end(), begin) - g.position.begin()) - 1;
    for (uint64_t k = begin; k < end; ++r) {
        const uint64_t run_end = std::min(end, g.position[r + 1]);
        uint32_t s = g.runs[r].first + static_cast<uint32_t>(k - g.position[r]);
        for (; k < run_end; ++k) d.sorted_orders[k] = s++;
    }
}

// ---------------------------------------------------------------------------------------------
// Collections. A collection starts with a 4-byte signature, a version byte, 3 reserved bytes and
// its size (length_size bytes, the header included); heap objects follow, each a 2-byte index,
// a 2-byte reference count, 4 reserved bytes, its data size (length_size bytes) and the data,
// padded to a multiple of 8. Index 0 is the free space, which ends the objects. Both headers are
// padded to a multiple of 8 bytes too, which shows in files with lengths of fewer than 8 bytes.

inline uint64_t heap_header_size(uint32_t length_size) { return (uint64_t{length_size} + 8 + 7) & ~uint64_t{7}; }

inline uint64_t little_endian(const unsigned char* p, uint32_t size) {
    uint64_t v = 0;
    std::memcpy(&v, p, size);
    return v;
}

// Collection-size region, thread t of T: the size field of each collection of its share.
inline void read_collection_sizes(ReadState& state, std::span<VlenDataset> datasets, uint32_t length_size,
                                  uint32_t t, uint32_t T) {
    for (VlenDataset& d : datasets) {
        const ItemRange mine = proportional_share(d.num_collections(), T, t);
        for (uint64_t j = mine.begin; j < mine.end; ++j) {
            d.collection_sizes[j] = 0;
            const uint64_t address = d.unique_addresses[j];
            if (address != 0 && length_size != 0) pread_fully(state, &d.collection_sizes[j], length_size, address + 8);
            if (state.stopped()) return;
        }
        if (state.stopped()) return;
    }
}

// Calls f(index, data_position, data_size) for the objects of the collection held in
// buffer[start, start + size), until the free space or an object that would run past the end.
template <class F>
void for_each_heap_object(const unsigned char* buffer, uint64_t start, uint64_t size, uint32_t length_size, F&& f) {
    const uint64_t header = heap_header_size(length_size), end = start + size;
    for (uint64_t position = start + header;;) {
        const uint64_t data = position + header;
        if (data > end) return;
        uint16_t index;
        std::memcpy(&index, buffer + position, 2);
        const uint64_t object_size = little_endian(buffer + position + 8, length_size);
        if (index == 0 || object_size > end - data) return;
        f(index, data, object_size);
        position = data + ((object_size + 7) & ~uint64_t{7});
    }
}

// One thread's tables from heap object index to where the object's string starts in the
// collection buffer and how long it is (0 for objects not entered).
struct ObjectLookup {
    int64_t* offsets;
    int64_t* lengths;
    uint32_t max_index;
};

// Collection-parse region, thread t of T: reads the collections of its share whole, enters their
// objects, assigns each collection's strings, and clears what it entered before the next
// collection, so that no string sees an object of another collection.
inline void parse_collections(ReadState& state, std::span<VlenDataset> datasets, uint32_t length_size,
                              ObjectLookup lookup, uint32_t t, uint32_t T) {
    for (VlenDataset& d : datasets) {
        const ItemRange mine = proportional_share(d.num_collections(), T, t);
        unsigned char* buffer = d.collection_buffer.get();
        for (uint64_t j = mine.begin; j < mine.end; ++j) {
            const uint64_t size = d.collection_sizes[j], start = d.collection_offsets[j];
            if (size == 0) continue;
            pread_fully(state, buffer + start, size, d.unique_addresses[j]);
            if (state.stopped()) return;

            for_each_heap_object(buffer, start, size, length_size, [&](uint16_t index, uint64_t data, uint64_t bytes) {
                if (index > lookup.max_index) return;
                // A string's terminating zero, if the writer stored one, is not part of it.
                const bool nul = bytes > 0 && buffer[data + bytes - 1] == 0;
                lookup.offsets[index] = static_cast<int64_t>(data);
                lookup.lengths[index] = static_cast<int64_t>(nul ? bytes - 1 : bytes);
            });
            for (uint64_t k = d.group_boundaries[j]; k < d.group_boundaries[j + 1]; ++k) {
                const uint32_t s = d.sorted_orders[k];
                const uint32_t x = d.object_indices[s];
                d.output_offsets[s + 1] = lookup.lengths[x];
                d.string_offsets[s] = static_cast<uint64_t>(lookup.offsets[x]);
            }
            for_each_heap_object(buffer, start, size, length_size, [&](uint16_t index, uint64_t, uint64_t) {
                if (index > lookup.max_index) return;
                lookup.offsets[index] = 0;
                lookup.lengths[index] = 0;
            });
        }
        if (state.stopped()) return;
    }
}

// Turns the string lengths in output_offsets[1 ... n] into offsets; false when the strings would
// not fit in the data array (heap objects shared by several strings).
inline bool accumulate_offsets(VlenDataset& d) {
    int64_t* offsets = d.output_offsets;
    uint64_t total = 0;
    for (uint64_t k = 1; k <= d.num_strings; ++k) {
        const auto length = static_cast<uint64_t>(offsets[k]);
        if (length > d.buffer_total - total) return false;
        total += length;
        offsets[k] = static_cast<int64_t>(total);
    }
    return true;
}

// String-copy region, thread t of T: the strings of its share, then its share of the data bytes
// that no string fills, which are zeroed.
inline void copy_strings(std::span<VlenDataset> datasets, uint32_t t, uint32_t T) {
    for (VlenDataset& d : datasets) {
        const int64_t* offsets = d.output_offsets;
        const ItemRange mine = proportional_share(d.num_strings, T, t);
        for (uint64_t j = mine.begin; j < mine.end; ++j) {
            const auto start = static_cast<uint64_t>(offsets[j]), end = static_cast<uint64_t>(offsets[j + 1]);
            if (start != end)
                std::memcpy(d.output_data + start, d.collection_buffer.get() + d.string_offsets[j], end - start);
        }
        const uint64_t filled = d.num_strings > 0 ? static_cast<uint64_t>(offsets[d.num_strings]) : 0;
        const ItemRange tail = proportional_share(d.buffer_total - filled, T, t);
        if (tail.size() > 0) std::memset(d.output_data + filled + tail.begin, 0, tail.size());
    }
}

}  // namespace vardle::bulkread
