"""embed's PaCMAP and LocalMAP: the pair steps against NumPy selections of the same rules (with
basekit's streams replayed), the row lists, a NumPy float32 replay of the optimisation, team-size
independence of the parallel formulation, layout quality on digits, and the errors."""

import ctypes
import traceback

import numpy as np
import pytest

from conftest import import_level
from embed_testing import OUTPUTS, Streams, knn, layout_arguments
from support import BEST_LEVEL, compile_shared_library, run_python

f32 = np.float32
MODULE = f"vardle.x86_64_v{BEST_LEVEL}.embed"
LN_BETA1, LN_BETA2 = f32(-0.105360545217990875244140625), f32(-0.00100048747844994068145751953125)


@pytest.fixture(scope="module")
def embed():
    return import_level("embed")


@pytest.fixture(scope="module")
def tests_dir():
    import pathlib

    return str(pathlib.Path(__file__).parent)


@pytest.fixture(scope="module")
def streams():
    return Streams()


@pytest.fixture(scope="module")
def digits():
    from sklearn.datasets import load_digits
    from sklearn.decomposition import PCA

    data = load_digits()
    X = data.data.astype(np.float32)
    return X, data.target, PCA(20, random_state=0).fit_transform(X).astype(np.float32)


@pytest.fixture(scope="module")
def small(digits):
    """120 digits: their components, 12 neighbour candidates per cell."""
    PCs = np.ascontiguousarray(digits[2][:120])
    return (PCs,) + knn(PCs, 12)


def run(function, args, num_threads, match_parallel=False, key="neighbors"):
    function(**args, match_parallel=match_parallel, neighbors_key=key, num_threads=num_threads)
    return args


# --- the pair steps ----------------------------------------------------------------------------------


def expected_neighbor_pairs(neighbors, distances, nn):
    spread = np.maximum((np.sqrt(distances[:, 3]) + np.sqrt(distances[:, 4])) + np.sqrt(distances[:, 5]), f32(3e-10))
    keys = distances / spread[neighbors]
    order = np.argsort(keys, axis=1, kind="stable")[:, :nn]
    return spread, np.take_along_axis(neighbors, order, 1)


def expected_mid_near_pairs(streams, PCs, m, seed):
    N = len(PCs)
    out = np.zeros((N, m), np.uint32)
    for i in range(N):
        stream = streams.stream(seed + i)
        for p in range(m):
            candidates = []
            while len(candidates) < 6:
                c = stream.randint(N)
                if c != i and c not in candidates and c not in out[i, :p]:
                    candidates.append(c)
            d = ((PCs[candidates] - PCs[i]) ** 2).sum(1, dtype=f32)
            out[i, p] = candidates[np.argsort(d, kind="stable")[1]]
    return out


def expected_further_pairs(streams, neighbor_pairs, F, base):
    N = len(neighbor_pairs)
    out = np.zeros((N, F), np.uint32)
    for i in range(N):
        stream = streams.stream(base + i)
        for j in range(F):
            while True:
                c = stream.randint(N)
                if c != i and c not in neighbor_pairs[i] and c not in out[i, :j]:
                    out[i, j] = c
                    break
    return out


def expected_row_list(pairs):
    """Every pair (j, v) of the table in the lists of j and v, in the order the fill meets them."""
    lists = [[] for _ in range(len(pairs))]
    for j, row in enumerate(pairs):
        for v in row:
            lists[j].append(v)
            lists[v].append(j)
    indptr = np.concatenate([[0], np.cumsum([len(r) for r in lists])]).astype(np.uint32)
    return np.array([v for r in lists for v in r], np.uint32), indptr


FORMS = [(1, False), (1, True), (3, False), (0, False), (200, False)]


