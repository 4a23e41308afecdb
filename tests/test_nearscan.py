"""nearscan: k nearest neighbours searched only in each row's nearest clusters, against float64
brute force in NumPy, scikit-learn's KMeans clusters and faiss's IndexIVFFlat over the same
centroids."""

import pathlib
import traceback

import numpy as np
import pytest

from conftest import import_level
from support import BEST_LEVEL, compile_shared_library, fake_basekit_code, run_python

FLT_MAX = np.finfo(np.float32).max
EMPTY_ID = 2**32 - 1


@pytest.fixture(scope="module")
def nearscan():
    return import_level("nearscan")


def blobs(n, dims, centers=6, seed=0, spread=4.0):
    rng = np.random.default_rng(seed)
    mid = rng.standard_normal((centers, dims)) * spread
    return (mid[rng.integers(0, centers, n)] + rng.standard_normal((n, dims))).astype(np.float32)


def squared_distances(A, B):
    A, B = A.astype(np.float64), B.astype(np.float64)
    return np.maximum((A * A).sum(1)[:, None] + (B * B).sum(1)[None, :] - 2 * A @ B.T, 0)


class Layout:
    """Rows of X grouped by their nearest centroid (or by given labels), as the caller prepares them."""

    def __init__(self, X, centroids, labels=None):
        if labels is None:
            labels = squared_distances(X, centroids).argmin(1)
        self.order = np.argsort(labels, kind="stable")
        self.X = np.ascontiguousarray(X[self.order])
        self.centroids = np.ascontiguousarray(centroids, dtype=np.float32)
        self.counts = np.bincount(labels, minlength=len(centroids)).astype(np.uint32)
        self.norms = (self.X * self.X).sum(1, dtype=np.float32)
        self.offsets = np.concatenate([[0], np.cumsum(self.counts)]).astype(np.int64)

    def rows_of(self, clusters):
        return np.concatenate([np.arange(self.offsets[c], self.offsets[c + 1]) for c in clusters] + [[]]).astype(int)


# What the output arrays hold before a call.
SENTINELS = dict(neighbors=7, distances=-1, centroid_distances=-1, nearest_clusters=7)


def outputs(rows, k, ncs, extra=0):
    return dict(
        neighbors=np.full((rows, k + extra), SENTINELS["neighbors"], np.uint32),
        distances=np.full((rows, k + extra), SENTINELS["distances"], np.float32),
        centroid_distances=np.full((rows, ncs), SENTINELS["centroid_distances"], np.float32),
        nearest_clusters=np.full((rows, ncs), SENTINELS["nearest_clusters"], np.uint32),
    )


def run_self(nearscan, L, k, ncs, sorted_order=None, chunks=(64, 32), is_mac=False, threads=1, extra=0):
    out = outputs(len(L.X), k, ncs, extra)
    so = L.order.astype(np.uint32) if sorted_order is None else sorted_order
    nearscan.nearscan_self(L.X, so, L.centroids, L.counts, out["neighbors"], out["distances"], L.norms,
                           out["centroid_distances"], out["nearest_clusters"], k, ncs, chunks[0], chunks[1],
                           is_mac, threads)
    return out


def run_cross(nearscan, Y, L, k, ncs, chunks=(64, 32), is_mac=False, threads=1):
    out = outputs(len(Y), k, ncs)
    out["query_norms"] = np.full(len(Y), -1, np.float32)
    nearscan.nearscan_cross(Y, L.X, L.centroids, L.counts, L.norms, out["neighbors"], out["distances"],
                            out["centroid_distances"], out["nearest_clusters"], out["query_norms"], k, ncs,
                            chunks[0], chunks[1], is_mac, threads)
    return out


