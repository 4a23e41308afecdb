// STREAM-style triad a[i] = b[i] + s * c[i] over OpenMP threads: the memory bandwidth that the
// benchmarks compare each kernel's bytes per second with.
#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <omp.h>

#include <algorithm>
#include <cstdlib>
#include <memory>

namespace {

// triad(num_elements, num_threads, repeats) -> bytes per second of the best run (3 arrays of doubles).
PyObject* triad(PyObject*, PyObject* args) {
    Py_ssize_t n;
    int threads, repeats;
    if (!PyArg_ParseTuple(args, "nii", &n, &threads, &repeats)) return nullptr;
    if (n <= 0 || threads <= 0 || repeats <= 0) {
        PyErr_SetString(PyExc_ValueError, "arguments must be positive");
        return nullptr;
    }
    std::unique_ptr<double[]> a(new double[n]), b(new double[n]), c(new double[n]);
    double best = 1e300;
    Py_BEGIN_ALLOW_THREADS
#pragma omp parallel for num_threads(threads) schedule(static)
    for (Py_ssize_t i = 0; i < n; ++i) {
        a[i] = 0.0;
        b[i] = 1.0;
        c[i] = 2.0;
    }
    for (int r = 0; r < repeats; ++r) {
        double t0 = omp_get_wtime();
        const double s = 3.0;
#pragma omp parallel for num_threads(threads) schedule(static)
        for (Py_ssize_t i = 0; i < n; ++i) a[i] = b[i] + s * c[i];
        best = std::min(best, omp_get_wtime() - t0);
    }
    Py_END_ALLOW_THREADS
    return PyFloat_FromDouble(3.0 * sizeof(double) * static_cast<double>(n) / best);
}

PyMethodDef methods[] = {{"triad", triad, METH_VARARGS, "triad(num_elements, num_threads, repeats)"},
                         {nullptr, nullptr, 0, nullptr}};
PyModuleDef module = {PyModuleDef_HEAD_INIT, "_stream", nullptr, -1, methods, nullptr, nullptr, nullptr, nullptr};

}  // namespace

PyMODINIT_FUNC PyInit__stream(void) { return PyModule_Create(&module); }