@pytest.mark.parametrize("num_threads, match_parallel", FORMS)
@pytest.mark.parametrize("function", ["pacmap", "localmap"])
def test_pairs_follow_their_rules(embed, streams, small, function, num_threads, match_parallel):
    PCs, neighbors, distances = small
    nn, mn, fp, seed = 5, 3, 6, 2**64 - 50  # the per-cell seed values wrap modulo 2^64
    args = layout_arguments(PCs, neighbors, distances, nn, mn, fp, (0, 0, 0), seed=seed, list_slack=3, fill=7,
                            max_distance=1.0 if function == "localmap" else None)
    run(getattr(embed, function), args, num_threads, match_parallel)

    spread, pairs = expected_neighbor_pairs(neighbors, distances, nn)
    assert np.array_equal(args["total_distances"], spread)
    assert np.array_equal(args["neighbor_pairs"], pairs)
    assert np.array_equal(args["mid_near_pairs"], expected_mid_near_pairs(streams, PCs, mn, seed))
    base = seed + (mn * len(PCs)) % 2**32
    assert np.array_equal(args["further_pairs"], expected_further_pairs(streams, pairs, fp, base))

    parallel = num_threads != 1 or match_parallel
    for kind in ("neighbor", "mid_near", "further"):
        indices, indptr = args[f"{kind}_pair_indices"], args[f"{kind}_pair_indptr"]
        if not parallel:
            assert np.all(indices == 7) and np.all(indptr == 7)
            continue
        want_indices, want_indptr = expected_row_list(args[f"{kind}_pairs"])
        assert np.array_equal(indptr, want_indptr)
        assert np.array_equal(indices[:len(want_indices)], want_indices)
        # Teams of more than one thread clear the lists first; the others leave the slack alone.
        team = min(num_threads, len(PCs))
        assert np.all(indices[len(want_indices):] == (0 if team > 1 else 7))
    # No iterations: the layout is the scaled first two components, the moments zero.
    assert np.array_equal(args["embedding"], PCs[:, :2] * f32(0.01))
    assert not args["momentum"].any() and not args["velocity"].any()
    assert np.all(args["gradients"] == 7)


def test_further_seed_offset_wraps_in_32_bits(embed, streams, small):
    PCs, neighbors, distances = small
    mn = 2**32 // len(PCs) + 1  # mn × N wraps: only the mid-near width of the matrix is used
    args = layout_arguments(PCs, neighbors, distances, 4, 2, 3, (0, 0, 0), seed=9)
    args["num_mid_near_pairs"] = mn
    run(embed.pacmap, args, 2)
    base = 9 + (mn * len(PCs)) % 2**32
    assert np.array_equal(args["further_pairs"], expected_further_pairs(streams, args["neighbor_pairs"], 3, base))


def test_candidate_ties_keep_the_earlier_column(embed):
    # Cell 0 has candidates at equal scaled distances: the earlier columns win the last places.
    N = 12
    rng = np.random.default_rng(0)
    PCs = rng.normal(0, 1, (N, 3)).astype(f32)
    neighbors = np.array([[(i + k) % N for k in range(1, 8)] for i in range(N)], np.uint32)
    distances = np.ones((N, 7), f32)
    args = layout_arguments(PCs, neighbors, distances, 4, 1, 1, (0, 0, 0))
    run(embed.pacmap, args, 1)
    assert np.array_equal(np.sort(args["neighbor_pairs"], 1), np.sort(neighbors[:, :4], 1))


# --- the optimisation ---------------------------------------------------------------------------------


LIBM = ctypes.CDLL("libm.so.6")
LIBM.expf.restype, LIBM.expf.argtypes = ctypes.c_float, [ctypes.c_float]


def phase_weights(t, p1, p12, inv_p1):
    if t < p1:
        x = f32(t) * inv_p1
        return f32(2), (f32(1) - x) * f32(1000) + x * f32(3)
    return (f32(3), f32(3)) if t < p12 else (f32(1), f32(0))


