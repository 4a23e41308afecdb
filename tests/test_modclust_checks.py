"""modclust's graph checks and its callers' races: weights that are negative, NaN or infinite and
graphs whose weight (i, j) differs from (j, i) are refused before any work, with the first
offending entry (such graphs made both forms run for ever); valid graphs of every layout pass;
concurrent calls that share an output get garbage at worst, never a crash."""

import traceback

import numpy as np
import pytest
import scipy.sparse as sp

from conftest import import_level
from support import BEST_LEVEL, run_python

PATH = f"vardle.x86_64_v{BEST_LEVEL}.modclust"
FORMS = ["single", "multi"]
SENTINEL = 0xFFFFFFFF


@pytest.fixture(scope="module")
def modclust():
    return import_level("modclust")


def planted(n=30, seed=1):
    """A symmetric weighted graph of three denser blocks, rows sorted, no self-loops."""
    rng = np.random.default_rng(seed)
    blocks = np.arange(n) * 3 // n
    i, j = np.triu_indices(n, 1)
    keep = rng.random(len(i)) < np.where(blocks[i] == blocks[j], 0.6, 0.05)
    A = sp.coo_matrix((rng.uniform(0.2, 1.0, keep.sum()).astype(np.float32), (i[keep], j[keep])), shape=(n, n))
    A = (A + A.T).tocsr()
    A.sort_indices()
    return A


class Raw:
    """CSR arrays as given, for layouts that SciPy would tidy up."""

    def __init__(self, data, indices, indptr, index=np.int32):
        self.data = np.asarray(data, np.float32)
        self.indices = np.asarray(indices, index)
        self.indptr = np.asarray(indptr, index)
        self.shape = (len(self.indptr) - 1,) * 2


def raw(G, index=np.int32):
    return Raw(G.data.copy(), G.indices, G.indptr, index)


def position(G, i, j):
    """Where row i stores cell j."""
    row = range(G.indptr[i], G.indptr[i + 1])
    return next(x for x in row if G.indices[x] == j)


def call(modclust, form, G, num_resolutions=2):
    n = G.shape[0]
    if form == "single":
        out = np.full(n, SENTINEL, np.uint32)
        return modclust.modclust(G.data, G.indices, G.indptr, None, out, 1.0, 1, 0, False), out
    out = np.full((num_resolutions, n), SENTINEL, np.uint32)
    counts = np.full(num_resolutions, SENTINEL, np.uint32)
    flags = modclust.modclust_multiresolution(G.data, G.indices, G.indptr, None, out, counts,
                                              np.linspace(0.5, 1.5, num_resolutions).astype(np.float32), 1, 0, 2)
    return (flags, counts), out


def weight_text(w):
    return str(np.float32(w))


def sum_text(total):
    """A sum of several weights: its float32 text when it is a float32, else Python's."""
    return weight_text(total) if float(np.float32(total)) == total else repr(total)


# --- refused graphs -----------------------------------------------------------------------------------------------

VALUE_TAIL = "; edge weights must be finite and not negative"
SYMMETRY_TAIL = "; an undirected graph stores each edge in the rows of both its cells, with the same weight"


def value_case(value):
    """Both ends of the edge between cells 2 and 5 get `value`: the value check alone can object."""

    def make(G):
        p, q = position(G, 2, 5), position(G, 5, 2)
        G.data[p] = G.data[q] = value
        return G, f"data[{p}] = {weight_text(value)} {{}} (the weight from cell 2 to cell 5){VALUE_TAIL}"

    return make


def every_other_negated(G):
    # The graph: every other weight negated; the first entry is the first offence.
    G.data[::2] *= -1
    return G, f"data[0] = {weight_text(G.data[0])} is negative (the weight from cell 0 to cell {G.indices[0]}){VALUE_TAIL}"


def later_row_changed(G):
    # Only the copy in row 5 differs; the offence is reported from the lower cell's side.
    p, q = position(G, 2, 5), position(G, 5, 2)
    G.data[q] = 0.125
    return G, (f"the graph is not symmetric: the weight from cell 2 to cell 5 is {weight_text(G.data[p])} "
               f"(data[{p}]), but the weight from cell 5 to cell 2 is 0.125 (data[{q}]){SYMMETRY_TAIL}")