def assert_nearest(D, rows, found, k, exclude=None):
    """found (row positions of X) are the k nearest of the candidate `rows` by float64 distances
    D, ties taken as sets: their distances are the k smallest, up to float32 rounding. Slots past
    the number of candidates hold 2^32 - 1."""
    candidates = rows if exclude is None else rows[rows != exclude]
    best = np.sort(D[candidates])[:k]
    found = np.asarray(found)
    assert (found[len(best):] == EMPTY_ID).all()
    found = found[: len(best)].astype(int)
    assert len(set(found)) == len(found)
    assert set(found) <= set(candidates)
    np.testing.assert_allclose(np.sort(D[found]), best, rtol=1e-5, atol=1e-4)


# --- results ---------------------------------------------------------------------------------------


@pytest.mark.parametrize("threads, is_mac", [(1, False), (3, False), (1, True)])
def test_one_cluster_is_the_exact_search(nearscan, threads, is_mac):
    X = blobs(700, 13)
    L = Layout(X, X[:1])
    ids = np.random.default_rng(1).permutation(1000)[:700].astype(np.uint32)  # any identifiers
    out = run_self(nearscan, L, 9, 1, sorted_order=ids, threads=threads, is_mac=is_mac)
    D = squared_distances(L.X, L.X)
    position = {int(v): p for p, v in enumerate(ids)}
    for q in range(len(L.X)):
        found = [position[int(v)] for v in out["neighbors"][q]]
        assert_nearest(D[q], np.arange(len(L.X)), found, 9, exclude=q)
        np.testing.assert_allclose(out["distances"][q], D[q, found], rtol=1e-4, atol=1e-3)
        assert (np.diff(out["distances"][q]) >= 0).all()

    Y = blobs(150, 13, seed=2)
    cross = run_cross(nearscan, Y, L, 9, 1, threads=threads, is_mac=is_mac)
    Dy = squared_distances(Y, L.X)
    for q in range(len(Y)):
        assert_nearest(Dy[q], np.arange(len(L.X)), cross["neighbors"][q], 9)
    np.testing.assert_allclose(cross["query_norms"], (Y.astype(np.float64) ** 2).sum(1), rtol=1e-5)


@pytest.fixture(scope="module")
def clustered():
    from sklearn.cluster import KMeans

    X = blobs(3000, 10, centers=12, seed=3, spread=2.5)
    km = KMeans(n_clusters=24, n_init=1, random_state=0).fit(X)
    return X, Layout(X, km.cluster_centers_.astype(np.float32), km.labels_)


def test_search_is_exact_within_the_searched_clusters_and_recall_grows(nearscan, clustered):
    X, L = clustered
    k = 10
    D = squared_distances(L.X, L.X)
    truth = np.argsort(D + np.diag(np.full(len(D), np.inf)), 1)[:, :k]
    recalls = []
    for ncs in (1, 2, 4, 24):
        out = run_self(nearscan, L, k, ncs, chunks=(100, 64), threads=4)
        position = np.empty(len(L.order), int)
        position[L.order] = np.arange(len(L.order))
        found = position[out["neighbors"].astype(int)]
        for q in range(0, len(X), 7):
            assert_nearest(D[q], L.rows_of(out["nearest_clusters"][q]), found[q], k, exclude=q)
        recalls.append(np.mean([len(set(found[q]) & set(truth[q])) / k for q in range(len(X))]))
    assert recalls == sorted(recalls) and recalls[-1] == 1.0 and recalls[2] > 0.9, recalls


def test_nearest_clusters_are_the_partial_distances_in_order(nearscan, clustered):
    _, L = clustered
    out = run_self(nearscan, L, 5, 24, chunks=(37, 50))
    C = L.centroids.astype(np.float64)
    partial = (C * C).sum(1)[None, :] - 2 * L.X.astype(np.float64) @ C.T
    assert (np.sort(out["nearest_clusters"], 1) == np.arange(24)).all()
    np.testing.assert_allclose(out["centroid_distances"], np.take_along_axis(partial, out["nearest_clusters"].astype(int), 1),
                               rtol=1e-5, atol=1e-3)
    assert (np.diff(out["centroid_distances"], axis=1) >= 0).all()


