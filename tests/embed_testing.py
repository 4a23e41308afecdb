"""Helpers of the embed tests: basekit's random streams from Python (to replay the draws), k-NN
inputs as the Python layer prepares them, and the argument sets of pacmap and localmap."""

import ctypes

import numpy as np

from conftest import import_level


class Streams:
    """basekit's srand, randint, random_uniform and random_normal, called through their capsules."""

    def __init__(self):
        api = ctypes.pythonapi
        api.PyCapsule_GetName.restype = ctypes.c_char_p
        api.PyCapsule_GetName.argtypes = [ctypes.py_object]
        api.PyCapsule_GetPointer.restype = ctypes.c_void_p
        api.PyCapsule_GetPointer.argtypes = [ctypes.py_object, ctypes.c_char_p]
        table = import_level("basekit").__vardle_native__
        state = ctypes.POINTER(ctypes.c_uint64)

        def op(name, *proto):
            capsule = table[name]
            return ctypes.CFUNCTYPE(*proto)(api.PyCapsule_GetPointer(capsule, api.PyCapsule_GetName(capsule)))

        self._srand = op("srand", ctypes.c_uint64, ctypes.c_uint64)
        self._randint = op("randint", ctypes.c_uint32, ctypes.c_uint32, state)
        self._uniform = op("random_uniform", ctypes.c_float, state)
        self._normal = op("random_normal", ctypes.c_float, state)

    def stream(self, seed_value):
        return Stream(self, ctypes.c_uint64(self._srand(seed_value % 2**64)))


class Stream:
    def __init__(self, ops, state):
        self._ops, self._state = ops, state

    def randint(self, n):
        return self._ops._randint(n, ctypes.byref(self._state))

    def uniform(self):
        return np.float32(self._ops._uniform(ctypes.byref(self._state)))

    def normal(self):
        return np.float32(self._ops._normal(ctypes.byref(self._state)))


def knn(X, k):
    """The k nearest other rows of every row of X (uint32) and their squared distances (float32)."""
    from sklearn.neighbors import NearestNeighbors

    d, i = NearestNeighbors(n_neighbors=k + 1).fit(X).kneighbors(X)
    return np.ascontiguousarray(i[:, 1:], np.uint32), np.ascontiguousarray(d[:, 1:] ** 2, np.float32)


def layout_arguments(PCs, neighbors, distances, nn, mn, fp, iterations, *, learning_rate=1.0, seed=0,
                     max_distance=None, list_slack=0, fill=0):
    """Keyword arguments of pacmap (or, with max_distance, of localmap) without match_parallel,
    neighbors_key and num_threads; every array written by the call is new and filled with `fill`,
    the row-list indices `list_slack` entries longer than needed."""
    N = len(PCs)

    def new(shape, dtype):
        return np.full(shape, fill, dtype)

    args = dict(PCs=PCs, embedding=new((N, 2), np.float32), momentum=new((N, 2), np.float32),
                velocity=new((N, 2), np.float32), gradients=new((N, 2), np.float32),
                total_distances=new(N, np.float32), neighbor_pairs=new((N, nn), np.uint32),
                mid_near_pairs=new((N, mn), np.uint32), further_pairs=new((N, fp), np.uint32))
    for kind, per_row in (("neighbor", nn), ("mid_near", mn), ("further", fp)):
        args[f"{kind}_pair_indices"] = new(2 * N * per_row + list_slack, np.uint32)
        args[f"{kind}_pair_indptr"] = new(N + 1, np.uint32)
    args.update(neighbors=neighbors, distances=distances, num_neighbors=nn,
                num_extra_neighbors=max(neighbors.shape[1] - nn, 0), num_mid_near_pairs=mn, num_further_pairs=fp,
                num_phase_1_iterations=iterations[0], num_phase_2_iterations=iterations[1],
                num_phase_3_iterations=iterations[2], learning_rate=learning_rate)
    if max_distance is not None:
        args["max_distance"] = max_distance
    args["seed"] = seed
    return args


OUTPUTS = ("embedding", "momentum", "velocity", "gradients", "total_distances", "neighbor_pairs", "mid_near_pairs",
           "further_pairs", "neighbor_pair_indices", "neighbor_pair_indptr", "mid_near_pair_indices",
           "mid_near_pair_indptr", "further_pair_indices", "further_pair_indptr")
