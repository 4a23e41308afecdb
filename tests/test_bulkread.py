"""read_all_datasets against h5py's own reads of files that h5py writes in the tests."""

import importlib
import os
import signal
import socket
import traceback

import h5py
import numpy as np
import pytest

from conftest import import_level
from support import BEST_LEVEL, LEVELS, compile_shared_library, run_python

THREADS = [1, 3, 8]
STRING_COUNTS = [0, 1, 9_999, 10_000, 200_000]


@pytest.fixture(scope="module")
def bulkread():
    return import_level("bulkread")


def u64(values):
    return np.array(values, np.uint64)


def last_entry(excinfo):
    return traceback.extract_tb(excinfo.value.__traceback__)[-1].name


# --- writing files ---------------------------------------------------------------------------------


FIXED = {
    # name: (dtype, shape, chunks or None)
    "f8_2d": ("<f8", (301, 37), None),
    "i1_tiny": ("i1", (5,), None),  # fewer bytes than threads
    "u2_3d": ("<u2", (7, 11, 13), None),
    "be_i4": (">i4", (1000,), None),
    "c8": ("<c8", (257,), None),
    "i4_chunked": ("<i4", (100, 30), (16, 8)),  # edge chunks
    "f4_chunked": ("<f4", (10_000,), (777,)),
    "u1_one_chunk": ("u1", (5, 3), (5, 3)),
}


def random_strings(n, seed):
    """UTF-8 strings of 0 to a few thousand bytes, mostly short."""
    rng = np.random.default_rng(seed)
    alphabet = np.array(list("abcdefghijklmnopqrstuvwxyz ÄÖÜäöüß€漢字😀"))
    lengths = rng.integers(0, 24, n)
    long = rng.random(n) < 0.005
    lengths[long] = rng.integers(500, 1500, long.sum())
    text = "".join(alphabet[rng.integers(0, len(alphabet), int(lengths.sum()))])
    ends = np.cumsum(lengths)
    return [text[e - k : e] for e, k in zip(ends.tolist(), lengths.tolist())]


def create_file(path, sizes=None):
    if sizes is None:
        return h5py.File(path, "w")
    fcpl = h5py.h5p.create(h5py.h5p.FILE_CREATE)
    fcpl.set_sizes(*sizes)
    return h5py.File(h5py.h5f.create(str(path).encode(), h5py.h5f.ACC_TRUNC, fcpl=fcpl))


def write_file(path, counts, sizes=None, seed=0):
    """Fixed-size datasets, chunked ones and string datasets of `counts` strings each; the strings
    are written block by block in reversed order, reopening the file for every block, so that
    their collections lie in the file out of string order."""
    rng = np.random.default_rng(seed)
    with create_file(path, sizes) as f:
        for name, (dtype, shape, chunks) in FIXED.items():
            data = (rng.random(shape) * 1000).astype(dtype)
            f.create_dataset(name, data=data, chunks=chunks)
        for n in counts:
            f.create_dataset(f"s{n}", (n,), dtype=h5py.string_dtype())
    for n in counts:
        strings = random_strings(n, seed + n)
        bounds = np.linspace(0, n, 5).astype(int)
        for lo, hi in reversed(list(zip(bounds[:-1], bounds[1:]))):
            if hi > lo:
                with h5py.File(path, "a") as f:
                    f[f"s{n}"][lo:hi] = strings[lo:hi]
    return path


class Layout:
    """Where h5py's low-level API locates every dataset of a file, and h5py's own reads of them."""

    def __init__(self, path):
        self.path = path
        with h5py.File(path, "r") as f:
            self.sizes = f.id.get_create_plist().get_sizes()  # (offsets, lengths)
            self.fixed, self.chunked, self.strings = {}, {}, {}
            for name, dset in f.items():
                if h5py.check_string_dtype(dset.dtype):
                    offset = dset.id.get_offset()
                    self.strings[name] = (offset or 0, dset.shape[0], list(dset[...]))
                elif dset.chunks is None:
                    self.fixed[name] = (dset.id.get_offset(), dset[...])
                else:
                    infos = [dset.id.get_chunk_info(i) for i in range(dset.id.get_num_chunks())]
                    self.chunked[name] = (dset.chunks, infos, dset[...])


@pytest.fixture(scope="module")
def big_file(tmp_path_factory):
    return Layout(write_file(tmp_path_factory.mktemp("bulkread") / "big.h5", STRING_COUNTS))


@pytest.fixture(scope="module")
def small_sizes_file(tmp_path_factory):
    return Layout(write_file(tmp_path_factory.mktemp("bulkread") / "sizes44.h5", [0, 1, 10_000], sizes=(4, 4), seed=7))


# --- calling -----------------------------------------------------------------------------------------


