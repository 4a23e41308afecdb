"""Outputs that share memory with another array argument of the same call: refused before the
kernel writes anything, by a ValueError naming the output and then the other parameter; arrays
that are only read may overlap, and a declared in-place pair may be one and the same array.

Calls that the frame must refuse run in fresh interpreters: before the check they crashed the
process, overflowed heap buffers or never returned."""

import textwrap

import numpy as np
import pytest

from conftest import import_level
from support import BEST_LEVEL, ROOT, run_python

# Valid keyword arguments of one call, as `f` and `args`, small enough for a quick run.
BUILDERS = {
    "pacmap": """
        from embed_testing import knn, layout_arguments
        PCs = np.random.default_rng(0).standard_normal((60, 5)).astype(np.float32)
        neighbors, distances = knn(PCs, 8)
        f = module("embed").pacmap
        args = layout_arguments(PCs, neighbors, distances, 5, 2, 3, (20, 20, 20))
        args.update(match_parallel=False, neighbors_key=None, num_threads=2)
    """,
    "localmap": """
        from embed_testing import knn, layout_arguments
        PCs = np.random.default_rng(0).standard_normal((60, 5)).astype(np.float32)
        neighbors, distances = knn(PCs, 8)
        f = module("embed").localmap
        args = layout_arguments(PCs, neighbors, distances, 5, 2, 3, (20, 20, 20), max_distance=10.0)
        args.update(match_parallel=False, neighbors_key=None, num_threads=2)
    """,
    "umap_optimize": """
        rng = np.random.default_rng(0)
        head = np.repeat(np.arange(200, dtype=np.int64), 5)
        tail = (head + rng.integers(1, 200, head.size)) % 200
        f = module("embed").umap_optimize
        args = dict(embedding=rng.standard_normal((200, 2)).astype(np.float32) * 10, head=head, tail=tail,
                    weights=np.ones(head.size, np.float32), num_iterations=20, a=1.58, b=0.9, gamma=1.0,
                    initial_alpha=1.0, negative_sample_rate=5, seed=0, num_threads=2)
    """,
    "harmony": """
        rng = np.random.default_rng(0)
        n, d, K = 300, 8, 4
        PCs = rng.standard_normal((n, d)).astype(np.float32)
        f = module("harmonize").harmony
        args = dict(PCs=PCs, Z=PCs / np.linalg.norm(PCs, axis=1, keepdims=True), Y=PCs[:K].copy(),
                    R=np.zeros((n, K), np.float32), batch_labels=rng.integers(0, 3, n).astype(np.uint32),
                    num_batches=3, max_iterations=3, max_clustering_iterations=5, block_proportion=0.05,
                    tolerance=1e-4, early_stopping=True, clustering_tolerance=1e-5, theta=2.0, tau=0.0, alpha=0.2,
                    sigma=0.1, chunk_size=64, seed=7, verbose=False, num_threads=2)
    """,
    "label_transfer": """
        rng = np.random.default_rng(0)
        f = module("harmonize").label_transfer
        args = dict(neighbors=rng.integers(0, 500, (500, 6)).astype(np.uint32),
                    original_cell_type_column=rng.integers(0, 4, 500).astype(np.uint32), num_cell_types=4,
                    cell_types=np.zeros(500, np.uint32), confidences=np.zeros(500, np.float32),
                    next_best_cell_types=np.zeros(500, np.uint32), next_best_confidences=np.zeros(500, np.float32),
                    num_threads=2)
    """,
    "get_genevars": """
        counts = np.random.default_rng(0).integers(0, 100, 2000).astype(np.uint32)
        f = module("doublets").get_genevars
        args = dict(all_detection_counts=counts, detection_counts=np.zeros(500, np.uint32),
                    genevars=np.zeros(500, np.uint32), distances=np.zeros(500, np.float32), num_cells=100,
                    num_total_genes=2000, num_genes=500)
    """,
    "compute_obs": """
        import scipy.sparse as sp
        X = sp.random(400, 300, density=0.1, format="csr", random_state=0, dtype=np.float32)
        f = module("doublets").compute_obs
        args = dict(detection_counts=np.bincount(X.indices, minlength=300).astype(np.uint32),
                    indices=X.indices.astype(np.int32), indptr=X.indptr.astype(np.int32),
                    obs=np.zeros((300, 300), np.uint32), num_threads=2)
    """,
    "compute_cxds": """
        import scipy.sparse as sp
        X = sp.random(400, 300, density=0.1, format="csr", random_state=0, dtype=np.float32)
        f = module("doublets").compute_cxds
        args = dict(indices=X.indices.astype(np.int32), indptr=X.indptr.astype(np.int32),
                    S=np.ones((300, 300), np.float32), cxds_scores=np.zeros(400, np.float32), num_threads=2)
    """,
    "simulate_doublets": """
        import scipy.sparse as sp
        X = sp.random(400, 300, density=0.1, format="csr", random_state=0, dtype=np.float32)
        indptr = X.indptr.astype(np.int32)
        d = module("doublets")
        f = d.simulate_doublets
        args = dict(data=X.data, indices=X.indices.astype(np.int32), indptr=indptr,
                    sim_indices=np.zeros(d.get_simulated_doublets_max_nnz(indptr, 400, 3), np.int32),
                    sim_indptr=np.zeros(401, np.int32), num_cells=400, seed=3)
    """,
    "sharegraph": """
        neighbors = (np.arange(300)[:, None] + 1 + 7 * np.arange(8)) % 300  # eight other cells each
        f = module("sharegraph").sharegraph
        args = dict(neighbors=neighbors.astype(np.uint32),
                    SCREENed_to_full_map=np.random.default_rng(6).choice(2000, 300, replace=False).astype(np.int64),
                    indptr=np.zeros(2001, np.int64), min_shared_neighbors=1, neighbors_key=None, num_threads=2)
    """,
    "modclust_multiresolution": """
        from test_modclust import snn_graph
        G, neighbors = snn_graph(np.random.default_rng(0).standard_normal((300, 5)).astype(np.float32), 10)
        f = module("modclust").modclust_multiresolution
        args = dict(data=G.data, indices=G.indices, indptr=G.indptr,
                    neighbors=None, final_communities=np.zeros((2, 300), np.uint32),
                    num_final_communities=np.zeros(2, np.uint32), resolutions=np.float32([0.5, 1.0]),
                    min_cluster_size=1, seed=0, num_threads=2)
    """,
    "normalize_rows": """
        f = module("harmonize").normalize_rows
        args = dict(arr=np.random.default_rng(0).standard_normal((64, 9)).astype(np.float32),
                    out=np.zeros((64, 9), np.float32), num_threads=2, is_mac=False)
    """,
    "csr_column_index2": """
        import scipy.sparse as sp
        A = sp.random(50, 6, density=0.5, format="csr", random_state=1, dtype=np.float32)
        indptr = A.indptr.astype(np.int32)
        f = module("csrcore").csr_column_index2
        args = dict(col_order=np.arange(6, dtype=np.int64), col_offsets=np.arange(1, 7, dtype=np.int32),
                    nnz=A.nnz, Ap=indptr, Aj=A.indices.astype(np.int32), Ax=A.data.view(np.uint32),
                    Bp=indptr.copy(), Bj=np.zeros(A.nnz, np.int32), Bx=np.zeros(A.nnz, np.uint32), num_threads=2)
    """,
}

