"""modclust: Leiden community detection at one resolution and at many, judged by python-igraph's
modularity against leidenalg and planted partitions, with its relabelling, messages and flags."""

import builtins
import sys
import traceback

import igraph
import leidenalg
import numpy as np
import pytest
import scipy.sparse as sp
from sklearn.datasets import load_digits
from sklearn.metrics import adjusted_rand_score

from conftest import import_level
from support import BEST_LEVEL, ROOT

sys.path.insert(0, str(ROOT / "bench"))
import bench_modclust  # noqa: E402

PATH = f"vardle.x86_64_v{BEST_LEVEL}.modclust"
INDEX_TYPES = [np.int32, np.int64]


@pytest.fixture(scope="module")
def modclust():
    return import_level("modclust")


# --- graphs -----------------------------------------------------------------------------------------------------


def snn_graph(X, k, min_shared=1):
    """The Jaccard-weighted shared-nearest-neighbour graph of the rows of X (the benchmark's
    construction) and the neighbour-index matrix it was built from."""
    neighbors = bench_modclust.nearest_neighbors(X, k, 1)
    return bench_modclust.snn_graph(neighbors, min_shared), neighbors


def csr(data, indices, indptr, n, index=np.int32):
    return sp.csr_matrix((np.asarray(data, np.float32), np.asarray(indices, index), np.asarray(indptr, index)),
                         shape=(n, n))


def symmetric(rows, cols, weights, n, index=np.int32):
    A = sp.coo_matrix((np.asarray(weights, np.float32), (rows, cols)), shape=(n, n))
    A = (A + A.T).tocsr()
    A.sort_indices()
    return csr(A.data, A.indices, A.indptr, n, index)


def planted_partition(sizes, p_in, p_out, seed):
    """A random weighted graph whose blocks of `sizes` cells are denser inside than between."""
    rng = np.random.default_rng(seed)
    blocks = np.repeat(np.arange(len(sizes)), sizes)
    n = len(blocks)
    i, j = np.triu_indices(n, 1)
    keep = rng.random(len(i)) < np.where(blocks[i] == blocks[j], p_in, p_out)
    return symmetric(i[keep], j[keep], rng.uniform(0.2, 1.0, keep.sum()), n), blocks


class RawGraph:
    """CSR arrays taken as they are, for graphs SciPy would not build."""

    def __init__(self, data, indices, indptr):
        self.data = np.asarray(data, np.float32)
        self.indices = np.asarray(indices, np.int32)
        self.indptr = np.asarray(indptr, np.int32)
        self.shape = (max(len(self.indptr) - 1, 0),) * 2


def as_index(G, index):
    return csr(G.data, G.indices, G.indptr, G.shape[0], index)


@pytest.fixture(scope="module")
def digits():
    return snn_graph(load_digits().data, 15)


def igraph_of(G):
    upper = sp.triu(G, 1).tocoo()
    return igraph.Graph(n=G.shape[0], edges=np.column_stack([upper.row, upper.col]).tolist(),
                        edge_attrs={"weight": upper.data.astype(float).tolist()})


def modularity(g, labels, resolution):
    # Graph.modularity of python-igraph 0.10 drops its resolution; GraphBase.modularity keeps it
    # (weights as a list: given by attribute name it reads freed memory).
    return igraph.GraphBase.modularity(g, np.asarray(labels).tolist(), g.es["weight"], resolution)


# --- calls ------------------------------------------------------------------------------------------------------


def single(modclust, G, neighbors=None, resolution=1.0, min_cluster_size=1, seed=0, verbose=False):
    out = np.full(G.shape[0], 0xFFFFFFFF, np.uint32)
    result = modclust.modclust(G.data, G.indices, G.indptr, neighbors, out, resolution, min_cluster_size, seed,
                               verbose)
    return result, out


def multi(modclust, G, resolutions, neighbors=None, min_cluster_size=1, seed=0, num_threads=2):
    resolutions = np.asarray(resolutions, np.float32)
    out = np.full((len(resolutions), G.shape[0]), 0xFFFFFFFF, np.uint32)
    counts = np.full(len(resolutions), 0xFFFFFFFF, np.uint32)
    flags = modclust.modclust_multiresolution(G.data, G.indices, G.indptr, neighbors, out, counts, resolutions,
                                              min_cluster_size, seed, num_threads)
    return flags, out, counts