def pair_terms(kind, a, b, w_nb, w_mn, local_scale):
    """The term of each pair (a, b), as float32 arrays of the two coordinates."""
    dx, dy = a[..., 0] - b[..., 0], a[..., 1] - b[..., 1]
    if kind == "local":
        s = dx * dx + dy * dy
        c = f32(1) / np.sqrt(s + f32(1)) * (f32(20) / ((s + f32(11)) * (s + f32(11)))) * local_scale
    elif kind == "further":
        d = (dx * dx + f32(2)) + dy * dy
        c = f32(2) / (d * d)
    else:
        offset, numerator, w = (f32(11), f32(20), w_nb) if kind == "neighbor" else (f32(10001), f32(20000), w_mn)
        d = (dx * dx + offset) + dy * dy
        c = numerator / (d * d) * w
    return np.stack([dx * c, dy * c], -1)


def gradient_serial(y, pairs, kinds, weights):
    """Each pair's term into its partner at once, a row's own terms summed and added last."""
    g = np.zeros_like(y)
    for i in range(len(y)):
        own = np.zeros(2, f32)
        for table, kind, sign in zip(pairs, kinds, (1, 1, -1)):
            for j in table[i]:
                t = pair_terms(kind, y[i], y[j], *weights)
                g[j] -= sign * t
                own += sign * t
        g[i] += own
    return g


def gradient_parallel(y, lists, kinds, weights):
    """Each cell's terms summed in row-list order (all cells at once, one list position at a time)."""
    s = np.zeros_like(y)
    for (indices, indptr), kind, sign in zip(lists, kinds, (1, 1, -1)):
        lengths = np.diff(indptr.astype(np.int64))
        for k in range(lengths.max(initial=0)):
            valid = k < lengths
            j = indices[np.where(valid, indptr[:-1] + k, 0)]
            t = pair_terms(kind, y, y[j], *weights)
            s = s + sign * np.where(valid[:, None], t, f32(0))
    return s


def replay_optimisation(args, iterations, form, max_distance=None):
    """The optimisation in NumPy float32 from the call's pairs (serial form) or row lists
    (parallel form), in the order of the sums of that form; LocalMAP's redraws are left out."""
    pairs = [args[f"{kind}_pairs"] for kind in ("neighbor", "mid_near", "further")]
    lists = [(args[f"{kind}_pair_indices"], args[f"{kind}_pair_indptr"]) for kind in ("neighbor", "mid_near", "further")]
    y = args["PCs"][:, :2] * f32(0.01)
    m, v = np.zeros_like(y), np.zeros_like(y)
    p1, p2, p3 = iterations
    p12, total = (p1 + p2) % 2**32, (p1 + p2 + p3) % 2**32  # 32-bit counts
    inv_p1 = f32(1) / f32(p1) if p1 else f32(np.inf)
    g = None
    for t in range(total):
        w_nb, w_mn = phase_weights(t, p1, p12, inv_p1)
        local = max_distance is not None and t >= p12
        kinds = ("local" if local else "neighbor", "mid_near", "further")
        weights = (w_nb, w_mn, w_nb * (f32(0.5) * f32(max_distance or 0)))
        g = gradient_serial(y, pairs, kinds, weights) if form == "serial" else gradient_parallel(y, lists, kinds, weights)
        tau = f32(t + 1)
        b2, b1 = f32(LIBM.expf(tau * LN_BETA2)), f32(LIBM.expf(tau * LN_BETA1))
        lr_t = np.sqrt(f32(1) - b2) / (f32(1) - b1) * f32(args["learning_rate"])
        m = (g - m) * (f32(1) - f32(0.9)) + m
        v = (g * g - v) * (f32(1) - f32(0.999)) + v
        y = y - m * lr_t / (np.sqrt(v) + f32(1e-7))
    return y, m, v, g