def test_faiss_ivf_flat_with_the_same_centroids_finds_the_same_neighbours(nearscan):
    faiss = pytest.importorskip("faiss")
    X = blobs(4000, 16, centers=10, seed=4, spread=2.0)
    centroids = X[np.random.default_rng(5).choice(len(X), 40, replace=False)].copy()
    quantizer = faiss.IndexFlatL2(16)
    quantizer.add(centroids)
    _, labels = quantizer.search(X, 1)
    L = Layout(X, centroids, labels.ravel())
    index = faiss.IndexIVFFlat(quantizer, 16, 40)
    index.add(L.X)
    for nprobe in (1, 3):
        index.nprobe = nprobe
        _, probed = quantizer.search(L.X, nprobe)
        _, I = index.search(L.X, 9)
        out = run_self(nearscan, L, 8, nprobe, sorted_order=np.arange(len(X), dtype=np.uint32), threads=2)
        assert (np.sort(out["nearest_clusters"], 1) == np.sort(probed, 1)).mean() > 0.999
        D = squared_distances(L.X, L.X)
        agree = 0
        for q in range(len(X)):
            theirs = I[q][I[q] != q][:8]
            agree += set(theirs) == set(out["neighbors"][q].tolist())
            assert_nearest(D[q], L.rows_of(out["nearest_clusters"][q]), out["neighbors"][q], 8, exclude=q)
        assert agree >= 0.995 * len(X)


@pytest.mark.parametrize("function", ["self", "cross"])
def test_every_team_size_and_is_mac_give_the_same_bits(nearscan, clustered, function):
    X, L = clustered
    Y = blobs(1111, 10, centers=12, seed=6, spread=2.5)
    results = []
    for threads, is_mac in [(0, False), (1, False), (2, False), (7, False), (0, True), (1, True), (5, True)]:
        if function == "self":
            results.append(run_self(nearscan, L, 7, 3, chunks=(97, 41), threads=threads, is_mac=is_mac))
        else:
            results.append(run_cross(nearscan, Y, L, 7, 3, chunks=(97, 41), threads=threads, is_mac=is_mac))
    for other in results[1:]:
        for name, array in results[0].items():
            np.testing.assert_array_equal(other[name], array, err_msg=name)


@pytest.mark.parametrize("chunk_size_kmeans", [1, 6, 1000, 300_000])
def test_tiles_of_every_width_give_the_same_clusters(nearscan, clustered, chunk_size_kmeans):
    # 262,144 / chunk centroids per tile (1 above 262,144 rows), never more than the 24 clusters.
    _, L = clustered
    reference = run_self(nearscan, L, 3, 5, chunks=(64, 64))
    out = run_self(nearscan, L, 3, 5, chunks=(chunk_size_kmeans, 64), threads=3)
    for name in ("nearest_clusters", "centroid_distances", "neighbors"):
        np.testing.assert_array_equal(out[name], reference[name])


def test_equal_centroid_distances_keep_the_lower_cluster(nearscan):
    X = blobs(50, 4)
    C = np.repeat(X[:2], 2, axis=0)  # clusters 0 = 1 and 2 = 3
    L = Layout(X, C, np.arange(50) % 4)
    out = run_self(nearscan, L, 3, 1)
    assert set(out["nearest_clusters"].ravel()) <= {0, 2}


# --- rows with too few candidates, duplicates, empty clusters, NaN ------------------------------------