def entries(excinfo):
    return [entry.name for entry in traceback.extract_tb(excinfo.value.__traceback__)]


def check_labelling(labels, count, min_cluster_size=1):
    """Labels 0 ... count - 1, each used; every community keeps at least min_cluster_size cells
    once the small ones have been relabelled into large ones."""
    assert labels.max() < count
    sizes = np.bincount(labels, minlength=count)
    assert (sizes >= 1).all()
    return sizes


# --- quality against the oracles ----------------------------------------------------------------------------------


@pytest.mark.parametrize("resolution", [0.5, 1.0, 2.0])
def test_modularity_matches_leidenalg_on_digits(modclust, digits, resolution):
    G, neighbors = digits
    g = igraph_of(G)
    (count, too_large, self_neighbors), labels = single(modclust, G, neighbors, resolution)
    assert (too_large, self_neighbors) == (False, False)
    check_labelling(labels, count)
    ours = modularity(g, labels, resolution)
    partitions = [leidenalg.find_partition(g, leidenalg.RBConfigurationVertexPartition, weights="weight",
                                           resolution_parameter=resolution, seed=seed) for seed in range(4)]
    best = max(modularity(g, p.membership, resolution) for p in partitions)
    assert ours >= best - 0.005 * abs(best), (ours, best)
    assert ours >= modularity(g, np.zeros(len(labels), int), resolution)
    assert count == len(np.unique(labels))


def gaussian_mixture(n, dims, clusters, seed):
    rng = np.random.default_rng(seed)
    sizes = rng.multinomial(n, rng.dirichlet(np.full(clusters, 2.0)))
    centres = rng.normal(0, 4.0, (clusters, dims))
    X = np.concatenate([c + rng.normal(0, 1, (s, dims)) for c, s in zip(centres, sizes)])
    return X[rng.permutation(n)]


@pytest.fixture(scope="module")
def mixture():
    return snn_graph(gaussian_mixture(4000, 8, 12, 1), 15, min_shared=2)


@pytest.mark.parametrize("resolution", [0.5, 1.0, 2.0])
def test_modularity_near_leidenalg_on_a_mixture(modclust, mixture, resolution):
    # The run ends at the first pass that moves nothing, which may leave some modularity that a
    # further refinement would find: within 5 % of leidenalg's best of three seeds.
    G, _ = mixture
    (count, _, _), labels = single(modclust, G, resolution=resolution)
    g = igraph_of(G)
    best = max(modularity(g, leidenalg.find_partition(g, leidenalg.RBConfigurationVertexPartition, weights="weight",
                                                      resolution_parameter=resolution, seed=s).membership, resolution)
               for s in range(3))
    assert modularity(g, labels, resolution) >= best - 0.05 * abs(best)


@pytest.mark.parametrize("index", INDEX_TYPES)
@pytest.mark.parametrize("seed", [0, 7])
def test_planted_partitions_are_recovered(modclust, index, seed):
    G, blocks = planted_partition([60, 90, 40, 120, 70], 0.3, 0.01, seed)
    (count, _, _), labels = single(modclust, as_index(G, index), seed=seed)
    assert count == 5
    assert adjusted_rand_score(blocks, labels) == 1.0


# --- determinism: index types, team sizes, single against multi ------------------------------------------------


def test_multiresolution_rows_equal_single_runs(modclust, digits):
    G, neighbors = digits
    resolutions = [0.3, 1.0, 1.0, 2.5, 0.8]
    expected = [single(modclust, G, neighbors, r, 5, seed=3) for r in resolutions]
    for index in INDEX_TYPES:
        graph = as_index(G, index)
        for num_threads in [1, 2, 3, 8, 0]:
            flags, out, counts = multi(modclust, graph, resolutions, neighbors, 5, seed=3, num_threads=num_threads)
            assert flags == (False, False)
            for row, r, ((count, _, _), labels) in zip(out, counts, expected):
                assert r == count
                np.testing.assert_array_equal(row, labels)
    # The same arguments give the same labels on every call and for both index types.
    for index in INDEX_TYPES:
        (count, _, _), labels = single(modclust, as_index(G, index), neighbors, 0.3, 5, seed=3)
        assert count == expected[0][0][0]
        np.testing.assert_array_equal(labels, expected[0][1])