@pytest.mark.parametrize("function, iterations, max_distance", [
    ("pacmap", (3, 2, 3), None),
    ("pacmap", (0, 2, 1), None),              # phase 1 empty: the run starts with weights 3 and 3
    ("pacmap", (2**32 - 2, 3, 1), None),      # the total wraps to 2 iterations, both in phase 1
    ("localmap", (3, 2, 4), 1.5),             # local iterations 5 to 8, none of them a redraw
    ("localmap", (1, 1, 3), -2.0),            # neighbours repel in the local phase
    ("localmap", (2, 0, 3), 0.0),             # no local neighbour term
    ("localmap", (2**32 - 2, 3, 2), 1.5),     # p1 + p2 wraps to 1: local terms with phase-1 weights
])
@pytest.mark.parametrize("num_threads, match_parallel", [(1, False), (4, False)])
def test_optimisation_replays_with_numpy(embed, small, function, iterations, max_distance, num_threads,
                                         match_parallel):
    PCs, neighbors, distances = small
    args = layout_arguments(PCs, neighbors, distances, 5, 3, 6, iterations, learning_rate=0.7, seed=4,
                            max_distance=max_distance)
    run(getattr(embed, function), args, num_threads, match_parallel)
    form = "serial" if (num_threads, match_parallel) == (1, False) else "parallel"
    replayed = replay_optimisation(args, iterations, form, max_distance)
    for name, values in zip(("embedding", "momentum", "velocity", "gradients"), replayed):
        # The same sums in the same order: only LocalMAP's reciprocal square-root estimate differs.
        np.testing.assert_allclose(args[name], values, rtol=1e-5, atol=1e-6, err_msg=name)


def replay_redraw(streams, y, neighbor_pairs, further_pairs, stream_base, radius2):
    out = further_pairs.copy()
    N = len(y)
    for i in range(N):
        stream = streams.stream(stream_base + i)
        for j in range(out.shape[1]):
            for _ in range(100):
                c = stream.randint(N)
                if c == i or c in neighbor_pairs[i] or c in out[i, :j]:
                    continue
                d = y[i] - y[c]
                if d[0] * d[0] + d[1] * d[1] > radius2:
                    continue
                out[i, j] = c
                break
    return out


@pytest.mark.parametrize("num_threads, match_parallel", [(1, False), (1, True), (3, False)])
def test_local_phase_redraws_further_pairs_near_each_cell(embed, streams, small, num_threads, match_parallel):
    PCs, neighbors, distances = small
    # One local iteration: its redraw reads the layout that the call returns.
    args = layout_arguments(PCs, neighbors, distances, 5, 3, 6, (0, 0, 1), seed=11, max_distance=0.05)
    run(embed.localmap, args, num_threads, match_parallel)
    first = expected_further_pairs(streams, args["neighbor_pairs"], 6, 11 + 3 * len(PCs))
    redrawn = replay_redraw(streams, args["embedding"], args["neighbor_pairs"], first, 11, f32(0.05) * f32(0.05))
    assert 0 < (redrawn != first).mean() < 0.9  # some slots moved, some found no close cell
    assert np.array_equal(args["further_pairs"], redrawn)
    if num_threads != 1 or match_parallel:
        indices, indptr = expected_row_list(redrawn)
        assert np.array_equal(args["further_pair_indptr"], indptr)
        assert np.array_equal(args["further_pair_indices"], indices)


@pytest.mark.parametrize("function, iterations", [("pacmap", (5, 4, 7)), ("localmap", (4, 3, 14))])
def test_parallel_formulation_is_the_same_for_every_team_size(embed, digits, function, iterations):
    PCs = np.ascontiguousarray(digits[2][:400])
    neighbors, distances = knn(PCs, 20)
    extra = {"max_distance": 2.0} if function == "localmap" else {}

    def outputs(num_threads, match_parallel):
        args = layout_arguments(PCs, neighbors, distances, 8, 4, 10, iterations, seed=3, **extra)
        run(getattr(embed, function), args, num_threads, match_parallel)
        return {k: args[k] for k in OUTPUTS}

    reference = outputs(1, True)
    for num_threads in (0, 2, 3, 8, 1000):
        got = outputs(num_threads, False)
        for k in OUTPUTS:
            assert np.array_equal(got[k], reference[k]), (num_threads, k)
    serial = outputs(1, False)
    for k in ("total_distances", "neighbor_pairs", "mid_near_pairs") + (("further_pairs",) if function == "pacmap"
                                                                      else ()):
        assert np.array_equal(serial[k], reference[k]), k
    if function == "pacmap":
        np.testing.assert_allclose(serial["embedding"], reference["embedding"], rtol=1e-4, atol=1e-4)


