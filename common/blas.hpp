// Single-precision BLAS and LAPACK as SciPy exports them: the function tables of
// scipy.linalg.cython_blas and scipy.linalg.cython_lapack (their __pyx_capi__ dicts), each capsule
// bound at import by SciPy's own signature text (a module lists blas::scipy_blas or
// blas::scipy_lapack in its ModuleDefinition's native_bindings), and typed wrappers that pass
// SciPy's by-pointer arguments. SciPy's functions pass the hidden lengths of the Fortran routines'
// character arguments themselves.
//
// BLAS threads inside a team: a call made by a thread of a running region runs on that thread
// alone. The OpenMP build of OpenBLAS (Debian's libopenblas0-openmp) sees that it is called from
// inside a parallel region and does not start threads of its own; a region's threads therefore
// never multiply with BLAS threads. A call from the calling thread outside any region may use as
// many BLAS threads as the library is configured for. A region of one thread is no parallel region
// to OpenBLAS: a call from it starts BLAS threads as a call from outside does, unless the calling
// thread's OpenMP thread count is 1 (OneBlasThread).
#pragma once

#include "native_abi.hpp"

#include <omp.h>

#include <algorithm>

namespace vardle::blas {

// SciPy's own signature texts (its float is the typedef __pyx_t_..._s of each module).
#define VARDLE_SCIPY_BLAS_S "__pyx_t_5scipy_6linalg_11cython_blas_s *"
#define VARDLE_SCIPY_LAPACK_S "__pyx_t_5scipy_6linalg_13cython_lapack_s *"
inline constexpr const char* kSgemmSignature =
    "void (char *, char *, int *, int *, int *, " VARDLE_SCIPY_BLAS_S ", " VARDLE_SCIPY_BLAS_S ", int *, "
    VARDLE_SCIPY_BLAS_S ", int *, " VARDLE_SCIPY_BLAS_S ", " VARDLE_SCIPY_BLAS_S ", int *)";
inline constexpr const char* kSgemvSignature =
    "void (char *, int *, int *, " VARDLE_SCIPY_BLAS_S ", " VARDLE_SCIPY_BLAS_S ", int *, " VARDLE_SCIPY_BLAS_S
    ", int *, " VARDLE_SCIPY_BLAS_S ", " VARDLE_SCIPY_BLAS_S ", int *)";
inline constexpr const char* kSgesddSignature =
    "void (char *, int *, int *, " VARDLE_SCIPY_LAPACK_S ", int *, " VARDLE_SCIPY_LAPACK_S ", " VARDLE_SCIPY_LAPACK_S
    ", int *, " VARDLE_SCIPY_LAPACK_S ", int *, " VARDLE_SCIPY_LAPACK_S ", int *, int *, int *)";
#undef VARDLE_SCIPY_BLAS_S
#undef VARDLE_SCIPY_LAPACK_S

using SgemmFn = void (*)(char*, char*, int*, int*, int*, float*, float*, int*, float*, int*, float*, float*, int*);
using SgemvFn = void (*)(char*, int*, int*, float*, float*, int*, float*, int*, float*, float*, int*);
using SgesddFn = void (*)(char*, int*, int*, float*, int*, float*, float*, int*, float*, int*, float*, int*, int*,
                          int*);

// The addresses bound at import.
inline void* bound_sgemm = nullptr;
inline void* bound_sgemv = nullptr;
inline void* bound_sgesdd = nullptr;

inline const NativeImport blas_imports[] = {
    {nullptr, "sgemm", kSgemmSignature, &bound_sgemm},
    {nullptr, "sgemv", kSgemvSignature, &bound_sgemv},
};
inline const NativeImport lapack_imports[] = {
    {nullptr, "sgesdd", kSgesddSignature, &bound_sgesdd},
};
inline const NativeBinding scipy_blas{"scipy.linalg.cython_blas", "__pyx_capi__", blas_imports};
inline const NativeBinding scipy_lapack{"scipy.linalg.cython_lapack", "__pyx_capi__", lapack_imports};

// While it lives, BLAS calls made by the calling thread, and by the threads of the regions it
// starts, run on the thread that makes them: the thread's OpenMP thread count (which OpenBLAS
// reads) is 1, and is restored afterwards. Regions given an explicit team size are not affected.
// Small products on many threads cost more than they save (a 3,000-cell PCA took 1.1 s instead
// of 43 ms on a loaded machine), and results of a kernel then depend on none of BLAS's own splits.
class OneBlasThread {
public:
    OneBlasThread() : saved_(omp_get_max_threads()) { omp_set_num_threads(1); }
    ~OneBlasThread() { omp_set_num_threads(saved_); }
    OneBlasThread(const OneBlasThread&) = delete;
    OneBlasThread& operator=(const OneBlasThread&) = delete;

private:
    int saved_;
};

// Column-major C = alpha op(A) op(B) + beta C, C of m × n, op(A) m × k, op(B) k × n; beta 0 does
// not read C. An empty product (m or n of 0) is no call at all; leading dimensions of empty
// operands are passed as 1, the least BLAS accepts.
inline void sgemm(char transa, char transb, int m, int n, int k, float alpha, const float* A, int lda, const float* B,
                  int ldb, float beta, float* C, int ldc) {
    if (m <= 0 || n <= 0) return;
    lda = std::max(lda, 1);
    ldb = std::max(ldb, 1);
    ldc = std::max(ldc, 1);
    reinterpret_cast<SgemmFn>(bound_sgemm)(&transa, &transb, &m, &n, &k, &alpha, const_cast<float*>(A), &lda,
                                           const_cast<float*>(B), &ldb, &beta, C, &ldc);
}

// Column-major y = alpha op(A) x + beta y for A of m × n; beta 0 does not read y. As in BLAS, an
// empty A (m or n of 0) leaves y untouched.
inline void sgemv(char trans, int m, int n, float alpha, const float* A, int lda, const float* x, int incx, float beta,
                  float* y, int incy) {
    if (m <= 0 || n <= 0) return;
    lda = std::max(lda, 1);
    reinterpret_cast<SgemvFn>(bound_sgemv)(&trans, &m, &n, &alpha, const_cast<float*>(A), &lda, const_cast<float*>(x),
                                           &incx, &beta, y, &incy);
}

// LAPACK's divide-and-conquer SVD of the column-major m × n matrix A; returns INFO (0: success,
// below 0: an illegal argument, above 0: no convergence). lwork = -1 asks for the workspace size,
// written to work[0].
inline int sgesdd(char jobz, int m, int n, float* A, int lda, float* s, float* U, int ldu, float* VT, int ldvt,
                  float* work, int lwork, int* iwork) {
    int info = 0;
    lda = std::max(lda, 1);
    ldu = std::max(ldu, 1);
    ldvt = std::max(ldvt, 1);
    reinterpret_cast<SgesddFn>(bound_sgesdd)(&jobz, &m, &n, A, &lda, s, U, &ldu, VT, &ldvt, work, &lwork, iwork,
                                             &info);
    return info;
}

}  // namespace vardle::blas
