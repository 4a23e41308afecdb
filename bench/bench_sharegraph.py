"""sharegraph on the neighbour matrix that nearscan finds, against SciPy's sparse product."""

import numpy as np
import scipy.sparse as sp

from harness import NEIGHBOURS, best_time, module, neighbour_matrix


def scipy_graph(neighbors, min_shared):
    """The same graph with SciPy: shared counts from (A + I)(A + I)^T, the diagonal and the pairs
    below min_shared dropped, rows sorted, Jaccard weights s / (2 (k + 1) - s) in float32."""
    n, k = neighbors.shape
    A = sp.csr_matrix((np.ones(n * k, np.float32), neighbors.ravel(), np.arange(0, n * k + 1, k)), shape=(n, n))
    A = A + sp.identity(n, np.float32, format="csr")
    P = (A @ A.T).tocsr()
    P.setdiag(0)
    P.data[P.data < min_shared] = 0
    P.eliminate_zeros()
    P.sort_indices()
    P.data /= np.float32(2 * (k + 1)) - P.data
    return P


def run(report, scale, threads):
    sharegraph = module("sharegraph")
    n = int(200_000 * scale)
    neighbors = neighbour_matrix(n, threads)
    indptr = np.empty(n + 1, np.int64)
    peer = best_time(lambda: scipy_graph(neighbors, 1), repeat=1)
    nnz = 0
    for t in (1, threads):
        ours = best_time(lambda: sharegraph.sharegraph(neighbors, None, indptr, 1, "neighbors", t), repeat=2)
        report.add(f"sharegraph {n} cells k={NEIGHBOURS}", t, ours, peer, "SciPy (A+I)(A+I)^T, Jaccard weights")
        nnz = int(indptr[-1])
    print(f"    {nnz / n:.1f} edges per cell")