@pytest.mark.parametrize("function", ["pacmap", "localmap"])
def test_digits_layout_is_trustworthy(embed, digits, function):
    from sklearn.manifold import trustworthiness

    X, labels, PCs = digits
    neighbors, distances = knn(PCs, 60)
    extra = {"max_distance": 10.0} if function == "localmap" else {}
    args = layout_arguments(PCs, neighbors, distances, 10, 5, 20, (100, 100, 250), **extra)
    run(getattr(embed, function), args, 4)
    assert trustworthiness(X, args["embedding"], n_neighbors=10) >= 0.97


def test_no_cells(embed):
    PCs = np.zeros((0, 4), f32)
    empty = np.zeros((0, 6), np.uint32)
    for num_threads, match_parallel in FORMS:
        for function, extra in (("pacmap", {}), ("localmap", {"max_distance": 1.0})):
            args = layout_arguments(PCs, empty, empty.astype(f32), 3, 2, 2, (3, 2, 12), **extra)
            run(getattr(embed, function), args, num_threads, match_parallel)
            assert args["embedding"].shape == (0, 2)


# --- errors ---------------------------------------------------------------------------------------------


def too_large_message(key, n, method):
    return (f"some nearest-neighbor indices in obsm[{key!r}] are >= the total number of cells, {n:,}. This may "
            f"happen if you subset this SingleCell dataset between neighbors() and {method}; if so, make sure to "
            f"run neighbors() after, not before, subsetting.")


def self_message(key):
    r = repr(key)
    return (f"some nearest-neighbor indices in obsm[{r}] indicate that a cell is its own neighbor, i.e. obsm[{r}][i, "
            f"j] == i for some i and j. This may happen if you created obsm[{r}] manually rather than following the "
            f"recommended approach of running neighbors().")


def ring(N, K=7, dims=3):
    """N cells whose candidates are the next K cells round a ring, at increasing distances."""
    rng = np.random.default_rng(N)
    neighbors = np.array([[(i + k) % N for k in range(1, K + 1)] for i in range(N)], np.uint32)
    distances = np.tile(np.arange(1, K + 1, dtype=f32), (N, 1))
    return rng.normal(0, 1, (N, dims)).astype(f32), neighbors, distances


@pytest.mark.parametrize("key", ["neighbors", None, "it's \"odd\"\n\t\u00fc\U0001f600", "\\"])
@pytest.mark.parametrize("function", ["pacmap", "localmap"])
def test_neighbor_index_messages(embed, function, key):
    PCs, neighbors, distances = ring(1234)
    extra = {"max_distance": 1.0} if function == "localmap" else {}
    method = f"{function}()"

    bad = neighbors.copy()
    bad[700, 3] = 1234
    with pytest.raises(ValueError) as e:
        run(getattr(embed, function), layout_arguments(PCs, bad, distances, 3, 1, 2, (1, 1, 1), **extra), 1, key=key)
    assert str(e.value) == too_large_message(key, 1234, method)
    assert traceback.extract_tb(e.value.__traceback__)[-1].name == f"{MODULE}.{function}"

    bad = neighbors.copy()
    bad[5, 0] = 5
    with pytest.raises(ValueError) as e:
        run(getattr(embed, function), layout_arguments(PCs, bad, distances, 3, 1, 2, (1, 1, 1), **extra), 1, key=key)
    assert str(e.value) == self_message(key)

    # Both defects, met by different threads: the out-of-range message wins.
    bad[1000, 6] = 2**32 - 1
    with pytest.raises(ValueError) as e:
        run(getattr(embed, function), layout_arguments(PCs, bad, distances, 3, 1, 2, (1, 1, 1), **extra), 2, key=key)
    assert str(e.value) == too_large_message(key, 1234, method)