def test_seed_changes_only_the_visiting_order(modclust, digits):
    G, _ = digits
    runs = [single(modclust, G, resolution=1.0, seed=s)[1] for s in range(3)]
    assert not all((r == runs[0]).all() for r in runs[1:])
    assert min(adjusted_rand_score(runs[0], r) for r in runs[1:]) > 0.8


def test_result_types_and_wide_rows(modclust, digits):
    G, _ = digits
    result, _ = single(modclust, G)
    assert [type(v) for v in result] == [int, bool, bool]
    # Columns beyond the cells are not touched.
    out = np.full((2, G.shape[0] + 3), 7, np.uint32)
    counts = np.zeros(3, np.uint32)
    assert modclust.modclust_multiresolution(G.data, G.indices, G.indptr, None, out, counts,
                                             np.array([1.0, 1.0], np.float32), 1, 0, 4) == (False, False)
    assert (out[:, -3:] == 7).all() and counts[2] == 0
    np.testing.assert_array_equal(out[0, :-3], single(modclust, G)[1])


def test_no_resolutions(modclust, digits):
    G, _ = digits
    assert multi(modclust, G, [], num_threads=4)[0] == (False, False)
    out, counts = np.zeros((0, 0), np.uint32), np.zeros(0, np.uint32)
    assert modclust.modclust_multiresolution(G.data, G.indices, G.indptr, None, out, counts,
                                             np.zeros(0, np.float32), 1, 0, 2) == (False, False)


# --- the iteration loop and progress lines ---------------------------------------------------------------------


