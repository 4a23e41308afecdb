"""sharegraph: the Jaccard-weighted shared-nearest-neighbour graph, against SciPy's sparse product
(A + I)(A + I)^T of the neighbour matrix A."""

import traceback

import numpy as np
import pytest
import scipy.sparse as sp

from conftest import import_level
from support import BEST_LEVEL, run_python


@pytest.fixture(scope="module")
def sharegraph():
    return import_level("sharegraph")


def knn(n, k, seed=0, dims=5):
    """Exact k-nearest-neighbour rows (never the cell itself) of random points."""
    X = np.random.default_rng(seed).standard_normal((n, dims))
    D = ((X[:, None, :] - X[None, :, :]) ** 2).sum(-1)
    np.fill_diagonal(D, np.inf)
    return np.argsort(D, 1)[:, :k].astype(np.uint32)


def reference(neighbors, min_shared):
    """Shared counts from SciPy's (A + I)(A + I)^T, the diagonal dropped, rows sorted; weights in
    float32 as s / (2 (k + 1) - s)."""
    n, k = neighbors.shape
    A = sp.csr_matrix((np.ones(n * k, np.float32), neighbors.ravel().astype(np.int64), np.arange(0, n * k + 1, k)),
                      shape=(n, n)) + sp.identity(n, np.float32, format="csr")
    P = (A @ A.T).tocsr()
    P.setdiag(0)
    P.eliminate_zeros()
    P.data[P.data < max(min_shared, 1)] = 0
    P.eliminate_zeros()
    P.sort_indices()
    shared = P.data.astype(np.float32)
    return P.indptr.astype(np.int64), P.indices.astype(np.uint32), shared / (np.float32(2 * (k + 1)) - shared)


def call(sharegraph, neighbors, min_shared=1, threads=1, screen=None, rows=None, key="neighbors"):
    indptr = np.full((rows if rows is not None else len(neighbors)) + 1, -5, np.int64)
    indices, data = sharegraph.sharegraph(neighbors, screen, indptr, min_shared, key, threads)
    return indptr, indices, data


# --- the graph ------------------------------------------------------------------------------------


def test_worked_examples(sharegraph):
    chain = np.array([[1], [2], [1]], np.uint32)
    indptr, indices, data = call(sharegraph, chain)
    assert indptr.tolist() == [0, 2, 4, 6]
    assert indices.tolist() == [1, 2, 0, 2, 0, 1]
    np.testing.assert_array_equal(data, np.float32([1 / 3, 1 / 3, 1 / 3, 1, 1 / 3, 1]))
    indptr, indices, data = call(sharegraph, chain, min_shared=2)
    assert indptr.tolist() == [0, 0, 1, 2] and indices.tolist() == [2, 1] and data.tolist() == [1, 1]
    indptr, indices, data = call(sharegraph, np.array([[1], [0]], np.uint32))
    assert indptr.tolist() == [0, 1, 2] and indices.tolist() == [1, 0] and data.tolist() == [1, 1]


@pytest.mark.parametrize("n, k", [(300, 5), (1000, 15)])
@pytest.mark.parametrize("min_shared", [0, 1, 4])
def test_equals_the_sparse_product_for_every_team_size(sharegraph, n, k, min_shared):
    neighbors = knn(n, k, seed=n + k)
    expected = reference(neighbors, min_shared)
    for threads in (0, 1, 2, 7, n + 5):
        got = call(sharegraph, neighbors, min_shared, threads)
        for a, b in zip(got, expected):
            assert a.dtype == b.dtype
            np.testing.assert_array_equal(a, b)
    indptr, indices, data = got
    assert indices.flags.c_contiguous and indices.flags.owndata and data.flags.owndata


def test_hub_cells_listed_by_many(sharegraph):
    # Half the cells list cell 0: its reverse list, and its partners' candidate lists, are long.
    rng = np.random.default_rng(1)
    neighbors = knn(2000, 6, seed=2)
    rows = rng.choice(np.arange(1, 2000), 1000, replace=False)
    for r in rows:
        if 0 not in neighbors[r]:
            neighbors[r, -1] = 0
    expected = reference(neighbors, 2)
    for threads in (1, 5):
        for a, b in zip(call(sharegraph, neighbors, 2, threads), expected):
            np.testing.assert_array_equal(a, b)