class Call:
    """The arguments of one read_all_datasets call for some datasets of a Layout."""

    def __init__(self, layout, fixed=(), chunked=(), strings=(), num_threads=1):
        self.layout = layout
        self.num_threads = num_threads
        self.arrays = [np.zeros_like(layout.fixed[name][1]) for name in fixed]
        self.fixed_offsets = u64([layout.fixed[name][0] for name in fixed])
        self.chunks = []  # (dataset, chunk offset, buffer)
        for name in chunked:
            shape, infos, expected = layout.chunked[name]
            for info in infos:
                self.chunks.append((name, info, np.zeros(shape, expected.dtype)))
        m = len(self.chunks)
        self.chunk_offsets = u64([info.byte_offset for _, info, _ in self.chunks])
        self.chunk_sizes = u64([info.size for _, info, _ in self.chunks])
        self.chunk_destinations = u64([buf.ctypes.data for _, _, buf in self.chunks])
        self.boundaries = u64([t * m // num_threads for t in range(num_threads + 1)])
        self.string_names = list(strings)
        self.vlen_offsets = u64([layout.strings[name][0] for name in strings])
        self.vlen_counts = u64([layout.strings[name][1] for name in strings])
        self.sizes = layout.sizes

    def args(self):
        return [
            None, self.arrays, self.fixed_offsets, self.chunk_offsets, self.chunk_sizes, self.chunk_destinations,
            self.boundaries, self.vlen_offsets, self.vlen_counts, self.sizes[1], self.sizes[0], self.num_threads,
        ]

    def run(self, bulkread, path=None, **changes):
        args = self.args()
        names = ["fd", "large_fixed_arrays", "large_fixed_file_offsets", "chunk_file_offsets", "chunk_byte_sizes",
                 "chunk_destinations", "chunk_thread_boundaries", "vlen_file_offsets", "vlen_num_strings",
                 "length_size", "offset_size", "num_threads"]
        for key, value in changes.items():
            args[names.index(key)] = value
        fd = os.open(path or self.layout.path, os.O_RDONLY)
        try:
            if "fd" not in changes:
                args[0] = fd
            return bulkread.read_all_datasets(*args)
        finally:
            os.close(fd)

    def assembled(self, name):
        shape = self.layout.chunked[name][2].shape
        out = np.zeros(shape, self.layout.chunked[name][2].dtype)
        for dataset, info, buf in self.chunks:
            if dataset == name:
                where = tuple(slice(o, min(o + c, s)) for o, c, s in zip(info.chunk_offset, buf.shape, shape))
                out[where] = buf[tuple(slice(0, w.stop - w.start) for w in where)]
        return out


def strings_of(offsets, data):
    return [data[offsets[i] : offsets[i + 1]].tobytes() for i in range(len(offsets) - 1)]


def check_strings(result, call, expected_lists=None):
    offsets_out, data_out = result
    assert len(offsets_out) == len(data_out) == len(call.string_names)
    for k, name in enumerate(call.string_names):
        offsets, data = offsets_out[k], data_out[k]
        assert offsets.dtype == np.int64 and data.dtype == np.uint8
        assert offsets.ndim == data.ndim == 1 and offsets[0] == 0
        expected = expected_lists[k] if expected_lists else call.layout.strings[name][2]
        assert strings_of(offsets, data) == expected
        assert not data[offsets[-1] :].any()  # no uninitialised tail


def collection_total(path, offset, n, offset_size, length_size):
    """The sizes of the distinct collections the heap IDs name, read from the file."""
    raw = np.fromfile(path, np.uint8)
    addresses = np.unique(heap_ids(raw, offset, n, offset_size)[0])
    return sum(little_endian(raw, int(a) + 8, length_size) for a in addresses if a != 0)


# --- the format, for locating bytes to patch ------------------------------------------------------------


def little_endian(raw, at, size):
    return int.from_bytes(bytes(raw[at : at + size]), "little")


def heap_ids(raw, offset, n, offset_size):
    ref = offset_size + 8
    ids = np.frombuffer(bytes(raw[offset : offset + n * ref]), np.uint8).reshape(n, ref)
    addresses = np.zeros((n, 8), np.uint8)
    addresses[:, :offset_size] = ids[:, 4 : 4 + offset_size]
    indices = ids[:, 4 + offset_size : 8 + offset_size].copy().view("<u4").ravel()
    return addresses.view("<u8").ravel(), indices


def heap_objects(raw, address, length_size):
    """[(index, header position, data position, size)] of a collection, in file order."""
    header = (length_size + 8 + 7) // 8 * 8
    end = address + little_endian(raw, address + 8, length_size)
    objects, position = [], address + header
    while position + header <= end:
        index, size = little_endian(raw, position, 2), little_endian(raw, position + 8, length_size)
        if index == 0:
            break
        objects.append((index, position, position + header, size))
        position += header + (size + 7) // 8 * 8
    return objects


# --- results equal h5py's ----------------------------------------------------------------------------------


@pytest.mark.parametrize("num_threads", THREADS)
def test_everything_in_one_call_matches_h5py(bulkread, big_file, num_threads):
    call = Call(big_file, fixed=[n for n in FIXED if FIXED[n][2] is None],
                chunked=[n for n in FIXED if FIXED[n][2] is not None], strings=[f"s{n}" for n in STRING_COUNTS],
                num_threads=num_threads)
    result = call.run(bulkread)
    assert isinstance(result, tuple) and all(type(r) is list for r in result)
    for name, array in zip([n for n in FIXED if FIXED[n][2] is None], call.arrays):
        expected = big_file.fixed[name][1]
        assert array.dtype == expected.dtype
        np.testing.assert_array_equal(array, expected)
    for name in [n for n in FIXED if FIXED[n][2] is not None]:
        np.testing.assert_array_equal(call.assembled(name), big_file.chunked[name][2])
    check_strings(result, call)
    # Every distinct collection is read whole into the data array, once per dataset.
    for k, name in enumerate(call.string_names):
        offset, n, _ = big_file.strings[name]
        assert len(result[1][k]) == collection_total(big_file.path, offset, n, 8, 8)


@pytest.mark.parametrize("num_threads", THREADS)
def test_four_byte_offsets_and_lengths(bulkread, small_sizes_file, num_threads):
    assert small_sizes_file.sizes == (4, 4)
    call = Call(small_sizes_file, fixed=["f8_2d", "be_i4"], chunked=["i4_chunked"],
                strings=["s0", "s1", "s10000"], num_threads=num_threads)
    result = call.run(bulkread)
    np.testing.assert_array_equal(call.arrays[0], small_sizes_file.fixed["f8_2d"][1])
    np.testing.assert_array_equal(call.arrays[1], small_sizes_file.fixed["be_i4"][1])
    np.testing.assert_array_equal(call.assembled("i4_chunked"), small_sizes_file.chunked["i4_chunked"][2])
    check_strings(result, call)


@pytest.mark.parametrize("num_threads", [1, 8])
def test_nothing_to_read(bulkread, big_file, num_threads):
    zeros = u64([0] * (num_threads + 1))
    for arrays in (None, []):
        assert bulkread.read_all_datasets(0, arrays, None, None, None, None, zeros, None, None, 8, 8, num_threads) == ([], [])


def test_empty_dataset_and_the_same_dataset_twice(bulkread, big_file):
    call = Call(big_file, strings=["s0", "s1", "s0", "s1"], num_threads=3)
    offsets, data = call.run(bulkread)
    assert [o.tolist() for o in offsets[::2]] == [[0], [0]] and [len(d) for d in data[::2]] == [0, 0]
    check_strings((offsets, data), call)


def test_chunks_follow_the_thread_boundaries(bulkread, big_file):
    # Chunks outside every range are not read; an empty range reads nothing.
    call = Call(big_file, chunked=["f4_chunked"], num_threads=3)
    m = len(call.chunks)
    call.boundaries = u64([0, 0, 5, 5])
    call.run(bulkread)
    assert all(buf.any() for _, _, buf in call.chunks[:5])
    assert not any(buf.any() for _, _, buf in call.chunks[5:])
    call.chunk_sizes[1] = 0  # skipped
    call.chunks[1][2][...] = 0
    call.boundaries = u64([0, m, m, m])
    call.run(bulkread)
    assert not call.chunks[1][2].any() and all(buf.any() for _, _, buf in call.chunks[2:])


# --- patched copies: what h5py cannot write ------------------------------------------------------------------


@pytest.fixture(scope="module")
def patch_source(tmp_path_factory):
    """A dataset of 2,000 strings in at least two collections, the first strings with markers."""
    path = tmp_path_factory.mktemp("bulkread") / "patch.h5"
    strings = ["nulX", "twoXY", ""] + [f"{i:05d}" + "x" * (40 + i % 50) for i in range(1997)]
    with h5py.File(path, "w") as f:
        f.create_dataset("s", (len(strings),), dtype=h5py.string_dtype())
        f.create_dataset("fixed", data=np.arange(2_000, dtype=np.int64))
    with h5py.File(path, "a") as f:
        f["s"][1000:] = strings[1000:]
    with h5py.File(path, "a") as f:
        f["s"][:1000] = strings[:1000]
    layout = Layout(path)
    offset, n, expected = layout.strings["s"]
    raw = np.fromfile(path, np.uint8)
    addresses, indices = heap_ids(raw, offset, n, 8)
    collections = {int(a): heap_objects(raw, int(a), 8) for a in np.unique(addresses)}
    assert len(collections) >= 2
    return layout, raw, addresses, indices, collections


def object_of(source, s):
    _, raw, addresses, indices, collections = source
    address = int(addresses[s])
    objects = collections[address]
    k = next(k for k, o in enumerate(objects) if o[0] == indices[s])
    return address, objects, k


def strings_from(source, address, objects, first):
    """Strings whose objects are at position `first` or later of the collection at `address`."""
    _, _, addresses, indices, _ = source
    later = {o[0] for o in objects[first:]}
    return {s for s in range(len(indices)) if addresses[s] == address and indices[s] in later}


def heap_id_position(source, s):
    layout = source[0]
    return layout.strings["s"][0] + s * 16


def patch_trailing_zeros(source, raw, expected):
    for s, zeros in ((0, 1), (1, 2)):
        _, objects, k = object_of(source, s)
        _, _, data, size = objects[k]
        raw[data + size - zeros : data + size] = 0
    expected[0], expected[1] = b"nul", b"two\x00"


def patch_address_zero(source, raw, expected):
    raw[heap_id_position(source, 5) + 4 : heap_id_position(source, 5) + 12] = 0
    expected[5] = b""


def patch_missing_index(source, raw, expected):
    raw[heap_id_position(source, 6) + 12 : heap_id_position(source, 6) + 16] = np.frombuffer(
        np.uint32(9999).tobytes(), np.uint8)
    expected[6] = b""


def patch_index_of_an_earlier_collection(source, raw, expected):
    # The same thread parsed the lower collection first; its objects must not reach the strings
    # of the higher one.
    _, _, addresses, indices, collections = source
    low, high = sorted(collections)[:2]
    missing = sorted({o[0] for o in collections[low]} - {o[0] for o in collections[high]})[0]
    s = int(np.flatnonzero(addresses == high)[0])
    raw[heap_id_position(source, s) + 12 : heap_id_position(source, s) + 16] = np.frombuffer(
        np.uint32(missing).tobytes(), np.uint8)
    expected[s] = b""


def patch_object_past_the_end(source, raw, expected):
    address, objects, k = object_of(source, 700)
    raw[objects[k][1] + 8 : objects[k][1] + 16] = np.frombuffer(np.uint64(2**40).tobytes(), np.uint8)
    for s in strings_from(source, address, objects, k):
        expected[s] = b""


def patch_index_zero(source, raw, expected):
    address, objects, k = object_of(source, 700)
    raw[objects[k][1] : objects[k][1] + 2] = 0
    for s in strings_from(source, address, objects, k):
        expected[s] = b""


def shrink_collection(source, raw, expected, short):
    # The collection ends right after string 700's data (entered), or one byte earlier (not).
    address, objects, k = object_of(source, 700)
    _, _, data, size = objects[k]
    raw[address + 8 : address + 16] = np.frombuffer(np.uint64(data + size - address - short).tobytes(), np.uint8)
    for s in strings_from(source, address, objects, k + 1 - short):
        expected[s] = b""


def patch_all_addresses_zero(source, raw, expected):
    for s in range(len(expected)):
        raw[heap_id_position(source, s) + 4 : heap_id_position(source, s) + 12] = 0
        expected[s] = b""


PATCHES = {
    "trailing zeros": patch_trailing_zeros,
    "address 0": patch_address_zero,
    "missing object index": patch_missing_index,
    "index of an earlier collection": patch_index_of_an_earlier_collection,
    "object running past the collection": patch_object_past_the_end,
    "object index 0": patch_index_zero,
    "collection ends with an object": lambda *a: shrink_collection(*a, short=0),
    "collection ends inside an object": lambda *a: shrink_collection(*a, short=1),
    "all addresses 0": patch_all_addresses_zero,
}


@pytest.mark.parametrize("num_threads", [1, 3])
@pytest.mark.parametrize("patch", PATCHES)
def test_patched_heaps(bulkread, patch_source, tmp_path, patch, num_threads):
    layout, raw = patch_source[0], patch_source[1].copy()
    expected = list(layout.strings["s"][2])
    PATCHES[patch](patch_source, raw, expected)
    path = tmp_path / "patched.h5"
    raw.tofile(path)
    call = Call(layout, strings=["s"], num_threads=num_threads)
    result = call.run(bulkread, path=path)
    check_strings(result, call, [expected])
    if patch == "all addresses 0":
        assert len(result[1][0]) == 0


def test_length_size_zero_reads_no_collection(bulkread, patch_source):
    call = Call(patch_source[0], strings=["s"], num_threads=2)
    offsets, data = call.run(bulkread, length_size=0)
    assert not offsets[0].any() and len(data[0]) == 0


# --- corrupt files and failed reads ----------------------------------------------------------------------


def corrupt_index(source, raw):
    raw[heap_id_position(source, 3) + 12 : heap_id_position(source, 3) + 16] = np.frombuffer(
        np.uint32(70_000).tobytes(), np.uint8)
    return raw


def corrupt_collection_size(source, raw):
    address = int(source[2][0])
    raw[address + 8 : address + 16] = np.frombuffer(np.uint64(2**60).tobytes(), np.uint8)
    return raw


def corrupt_collection_sum(source, raw):
    # Each collection fits in the file, but not both together.
    size = len(raw)
    low, high = sorted(source[4])[:2]
    assert size > low + high
    for address in (low, high):
        raw[address + 8 : address + 16] = np.frombuffer(np.uint64(size - address).tobytes(), np.uint8)
    return raw


def corrupt_shared_objects(source, raw):
    # Every heap ID names the longest string's object.
    layout = source[0]
    longest = max(range(len(layout.strings["s"][2])), key=lambda s: len(layout.strings["s"][2][s]))
    heap_id = raw[heap_id_position(source, longest) : heap_id_position(source, longest) + 16].copy()
    for s in range(len(layout.strings["s"][2])):
        raw[heap_id_position(source, s) : heap_id_position(source, s) + 16] = heap_id
    return raw


def truncate_in_fixed(source, raw):
    return raw[: source[0].fixed["fixed"][0] + 1000]


def truncate_in_last_collection(source, raw):
    last = max(source[4])
    return raw[: last + 100]


CORRUPTIONS = [
    (corrupt_index, ValueError, r"^heap ID 3 of variable-length dataset 0 names heap object 70000, but global heap "
                                r"collections have 16-bit object indices: the file is corrupt$"),
    (corrupt_collection_size, EOFError, r"^pread\(\) reached unexpected EOF$"),
    (corrupt_collection_sum, ValueError, r"^the global heap collections of variable-length dataset 0 add up to more "
                                         r"than \d+ bytes, the size of the file: the file is corrupt$"),
    (corrupt_shared_objects, ValueError, r"^the strings of variable-length dataset 0 share heap objects"),
    (truncate_in_fixed, EOFError, r"^pread\(\) reached unexpected EOF$"),
    (truncate_in_last_collection, EOFError, r"^pread\(\) reached unexpected EOF$"),
]


@pytest.mark.parametrize("num_threads", [1, 3])
@pytest.mark.parametrize("corrupt, error, message", CORRUPTIONS)
def test_corrupt_files_raise(bulkread, patch_source, tmp_path, corrupt, error, message, num_threads):
    layout, raw = patch_source[0], patch_source[1].copy()
    raw = corrupt(patch_source, raw)
    path = tmp_path / "corrupt.h5"
    raw.tofile(path)
    call = Call(layout, fixed=["fixed"], strings=["s"], num_threads=num_threads)
    with pytest.raises(error, match=message) as e:
        call.run(bulkread, path=path)
    assert last_entry(e) == f"vardle.x86_64_v{BEST_LEVEL}.bulkread.read_all_datasets"
    if corrupt is not truncate_in_fixed:
        # Failures after the raw-read region leave the fixed arrays complete.
        np.testing.assert_array_equal(call.arrays[0], layout.fixed["fixed"][1])


@pytest.mark.parametrize("closed", [False, True])
def test_wakeup_descriptor_is_restored_and_no_descriptor_leaks(bulkread, patch_source, closed):
    # A descriptor that is surely closed: not the lowest free one, which the socket pair takes.
    closed_fd = 1000
    with pytest.raises(OSError):
        os.fstat(closed_fd)
    probe_r, probe_w = socket.socketpair()
    probe_w.setblocking(False)
    old = signal.set_wakeup_fd(probe_w.fileno())
    try:
        before = sorted(os.listdir("/proc/self/fd"))
        call = Call(patch_source[0], fixed=["fixed"], strings=["s"], num_threads=3)
        if closed:
            with pytest.raises(OSError) as e:
                call.run(bulkread, fd=closed_fd)
            assert type(e.value) is OSError and e.value.args == ("pread() failed: Bad file descriptor",)
            assert last_entry(e) == f"vardle.x86_64_v{BEST_LEVEL}.bulkread.read_all_datasets"
        else:
            check_strings(call.run(bulkread), call)
        assert sorted(os.listdir("/proc/self/fd")) == before
    finally:
        assert signal.set_wakeup_fd(old) == probe_w.fileno()
        probe_r.close()
        probe_w.close()


# --- arguments -----------------------------------------------------------------------------------------------


def small_call(patch_source, **changes):
    call = Call(patch_source[0], fixed=["fixed"], strings=["s"], num_threads=2)
    args = dict(zip(["fd", "large_fixed_arrays", "large_fixed_file_offsets", "chunk_file_offsets",
                     "chunk_byte_sizes", "chunk_destinations", "chunk_thread_boundaries", "vlen_file_offsets",
                     "vlen_num_strings", "length_size", "offset_size", "num_threads"], call.args()))
    args.update(changes)
    return call, args


class ListSubclass(list):
    pass


read_only = np.zeros(4, np.int64)
read_only.flags.writeable = False

ARGUMENT_ERRORS = [
    # changes, error, message (a regular expression)
    (dict(fd=2**31), OverflowError, r"^value too large to convert to int$"),
    (dict(num_threads=-1), OverflowError, r"^can't convert negative value to unsigned int$"),
    (dict(large_fixed_arrays=(np.zeros(1),)), TypeError,
     r"^Argument 'large_fixed_arrays' has incorrect type \(expected list, got tuple\)$"),
    (dict(large_fixed_arrays=ListSubclass()), TypeError,
     r"^Argument 'large_fixed_arrays' has incorrect type \(expected list, got ListSubclass\)\. A subclass"),
    (dict(vlen_num_strings=np.zeros(1, np.int64)), ValueError,
     r"^Buffer dtype mismatch, expected 'unsigned long long' but got 'long'$"),
    (dict(vlen_num_strings=np.zeros(4, np.uint64)[::2]), ValueError, "contiguous"),
    (dict(chunk_byte_sizes=u64([0])), ValueError,
     r"^chunk_file_offsets, chunk_byte_sizes and chunk_destinations have 0, 1 and 0 entries; they must be "
     r"equally long$"),
    (dict(large_fixed_arrays=None), TypeError, r"^'NoneType' object is not subscriptable$"),
    (dict(large_fixed_arrays=[]), IndexError,
     r"^large_fixed_arrays has 0 elements, fewer than the 1 of large_fixed_file_offsets$"),
    (dict(large_fixed_arrays=[None]), AttributeError, r"'NoneType' object has no attribute 'nbytes'"),
    (dict(large_fixed_arrays=[[0] * 8]), TypeError, r"^Cannot convert list to numpy\.ndarray$"),
    (dict(large_fixed_arrays=[read_only]), ValueError, r"^large_fixed_arrays\[0\] is not writable$"),
    (dict(large_fixed_arrays=[np.zeros((4, 2))[:, 0]]), ValueError, r"^large_fixed_arrays\[0\] is not C-contiguous$"),
    (dict(chunk_thread_boundaries=None), ValueError,
     r"^chunk_thread_boundaries has 0 entries, fewer than the num_threads \+ 1 = 3 the call needs$"),
    (dict(chunk_thread_boundaries=u64([0, 0])), ValueError, r"fewer than the num_threads \+ 1 = 3"),
    (dict(chunk_thread_boundaries=u64([0, 1, 0])), ValueError,
     r"^chunk_thread_boundaries decreases: entry 1 is 1, entry 2 is 0$"),
    (dict(chunk_thread_boundaries=u64([0, 0, 1])), IndexError, r"^chunk_thread_boundaries\[2\] = 1 is past the 0 "
                                                               r"chunks$"),
    (dict(vlen_num_strings=None), ValueError,
     r"^vlen_num_strings has 0 entries, fewer than the 1 of vlen_file_offsets$"),
    (dict(num_threads=0, chunk_thread_boundaries=u64([0])), ValueError, r"^num_threads must be at least 1$"),
    (dict(offset_size=0), ValueError, r"^offset_size is 0, but a file's size of offsets is 1 to 8 bytes$"),
    (dict(offset_size=9), ValueError, r"^offset_size is 9"),
    (dict(length_size=9), ValueError, r"^length_size is 9, but a file's size of lengths is at most 8 bytes$"),
]


@pytest.mark.parametrize("changes, error, message", ARGUMENT_ERRORS)
def test_argument_errors_write_nothing(bulkread, patch_source, changes, error, message):
    call, args = small_call(patch_source, **changes)
    fd = os.open(patch_source[0].path, os.O_RDONLY)
    try:
        if "fd" not in changes:
            args["fd"] = fd
        with pytest.raises(error, match=message) as e:
            bulkread.read_all_datasets(**args)
    finally:
        os.close(fd)
    assert last_entry(e) == f"vardle.x86_64_v{BEST_LEVEL}.bulkread.read_all_datasets"
    assert not call.arrays[0].any()


def test_argument_count_and_extra_list_elements(bulkread, patch_source):
    args = list(small_call(patch_source)[1].values())
    with pytest.raises(TypeError, match=r"^read_all_datasets\(\) takes exactly 12 positional arguments \(11 given\)$"):
        bulkread.read_all_datasets(*args[:11])
    # Elements beyond large_fixed_file_offsets are ignored, whatever they are.
    call = Call(patch_source[0], fixed=["fixed"], num_threads=2)
    call.arrays.append("not an array")
    call.run(bulkread)
    np.testing.assert_array_equal(call.arrays[0], patch_source[0].fixed["fixed"][1])


@pytest.mark.parametrize("level", LEVELS)
def test_every_level_names_itself(level):
    module = importlib.import_module(f"vardle.x86_64_v{level}.bulkread")
    assert module.__name__ == f"vardle.x86_64_v{level}.bulkread"
    with pytest.raises(ValueError) as e:
        module.read_all_datasets(0, None, None, None, None, None, None, None, None, 8, 8, 0)
    assert last_entry(e) == f"vardle.x86_64_v{level}.bulkread.read_all_datasets"


# --- the wake-up socket and its set-up ------------------------------------------------------------------------


SETUP_FAILURES = [
    # replaced name, code of the replacement, raised
    ("socketpair", "def replacement(): raise OSError(24, 'Too many open files')", "OSError"),
    ("set_wakeup_fd", "def replacement(fd): raise ValueError('refused')", "ValueError"),
    # Restoring the old descriptor fails: that error stands and the sockets are not closed by the call.
    ("set_wakeup_fd", "calls = []\ndef replacement(fd):\n    calls.append(fd)\n    if len(calls) == 2: "
                      "raise RuntimeError('restore failed')\n    return real(fd)", "RuntimeError"),
]


@pytest.mark.parametrize("name, code, raised", SETUP_FAILURES)
def test_wakeup_setup_and_teardown_failures(patch_source, name, code, raised):
    out = run_python(
        f"""
        import os, signal, socket, traceback, numpy as np
        import vardle.x86_64_v{BEST_LEVEL}.bulkread as b
        real = getattr(b, {name!r})
        """,
        code,
        f"""
        setattr(b, {name!r}, replacement)
        probe_r, probe_w = socket.socketpair()
        probe_w.setblocking(False)
        signal.set_wakeup_fd(probe_w.fileno())
        fd = os.open({str(patch_source[0].path)!r}, os.O_RDONLY)
        u = lambda x: np.array(x, np.uint64)
        try:
            b.read_all_datasets(fd, None, None, None, None, None, u([0, 0]), None, None, 8, 8, 1)
        except Exception as e:
            names = [entry.name for entry in traceback.extract_tb(e.__traceback__)]
            print(type(e).__name__, "vardle.x86_64_v{BEST_LEVEL}.bulkread.read_all_datasets" in names)
        print(signal.set_wakeup_fd(-1) == probe_w.fileno())
        """
    )
    lines = out.stdout.splitlines()
    assert lines[0] == f"{raised} True", out.stderr
    # Set-up failures leave the descriptor as it was; the failed restore of the last case leaves
    # the call's own one installed.
    assert lines[1] == ("False" if raised == "RuntimeError" else "True")


@pytest.fixture(scope="module")
def shim(tmp_path_factory):
    """An LD_PRELOAD library whose pread/pread64, usleep and recv fail, slow down or count on
    command, for one descriptor that the test names."""
    return compile_shared_library(tmp_path_factory.mktemp("shim"), "preadshim", SHIM_SOURCE)


SHIM_SOURCE = r"""
#include <dlfcn.h>
#include <errno.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>
#include <algorithm>
#include <atomic>

namespace {
enum Mode { pass = 0, eagain = 1, eio = 2, eintr = 3 };
std::atomic<int> target_fd{-1}, mode{pass};
std::atomic<long> failures{0}, piece{0}, delay_us{0}, recvs{0}, num_sleeps{0}, num_requests{0};
std::atomic<bool> flip{false};
long sleeps[4096], requests[1 << 16];

ssize_t real_pread(int fd, void* buf, size_t n, off_t off) {
    static auto f = reinterpret_cast<ssize_t (*)(int, void*, size_t, off_t)>(dlsym(RTLD_NEXT, "pread64"));
    return f(fd, buf, n, off);
}

ssize_t shimmed_pread(int fd, void* buf, size_t n, off_t off) {
    if (fd != target_fd.load()) return real_pread(fd, buf, n, off);
    long r = num_requests++;
    if (r < (1 << 16)) requests[r] = static_cast<long>(n);
    int m = mode.load();
    if ((m == eagain || m == eio) && failures.fetch_sub(1) > 0) {
        errno = m == eagain ? EAGAIN : EIO;
        return -1;
    }
    if (m == eintr && !flip.exchange(!flip.load())) {
        errno = EINTR;
        return -1;
    }
    if (piece.load() > 0) n = std::min<size_t>(n, static_cast<size_t>(piece.load()));
    if (delay_us.load() > 0) {
        timespec ts{0, delay_us.load() * 1000};
        nanosleep(&ts, nullptr);
    }
    return real_pread(fd, buf, n, off);
}
}  // namespace

extern "C" {
void shim_configure(int fd, int m, long count, long piece_bytes, long delay) {
    mode = m; failures = count; piece = piece_bytes; delay_us = delay;
    recvs = 0; num_sleeps = 0; num_requests = 0; flip = false;
    target_fd = fd;
}
long shim_recvs() { return recvs.load(); }
long shim_num_sleeps() { return num_sleeps.load(); }
long shim_sleep(long i) { return i < num_sleeps.load() && i < 4096 ? sleeps[i] : -1; }
long shim_num_requests() { return num_requests.load(); }
long shim_request(long i) { return i < num_requests.load() && i < (1 << 16) ? requests[i] : -1; }

ssize_t pread64(int fd, void* buf, size_t n, off_t off) { return shimmed_pread(fd, buf, n, off); }
ssize_t pread(int fd, void* buf, size_t n, off_t off) { return shimmed_pread(fd, buf, n, off); }

// Retries sleep only in the record, so that the tests stay fast.
int usleep(useconds_t us) {
    if (target_fd.load() < 0) {
        timespec ts{static_cast<time_t>(us / 1000000), static_cast<long>(us % 1000000) * 1000};
        return nanosleep(&ts, nullptr);
    }
    long i = num_sleeps++;
    if (i < 4096) sleeps[i] = static_cast<long>(us);
    return 0;
}

ssize_t recv(int fd, void* buf, size_t n, int flags) {
    static auto f = reinterpret_cast<ssize_t (*)(int, void*, size_t, int)>(dlsym(RTLD_NEXT, "recv"));
    if (target_fd.load() >= 0) ++recvs;
    return f(fd, buf, n, flags);
}
}
"""


def run_with_shim(shim, path, code, timeout=120):
    # Under the sanitizers their runtimes must stay first in LD_PRELOAD.
    preload = " ".join(filter(None, [os.environ.get("LD_PRELOAD"), str(shim)]))
    return run_python(
        f"""
        import ctypes, os, signal, socket, sys, threading, time, traceback, numpy as np
        import vardle.x86_64_v{BEST_LEVEL}.bulkread as b
        shim = ctypes.CDLL({str(shim)!r})
        for f in ("shim_recvs", "shim_num_sleeps", "shim_sleep", "shim_num_requests", "shim_request"):
            getattr(shim, f).restype = ctypes.c_long
            getattr(shim, f).argtypes = [ctypes.c_long] if f in ("shim_sleep", "shim_request") else []
        shim.shim_configure.argtypes = [ctypes.c_int, ctypes.c_int, ctypes.c_long, ctypes.c_long, ctypes.c_long]
        u = lambda x: np.array(x, np.uint64)
        fd = os.open({str(path)!r}, os.O_RDONLY)
        expected = np.fromfile({str(path)!r}, np.uint8)

        def read(num_threads=1, size=None):
            a = np.zeros(size or expected.size, np.uint8)
            b.read_all_datasets(fd, [a], u([0]), None, None, None, u([0] * (num_threads + 1)), None, None, 8, 8,
                                num_threads)
            return a

        def attempt(**kw):
            try:
                a = read(**kw)
                return "ok" if (a == expected[: a.size]).all() else "wrong"
            except OSError as e:
                return str(e)
        """,
        code,
        timeout=timeout,
        # A socket the call failed to close would be reported when it is freed.
        env={"LD_PRELOAD": preload, "PYTHONWARNINGS": "always::ResourceWarning"},
    )


@pytest.fixture(scope="module")
def random_file(tmp_path_factory):
    path = tmp_path_factory.mktemp("bulkread") / "random.bin"
    path.write_bytes(np.random.default_rng(5).integers(0, 256, 8 << 20, dtype=np.uint8).tobytes())
    return path


RETRIES = [
    # mode (1 EAGAIN, 2 EIO), failures, outcome, sleeps in microseconds
    (1, 50, "ok", [(a + 2) * 1000 for a in range(50)]),
    (1, 51, "pread() failed: Resource temporarily unavailable", [(a + 2) * 1000 for a in range(50)]),
    (2, 6, "ok", [(10 << k) * 1000 for k in range(1, 7)]),
    (2, 7, "pread() failed: Input/output error", [(10 << k) * 1000 for k in range(1, 7)]),
]


@pytest.mark.parametrize("mode, failures, outcome, sleeps", RETRIES)
def test_retry_limits_and_sleeps(shim, random_file, mode, failures, outcome, sleeps):
    out = run_with_shim(
        shim,
        random_file,
        f"""
        shim.shim_configure(fd, {mode}, {failures}, 0, 0)
        print(attempt(size=4096))
        print([shim.shim_sleep(i) for i in range(shim.shim_num_sleeps())])
        """,
    )
    lines = out.stdout.splitlines()
    assert lines == [outcome, str(sleeps)], out.stderr


def test_eintr_one_byte_pieces_and_polls(shim, random_file):
    # EINTR on every other request is retried without limit; short pieces simply continue, each
    # followed by one poll of the socket.
    out = run_with_shim(
        shim,
        random_file,
        """
        shim.shim_configure(fd, 3, 0, 1, 0)
        print(attempt(size=3000), shim.shim_num_requests(), shim.shim_recvs(), shim.shim_num_sleeps())
        """,
    )
    assert out.stdout.split() == ["ok", "6000", "3000", "0"], out.stderr


def test_reads_are_at_most_32_mib(shim, tmp_path):
    path = tmp_path / "sparse.bin"
    with open(path, "wb") as f:
        f.truncate((32 << 20) + 100)
    out = run_with_shim(
        shim,
        path,
        """
        shim.shim_configure(fd, 0, 0, 0, 0)
        print(attempt(), [shim.shim_request(i) for i in range(shim.shim_num_requests())], shim.shim_recvs())
        """,
    )
    assert out.stdout.strip() == f"ok [{32 << 20}, 100] 2", out.stderr


HANDLERS = {
    # SIGINT handler installed by the test, and what the call raises
    "default": ("signal.default_int_handler", "KeyboardInterrupt ()"),
    "raising": ("raising", "LookupError ('from the handler',)"),
    "silent": ("lambda signum, frame: None", "KeyboardInterrupt ()"),
}


@pytest.mark.parametrize("handler", HANDLERS)
def test_sigint_on_the_main_thread(shim, random_file, handler):
    # Reads are slowed to 4 KiB per millisecond, so the call lasts about a second; SIGINT comes
    # after a tenth of that. The handler runs once, inside the call, before the call raises.
    installed, raised = HANDLERS[handler]
    out = run_with_shim(
        shim,
        random_file,
        f"""
        def raising(signum, frame):
            raise LookupError("from the handler")
        signal.signal(signal.SIGINT, {installed})
        probe_r, probe_w = socket.socketpair()
        probe_w.setblocking(False)
        signal.set_wakeup_fd(probe_w.fileno())
        before = sorted(os.listdir("/proc/self/fd"))
        shim.shim_configure(fd, 0, 0, 4096, 1000)
        timer = threading.Timer(0.1, os.kill, (os.getpid(), signal.SIGINT))
        timer.start()
        try:
            read(num_threads=2)
            print("completed")
        except BaseException as e:
            names = [entry.name for entry in traceback.extract_tb(e.__traceback__)]
            print(type(e).__name__, e.args, "vardle.x86_64_v{BEST_LEVEL}.bulkread.read_all_datasets" in names)
        timer.join()
        # A second exception for the same signal would surface here.
        total = 0
        for i in range(200000):
            total += i
        print("after", total)
        print(signal.set_wakeup_fd(-1) == probe_w.fileno(), sorted(os.listdir("/proc/self/fd")) == before)
        probe_r.close()
        probe_w.close()
        """,
    )
    lines = out.stdout.splitlines()
    assert lines == [
        f"{raised} True",
        f"after {sum(range(200000))}",
        "True True",
    ], out.stderr
    assert "ResourceWarning" not in out.stderr and "Exception ignored" not in out.stderr, out.stderr


def test_sigint_does_not_stop_a_call_on_another_thread(shim, random_file):
    out = run_with_shim(
        shim,
        random_file,
        """
        hits = []
        signal.signal(signal.SIGINT, lambda signum, frame: hits.append(signum))
        probe_r, probe_w = socket.socketpair()
        probe_w.setblocking(False)
        signal.set_wakeup_fd(probe_w.fileno())
        shim.shim_configure(fd, 0, 0, 4096, 1000)
        outcome = []
        worker = threading.Thread(target=lambda: outcome.append((read(num_threads=2) == expected).all()))
        worker.start()
        time.sleep(0.1)
        os.kill(os.getpid(), signal.SIGINT)
        worker.join()
        print(outcome, hits, signal.set_wakeup_fd(-1) == probe_w.fileno(), len(probe_r.recv(16)))
        probe_r.close()
        probe_w.close()
        """,
    )
    assert out.stdout.strip() == f"[True] [{int(signal.SIGINT)}] True 1", out.stderr


# --- import -------------------------------------------------------------------------------------------------------


FAKE_TABLE = """
import ctypes, types
api = ctypes.pythonapi
api.PyCapsule_New.restype = ctypes.py_object
api.PyCapsule_New.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_void_p]
version = ctypes.CFUNCTYPE(ctypes.c_uint)
abi, feature = version(lambda: ABI), version(lambda: FEATURE)
table = (ctypes.c_void_p * 300)()
table[0] = ctypes.cast(abi, ctypes.c_void_p).value
table[211] = ctypes.cast(feature, ctypes.c_void_p).value
fake = types.ModuleType("numpy._core._multiarray_umath")
fake._ARRAY_API = api.PyCapsule_New(ctypes.addressof(table), None, None)
sys.modules["numpy._core"] = types.ModuleType("numpy._core")
sys.modules["numpy._core._multiarray_umath"] = fake
"""

IMPORTS = [
    # set-up code, outcome
    ("sys.modules['numpy'] = None", "ImportError numpy._core.multiarray failed to import ModuleNotFoundError"),
    # NumPy 2's module is taken first when it exists.
    ("import types, numpy.core._multiarray_umath as real\n"
     "sys.modules['numpy._core'] = types.ModuleType('numpy._core')\n"
     "sys.modules['numpy._core._multiarray_umath'] = real", "imported"),
    ("import types\nsys.modules['numpy._core'] = types.ModuleType('numpy._core')\n"
     "sys.modules['numpy._core._multiarray_umath'] = types.ModuleType('numpy._core._multiarray_umath')",
     "ImportError numpy._core.multiarray failed to import AttributeError"),
    (FAKE_TABLE.replace("ABI", "0x01000008").replace("FEATURE", "0x10"),
     "ImportError numpy._core.multiarray failed to import RuntimeError"),
    (FAKE_TABLE.replace("ABI", "0x01000009").replace("FEATURE", "0xf"),
     "ImportError numpy._core.multiarray failed to import RuntimeError"),
]


@pytest.mark.parametrize("setup, outcome", IMPORTS)
def test_numpy_interface_at_import(setup, outcome):
    out = run_python(
        "import sys",
        setup,
        f"""
        import traceback
        try:
            import vardle.x86_64_v{BEST_LEVEL}.bulkread as b
            print("imported", b.threading.__name__, b.set_wakeup_fd.__name__, b.socketpair.__name__)
        except ImportError as e:
            print(type(e).__name__, e, type(e.__cause__).__name__)
            print(traceback.extract_tb(e.__traceback__)[-1].name)
        """,
    )
    lines = out.stdout.splitlines()
    if outcome == "imported":
        assert lines == ["imported threading set_wakeup_fd socketpair"], out.stderr
    else:
        assert lines == [outcome, f"init vardle.x86_64_v{BEST_LEVEL}.bulkread"], out.stderr



class LyingSize(np.ndarray):
    """An array whose `nbytes` claims a size other than its buffer's."""

    claimed = 0

    @property
    def nbytes(self):
        return self.claimed


@pytest.mark.parametrize("claimed", [10**6, -8, 2**62])
@pytest.mark.parametrize("num_threads", [1, 2])
def test_sizes_come_from_the_array_not_its_nbytes(bulkread, patch_source, claimed, num_threads):
    # The bytes read are those of the array's own buffer, whatever a subclass says of its size.
    call, args = small_call(patch_source)
    guarded = np.zeros(call.arrays[0].size + 16, call.arrays[0].dtype)
    lying = guarded[: call.arrays[0].size].view(LyingSize)
    lying.claimed = claimed
    call.arrays[0] = lying
    call.num_threads = num_threads
    call.boundaries = u64([0] * (num_threads + 1))
    call.run(bulkread)
    np.testing.assert_array_equal(np.asarray(lying), patch_source[0].fixed["fixed"][1])
    assert not guarded[call.arrays[0].size :].any()