def test_progress_lines(modclust, digits, capsys):
    G, _ = digits
    single(modclust, G, verbose=False)
    assert capsys.readouterr().out == ""
    single(modclust, G, verbose=1)
    lines = capsys.readouterr().out.splitlines()
    assert lines[0] == "Modclust iteration 0, move phase: 1,797 nodes"
    assert len(lines) % 3 == 1
    for i in range(len(lines) // 3):
        assert lines[3 * i + 1: 3 * i + 3] == [f"Modclust iteration {i}, refinement",
                                               f"Modclust iteration {i}, aggregation"]
        assert lines[3 * i].startswith(f"Modclust iteration {i}, move phase: ")
    assert lines[-1].startswith(f"Modclust iteration {len(lines) // 3}, move phase: ")
    # Aggregated node counts shrink.
    counts = [int(line.split(": ")[1].split()[0].replace(",", "")) for line in lines[::3]]
    assert counts == sorted(counts, reverse=True) and counts[-1] < counts[0]


def test_one_edge_graph_runs_two_iterations(modclust, capsys):
    G = symmetric([0], [1], [1.0], 5)
    (count, _, _), labels = single(modclust, G, verbose=True)
    assert capsys.readouterr().out.splitlines() == [
        "Modclust iteration 0, move phase: 5 nodes", "Modclust iteration 0, refinement",
        "Modclust iteration 0, aggregation", "Modclust iteration 1, move phase: 4 nodes"]
    assert count == 4 and labels[0] == labels[1] and len(np.unique(labels)) == 4


def test_a_failing_print_propagates(modclust, digits, monkeypatch):
    G, _ = digits

    def refuse(*args, **kwargs):
        raise OSError("stdout is gone")

    monkeypatch.setattr(builtins, "print", refuse)
    with pytest.raises(OSError, match="^stdout is gone$") as e:
        single(modclust, G, verbose=True)
    assert f"{PATH}.modclust" in entries(e)


# --- data the algorithm must survive -----------------------------------------------------------------------------


DEGENERATE = {
    # Self-loops in the caller's graph: a node's own singleton is never its refinement candidate.
    "self-loops": lambda: symmetric([0, 1, 2, 3, 4, 5, 0, 1, 3, 4], [1, 2, 0, 4, 5, 3, 0, 1, 3, 5],
                                    [1, 1, 1, 1, 1, 1, 2, 5, 1, 3], 6),
    # 1e-30 joins the singleton of a node of degree 1e10 without changing its float64 weight.
    "absorbed degree": lambda: symmetric([0, 1], [1, 2], [1e-30, 1e10], 3),
    # Zero weights among positive ones.
    "zero weights": lambda: csr([1, 0, 1, 0, 0, 0, 0, 1, 0, 1], [1, 2, 0, 2, 3, 0, 1, 3, 1, 2], [0, 2, 5, 8, 10], 4),
}


@pytest.mark.parametrize("case", DEGENERATE)
@pytest.mark.parametrize("resolution", [0.5, 1.0])
def test_degenerate_weights_give_a_labelling(modclust, case, resolution):
    G = DEGENERATE[case]()
    for index in INDEX_TYPES:
        (count, _, _), labels = single(modclust, as_index(G, index), resolution=resolution)
        check_labelling(labels, count)
        flags, out, counts = multi(modclust, as_index(G, index), [resolution] * 3)
        assert (counts == count).all() and (out == labels).all()


def test_absorbed_degree_still_merges(modclust):
    (count, _, _), labels = single(modclust, DEGENERATE["absorbed degree"](), resolution=0.5)
    assert count == 1 and (labels == 0).all()


# --- errors of the algorithm -------------------------------------------------------------------------------------


@pytest.mark.parametrize("resolution, hint", [(1.0, ""), (1.5, "; consider decreasing resolution"),
                                              (float("nan"), ""), (0.8, "")])
def test_every_cell_alone(modclust, resolution, hint):
    G = csr([], [], np.zeros(6), 5)
    with pytest.raises(ValueError) as e:
        single(modclust, G, resolution=resolution)
    assert e.value.args == (f"every cell ended up in a cluster by itself{hint}",)
    assert entries(e)[-1] == f"{PATH}.modclust"
    with pytest.raises(ValueError) as e:
        multi(modclust, G, [resolution, 0.5], num_threads=1)
    suffix = f" (resolution = {float(np.float32(resolution))})"
    assert e.value.args == (f"every cell ended up in a cluster by itself{hint}{suffix}",)
    assert entries(e)[-2:] == [f"{PATH}.modclust_multiresolution", f"{PATH}.modclust_nogil"]


RESOLUTION_TEXTS = [0.8, 0.5, 1e-5, 1.5e-4, 1e-4, 123456.7, 1e16, 1.2e17, 3e38, 1e-38, 1e-45, -0.0, 0.1, 7.0,
                    float("inf"), float("-inf"), 2.0 ** 53, 4.5e15]


def test_resolution_text_is_pythons_str(modclust):
    G = csr([], [], [0, 0], 1)
    rng = np.random.default_rng(4)
    values = RESOLUTION_TEXTS + list(rng.standard_normal(20) * 10.0 ** rng.integers(-12, 12, 20))
    for value in values:
        with pytest.raises(ValueError) as e:
            multi(modclust, G, [value], num_threads=1)
        expected = str(float(np.float32(value)))
        assert e.value.args[0].endswith(f" (resolution = {expected})"), (value, e.value.args[0])


def test_graph_without_nodes(modclust):
    G = RawGraph([], [], [0])
    with pytest.raises(ValueError, match="empty") as e:
        single(modclust, G)
    assert entries(e)[-1] == f"{PATH}.modclust"
    with pytest.raises(ValueError) as e:
        multi(modclust, G, [2.0])
    assert e.value.args == ("every cell ended up in a cluster by itself; consider decreasing resolution "
                            "(resolution = 2.0)",)


def call_form(modclust, form, data, indices, indptr, neighbors=None, out=None, counts=None, num_resolutions=1):
    n = max(len(indptr) - 1, 0)
    if form == "single":
        out = np.zeros(n, np.uint32) if out is None else out
        return modclust.modclust(data, indices, indptr, neighbors, out, 1.0, 1, 0, False)
    out = np.zeros((num_resolutions, n), np.uint32) if out is None else out
    counts = np.zeros(num_resolutions, np.uint32) if counts is None else counts
    return modclust.modclust_multiresolution(data, indices, indptr, neighbors, out, counts,
                                             np.ones(num_resolutions, np.float32), 1, 0, 1)


@pytest.mark.parametrize("form", ["single", "multi"])
def test_lengths_are_checked(modclust, digits, form):
    G, neighbors = digits
    n, nnz = G.shape[0], G.nnz
    entry = f"{PATH}.{'modclust' if form == 'single' else 'modclust_multiresolution'}"
    cases = [
        ((G.data, G.indices, np.zeros(0, np.int32)), {}, ValueError,
         "^indptr has 0 entries, but the row pointers of a graph have one entry more than it has cells$"),
        ((G.data[:-1], G.indices, G.indptr), {}, ValueError,
         f"^data has {nnz - 1} entries, fewer than the {nnz} the call needs$"),
        ((G.data, G.indices[:-1], G.indptr), {}, ValueError,
         f"^indices has {nnz - 1} entries, fewer than the {nnz} the call needs$"),
        ((None, G.indices, G.indptr), {}, TypeError, f"^data is None, but the call needs {nnz} of its entries$"),
        ((G.data, G.indices, G.indptr), dict(neighbors=neighbors[:-1]), ValueError,
         f"^neighbors has {n - 1} rows, fewer than the {n} cells of the graph$"),
    ]
    if form == "single":
        cases += [
            ((G.data, G.indices, G.indptr), dict(out=np.zeros(n - 1, np.uint32)), ValueError,
             f"^final_communities has {n - 1} entries, fewer than the {n} the call needs$"),
        ]
    else:
        cases += [
            ((G.data, G.indices, G.indptr), dict(out=np.zeros(shape, np.uint32), num_resolutions=2), ValueError,
             rf"^final_communities has shape \({shape[0]}, {shape[1]}\), but the call writes 2 rows of {n} labels$")
            for shape in [(2, n - 1), (1, n)]
        ] + [
            ((G.data, G.indices, G.indptr), dict(counts=np.zeros(1, np.uint32), num_resolutions=2), ValueError,
             "^num_final_communities has 1 entries, fewer than the 2 the call needs$"),
        ]
    for arrays, kw, error, message in cases:
        with pytest.raises(error, match=message) as e:
            call_form(modclust, form, *arrays, **kw)
        assert entries(e)[-1] == entry
    # A row pointer beyond the arrays in the middle of indptr counts as well.
    indptr = G.indptr.copy()
    indptr[5] = nnz + 10
    with pytest.raises(ValueError, match=f"^data has {nnz} entries, fewer than the {nnz + 10}"):
        call_form(modclust, form, G.data, G.indices, indptr)
    # With no edges, data and indices may be empty or None.
    with pytest.raises(ValueError, match="^every cell ended up in a cluster by itself"):
        call_form(modclust, form, None, None, np.zeros(4, np.int32))
    # Rows that overlap and node numbers outside the graph are refused before anything is read.
    indptr = G.indptr.copy()
    indptr[5] = indptr[3]
    with pytest.raises(ValueError, match=r"^indptr\[6\] = \d+ is below indptr\[5\]|^indptr\[5\] = \d+ is below"):
        call_form(modclust, form, G.data, G.indices, indptr)
    indices = G.indices.copy()
    indices[7] = n
    with pytest.raises(IndexError, match=rf"^indices\[7\] = {n} is out of bounds for the cells \({n} entries\)$"):
        call_form(modclust, form, G.data, indices, G.indptr)


def test_interface_conventions(modclust, digits):
    G, _ = digits
    n = G.shape[0]
    out = np.zeros(n, np.uint32)
    with pytest.raises(TypeError, match=r"^modclust\(\) takes exactly 9 positional arguments \(8 given\)$"):
        modclust.modclust(G.data, G.indices, G.indptr, None, out, 1.0, 1, 0)
    with pytest.raises(TypeError, match=r"^modclust_multiresolution\(\) takes exactly 10 positional arguments"):
        modclust.modclust_multiresolution(G.data, G.indices, G.indptr, None, out, out, out, 1, 0)
    with pytest.raises(TypeError, match="^No matching signature found$"):
        modclust.modclust(G.data, G.indices.astype(np.uint32), G.indptr, None, out, 1.0, 1, 0, False)
    with pytest.raises(ValueError, match="^Buffer dtype mismatch"):
        modclust.modclust(G.data, G.indices, G.indptr.astype(np.int64), None, out, 1.0, 1, 0, False)
    read_only = G.data.copy()
    read_only.flags.writeable = False
    with pytest.raises(ValueError):
        modclust.modclust(read_only, G.indices, G.indptr, None, out, 1.0, 1, 0, False)
    with pytest.raises(OverflowError, match="^can't convert negative value to unsigned int$"):
        modclust.modclust(G.data, G.indices, G.indptr, None, out, 1.0, -1, 0, False)
    assert set(modclust.modclust.__signatures__) == {"int", "long long"}
    # Read-only neighbour matrices and resolutions are accepted; keywords work.
    neighbors = np.zeros((n, 2), np.uint32)
    neighbors.flags.writeable = False
    resolutions = np.ones(1, np.float32)
    resolutions.flags.writeable = False
    assert modclust.modclust_multiresolution(
        data=G.data, indices=G.indices, indptr=G.indptr, neighbors=neighbors, final_communities=out[None, :],
        num_final_communities=np.zeros(1, np.uint32), resolutions=resolutions, min_cluster_size=1, seed=2**64 - 1,
        num_threads=1) == (False, False)


# --- small communities and neighbour defects ---------------------------------------------------------------------


def cliques_and_pair():
    """Cells 0 and 1 form a pair; cells 2-7 and 8-13 two cliques."""
    rows, cols = [0], [1]
    for block in (range(2, 8), range(8, 14)):
        for a in block:
            for b in block:
                if a < b:
                    rows.append(a)
                    cols.append(b)
    return symmetric(rows, cols, np.ones(len(rows)), 14)


def neighbors_with(rows, k=2, n=14):
    """A neighbour matrix in which each cell lists a cell of its own clique, except the given rows."""
    nb = np.array([[(i + 1 - 2) % 6 + 2 if i < 8 else (i + 1 - 8) % 6 + 8] * k for i in range(n)], np.uint32)
    nb[:2] = 2
    for i, row in rows.items():
        nb[i, :len(row)] = row
    return nb


def reference_labels(base, neighbors, min_cluster_size):
    """Labels by the relabelling rule, from the labels with min_cluster_size 1 (whose order is that
    of the community ids), up to the first neighbour defect; with the first cell that no neighbour
    can label, or None."""
    sizes = np.bincount(base)
    big = np.flatnonzero(sizes >= max(min_cluster_size, 1))
    label_of = {c: i for i, c in enumerate(big)}
    labels = base.astype(np.int64).copy()
    for i in range(len(base)):
        if base[i] in label_of:
            labels[i] = label_of[base[i]]
            continue
        for nb in neighbors[i]:
            if nb >= len(base) or nb == i:
                return labels, len(big), None
            if nb < i:
                labels[i] = labels[nb]
                break
            if base[nb] in label_of:
                labels[i] = label_of[base[nb]]
                break
        else:
            return labels, len(big), i
    return labels, len(big), None


RELABEL = {
    # rows of `neighbors` that differ from the default, and the expected outcome
    "later neighbour in a large community": ({0: [1, 9], 1: [0, 3]}, "ok"),
    "earlier relabelled neighbour": ({0: [4, 9], 1: [0, 9]}, "ok"),
    "too large": ({0: [5, 3], 1: [14, 3]}, "too_large"),
    "self": ({0: [0, 3]}, "self"),
    "no usable neighbour": ({0: [1, 1]}, "error"),
}


@pytest.mark.parametrize("case", RELABEL)
def test_small_communities_take_a_neighbours_label(modclust, case):
    G = cliques_and_pair()
    rows, outcome = RELABEL[case]
    neighbors = neighbors_with(rows)
    (base_count, _, _), base = single(modclust, G)
    assert base_count == 3 and base[0] == base[1]
    expected, count, _ = reference_labels(base, neighbors, 3)
    if outcome == "error":
        message = ("cell 0 and all of its 2 nearest neighbors are in clusters smaller than min_cluster_size (3), "
                   "so it cannot be assigned a cluster label; consider decreasing min_cluster_size")
        with pytest.raises(ValueError) as e:
            single(modclust, G, neighbors, min_cluster_size=3)
        assert e.value.args == (message,)
        with pytest.raises(ValueError) as e:
            single(modclust, G, neighbors, resolution=1.5, min_cluster_size=3)
        assert e.value.args == (message + " and/or resolution",)
        with pytest.raises(ValueError) as e:
            multi(modclust, G, [1.0, 1.5], neighbors, 3, num_threads=1)
        assert e.value.args == (message + " (resolution = 1.0)",)
        return
    (result_count, too_large, self_neighbors), labels = single(modclust, G, neighbors, min_cluster_size=3)
    assert result_count == count == 2
    flagged_at = {"ok": None, "too_large": 1, "self": 0}[outcome]
    assert (too_large, self_neighbors) == (outcome == "too_large", outcome == "self")
    if flagged_at is None:
        np.testing.assert_array_equal(labels, expected)
    else:
        # Cells before the flagged one carry labels, the later ones (large communities included)
        # community ids.
        np.testing.assert_array_equal(labels[:flagged_at], expected[:flagged_at])
        assert labels[flagged_at:].max() >= 2
    flags, out, counts = multi(modclust, G, [1.0, 1.0, 1.0], neighbors, 3, num_threads=3)
    assert flags == (outcome == "too_large", outcome == "self") and (counts == 2).all()
    assert (out == labels).all()


def test_neighbor_matrix_edge_cases(modclust):
    G = cliques_and_pair()
    # Only cells of too-small communities read their rows: a bad index elsewhere goes unnoticed.
    nb = neighbors_with({0: [9, 9], 1: [0, 0], 5: [99, 5]})
    assert single(modclust, G, nb, min_cluster_size=3)[0] == (2, False, False)
    # No columns: the first cell of a small community cannot be labelled.
    with pytest.raises(ValueError, match="^cell 0 and all of its 0 nearest neighbors are in clusters smaller than "
                                         r"min_cluster_size \(3\)"):
        single(modclust, G, np.zeros((14, 0), np.uint32), min_cluster_size=3)
    # None is read only when a cell needs relabelling.
    with pytest.raises(TypeError, match="^'NoneType' is not iterable$") as e:
        single(modclust, G, None, min_cluster_size=3)
    assert entries(e)[-1] == f"{PATH}.modclust"
    with pytest.raises(TypeError, match="^'NoneType' is not iterable$") as e:
        multi(modclust, G, [1.0], None, 3)
    assert entries(e)[-2:] == [f"{PATH}.modclust_multiresolution", f"{PATH}.modclust_nogil"]
    assert single(modclust, G, None, min_cluster_size=2)[0] == (3, False, False)
    # Thousands separators in the message.
    with pytest.raises(ValueError, match=r"all of its 1,200 nearest neighbors .* \(2,000\)"):
        single(modclust, G, np.ones((14, 1200), np.uint32), min_cluster_size=2000)


def test_min_cluster_size_zero_counts_like_one(modclust, digits):
    G, _ = digits
    (count0, _, _), labels0 = single(modclust, G, min_cluster_size=0, resolution=3.0)
    (count1, _, _), labels1 = single(modclust, G, min_cluster_size=1, resolution=3.0)
    assert count0 == count1 == len(np.unique(labels1)) < G.shape[0]
    np.testing.assert_array_equal(labels0, labels1)


@pytest.mark.parametrize("min_cluster_size", [25, 30])
def test_min_cluster_size_relabels_on_digits(modclust, digits, min_cluster_size):
    G, neighbors = digits
    (base_count, _, _), base = single(modclust, G, resolution=8.0)
    assert (np.bincount(base) < min_cluster_size).sum() >= 3
    expected, expected_count, failing = reference_labels(base, neighbors, min_cluster_size)
    if failing is not None:
        with pytest.raises(ValueError, match=f"^cell {failing} and all of its 15 nearest neighbors"):
            single(modclust, G, neighbors, 8.0, min_cluster_size)
        return
    (count, too_large, self_neighbors), labels = single(modclust, G, neighbors, 8.0, min_cluster_size)
    assert (count, too_large, self_neighbors) == (expected_count, False, False)
    np.testing.assert_array_equal(labels, expected)
    assert (np.bincount(labels) >= min_cluster_size).all()
