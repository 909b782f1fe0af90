// Fortran BLAS/LAPACK entry points used by Korvane (column-major, 32-bit integers).
// Every numerical routine calls BLAS and LAPACK through these declarations only.
#pragma once

#include <cstdlib>

extern "C" {
// BLAS level 1-3
double ddot_(const int* n, const double* x, const int* incx, const double* y, const int* incy);
void daxpy_(const int* n, const double* alpha, const double* x, const int* incx, double* y,
            const int* incy);
void dscal_(const int* n, const double* alpha, double* x, const int* incx);
void dgemv_(const char* trans, const int* m, const int* n, const double* alpha, const double* a,
            const int* lda, const double* x, const int* incx, const double* beta, double* y,
            const int* incy);
void dspmv_(const char* uplo, const int* n, const double* alpha, const double* ap, const double* x,
            const int* incx, const double* beta, double* y, const int* incy);
void dgemm_(const char* transa, const char* transb, const int* m, const int* n, const int* k,
            const double* alpha, const double* a, const int* lda, const double* b, const int* ldb,
            const double* beta, double* c, const int* ldc);
void dsyrk_(const char* uplo, const char* trans, const int* n, const int* k, const double* alpha,
            const double* a, const int* lda, const double* beta, double* c, const int* ldc);
void dsymm_(const char* side, const char* uplo, const int* m, const int* n, const double* alpha,
            const double* a, const int* lda, const double* b, const int* ldb, const double* beta,
            double* c, const int* ldc);
void dtrmm_(const char* side, const char* uplo, const char* transa, const char* diag, const int* m,
            const int* n, const double* alpha, const double* a, const int* lda, double* b,
            const int* ldb);
void dsymv_(const char* uplo, const int* n, const double* alpha, const double* a, const int* lda,
            const double* x, const int* incx, const double* beta, double* y, const int* incy);
void dtrsm_(const char* side, const char* uplo, const char* transa, const char* diag, const int* m,
            const int* n, const double* alpha, const double* a, const int* lda, double* b,
            const int* ldb);

// LAPACK
void dpotrf_(const char* uplo, const int* n, double* a, const int* lda, int* info);
void dpotri_(const char* uplo, const int* n, double* a, const int* lda, int* info);
void dpotrs_(const char* uplo, const int* n, const int* nrhs, const double* a, const int* lda,
             double* b, const int* ldb, int* info);
void dtrtri_(const char* uplo, const char* diag, const int* n, double* a, const int* lda, int* info);
void dlauum_(const char* uplo, const int* n, double* a, const int* lda, int* info);
void dpptrf_(const char* uplo, const int* n, double* ap, int* info);
void dpptri_(const char* uplo, const int* n, double* ap, int* info);
void dspev_(const char* jobz, const char* uplo, const int* n, double* ap, double* w, double* z,
            const int* ldz, double* work, int* info);
void dsyev_(const char* jobz, const char* uplo, const int* n, double* a, const int* lda, double* w,
            double* work, const int* lwork, int* info);
void dgesv_(const int* n, const int* nrhs, double* a, const int* lda, int* ipiv, double* b,
            const int* ldb, int* info);
void dgetrf_(const int* m, const int* n, double* a, const int* lda, int* ipiv, int* info);
void dgetri_(const int* n, double* a, const int* lda, const int* ipiv, double* work, const int* lwork,
             int* info);
void dsytrf_(const char* uplo, const int* n, double* a, const int* lda, int* ipiv, double* work,
             const int* lwork, int* info);
void dsytri_(const char* uplo, const int* n, double* a, const int* lda, const int* ipiv,
             double* work, int* info);
void dgesvdx_(const char* jobu, const char* jobvt, const char* range, const int* m, const int* n,
              double* a, const int* lda, const double* vl, const double* vu, const int* il,
              const int* iu, int* ns, double* s, double* u, const int* ldu, double* vt,
              const int* ldvt, double* work, const int* lwork, int* iwork, int* info);
}
extern "C" {
void dger_(const int* m, const int* n, const double* alpha, const double* x, const int* incx,
           const double* y, const int* incy, double* a, const int* lda);
}

// OpenBLAS thread control: parallel loops that call BLAS on each thread run it single-threaded.
extern "C" {
int openblas_get_num_threads(void);
void openblas_set_num_threads(int num_threads);
// Ends OpenBLAS's thread pool (it starts again when a call asks for threads). Weak: a BLAS
// without a pool lacks it.
int blas_thread_shutdown_(void) __attribute__((weak));
}

namespace korvane::jobcontrol {

// OpenBLAS starts its thread pool when the program loads, and each pool thread spins for about
// a tenth of a second before it sleeps, again after every call it shares and whenever its
// thread count is set: on 8 cores that is more processor time than a small fit takes. The
// program shares its large BLAS work out over its own OpenMP threads, so unless the user set
// OpenBLAS's threads (OPENBLAS_NUM_THREADS), OpenBLAS is kept on one thread and its pool is
// ended at start.
// Whether ENDBLASPOOL put OpenBLAS on one thread (the user's OPENBLAS_NUM_THREADS is kept).
inline bool blasPoolEnded = false;

inline void ENDBLASPOOL() {
  if (std::getenv("OPENBLAS_NUM_THREADS") != nullptr || blas_thread_shutdown_ == nullptr) return;
  openblas_set_num_threads(1);
  blas_thread_shutdown_();
  blasPoolEnded = true;
}

// Lets OpenBLAS share the calls made while it lives over `threads` threads, for a large dense
// factorisation that the program does not cut into blocks itself (a relationship matrix of
// thousands of rows): with the pool ended at start such a call would otherwise run on one
// core. The pool is ended again afterwards, so that its threads do not spin through the rest
// of the run. Does nothing when the user set OpenBLAS's threads or `threads` is 1.
class SHAREDBLASCALLS {
 public:
  explicit SHAREDBLASCALLS(int threads) : active_(blasPoolEnded && threads > 1) {
    if (active_) openblas_set_num_threads(threads);
  }
  ~SHAREDBLASCALLS() {
    if (!active_) return;
    openblas_set_num_threads(1);
    blas_thread_shutdown_();
  }
  SHAREDBLASCALLS(const SHAREDBLASCALLS&) = delete;
  SHAREDBLASCALLS& operator=(const SHAREDBLASCALLS&) = delete;

 private:
  bool active_;
};

// Keeps OpenBLAS on one thread while it lives, for code that shares its BLAS calls out over
// OpenMP threads itself; restores the setting it found.
class ONEBLASTHREAD {
 public:
  // Setting the count starts OpenBLAS's pool again: it is left alone when already one.
  ONEBLASTHREAD() : saved_(openblas_get_num_threads()) {
    if (saved_ != 1) openblas_set_num_threads(1);
  }
  ~ONEBLASTHREAD() {
    if (saved_ != 1) openblas_set_num_threads(saved_);
  }
  ONEBLASTHREAD(const ONEBLASTHREAD&) = delete;
  ONEBLASTHREAD& operator=(const ONEBLASTHREAD&) = delete;

 private:
  int saved_;
};

}  // namespace korvane::jobcontrol