def test_fewer_candidates_than_k(nearscan):
    X = blobs(30, 5)
    L = Layout(X, X[:3], np.arange(30) % 3)  # ten rows per cluster
    out = run_self(nearscan, L, 12, 1, extra=1)
    # Nine other rows in a query's own cluster when it searches that one.
    for q in range(30):
        own = (q // 10) == out["nearest_clusters"][q, 0]
        filled = 9 if own else 10
        assert (out["distances"][q, :filled] < FLT_MAX).all()
        assert (out["distances"][q, filled:12] == FLT_MAX).all()
        assert (out["neighbors"][q, filled:12] == EMPTY_ID).all()
        assert out["neighbors"][q, 12] == 7 and out["distances"][q, 12] == -1  # the extra column


def test_identical_rows_are_neighbours_but_never_the_row_itself(nearscan):
    X = blobs(200, 8)
    X[100:110] = X[5]
    L = Layout(X, X[:1], np.zeros(200, int))
    out = run_self(nearscan, L, 10, 1, sorted_order=np.arange(200, dtype=np.uint32))
    for q in list(range(100, 110)) + [5]:
        assert q not in out["neighbors"][q]
        twins = set(range(100, 110)) | {5}
        assert set(out["neighbors"][q]) == twins - {q} | {out["neighbors"][q][-1]}
        assert np.abs(out["distances"][q][:10]).max() <= np.abs(out["distances"][q]).max()
        assert np.abs(out["distances"][q][:10 - 1]).max() < 1e-3 * L.norms.max()


def test_empty_clusters_contribute_nothing(nearscan):
    X = blobs(8, 3)
    L = Layout(X, X[:3].copy(), np.array([0, 0, 0, 2, 2, 2, 2, 2]))  # cluster sizes (3, 0, 5)
    out = run_self(nearscan, L, 2, 3)
    D = squared_distances(L.X, L.X)
    for q in range(8):
        assert_nearest(D[q], np.arange(8), out["neighbors"][q].astype(int), 2, exclude=q)


@pytest.mark.parametrize("threads, is_mac", [(1, False), (4, False), (1, True), (0, True)])
def test_all_clusters_empty_raises_on_both_paths(nearscan, threads, is_mac):
    X = np.zeros((0, 3), np.float32)
    L = Layout(X, np.ones((2, 3), np.float32), np.zeros(0, int))
    with pytest.raises(ValueError, match="empty"):
        run_self(nearscan, L, 2, 1, threads=threads, is_mac=is_mac)
    Y = blobs(300, 3)
    out = outputs(300, 2, 1)
    with pytest.raises(ValueError, match="empty"):
        nearscan.nearscan_cross(Y, L.X, L.centroids, L.counts, L.norms, out["neighbors"], out["distances"],
                                out["centroid_distances"], out["nearest_clusters"], np.empty(300, np.float32), 2, 1,
                                8, 8, is_mac, threads)
    assert (out["centroid_distances"] != -1).all()  # the nearest-cluster phase ran first
    assert (out["neighbors"] == 7).all()


def test_rows_with_nan_find_no_clusters_and_no_neighbours(nearscan, clustered):
    _, L = clustered
    Y = blobs(100, 10, centers=12, seed=7, spread=2.5)
    clean = run_cross(nearscan, Y, L, 6, 4, threads=2)
    Y[[3, 50]] = np.nan
    Y[70, 2] = np.inf
    out = run_cross(nearscan, Y, L, 6, 4, threads=2)
    for q in (3, 50):
        assert (out["centroid_distances"][q] == FLT_MAX).all()
        assert (out["nearest_clusters"][q] == 7).all()  # the caller's values, never used as clusters
    # With an infinite coordinate the clusters are ranked by infinite partial distances, but every
    # distance to a row is NaN or infinite, and none enters.
    assert (out["nearest_clusters"][70] < 24).all()
    for q in (3, 50, 70):
        assert (out["distances"][q] == FLT_MAX).all() and (out["neighbors"][q] == EMPTY_ID).all()
    others = np.setdiff1d(np.arange(100), [3, 50, 70])
    for name in ("neighbors", "distances", "nearest_clusters"):
        np.testing.assert_array_equal(out[name][others], clean[name][others])

    # A NaN row of X is nobody's neighbour.
    X = L.X.copy()
    X[10] = np.nan
    bad = Layout(X, L.centroids, np.repeat(np.arange(24), L.counts))
    bad.norms = (bad.X * bad.X).sum(1, dtype=np.float32)
    out = run_self(nearscan, bad, 6, 3, sorted_order=np.arange(len(X), dtype=np.uint32))
    assert 10 not in np.delete(out["neighbors"], 10, axis=0)
    assert (out["neighbors"][10] == EMPTY_ID).all()


def test_cross_without_queries_writes_nothing(nearscan, clustered):
    _, L = clustered
    Y = np.zeros((0, 10), np.float32)
    out = run_cross(nearscan, Y, L, 3, 2, threads=8)
    assert out["query_norms"].size == 0


# --- arguments ------------------------------------------------------------------------------------


@pytest.fixture
def self_args(clustered):
    _, L = clustered
    out = outputs(len(L.X), 4, 2)
    return dict(X=L.X, sorted_order=L.order.astype(np.uint32), centroids=L.centroids,
                num_cells_per_cluster=L.counts, neighbors=out["neighbors"], distances=out["distances"],
                cell_norms=L.norms, centroid_distances=out["centroid_distances"],
                nearest_clusters=out["nearest_clusters"], num_neighbors=4, num_clusters_searched=2,
                chunk_size_kmeans=64, chunk_size_search=32, is_mac=False, num_threads=2)


def test_argument_conversion(nearscan, self_args):
    with pytest.raises(TypeError, match=r"^nearscan_self\(\) takes exactly 15 positional arguments \(14 given\)$"):
        nearscan.nearscan_self(*list(self_args.values())[:14])
    with pytest.raises(TypeError, match=r"^nearscan_cross\(\) takes exactly 16 positional arguments \(15 given\)$"):
        nearscan.nearscan_cross(*range(15))
    with pytest.raises(ValueError, match=r"^Buffer dtype mismatch, expected 'const float' but got 'double'$"):
        nearscan.nearscan_self(**{**self_args, "X": self_args["X"].astype(np.float64)})
    with pytest.raises(ValueError, match=r"^Buffer dtype mismatch, expected 'unsigned int' but got 'int'$"):
        nearscan.nearscan_self(**{**self_args, "neighbors": self_args["neighbors"].view(np.int32)})
    for value, message in ((-1, "can't convert negative value to unsigned int"),
                           (2**32, "value too large to convert to unsigned int")):
        with pytest.raises(OverflowError, match=message):
            nearscan.nearscan_self(**{**self_args, "num_threads": value})
    read_only = self_args["neighbors"].copy()
    read_only.flags.writeable = False
    with pytest.raises(ValueError, match="read-only"):
        nearscan.nearscan_self(**{**self_args, "neighbors": read_only})
    X = self_args["X"].copy()
    X.flags.writeable = False
    nearscan.nearscan_self(**{**self_args, "X": X, "is_mac": None})
    assert (self_args["distances"] != -1).all()


def test_errors_carry_the_function_entry(nearscan, self_args, level):
    with pytest.raises(ValueError) as e:
        nearscan.nearscan_self(**{**self_args, "chunk_size_search": 0})
    assert traceback.extract_tb(e.value.__traceback__)[-1].name == f"vardle.x86_64_v{level}.nearscan.nearscan_self"


def short(a, rows=0, cols=0):
    return np.ascontiguousarray(a[: a.shape[0] - rows, : a.shape[1] - cols] if a.ndim == 2 else a[: a.size - rows])


@pytest.mark.parametrize("change, message", [
    (dict(num_neighbors=0), "num_neighbors must be at least 1"),
    (dict(num_clusters_searched=0), "num_clusters_searched must be at least 1"),
    (dict(num_clusters_searched=25), "num_clusters_searched is 25, more than the 24 clusters"),
    (dict(chunk_size_kmeans=0), "chunk_size_kmeans must be at least 1"),
    (dict(chunk_size_search=0), "chunk_size_search must be at least 1"),
    (dict(neighbors=lambda a: short(a["neighbors"], rows=1)), r"neighbors has shape \(2999, 4\)"),
    (dict(distances=lambda a: short(a["distances"], cols=1)), r"distances has shape \(3000, 3\)"),
    (dict(centroid_distances=lambda a: short(a["centroid_distances"], cols=1)), "centroid_distances has shape"),
    (dict(nearest_clusters=lambda a: short(a["nearest_clusters"], rows=1)), "nearest_clusters has shape"),
    (dict(centroids=lambda a: short(a["centroids"], cols=1)), "centroids has 9 columns, but X has 10"),
    (dict(cell_norms=lambda a: short(a["cell_norms"], rows=1)), "cell_norms has 2999 entries"),
    (dict(sorted_order=lambda a: short(a["sorted_order"], rows=1)), "sorted_order has 2999 entries"),
    (dict(num_cells_per_cluster=lambda a: short(a["num_cells_per_cluster"], rows=1)), "num_cells_per_cluster has 23"),
    (dict(num_cells_per_cluster=lambda a: a["num_cells_per_cluster"] + np.uint32(1)), "add up to more than the 3000"),
    (dict(centroids=lambda a: np.zeros((0, 10), np.float32)), "empty scratch buffer"),
    (dict(X=lambda a: np.zeros((3000, 0), np.float32)), "X has no columns"),
])
def test_shapes_are_checked_before_any_work(nearscan, self_args, change, message):
    args = dict(self_args)
    for name, value in change.items():
        args[name] = value(self_args) if callable(value) else value
    with pytest.raises(ValueError, match=message):
        nearscan.nearscan_self(**args)
    for name in ("neighbors", "distances", "centroid_distances", "nearest_clusters"):
        assert (args[name] == self_args[name].flat[0]).all(), name


def test_cross_checks_the_queries(nearscan, clustered):
    _, L = clustered
    Y = blobs(10, 11)
    out = outputs(10, 3, 2)
    with pytest.raises(ValueError, match="Y has 11 columns, but X has 10"):
        nearscan.nearscan_cross(Y, L.X, L.centroids, L.counts, L.norms, out["neighbors"], out["distances"],
                                out["centroid_distances"], out["nearest_clusters"], np.empty(10, np.float32),
                                3, 2, 8, 8, False, 1)
    with pytest.raises(ValueError, match="query_norms has 9 entries"):
        nearscan.nearscan_cross(Y[:, :10].copy(), L.X, L.centroids, L.counts, L.norms, out["neighbors"],
                                out["distances"], out["centroid_distances"], out["nearest_clusters"],
                                np.empty(9, np.float32), 3, 2, 8, 8, False, 1)
    with pytest.raises(TypeError, match="X is None"):
        nearscan.nearscan_cross(Y[:, :10].copy(), None, L.centroids, L.counts, L.norms, out["neighbors"],
                                out["distances"], out["centroid_distances"], out["nearest_clusters"],
                                np.empty(10, np.float32), 3, 2, 8, 8, False, 1)


# --- interrupts -------------------------------------------------------------------------------------


# A distance-tile operation that sends SIGALRM on its n-th call and then does the real work: the
# signal arrives at a known point of a call, however loaded the machine is.
SIGNALLING_TILES = """
    #include <csignal>
    #include <cstdint>
    using Tile = void (*)(const float*, const float*, const float*, float*, uint32_t, uint32_t, uint32_t, uint32_t);
    static Tile real = nullptr;
    static long long calls = 0, signal_at = 0;
    extern "C" void configure(void* address, long long at) { real = (Tile)address; calls = 0; signal_at = at; }
    extern "C" long long calls_made() { return calls; }
    extern "C" void tiles(const float* A, const float* B, const float* normsB, float* out, uint32_t n_a, uint32_t n_b,
                          uint32_t ld, uint32_t dims) {
        if (__atomic_add_fetch(&calls, 1, __ATOMIC_RELAXED) == signal_at) std::raise(SIGALRM);
        real(A, B, normsB, out, n_a, n_b, ld, dims);
    }
"""


@pytest.fixture(scope="module")
def signalling_tiles(tmp_path_factory):
    return str(compile_shared_library(tmp_path_factory.mktemp("tiles"), "tiles", SIGNALLING_TILES))


def interrupt_self(library, saved, chunks, threads, fraction):
    """Runs nearscan_self on many small clusters with a handler for SIGALRM that raises Alarm, the
    signal sent by the distance-tile call at `fraction` of the calls of a full run; returns the
    outputs of the interrupted call and whether Alarm left it with nearscan's traceback entry."""
    out = run_python(
        fake_basekit_code(BEST_LEVEL, replaced={"partial_distances": (library, "tiles")}),
        f"""
        import ctypes, signal, sys, traceback
        import numpy as np
        sys.path.insert(0, {str(pathlib.Path(__file__).parent)!r})
        from test_nearscan import many_small_clusters_layout, outputs
        import vardle.x86_64_v{BEST_LEVEL}.nearscan as nearscan
        lib = ctypes.CDLL({library!r})
        lib.configure.argtypes = [ctypes.c_void_p, ctypes.c_longlong]
        lib.calls_made.restype = ctypes.c_longlong
        capsule = _real.__vardle_native__["partial_distances"]
        real = _api.PyCapsule_GetPointer(capsule, _api.PyCapsule_GetName(capsule))
        L = many_small_clusters_layout()
        out = outputs(len(L.X), 4, 2)
        args = (L.X, L.order.astype(np.uint32), L.centroids, L.counts, out["neighbors"], out["distances"], L.norms,
                out["centroid_distances"], out["nearest_clusters"], 4, 2, {chunks[0]}, {chunks[1]}, False, {threads})
        lib.configure(real, -1)
        nearscan.nearscan_self(*args)
        total = lib.calls_made()
        out_again = outputs(len(L.X), 4, 2)
        for name in out:
            out[name][:] = out_again[name]
        class Alarm(Exception):
            pass
        def handler(signum, frame):
            raise Alarm
        signal.signal(signal.SIGALRM, handler)
        lib.configure(real, int({fraction} * total))
        try:
            nearscan.nearscan_self(*args)
            print("completed")
        except Alarm as e:
            print("stopped", any(".nearscan." in entry.name for entry in traceback.extract_tb(e.__traceback__)))
        np.savez({str(saved)!r}, **out)
        """,
    )
    assert out.stdout.split() == ["stopped", "True"], out.stderr
    return dict(np.load(saved))


def many_small_clusters_layout():
    X = blobs(60_000, 16, centers=40, seed=8)
    centroids = X[np.random.default_rng(9).choice(len(X), 1500, replace=False)]
    return Layout(X, centroids, np.random.default_rng(10).integers(0, 1500, len(X)))


@pytest.fixture(scope="module")
def many_small_clusters():
    return many_small_clusters_layout()


def test_serial_search_polls_every_128_blocks(signalling_tiles, many_small_clusters, tmp_path):
    out = interrupt_self(signalling_tiles, tmp_path / "out.npz", (4096, 1), 1, 0.7)
    done = int(np.argmax((out["neighbors"] == 7).all(1)))
    assert 0 < done < len(many_small_clusters.X) and done % 128 == 0
    assert (out["neighbors"][done:] == 7).all()


def test_parallel_nearest_clusters_poll_every_8_chunks_and_stop_the_call(signalling_tiles, many_small_clusters,
                                                                        tmp_path):
    out = interrupt_self(signalling_tiles, tmp_path / "out.npz", (1, 64), 2, 0.1)
    # Thread 0 owns the first half of the one-row chunks and stopped after a chunk 7 mod 8; thread 1
    # finished its half; the search never ran.
    half = len(many_small_clusters.X) // 2
    done = int(np.argmax((out["centroid_distances"][:half] == -1).all(1)))
    assert 0 < done < half and done % 8 == 0
    assert (out["centroid_distances"][half:] != -1).all()
    assert (out["neighbors"] == 7).all()