def test_a_cell_nobody_lists_is_joined_to_its_own_neighbours(sharegraph):
    neighbors = np.array([[1, 2], [2, 3], [1, 3], [1, 2]], np.uint32)  # nobody lists cell 0
    indptr, indices, data = call(sharegraph, neighbors)
    row0 = indices[indptr[0]:indptr[1]]
    assert set(row0) >= {1, 2}


def test_too_few_shared_members_gives_an_empty_graph(sharegraph):
    indptr, indices, data = call(sharegraph, knn(50, 4), min_shared=6)
    assert (indptr == 0).all() and indices.size == 0 and data.size == 0
    assert indices.dtype == np.uint32 and data.dtype == np.float32


@pytest.mark.parametrize("threads", [1, 4])
def test_a_map_lays_the_graph_out_over_the_full_dataset(sharegraph, threads):
    neighbors = knn(400, 8, seed=5)
    full = 1000
    screen = np.random.default_rng(6).choice(full, 400, replace=False).astype(np.int64)  # any order
    indptr, indices, data = call(sharegraph, neighbors, 2, threads, screen=screen, rows=full)
    ref_indptr, ref_indices, ref_data = reference(neighbors, 2)
    lengths = np.zeros(full, np.int64)
    lengths[screen] = np.diff(ref_indptr)
    np.testing.assert_array_equal(indptr, np.concatenate([[0], np.cumsum(lengths)]))
    for i, row in enumerate(screen):
        mine = slice(indptr[row], indptr[row + 1])
        theirs = slice(ref_indptr[i], ref_indptr[i + 1])
        # Ordered by the filtered partner, written as full-dataset rows.
        np.testing.assert_array_equal(indices[mine], screen[ref_indices[theirs]])
        np.testing.assert_array_equal(data[mine], ref_data[theirs])


def test_no_map_and_an_empty_map_are_the_same(sharegraph):
    neighbors = knn(100, 3)
    a = call(sharegraph, neighbors, screen=None)
    b = call(sharegraph, neighbors, screen=np.zeros(0, np.int64))
    for x, y in zip(a, b):
        np.testing.assert_array_equal(x, y)


# --- neighbour errors --------------------------------------------------------------------------------


def too_large_message(key, n):
    return (f"some nearest-neighbor indices in obsm[{key!r}] are >= the total number of cells, {n:,}. This may "
            "happen if you subset this SingleCell dataset between neighbors() and shared_neighbors(); if so, make "
            "sure to run neighbors() after, not before, subsetting.")


AWKWARD_KEYS = ["neighbors", "it's", 'say "hi"', "both ' and \"", "tab\there\n", "ünïcödé ✓", "\x00\x7f\u2028",
                "\ud800", None]


@pytest.mark.parametrize("key", AWKWARD_KEYS)
def test_index_at_the_number_of_cells_names_the_key_and_the_count(sharegraph, key):
    n = 1_200_000
    neighbors = ((np.arange(n) + 1) % n).astype(np.uint32)[:, None]
    neighbors[7, 0] = n - 1  # the largest index accepted
    indptr = np.full(n + 1, -5, np.int64)
    sharegraph.sharegraph(neighbors, None, indptr, 1, key, 1)
    neighbors[123_456, 0] = n
    indptr[:] = -5
    with pytest.raises(ValueError) as e:
        sharegraph.sharegraph(neighbors, None, indptr, 1, key, 1)
    assert str(e.value) == too_large_message(key, n)
    assert (indptr == -5).all()