def one_way_from_higher_row(G):
    # Row 2 loses its entry for cell 5, which row 5 still stores.
    p = position(G, 2, 5)
    indptr = G.indptr.copy()
    indptr[3:] -= 1
    G = Raw(np.delete(G.data, p), np.delete(G.indices, p), indptr)
    q = position(G, 5, 2)
    return G, (f"the graph is not symmetric: the weight from cell 2 to cell 5 is 0.0 (row 2 stores none), "
               f"but the weight from cell 5 to cell 2 is {weight_text(G.data[q])} (data[{q}]){SYMMETRY_TAIL}")


def split_in_two(G):
    # Row 2 holds its edge to cell 5 as two entries whose sum differs from row 5's one.
    p, q = position(G, 2, 5), position(G, 5, 2)
    data = np.insert(G.data, p + 1, 0.25)
    indices = np.insert(G.indices, p + 1, 5)
    indptr = G.indptr.copy()
    indptr[3:] += 1
    G = Raw(data, indices, indptr)
    return G, (f"the graph is not symmetric: the weight from cell 2 to cell 5 is "
               f"{sum_text(float(G.data[p]) + 0.25)} (data[{p}] and "
               f"1 more entry), but the weight from cell 5 to cell 2 is {weight_text(G.data[q + 1])} "
               f"(data[{q + 1}]){SYMMETRY_TAIL}")


def first_in_storage_order(G):
    # Row 1 stores its cells in descending order; of its two one-sided changes, to cells above 1,
    # the one stored first is reported, not the lower cell.
    s, e = G.indptr[1], G.indptr[2]
    G.indices[s:e] = G.indices[s:e][::-1].copy()
    G.data[s:e] = G.data[s:e][::-1].copy()
    G.data[s] += 1
    G.data[s + 1] += 1
    j = G.indices[s]
    assert j > G.indices[s + 1] > 1
    return G, (f"the graph is not symmetric: the weight from cell 1 to cell {j} is {weight_text(G.data[s])} "
               f"(data[{s}]), but the weight from cell {j} to cell 1 is {weight_text(G.data[position(G, j, 1)])} "
               f"(data[{position(G, j, 1)}]){SYMMETRY_TAIL}")


def values_before_symmetry(G):
    # A NaN in the last row is found before a one-sided change in row 0.
    G.data[G.indptr[0]] += 1
    G.data[-1] = np.nan
    return G, f"data[{len(G.data) - 1}] = nan is not a number (the weight from cell 29 to cell {G.indices[-1]}){VALUE_TAIL}"


REFUSED = {
    "negative": (value_case(-0.5), "is negative"),
    "minus zero is a zero, a tiny negative is not": (value_case(-1e-45), "is negative"),
    "nan": (value_case(np.nan), "is not a number"),
    "inf": (value_case(np.inf), "is infinite"),
    "-inf": (value_case(-np.inf), "is negative"),
    "every other weight negated": (every_other_negated, None),
    "a later row's copy differs": (later_row_changed, None),
    "an edge only the higher row stores": (one_way_from_higher_row, None),
    "duplicates that sum to another weight": (split_in_two, None),
    "first in storage order": (first_in_storage_order, None),
    "values before symmetry": (values_before_symmetry, None),
}


@pytest.mark.parametrize("case", REFUSED)
@pytest.mark.parametrize("index", [np.int32, np.int64])
@pytest.mark.parametrize("form", FORMS)
def test_refused_before_any_work(modclust, monkeypatch, case, index, form):
    make, what = REFUSED[case]
    G, message = make(raw(planted()))
    if what:
        message = message.format(what)
    G = Raw(G.data, G.indices, G.indptr, index)
    made = []
    monkeypatch.setattr(modclust, "socketpair", lambda: made.append(1))
    n = G.shape[0]
    out = np.full((2, n), SENTINEL, np.uint32)
    counts = np.full(2, SENTINEL, np.uint32)
    with pytest.raises(ValueError) as e:
        if form == "single":
            modclust.modclust(G.data, G.indices, G.indptr, None, out[0], 1.0, 1, 0, False)
        else:
            modclust.modclust_multiresolution(G.data, G.indices, G.indptr, None, out, counts,
                                              np.ones(2, np.float32), 1, 0, 2)
    assert e.value.args == (message,)
    entry = traceback.extract_tb(e.value.__traceback__)[-1].name
    assert entry == f"{PATH}.{'modclust' if form == 'single' else 'modclust_multiresolution'}"
    assert (out == SENTINEL).all() and (counts == SENTINEL).all() and made == []


