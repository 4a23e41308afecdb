// The ValueErrors of a nearest-neighbour index matrix, obsm[key], that lists a cell beyond the
// dataset or a cell among its own neighbours: the texts every module reading such a matrix raises,
// with the key as repr() shows it.
#pragma once

#include "../text.hpp"
#include "errors.hpp"

#include <cstdint>

namespace vardle {

// `method` names the call that read the matrix, e.g. "umap()".
[[noreturn]] inline void raise_neighbor_index_too_large(PyObject* key, uint64_t num_cells, const char* method) {
    Ref r(PyObject_Repr(key));
    if (!r) raise_pending();
    PyErr_Format(PyExc_ValueError,
                 "some nearest-neighbor indices in obsm[%U] are >= the total number of cells, %s. This may happen if "
                 "you subset this SingleCell dataset between neighbors() and %s; if so, make sure to run neighbors() "
                 "after, not before, subsetting.",
                 r.get(), with_thousands(num_cells).c_str(), method);
    raise_pending();
}

[[noreturn]] inline void raise_self_neighbor(PyObject* key) {
    Ref r(PyObject_Repr(key));
    if (!r) raise_pending();
    PyErr_Format(PyExc_ValueError,
                 "some nearest-neighbor indices in obsm[%U] indicate that a cell is its own neighbor, i.e. obsm[%U][i, "
                 "j] == i for some i and j. This may happen if you created obsm[%U] manually rather than following "
                 "the recommended approach of running neighbors().",
                 r.get(), r.get(), r.get());
    raise_pending();
}

}  // namespace vardle