HELPERS = f"""
import importlib, sys
import numpy as np
sys.path.insert(0, {str(ROOT / "tests")!r})

def module(name):
    return importlib.import_module("vardle.x86_64_v{BEST_LEVEL}." + name)

def overlay(args, out, base, offset=0):
    # One buffer holds args[base] from its first byte and args[out] from byte `offset` on; where
    # the two share bytes they hold base's values, as when an output is laid over an input.
    o, b = args[out], args[base]
    raw = np.zeros(max(b.nbytes, offset + o.nbytes), np.uint8)
    args[out] = raw[offset:offset + o.nbytes].view(o.dtype).reshape(o.shape)
    args[base] = raw[:b.nbytes].view(b.dtype).reshape(b.shape)
    args[out][...] = o
    args[base][...] = b

def refused(args, out, base):
    before = {{name: a.copy() for name, a in args.items() if isinstance(a, np.ndarray)}}
    try:
        f(**args)
    except ValueError as e:
        message = str(e)
    else:
        message = "returned"
    # Nothing written: every array holds the bytes it held.
    changed = [name for name, a in before.items() if args[name].tobytes() != a.tobytes()]
    return message, changed
"""


def run_case(function, body, timeout=120):
    out = run_python(HELPERS, textwrap.dedent(BUILDERS[function]), textwrap.dedent(body), timeout=timeout)
    assert out.returncode == 0, f"exit {out.returncode}: {out.stderr[-2000:]}"
    return out.stdout.strip().splitlines()[-1]