# A ring of n cells, each joined to its next `reach` with random weights (code for the subprocesses).
RING = """
def ring(n, reach=5):
    rng = np.random.default_rng(0)
    rows = np.repeat(np.arange(n), reach)
    cols = (rows + np.tile(np.arange(1, reach + 1), n)) % n
    A = sp.coo_matrix((rng.uniform(0.1, 1.0, len(rows)).astype(np.float32), (rows, cols)), shape=(n, n))
    return (A + A.T).tocsr()
"""

# Graphs that never made a call return: every other weight of a ring of cells negated, and 12 cells
# joined by random one-way weights; the multi-resolution form also from a thread other than the
# main one, where no signal can stop it.
HANGING = """
import threading
import numpy as np, scipy.sparse as sp
import vardle.x86_64_v{level}.modclust as mc

{ring}
if "{graph}" == "negated":
    G = ring(2000)
    G.data[::2] *= -1
else:
    rng = np.random.default_rng(6)
    A = sp.random(12, 12, density=0.3, random_state=rng, dtype=np.float32, data_rvs=lambda k: rng.uniform(0.1, 1, k))
    G = sp.csr_matrix(A.toarray() * (1 - np.eye(12, dtype=np.float32)))
n = G.shape[0]

def run():
    try:
        if "{form}" == "single":
            mc.modclust(G.data, G.indices, G.indptr, None, np.zeros(n, np.uint32), 1.0, 1, 0, False)
        else:
            mc.modclust_multiresolution(G.data, G.indices, G.indptr, None, np.zeros((4, n), np.uint32),
                                        np.zeros(4, np.uint32), np.ones(4, np.float32), 1, 0, 2)
        print("returned")
    except ValueError as e:
        print(str(e).split(";")[0])

if "{form}" == "thread":
    worker = threading.Thread(target=run)
    worker.start()
    worker.join()
else:
    run()
"""


@pytest.mark.parametrize("form", ["single", "multi", "thread"])
@pytest.mark.parametrize("graph, refusal", [
    ("negated", "data[0] = -0.6732655 is negative (the weight from cell 0 to cell 1)"),
    ("one-way", "the graph is not symmetric: the weight from cell 0 to cell 3 is 0.5736877 (data[0]), but the weight "
                "from cell 3 to cell 0 is 0.0 (row 3 stores none)"),
])
def test_graphs_that_never_returned_are_refused(form, graph, refusal):
    out = run_python(HANGING.format(level=BEST_LEVEL, graph=graph, form=form, ring=RING), timeout=60)
    assert out.stdout.splitlines() == [refusal], out.stderr


# --- graphs that pass ---------------------------------------------------------------------------------------------


def as_csr(G):
    return sp.csr_matrix((G.data, G.indices, G.indptr), shape=G.shape)


def zero_stored_one_way(G):
    # A stored 0 is an edge that is not there, on one side or on both.
    data = np.insert(G.data, G.indptr[3], 0.0)
    indices = np.insert(G.indices, G.indptr[3], 29)
    indptr = G.indptr.copy()
    indptr[4:] += 1
    return Raw(data, indices, indptr)


def minus_zero(G):
    p, q = position(G, 2, 5), position(G, 5, 2)
    G.data[p] = G.data[q] = -0.0
    return G


def unsorted_rows(G):
    rng = np.random.default_rng(3)
    for i in range(G.shape[0]):
        s, e = G.indptr[i], G.indptr[i + 1]
        order = s + rng.permutation(e - s)
        G.indices[s:e], G.data[s:e] = G.indices[order].copy(), G.data[order].copy()
    return G