@pytest.mark.parametrize("key", ["knn", 'a "q"', None])
def test_rows_listing_their_own_cell_or_a_cell_twice(sharegraph, key):
    r = repr(key)
    neighbors = knn(40, 4)
    own = neighbors.copy()
    own[9, 2] = 9
    twice = neighbors.copy()
    twice[12, 3] = twice[12, 0]
    indptr = np.full(41, -5, np.int64)
    with pytest.raises(ValueError) as e:
        sharegraph.sharegraph(own, None, indptr, 1, key, 2)
    assert str(e.value) == (
        f"some nearest-neighbor indices in obsm[{r}] indicate that a cell is its own neighbor, i.e. obsm[{r}][i, j] "
        f"== i for some i and j. This may happen if you created obsm[{r}] manually rather than following the "
        "recommended approach of running neighbors().")
    with pytest.raises(ValueError, match=rf"obsm\[{r}\] list the same cell twice") as e:
        sharegraph.sharegraph(twice, None, indptr, 1, key, 2)
    assert (indptr == -5).all()


# --- arguments ------------------------------------------------------------------------------------


@pytest.mark.parametrize("neighbors, screen, indptr_length, error, message", [
    (np.zeros((5, 0), np.uint32), None, 6, ValueError, "empty scratch buffer"),
    (np.zeros((0, 3), np.uint32), None, 1, ValueError, "empty scratch buffer"),
    (None, None, 1, ValueError, "empty scratch buffer"),
    (None, np.arange(3), 4, TypeError, "^'NoneType' is not iterable$"),
    (knn(20, 3), None, 20, ValueError, "indptr has 20 entries, but 20 cells need 21"),
    (knn(20, 3), None, None, TypeError, "indptr is None"),
    (knn(20, 3), np.arange(21), 30, ValueError, "neighbors has 20 rows, fewer than the 21 cells"),
    (knn(20, 3), np.arange(20) + 10, 30, ValueError, r"SCREENed_to_full_map\[19\] is 29, outside the 29 rows"),
    (knn(20, 3), np.r_[np.arange(19), -1], 30, ValueError, r"SCREENed_to_full_map\[19\] is -1"),
    (knn(20, 3), np.r_[np.arange(19), 4], 30, ValueError, "SCREENed_to_full_map holds 4 twice"),
])
def test_inconsistent_arrays_raise_before_indptr_is_written(sharegraph, neighbors, screen, indptr_length, error,
                                                           message):
    indptr = None if indptr_length is None else np.full(indptr_length, -5, np.int64)
    screen = None if screen is None else screen.astype(np.int64)
    with pytest.raises(error, match=message):
        sharegraph.sharegraph(neighbors, screen, indptr, 1, "k", 2)
    assert indptr is None or (indptr == -5).all()


def test_argument_conversion(sharegraph, level):
    neighbors = knn(10, 2)
    indptr = np.zeros(11, np.int64)
    with pytest.raises(TypeError, match=r"^sharegraph\(\) takes exactly 6 positional arguments \(5 given\)$"):
        sharegraph.sharegraph(neighbors, None, indptr, 1, "k")
    with pytest.raises(ValueError, match=r"^Buffer dtype mismatch, expected 'const unsigned int' but got 'long'"):
        sharegraph.sharegraph(neighbors.astype(np.int64), None, indptr, 1, "k", 1)
    read_only = indptr.copy()
    read_only.flags.writeable = False
    with pytest.raises(ValueError, match="read-only"):
        sharegraph.sharegraph(neighbors, None, read_only, 1, "k", 1)

    class Key(str):
        pass

    for key in (Key("k"), 5, b"k"):
        with pytest.raises(TypeError, match=r"^Argument 'neighbors_key' has incorrect type \(expected str, got"):
            sharegraph.sharegraph(neighbors, None, indptr, 1, key, 1)
    # The scalars are converted before the key's type is looked at.
    with pytest.raises(OverflowError, match="can't convert negative value to unsigned int") as e:
        sharegraph.sharegraph(neighbors, None, indptr, 1, 5, -1)
    assert traceback.extract_tb(e.value.__traceback__)[-1].name == f"vardle.x86_64_v{level}.sharegraph.sharegraph"
    indices, data = sharegraph.sharegraph(neighbors=neighbors, SCREENed_to_full_map=None, indptr=indptr,
                                          min_shared_neighbors=1.9, neighbors_key=None, num_threads=True)
    np.testing.assert_array_equal(indices, reference(neighbors, 1)[1])