@pytest.mark.parametrize("key, message", [
    (b"neighbors", "Argument 'neighbors_key' has incorrect type (expected str, got bytes)"),
    (type("Key", (str,), {})("neighbors"), "Argument 'neighbors_key' has incorrect type (expected str, got Key)"),
])
def test_neighbors_key_is_exactly_str_or_none(embed, key, message):
    args = layout_arguments(*ring(20), 3, 1, 2, (1, 1, 1))
    with pytest.raises(TypeError) as e:
        run(embed.pacmap, args, 1, key=key)
    assert str(e.value).startswith(message)
    assert not args["neighbor_pairs"].any()


def call_error(embed, function, args, num_threads=1, match_parallel=False):
    with pytest.raises(Exception) as e:
        run(getattr(embed, function), args, num_threads, match_parallel)
    return e


@pytest.mark.parametrize("function", ["pacmap", "localmap"])
def test_pairs_that_cannot_be_drawn(embed, function):
    extra = {"max_distance": 1.0} if function == "localmap" else {}
    PCs, neighbors, distances = ring(30, K=8)
    nan = distances.copy()
    nan[3, 2:] = np.nan
    nan[3, 6] = np.inf
    e = call_error(embed, function, layout_arguments(PCs, neighbors, nan, 6, 1, 2, (1, 1, 1), **extra), 4)
    assert e.type is ValueError and str(e.value).startswith(
        "cell 3 has 2 neighbour candidates with a finite scaled distance, fewer than its 6 neighbour pairs")
    e = call_error(embed, function, layout_arguments(PCs, neighbors, distances, 9, 1, 2, (1, 1, 1), **extra))
    assert e.type is ValueError and str(e.value).startswith("cell 0 has 8 neighbour candidates")

    PCs, neighbors, distances = ring(7, K=6)
    e = call_error(embed, function, layout_arguments(PCs, neighbors, distances, 3, 2, 1, (1, 1, 1), **extra), 3)
    assert e.type is ValueError and "mid-near sampling needs at least 8 cells (mid-near pairs + 6), but there are 7" \
        in str(e.value)
    assert traceback.extract_tb(e.value.__traceback__)[-1].name == f"{MODULE}.sample_mid_near_pairs"

    PCs, neighbors, distances = ring(10, K=6)
    e = call_error(embed, function, layout_arguments(PCs, neighbors, distances, 5, 1, 5, (1, 1, 1), **extra))
    assert e.type is ValueError and "cell 0 has 5 distinct neighbour pairs, so further-pair sampling needs at least " \
        "11 cells" in str(e.value)
    # With one more cell every slot finds a partner.
    run(getattr(embed, function), layout_arguments(*ring(11, K=6), 5, 1, 5, (1, 1, 1), **extra), 1)

    e = call_error(embed, function, layout_arguments(*ring(10), 0, 1, 1, (1, 1, 1), **extra), 2)
    assert e.type is ValueError and "empty scratch buffer" in str(e.value)
    assert traceback.extract_tb(e.value.__traceback__)[-1].name == f"{MODULE}.get_neighbor_pairs"


def reshaped(name, shape=None, length=None):
    def change(args):
        if shape is not None:
            args[name] = np.zeros(shape, args[name].dtype)
        else:
            args[name] = args[name][:length]
    return change


