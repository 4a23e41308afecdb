"""read_all_datasets against h5py reading the same datasets and a plain memcpy of the same bytes,
on a file written by h5py into a temporary directory (and in the page cache)."""

import os
import shutil
import tempfile

import h5py
import numpy as np

from harness import best_time, module

GB = 1 << 30


def u64(values):
    return np.array(values, np.uint64)


def write_file(path, fixed_bytes, chunked_bytes, num_strings):
    rng = np.random.default_rng(0)
    block = np.arange(16 << 20, dtype=np.float32)
    with h5py.File(path, "w") as f:
        # Contiguous: four float32 datasets; chunked: int32 rows of 4 KiB in chunks of 1 MiB.
        for k in range(4):
            n = fixed_bytes // 4 // 4
            d = f.create_dataset(f"fixed{k}", (n,), np.float32)
            for lo in range(0, n, block.size):
                hi = min(n, lo + block.size)
                d[lo:hi] = block[: hi - lo] + k
        rows = max(256, chunked_bytes // 4096 // 256 * 256)
        d = f.create_dataset("chunked", (rows, 1024), np.int32, chunks=(256, 1024))
        for lo in range(0, rows, 4096):
            hi = min(rows, lo + 4096)
            d[lo:hi] = np.arange(lo * 1024, hi * 1024, dtype=np.int64).astype(np.int32).reshape(hi - lo, 1024)
        lengths = rng.integers(0, 40, num_strings)
        text = "".join(map(chr, rng.integers(97, 123, int(lengths.sum())).tolist()))
        ends = np.cumsum(lengths).tolist()
        s = f.create_dataset("strings", (num_strings,), dtype=h5py.string_dtype())
        s[...] = [text[e - k : e] for e, k in zip(ends, lengths.tolist())]


def run(report, scale, threads):
    bulkread = module("bulkread")
    tmp = tempfile.mkdtemp(prefix="vardle-bench-bulkread-", dir="/tmp")
    try:
        path = os.path.join(tmp, "bench.h5")
        write_file(path, int(GB * scale), int(GB * scale), int(1_000_000 * scale))
        with h5py.File(path, "r") as f:
            fixed = [f[f"fixed{k}"] for k in range(4)]
            chunked = f["chunked"]
            ours_fixed = [np.zeros(d.shape, d.dtype) for d in fixed]
            ours_chunked = np.zeros(chunked.shape, chunked.dtype)
            infos = [chunked.id.get_chunk_info(i) for i in range(chunked.id.get_num_chunks())]
            infos.sort(key=lambda info: info.chunk_offset)
            # Chunks of whole rows land in place: chunk i goes to row 256 i of the result.
            row_bytes = ours_chunked.strides[0]
            destinations = u64([ours_chunked.ctypes.data + info.chunk_offset[0] * row_bytes for info in infos])
            fixed_offsets = u64([d.id.get_offset() for d in fixed])
            chunk_offsets = u64([info.byte_offset for info in infos])
            chunk_sizes = u64([info.size for info in infos])
            strings = f["strings"]
            string_offset, num_strings = strings.id.get_offset(), strings.shape[0]

            peer_fixed = [np.zeros(d.shape, d.dtype) for d in fixed]
            peer_chunked = np.zeros(chunked.shape, chunked.dtype)

            def h5py_read():
                for d, out in zip(fixed, peer_fixed):
                    d.read_direct(out)
                chunked.read_direct(peer_chunked)

            h5py_time = best_time(h5py_read, repeat=2)
            h5py_new_time = best_time(lambda: [d[...] for d in fixed + [chunked]], repeat=2)
            nbytes = sum(a.nbytes for a in ours_fixed) + ours_chunked.nbytes
            m = len(infos)
            fd = os.open(path, os.O_RDONLY)
            try:
                bulkread.read_all_datasets(fd, ours_fixed, fixed_offsets, chunk_offsets, chunk_sizes, destinations,
                                           u64([k * m // threads for k in range(threads + 1)]), None, None, 8, 8,
                                           threads)
            finally:
                os.close(fd)
            for a, b in zip(ours_fixed + [ours_chunked], peer_fixed + [peer_chunked]):
                assert np.array_equal(a, b)

            def memcpy():
                for src, dst in zip(ours_fixed + [ours_chunked], peer_fixed + [peer_chunked]):
                    np.copyto(dst, src)

            memcpy_time = best_time(memcpy)
            strings_time = best_time(lambda: strings[...], repeat=2)
            expected = strings[:1000]

        fd = os.open(path, os.O_RDONLY)
        try:
            for t in sorted({1, threads}):
                boundaries = u64([k * m // t for k in range(t + 1)])
                args = (fd, ours_fixed, fixed_offsets, chunk_offsets, chunk_sizes, destinations, boundaries, None,
                        None, 8, 8, t)
                ours = best_time(lambda: bulkread.read_all_datasets(*args), repeat=5)
                report.add("read_all_datasets, fixed + chunks", t, ours, h5py_new_time, "h5py dset[...]", nbytes)
                report.add("read_all_datasets, fixed + chunks", t, ours, h5py_time, "h5py read_direct", nbytes)
                report.add("read_all_datasets, fixed + chunks", t, ours, memcpy_time, "memcpy (np.copyto)", nbytes)

            for t in sorted({1, threads}):
                args = (fd, None, None, None, None, None, u64([0] * (t + 1)), u64([string_offset]), u64([num_strings]),
                        8, 8, t)
                ours = best_time(lambda: bulkread.read_all_datasets(*args), repeat=5)
                report.add(f"read_all_datasets, {num_strings:,} strings", t, ours, strings_time, "h5py dset[...]")
            offsets, data = bulkread.read_all_datasets(*args)
            got = [data[0][offsets[0][i] : offsets[0][i + 1]].tobytes() for i in range(1000)]
            assert got == list(expected)
        finally:
            os.close(fd)
    finally:
        shutil.rmtree(tmp)