# The crash cases: (function, output, the input it is laid over, byte offset of the output in it).
CRASHES = [
    ("pacmap", "momentum", "neighbor_pair_indices", 0),
    ("pacmap", "neighbor_pair_indptr", "neighbor_pairs", 0),
    ("localmap", "gradients", "neighbor_pair_indptr", 0),
    ("umap_optimize", "embedding", "head", 0),
    ("harmony", "R", "batch_labels", 0),
    ("label_transfer", "cell_types", "neighbors", 0),
    ("get_genevars", "genevars", "all_detection_counts", 0),
    ("compute_obs", "obs", "indptr", 0),
    ("compute_cxds", "cxds_scores", "indptr", 0),
    ("sharegraph", "indptr", "SCREENed_to_full_map", 0),
    ("simulate_doublets", "sim_indptr", "indptr", 0),
    ("modclust_multiresolution", "final_communities", "indptr", 0),
    # Partial overlaps: the output starts part-way into the input and runs past its end.
    ("umap_optimize", "embedding", "tail", 2000),
    ("compute_obs", "obs", "indices", 4096),
]


@pytest.mark.parametrize("function, output, other, offset", CRASHES)
def test_an_output_over_another_array_is_refused_before_anything_is_written(function, output, other, offset):
    # modclust_multiresolution never returned here before: the timeout is the failure.
    result = run_case(function, f"""
        overlay(args, {output!r}, {other!r}, {offset})
        print(refused(args, {output!r}, {other!r}))
    """, timeout=60)
    # Of two outputs the one first in the parameter list is named first.
    both_outputs = (output, other) == ("neighbor_pair_indptr", "neighbor_pairs")
    first, second = (other, output) if both_outputs else (output, other)
    assert result == repr((f"output '{first}' shares memory with '{second}'", []))


@pytest.mark.parametrize("function, laid, under, offset, message", [
    # Two outputs: the one first in the parameter list is named first.
    ("harmony", "R", "Y", 0, "output 'Y' shares memory with 'R'"),
    ("label_transfer", "next_best_confidences", "confidences", 1000,
     "output 'confidences' shares memory with 'next_best_confidences'"),
    # Bp must be writable but is only read; Bj is written over it.
    ("csr_column_index2", "Bj", "Bp", 0, "output 'Bj' shares memory with 'Bp'"),
    # The in-place pair, but not as one and the same array: out one row behind arr.
    ("normalize_rows", "out", "arr", 36, "output 'out' shares memory with 'arr'"),
])
def test_the_message_names_the_output_first(function, laid, under, offset, message):
    result = run_case(function, f"""
        overlay(args, {laid!r}, {under!r}, {offset})
        print(refused(args, {laid!r}, {under!r}))
    """)
    assert result == repr((message, []))


def test_one_array_as_two_outputs_is_refused():
    result = run_case("label_transfer", """
        args["next_best_confidences"] = args["confidences"]
        print(refused(args, "confidences", "next_best_confidences"))
    """)
    assert result == repr(("output 'confidences' shares memory with 'next_best_confidences'", []))


