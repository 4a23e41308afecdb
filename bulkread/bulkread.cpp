// The bulkread module: read_all_datasets, which reads the raw bytes of HDF5 datasets and their
// variable-length strings at offsets the caller located, with positioned reads spread over a team.
#include "../common/binding/module.hpp"
#include "../common/binding/numpy_api.hpp"
#include "../common/binding/interpreter.hpp"
#include "../common/binding/wakeup.hpp"
#include "raw_read.hpp"
#include "strings.hpp"

#include <sys/stat.h>

#include <cinttypes>
#include <limits>
#include <new>

namespace vardle::bulkread {
namespace {

// The module's namespace, where the start-up imports live (borrowed: the module is never freed).
PyObject* module_namespace = nullptr;

// Runs body(t) for every thread number of a team of exactly T with the lock released. The
// workers report through ReadState and raise nothing; the team only carries what should never
// happen.
template <class Body>
void run_team(uint32_t T, Body&& body) {
    Team::exactly(T).run(body);
}

// After a reading region: an interrupt first, then the end of the file, then a read error.
void check_region(WakeupSocketInterrupt& wakeup, const ReadState& state) {
    wakeup.raise_if_interrupted();
    const int32_t error = state.error.load();
    if (error == kEndOfFile) raise(EOFError, "pread() reached unexpected EOF");
    if (error != 0) {
        Ref os(PyImport_ImportModule("os"));
        if (!os) raise_pending();
        Ref text(PyObject_CallMethod(os.get(), "strerror", "i", static_cast<int>(error)));
        if (!text) raise_pending();
        Ref prefix(PyUnicode_FromString("pread() failed: "));
        if (!prefix) raise_pending();
        Ref message(PyUnicode_Concat(prefix.get(), text.get()));
        if (!message) raise_pending();
        PyErr_SetObject(PyExc_OSError, message.get());
        raise_pending();
    }
}

// What the regions index or write through without further checks, refused before any of them.
void check_arguments(std::span<const uint64_t> chunk_file_offsets,
                     std::span<const uint64_t> chunk_byte_sizes, std::span<const uint64_t> chunk_destinations,
                     std::span<const uint64_t> chunk_thread_boundaries, std::span<const uint64_t> vlen_file_offsets,
                     std::span<const uint64_t> vlen_num_strings, uint32_t length_size, uint32_t offset_size,
                     uint32_t num_threads) {
    if (num_threads == 0) raise(ValueError, "num_threads must be at least 1");
    if (offset_size == 0 || offset_size > 8)
        raise(ValueError, format("offset_size is %u, but a file's size of offsets is 1 to 8 bytes", offset_size));
    if (length_size > 8)
        raise(ValueError, format("length_size is %u, but a file's size of lengths is at most 8 bytes", length_size));

    const size_t num_chunks = chunk_file_offsets.size();
    if (chunk_byte_sizes.size() != num_chunks || chunk_destinations.size() != num_chunks)
        raise(ValueError, format("chunk_file_offsets, chunk_byte_sizes and chunk_destinations have %zu, %zu and "
                                       "%zu entries; they must be equally long",
                                       num_chunks, chunk_byte_sizes.size(), chunk_destinations.size()));
    const uint64_t needed = uint64_t{num_threads} + 1;
    if (chunk_thread_boundaries.size() < needed)
        raise(ValueError, format("chunk_thread_boundaries has %zu entries, fewer than the num_threads + 1 = %" PRIu64
                                       " the call needs",
                                       chunk_thread_boundaries.size(), needed));
    for (uint32_t t = 0; t < num_threads; ++t)
        if (chunk_thread_boundaries[t] > chunk_thread_boundaries[t + 1])
            raise(ValueError, format("chunk_thread_boundaries decreases: entry %u is %" PRIu64 ", entry %u is %" PRIu64,
                                           t, chunk_thread_boundaries[t], t + 1, chunk_thread_boundaries[t + 1]));
    if (chunk_thread_boundaries[num_threads] > num_chunks)
        raise(IndexError, format("chunk_thread_boundaries[%u] = %" PRIu64 " is past the %zu chunks", num_threads,
                                       chunk_thread_boundaries[num_threads], num_chunks));

    if (vlen_num_strings.size() < vlen_file_offsets.size())
        raise(ValueError, format("vlen_num_strings has %zu entries, fewer than the %zu of vlen_file_offsets",
                                       vlen_num_strings.size(), vlen_file_offsets.size()));
}

// The destinations of the large fixed arrays; `keep` holds each array for the whole call, so that
// nothing the threads write to can be freed meanwhile.
std::vector<FixedArray> fixed_arrays(PyObject* list, std::span<const uint64_t> file_offsets, std::vector<Ref>& keep) {
    std::vector<FixedArray> fixed;
    if (file_offsets.empty()) return fixed;
    if (list == Py_None) raise(TypeError, "'NoneType' object is not subscriptable");
    if (static_cast<size_t>(PyList_GET_SIZE(list)) < file_offsets.size())
        raise(IndexError, format("large_fixed_arrays has %zd elements, fewer than the %zu of "
                                       "large_fixed_file_offsets",
                                       PyList_GET_SIZE(list), file_offsets.size()));
    PyTypeObject* ndarray = numpy::ndarray_type();
    for (size_t i = 0; i < file_offsets.size(); ++i) {
        PyObject* element = PyList_GET_ITEM(list, static_cast<Py_ssize_t>(i));
        if (element != Py_None && !PyObject_TypeCheck(element, ndarray))
            raise(TypeError, format("Cannot convert %.200s to %.200s", Py_TYPE(element)->tp_name, ndarray->tp_name));
        if (element == Py_None) {
            PyErr_SetString(PyExc_AttributeError, "'NoneType' object has no attribute 'nbytes'");
            raise_pending();
        }
        auto* array = reinterpret_cast<PyArrayObject*>(element);
        // The threads write through the data pointer, so only a writable, contiguous buffer will do.
        if (!PyArray_ISWRITEABLE(array))
            raise(ValueError, format("large_fixed_arrays[%zu] is not writable", i));
        if (!PyArray_IS_C_CONTIGUOUS(array))
            raise(ValueError, format("large_fixed_arrays[%zu] is not C-contiguous", i));
        // The size the threads write is the array's own, never what a subclass's `nbytes` claims.
        const auto byte_count = static_cast<long long>(PyArray_NBYTES(array));
        keep.push_back(Ref::borrow(element));
        fixed.push_back({file_offsets[i], static_cast<unsigned char*>(PyArray_DATA(array)), byte_count});
    }
    return fixed;
}

// The size of the file behind fd, or 0 when it is not a regular file (nothing to compare with).
uint64_t regular_file_size(int fd) {
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0) return 0;
    return static_cast<uint64_t>(st.st_size);
}

// Refuses collection sizes that no file could hold, before anything is allocated from them: a
// collection running past the end of the file would make its read reach the end of the file, and
// the collections of one dataset, which never overlap, cannot add up to more than the file.
void check_collections_fit(std::span<const VlenDataset> datasets, uint64_t file_size) {
    for (size_t i = 0; i < datasets.size(); ++i) {
        const VlenDataset& d = datasets[i];
        uint64_t total = 0;
        for (size_t j = 0; j < d.num_collections(); ++j) {
            const uint64_t size = d.collection_sizes[j], address = d.unique_addresses[j];
            if (size == 0) continue;
            if (file_size != 0 && (size > file_size || address > file_size - size))
                raise(EOFError, "pread() reached unexpected EOF");
            const uint64_t limit = file_size != 0 ? file_size : uint64_t{std::numeric_limits<int64_t>::max()};
            if (size > limit - total)
                raise(ValueError,
                      format("the global heap collections of variable-length dataset %zu add up to more than %" PRIu64
                             " bytes%s: the file is corrupt",
                             i, limit, file_size != 0 ? ", the size of the file" : ""));
            total += size;
        }
    }
}

Ref read_all_datasets(int32_t fd, PyObject* large_fixed_arrays, std::span<uint64_t> large_fixed_file_offsets,
                      std::span<uint64_t> chunk_file_offsets, std::span<uint64_t> chunk_byte_sizes,
                      std::span<uint64_t> chunk_destinations, std::span<uint64_t> chunk_thread_boundaries,
                      std::span<uint64_t> vlen_file_offsets, std::span<uint64_t> vlen_num_strings, uint32_t length_size,
                      uint32_t offset_size, uint32_t num_threads) {
    check_arguments(chunk_file_offsets, chunk_byte_sizes, chunk_destinations, chunk_thread_boundaries,
                    vlen_file_offsets, vlen_num_strings, length_size, offset_size, num_threads);
    const uint32_t T = num_threads;
    std::vector<Ref> arrays_held;
    const std::vector<FixedArray> fixed = fixed_arrays(large_fixed_arrays, large_fixed_file_offsets, arrays_held);

    // The variable-length plan: heap-ID tables per dataset, large datasets split by strings.
    const uint64_t ref_size = uint64_t{offset_size} + 8;
    std::vector<VlenDataset> vlen(vlen_file_offsets.size());
    std::vector<uint32_t> large_vlen, small_vlen;
    for (size_t i = 0; i < vlen.size(); ++i) {
        VlenDataset& d = vlen[i];
        d.file_offset = vlen_file_offsets[i];
        d.num_strings = vlen_num_strings[i];
        const uint64_t n = d.num_strings;
        if (n == 0) continue;
        if (n > std::numeric_limits<uint64_t>::max() / ref_size) throw std::bad_alloc();
        d.raw_references = uninitialised<unsigned char>(n * ref_size);
        d.addresses = uninitialised<uint64_t>(n);
        d.object_indices = uninitialised<uint32_t>(n);
        d.sorted_orders = uninitialised<uint32_t>(n);
        (n > kSmallDatasetStrings ? large_vlen : small_vlen).push_back(static_cast<uint32_t>(i));
    }

    WakeupSocketInterrupt wakeup(module_namespace);
    ReadState state{fd, wakeup};

    const RawReadPlan raw{fixed,
                          {chunk_file_offsets, chunk_byte_sizes, chunk_destinations, chunk_thread_boundaries},
                          vlen,
                          large_vlen,
                          small_vlen,
                          offset_size};
    run_team(T, [&](uint32_t t) { raw_read(state, raw, t, T); });
    check_region(wakeup, state);

    // Collections hold 16-bit object indices; a larger one names no object of any file, and the
    // lookup tables are sized by the largest index.
    uint32_t max_object_index = 0;
    for (size_t i = 0; i < vlen.size(); ++i) {
        for (uint64_t s = 0; s < vlen[i].num_strings; ++s) {
            const uint32_t x = vlen[i].object_indices[s];
            if (x > UINT16_MAX)
                raise(ValueError, format("heap ID %" PRIu64 " of variable-length dataset %zu names heap object %u, "
                                               "but global heap collections have 16-bit object indices: the file is "
                                               "corrupt",
                                               s, i, x));
            max_object_index = std::max(max_object_index, x);
        }
    }

    for (VlenDataset& d : vlen) {
        if (d.num_strings == 0) continue;
        const Grouping grouping = group_by_collection(d);
        if (d.num_strings <= kSmallDatasetStrings) {
            write_sorted_orders(d, grouping, 0, d.num_strings);
        } else {
            run_team(T, [&](uint32_t t) {
                const ItemRange mine = proportional_share(d.num_strings, T, t);
                write_sorted_orders(d, grouping, mine.begin, mine.end);
            });
        }
        collections_of(d, grouping);
    }

    run_team(T, [&](uint32_t t) { read_collection_sizes(state, vlen, length_size, t, T); });
    check_region(wakeup, state);
    check_collections_fit(vlen, regular_file_size(fd));

    for (VlenDataset& d : vlen) {
        uint64_t total = 0;
        for (size_t j = 0; j < d.num_collections(); ++j) {
            d.collection_offsets[j] = total;
            total += d.collection_sizes[j];
        }
        d.buffer_total = total;
    }

    Ref offsets_out(PyList_New(0));
    if (!offsets_out) raise_pending();
    Ref data_out(PyList_New(0));
    if (!data_out) raise_pending();
    for (VlenDataset& d : vlen) {
        Ref offsets = numpy::new_vector(d.num_strings + 1, NPY_LONGLONG, true);
        Ref data = numpy::new_vector(d.buffer_total, NPY_UINT8, false);
        d.output_offsets = numpy::vector_data<int64_t>(offsets);
        d.output_data = numpy::vector_data<unsigned char>(data);
        if (PyList_Append(offsets_out.get(), offsets.get()) != 0 || PyList_Append(data_out.get(), data.get()) != 0)
            raise_pending();
        d.string_offsets = uninitialised<uint64_t>(d.num_strings);
        d.collection_buffer = uninitialised<unsigned char>(d.buffer_total);
    }

    // Per-thread lookup tables from object index to string position and length, zero where no
    // object is entered.
    const uint64_t lookup_stride = uint64_t{max_object_index} + 1;
    const uint64_t lookup_entries = uint64_t{T} * lookup_stride;
    require_scratch(lookup_entries);
    std::vector<int64_t> object_offset_lookup(lookup_entries), object_length_lookup(lookup_entries);
    run_team(T, [&](uint32_t t) {
        const ObjectLookup lookup{object_offset_lookup.data() + t * lookup_stride,
                                  object_length_lookup.data() + t * lookup_stride, max_object_index};
        parse_collections(state, vlen, length_size, lookup, t, T);
    });
    check_region(wakeup, state);

    for (size_t i = 0; i < vlen.size(); ++i) {
        if (!accumulate_offsets(vlen[i]))
            raise(ValueError, format("the strings of variable-length dataset %zu share heap objects: together they "
                                           "are longer than its %" PRIu64 " bytes of global heap collections",
                                           i, vlen[i].buffer_total));
    }
    if (!vlen.empty()) run_team(T, [&](uint32_t t) { copy_strings(vlen, t, T); });

    wakeup.close();
    Ref result(PyTuple_Pack(2, offsets_out.get(), data_out.get()));
    if (!result) raise_pending();
    return result;
}

// The seven plan arrays must be writable but are only read; the reads go to the list's arrays and
// to the chunk destinations.
const FunctionInfo functions[] = {
    only_read(define_function<
    "read_all_datasets", roles<>, scalar<int32_t, "fd">, list_or_none<"large_fixed_arrays">,
    array<uint64_t, rw, "large_fixed_file_offsets">, array<uint64_t, rw, "chunk_file_offsets">,
    array<uint64_t, rw, "chunk_byte_sizes">, array<uint64_t, rw, "chunk_destinations">,
    array<uint64_t, rw, "chunk_thread_boundaries">, array<uint64_t, rw, "vlen_file_offsets">,
    array<uint64_t, rw, "vlen_num_strings">, scalar<uint32_t, "length_size">, scalar<uint32_t, "offset_size">,
    scalar<uint32_t, "num_threads">>(VARDLE_PLAIN_KERNEL(read_all_datasets)),
              "large_fixed_file_offsets", "chunk_file_offsets", "chunk_byte_sizes", "chunk_destinations",
              "chunk_thread_boundaries", "vlen_file_offsets", "vlen_num_strings"),
};
const FunctionTable tables[] = {functions};

// threading, NumPy's interface, then the wake-up socket's functions, in this order.
void start(PyObject* module) {
    import_module_into(module, "threading");
    numpy::load_array_api();
    import_name_into(module, "signal", "set_wakeup_fd");
    import_name_into(module, "socket", "socketpair");
    module_namespace = PyModule_GetDict(module);
}

}  // namespace
}  // namespace vardle::bulkread

VARDLE_MODULE(bulkread, vardle::ModuleDefinition{.functions = vardle::bulkread::tables, .on_start = vardle::bulkread::start});