@pytest.mark.parametrize("change, parallel_only, message", [
    (reshaped("embedding", (20, 3)), False, r"embedding has shape \(20, 3\), but the call needs \(20, 2\)"),
    (reshaped("velocity", (19, 2)), False, r"velocity has shape \(19, 2\), but the call needs \(20, 2\)"),
    (reshaped("total_distances", length=19), False, "total_distances has 19 entries, fewer than the 20"),
    (reshaped("mid_near_pairs", (21, 1)), False, "mid_near_pairs has 21 rows, but PCs has 20"),
    (reshaped("distances", (20, 6)), False, r"distances has shape \(20, 6\), but the call needs \(20, 7\)"),
    (reshaped("PCs", (20, 1)), False, "PCs has 1 columns, but the layout starts from its first 2"),
    (lambda a: a.update(neighbors=a["neighbors"][:, :5].copy(), distances=a["distances"][:, :5].copy()), False,
     "neighbors has 5 columns, but the cells' spreads need their 4th to 6th nearest neighbours"),
    (reshaped("further_pair_indices", length=79), True, "further_pair_indices has 79 entries, fewer than the 80"),
    (reshaped("neighbor_pair_indptr", length=20), True, "neighbor_pair_indptr has 20 entries, fewer than the 21"),
])
@pytest.mark.parametrize("num_threads, match_parallel", [(1, False), (1, True)])
def test_arrays_are_checked_before_anything_is_written(embed, change, parallel_only, message, num_threads,
                                                       match_parallel):
    args = layout_arguments(*ring(20), 3, 1, 2, (1, 1, 1))
    change(args)
    parallel = num_threads != 1 or match_parallel
    if parallel_only and not parallel:
        run(embed.pacmap, args, num_threads, match_parallel)  # the serial formulation never reads the lists
        return
    with pytest.raises(ValueError, match=message):
        run(embed.pacmap, args, num_threads, match_parallel)
    assert not args["neighbor_pairs"].any() and not args["total_distances"].any()


@pytest.mark.parametrize("function, count", [("pacmap", 29), ("localmap", 30)])
def test_argument_checks(embed, function, count):
    with pytest.raises(TypeError, match=rf"{function}\(\) takes exactly {count} positional arguments \(3 given\)"):
        getattr(embed, function)(1, 2, 3)
    args = layout_arguments(*ring(20), 3, 1, 2, (1, 1, 1), max_distance=1.0 if function == "localmap" else None)
    args["num_further_pairs"] = -1
    with pytest.raises(OverflowError, match="can't convert negative value to unsigned int"):
        run(getattr(embed, function), args, 1)
    args["num_further_pairs"] = 2
    args["neighbors"] = args["neighbors"].astype(np.int32)
    with pytest.raises(ValueError, match="Buffer dtype mismatch, expected 'const unsigned int' but got 'int'"):
        run(getattr(embed, function), args, 1)


# --- allocation failures and interrupts --------------------------------------------------------------------

FAILING_MALLOC = """
    #include <cstddef>
    extern "C" void* __libc_malloc(std::size_t);
    static std::size_t failing_size = 0;
    extern "C" void fail_allocations_of(std::size_t size) { failing_size = size; }
    extern "C" void* malloc(std::size_t size) {
        return size != 0 && size == failing_size ? nullptr : __libc_malloc(size);
    }
"""