def symmetric_duplicates(G):
    # The edge between cells 2 and 5 as 0.25 + 0.25 in row 2 and 0.5 in row 5.
    p, q = position(G, 2, 5), position(G, 5, 2)
    G.data[p] = 0.25
    G.data[q] = 0.5
    data = np.insert(G.data, p + 1, 0.25)
    indices = np.insert(G.indices, p + 1, 5)
    indptr = G.indptr.copy()
    indptr[3:] += 1
    return Raw(data, indices, indptr)


def self_loops(G):
    A = as_csr(G) + sp.diags(np.linspace(0.5, 2.0, G.shape[0]).astype(np.float32))
    A.sort_indices()
    return raw(A.tocsr())


def shared_neighbour_graph(_):
    # sharegraph's own output, as the Python layer passes it on.
    sharegraph = import_level("sharegraph")
    rng = np.random.default_rng(0)
    X = rng.standard_normal((200, 5))
    D = ((X[:, None] - X[None]) ** 2).sum(-1)
    np.fill_diagonal(D, np.inf)
    neighbors = np.argsort(D, 1)[:, :10].astype(np.uint32)
    indptr = np.zeros(201, np.int64)
    indices, data = sharegraph.sharegraph(neighbors, None, indptr, 1, "neighbors", 1)
    return Raw(data, indices.astype(np.int64), indptr, np.int64)


ACCEPTED = {
    "zero stored one way": zero_stored_one_way,
    "minus zero": minus_zero,
    "unsorted rows": unsorted_rows,
    "symmetric duplicates": symmetric_duplicates,
    "self-loops": self_loops,
    "sharegraph's graph": shared_neighbour_graph,
}


@pytest.mark.parametrize("case", ACCEPTED)
def test_valid_graphs_pass(modclust, case):
    G = ACCEPTED[case](raw(planted()))
    (count, too_large, self_neighbors), labels = call(modclust, "single", G)
    assert labels.max() == count - 1 and not too_large and not self_neighbors
    ((flags, counts), rows) = call(modclust, "multi", G, num_resolutions=3)
    assert rows[1].tolist() == labels.tolist() and counts[1] == count


# --- callers that share an output ---------------------------------------------------------------------------------

RACE = """
import sys, threading, time
import numpy as np, scipy.sparse as sp
import vardle.x86_64_v{level}.modclust as mc

{ring}
G = ring(20000)
n = G.shape[0]
resolutions = np.array([0.5, 1.0, 1.5, 2.0], np.float32)
alone = np.zeros((4, n), np.uint32)
alone_counts = np.zeros(4, np.uint32)
mc.modclust_multiresolution(G.data, G.indices, G.indptr, None, alone, alone_counts, resolutions, 1, 0, 2)

class SlowStream:
    # Progress lines written slowly, with the lock released, so that the single-form calls interleave.
    def write(self, text):
        time.sleep(0.0002)
        return len(text)
    def flush(self):
        pass

shared = np.zeros((4, n), np.uint32)
shared_counts = np.zeros(4, np.uint32)
def work():
    for _ in range(6):
        if "{form}" == "single":
            mc.modclust(G.data, G.indices, G.indptr, None, shared[0], 1.0, 1, 0, True)
        else:
            mc.modclust_multiresolution(G.data, G.indices, G.indptr, None, shared, shared_counts, resolutions, 1, 0, 2)

if "{form}" == "single":
    sys.stdout = SlowStream()
threads = [threading.Thread(target=work) for _ in range(8)]
for t in threads:
    t.start()
for t in threads:
    t.join()
sys.stdout = sys.__stdout__
# Each call's last write to an entry is its final value, the same in every call, so the shared
# output ends as one call alone leaves it (the single form ran at resolution 1.0, the second row).
if "{form}" == "single":
    print((shared[0] == alone[1]).all(), True)
else:
    print((shared == alone).all(), (shared_counts == alone_counts).all())
"""


@pytest.mark.parametrize("form", FORMS)
def test_calls_sharing_an_output_do_not_crash(form):
    out = run_python(RACE.format(level=BEST_LEVEL, form=form, ring=RING), timeout=300)
    assert out.returncode == 0 and out.stdout.split() == ["True", "True"], out.stderr[-2000:]