# --- races and interrupts -------------------------------------------------------------------------

# Random neighbour rows without the cell itself or repeats: n cells, k neighbours each.
RANDOM_NEIGHBORS = """
import numpy as np
def random_neighbors(n, k, seed=0):
    rng = np.random.default_rng(seed)
    offsets = rng.choice(np.arange(1, 4 * k), k, replace=False)
    rows = (np.arange(n)[:, None] + offsets[None, :] + rng.integers(0, 1000, (n, 1))) % n
    return rows.astype(np.uint32)
"""


@pytest.mark.parametrize("with_map", [False, True])
def test_calls_racing_on_one_indptr_never_crash(with_map):
    # Eight threads fill one shared indptr: each call's own row pointers place its entries, so a
    # race garbles the shared array but writes nowhere else; an unshared call is still exact.
    out = run_python(
        RANDOM_NEIGHBORS,
        f"""
        import threading
        import vardle.x86_64_v{BEST_LEVEL}.sharegraph as sharegraph
        n = 200_000
        neighbors = random_neighbors(n, 15)
        screen = np.random.default_rng(1).permutation(n + 100)[:n].astype(np.int64) if {with_map} else None
        rows = n + 100 if {with_map} else n
        shared = np.zeros(rows + 1, np.int64)
        failures = []
        def run():
            try:
                for _ in range(3):
                    sharegraph.sharegraph(neighbors, screen, shared, 1, "neighbors", 2)
            except Exception as e:
                failures.append(repr(e))
        threads = [threading.Thread(target=run) for _ in range(8)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        own = np.zeros(rows + 1, np.int64)
        indices, data = sharegraph.sharegraph(neighbors, screen, own, 1, "neighbors", 4)
        alone = np.zeros(rows + 1, np.int64)
        again, _ = sharegraph.sharegraph(neighbors, screen, alone, 1, "neighbors", 1)
        print("ok", failures, (own == alone).all() and (indices == again).all())
        """,
        timeout=300,
    )
    assert out.returncode == 0 and out.stdout.split("\n")[0] == "ok [] True", out.stdout + out.stderr


@pytest.mark.no_sanitizer
def test_sigint_stops_a_long_call_promptly():
    # A call of several seconds on four threads: its passes poll by elapsed time, and every thread
    # leaves its cells once the interrupt has been seen.
    out = run_python(
        RANDOM_NEIGHBORS,
        f"""
        import os, signal, threading, time, traceback
        import vardle.x86_64_v{BEST_LEVEL}.sharegraph as sharegraph
        neighbors = random_neighbors(3_000_000, 30)
        indptr = np.zeros(len(neighbors) + 1, np.int64)
        sent = []
        def send():
            sent.append(time.perf_counter())
            os.kill(os.getpid(), signal.SIGINT)
        t0 = time.perf_counter()
        threading.Timer(1.0, send).start()
        try:
            sharegraph.sharegraph(neighbors, None, indptr, 1, "neighbors", 4)
            print("completed", time.perf_counter() - t0)
        except KeyboardInterrupt as e:
            names = [entry.name for entry in traceback.extract_tb(e.__traceback__)]
            print("KeyboardInterrupt", time.perf_counter() - sent[0], names[-1])
        small = np.zeros(2001, np.int64)
        print(sharegraph.sharegraph(random_neighbors(2000, 3), None, small, 1, "neighbors", 2)[0].size > 0)
        """,
        timeout=300,
    )
    first, second = out.stdout.split("\n")[:2]
    kind, latency, where = first.split()
    assert kind == "KeyboardInterrupt" and where.endswith(".sharegraph.sharegraph"), out.stdout + out.stderr
    assert float(latency) < 2.0 and second == "True", out.stdout