@pytest.mark.no_sanitizer
@pytest.mark.parametrize("function, num_threads", [("pacmap", 2), ("localmap", 4)])
def test_row_lists_that_cannot_be_built_fail_the_call(tmp_path, tests_dir, function, num_threads):
    library = compile_shared_library(tmp_path, "failing_malloc", FAILING_MALLOC)
    out = run_python(
        f"""
        import ctypes, sys, traceback
        import numpy as np
        sys.path.insert(0, {tests_dir!r})
        from embed_testing import layout_arguments
        from {MODULE.rsplit('.', 1)[0]} import embed
        reports = []
        sys.unraisablehook = lambda u: reports.append((u.exc_type.__name__, u.object))
        N = 1237  # the row lists' scratch, N uint32 values, is the only allocation of 4 N bytes
        rng = np.random.default_rng(0)
        PCs = rng.normal(0, 1, (N, 4)).astype(np.float32)
        neighbors = np.array([[(i + k) % N for k in range(1, 8)] for i in range(N)], np.uint32)
        distances = np.tile(np.arange(1, 8, dtype=np.float32), (N, 1))
        args = layout_arguments(PCs, neighbors, distances, 3, 1, 2, (2, 2, 2),
                                max_distance={1.0 if function == "localmap" else None})
        ctypes.CDLL({str(library)!r}).fail_allocations_of(4 * N)
        try:
            embed.{function}(**args, match_parallel=False, neighbors_key="k", num_threads={num_threads})
        except MemoryError as e:
            print("MemoryError", traceback.extract_tb(e.__traceback__)[-1].name)
        print(reports)
        print(np.array_equal(args["embedding"], np.zeros((N, 2))))
        """,
        env={"LD_PRELOAD": str(library)},
    )
    lines = out.stdout.splitlines()
    assert lines[0] == f"MemoryError {MODULE}.{function}", out.stderr
    path = f"{MODULE}.reformat_for_parallel"
    assert lines[1] == str([("MemoryError", path)] * 3), out.stderr
    assert lines[2] == "True"  # not optimised


INTERRUPTED = {
    "umap_optimize": """
        E = rng.normal(0, 1, (N, 2)).astype(np.float32)
        head = np.arange(N, dtype=np.int32)
        call = lambda: embed.umap_optimize(E, head, np.roll(head, 1), np.ones(N, np.float32), 2**32 - 1, 1.5, 0.9,
                                           1.0, 1.0, 5, 0, THREADS)
    """,
    "pacmap": """
        args = layout_arguments(PCs, neighbors, distances, 3, 1, 2, (2, 2, 2**32 - 10))
        call = lambda: embed.pacmap(**args, match_parallel=MATCH, neighbors_key=None, num_threads=THREADS)
    """,
    "localmap": """
        args = layout_arguments(PCs, neighbors, distances, 3, 1, 2, (2, 2, 2**32 - 10), max_distance=1.0)
        call = lambda: embed.localmap(**args, match_parallel=MATCH, neighbors_key=None, num_threads=THREADS)
    """,
}


@pytest.mark.parametrize("function, num_threads, match_parallel, routine", [
    ("umap_optimize", 1, False, None),
    ("umap_optimize", 3, False, None),
    ("pacmap", 1, False, "pacmap_serial_fast"),
    ("pacmap", 1, True, "pacmap_parallel"),
    ("localmap", 1, False, "localmap_serial_fast"),
    ("localmap", 3, False, "localmap_parallel"),
])
def test_interrupts_stop_the_loops(tests_dir, function, num_threads, match_parallel, routine):
    setup = INTERRUPTED[function].replace("THREADS", str(num_threads)).replace("MATCH", str(match_parallel))
    out = run_python(
        f"""
        import signal, sys, traceback
        import numpy as np
        sys.path.insert(0, {tests_dir!r})
        from embed_testing import layout_arguments
        from {MODULE.rsplit('.', 1)[0]} import embed
        N = 40
        rng = np.random.default_rng(0)
        PCs = rng.normal(0, 1, (N, 4)).astype(np.float32)
        neighbors = np.array([[(i + k) % N for k in range(1, 8)] for i in range(N)], np.uint32)
        distances = np.tile(np.arange(1, 8, dtype=np.float32), (N, 1))
        """,
        setup,
        """
        # The kernel raises the alarm, so no thread needs the interpreter lock that the call holds.
        signal.signal(signal.SIGALRM, signal.default_int_handler)
        signal.setitimer(signal.ITIMER_REAL, 0.3)
        try:
            call()
        except KeyboardInterrupt as e:
            print([entry.name for entry in traceback.extract_tb(e.__traceback__) if entry.name.startswith("vardle")])
        """,
        timeout=60,
    )
    expected = [f"{MODULE}.{function}"] + ([f"{MODULE}.{routine}"] if routine else [])
    assert out.stdout.strip() == str(expected), out.stderr