# --- what stays allowed ---------------------------------------------------------------------------


def test_neighbouring_slices_of_one_array_do_not_overlap():
    harmonize = import_level("harmonize")
    rng = np.random.default_rng(0)
    neighbors = rng.integers(0, 300, (300, 6)).astype(np.uint32)
    types = rng.integers(0, 4, 300).astype(np.uint32)
    separate = [np.zeros(300, np.uint32), np.zeros(300, np.float32), np.zeros(300, np.uint32),
                np.zeros(300, np.float32)]
    harmonize.label_transfer(neighbors, types, 4, *separate, 2)
    # The four outputs end to end in one buffer: each ends at the byte where the next begins.
    raw = np.zeros(4 * 300 * 4, np.uint8)
    views = [raw[i * 1200:(i + 1) * 1200].view(a.dtype) for i, a in enumerate(separate)]
    harmonize.label_transfer(neighbors, types, 4, *views, 2)
    for a, b in zip(separate, views):
        np.testing.assert_array_equal(a, b)


def test_read_only_arrays_may_be_the_same_arrays():
    # One thread without match_parallel reads one form through both triplets.
    import scipy.sparse as sp

    eigenbasis = import_level("eigenbasis")
    X = sp.random(200, 40, density=0.3, format="csr", random_state=3, dtype=np.float32)

    def run(rmv):
        pcs = np.zeros((200, 3), np.float32)
        result = eigenbasis.irlba(X.data, X.indices, X.indptr, *rmv, 200, 40, 3, 8, 1e-5, 100, 1, False, True, 1,
                                  64, pcs)
        return result, pcs

    (r1, pcs1), (r2, pcs2) = run((X.data, X.indices, X.indptr)), run((X.data.copy(), X.indices.copy(),
                                                                       X.indptr.copy()))
    assert r1 == r2
    np.testing.assert_array_equal(pcs1, pcs2)


def test_the_in_place_pair_may_be_one_array():
    harmonize = import_level("harmonize")
    x = np.random.default_rng(1).standard_normal((64, 9)).astype(np.float32)
    for num_threads, is_mac in ((1, False), (4, False), (1, True)):
        expected = np.zeros_like(x)
        harmonize.normalize_rows(x, expected, num_threads, is_mac)
        same = x.copy()
        harmonize.normalize_rows(same, same, num_threads, is_mac)
        np.testing.assert_array_equal(same, expected)
    # The same first byte but another shape is not the same array.
    with pytest.raises(ValueError, match="^output 'out' shares memory with 'arr'$"):
        harmonize.normalize_rows(x[:32], x, 1, False)


def test_writable_parameters_that_are_only_read_may_overlap_inputs():
    # csr_column_index2 reads Bp, the count pass's row pointers; with every column selected once
    # in place they equal Ap, and one array may serve as both.
    import scipy.sparse as sp

    csrcore = import_level("csrcore")
    A = sp.random(3000, 6, density=0.5, format="csr", random_state=1, dtype=np.float32)
    Ap, Aj, Ax = A.indptr.astype(np.int32), A.indices.astype(np.int32), A.data.view(np.uint32)
    order, offsets = np.arange(6, dtype=np.int64), np.arange(1, 7, dtype=np.int32)
    results = []
    for Bp in (Ap.copy(), Ap):
        Bj, Bx = np.full(A.nnz, -1, np.int32), np.zeros(A.nnz, np.uint32)
        csrcore.csr_column_index2(order, offsets, A.nnz, Ap, Aj, Ax, Bp, Bj, Bx, 4)
        results.append((Bj, Bx))
    np.testing.assert_array_equal(results[0][0], Aj)
    np.testing.assert_array_equal(results[0][1], Ax)
    np.testing.assert_array_equal(results[1][0], Aj)
    np.testing.assert_array_equal(results[1][1], Ax)
