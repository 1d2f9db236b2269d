// Dense single-precision linear algebra on our own buffers: the matrix product (also in double) tiled over output
// blocks on the pool (each tile one single-threaded Eigen product, so the split depends on the
// shapes only and results do not depend on the thread count; a long tile checks for a stop between
// the panels Eigen splits its shared dimension into), Cholesky with a real pivot test, and
// a thin SVD that reports failure.
#pragma once
#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "runtime/isa.hpp"

namespace tolvex::linalg {

// Strided row-major view: element (i, j) at data[i * stride + j].
template <class T>
struct MatRefT {
  T* data;
  std::size_t rows, cols, stride;
};
template <class T>
struct ConstMatRefT {
  const T* data;
  std::size_t rows, cols, stride;
  ConstMatRefT(const T* d, std::size_t r, std::size_t c, std::size_t s) : data(d), rows(r), cols(c), stride(s) {}
  ConstMatRefT(const MatRefT<T>& m) : data(m.data), rows(m.rows), cols(m.cols), stride(m.stride) {}  // NOLINT
};
using MatRef = MatRefT<float>;
using ConstMatRef = ConstMatRefT<float>;
// The same views on double-precision buffers.
using DMatRef = MatRefT<double>;
using ConstDMatRef = ConstMatRefT<double>;

inline MatRef mat(std::vector<float>& v, std::size_t rows, std::size_t cols) { return {v.data(), rows, cols, cols}; }
inline ConstMatRef cmat(const std::vector<float>& v, std::size_t rows, std::size_t cols) {
  return {v.data(), rows, cols, cols};
}

enum class Trans { No, Yes };

struct ThinSvd {
  std::vector<float> u;   // rows x r (row-major), only when asked
  std::vector<float> s;   // r, descending
  std::vector<float> vt;  // r x cols (row-major)
  std::size_t r = 0;
};

// thin_svd of the baseline kernel set, whichever set runs: for callers whose results must not
// depend on the set (Eigen's decompositions round differently with each vector width).
std::optional<ThinSvd> thin_svd_any_set(ConstMatRef a, bool want_u, std::string* why = nullptr);

TOLVEX_KERNELS {

// C = alpha * op(A) * op(B) + beta * C  (beta == 0 overwrites C, NaN in C included).
// Shapes must agree (checked; a mismatch panics). parallel=false runs on the calling thread.
void gemm(float alpha, ConstMatRef a, Trans ta, ConstMatRef b, Trans tb, float beta, MatRef c, bool parallel = true);
// The same in double precision (the same tiling and stop checks).
void gemm(double alpha, ConstDMatRef a, Trans ta, ConstDMatRef b, Trans tb, double beta, DMatRef c,
          bool parallel = true);

// In-place Cholesky of the symmetric positive definite n x n matrix: the lower triangle is read and
// overwritten with L (the strictly upper triangle is used as scratch). Returns false when a pivot
// is not positive (NaN included).
bool cholesky(float* a, std::size_t n);
// Solves L L^T x = b in place with the factor from cholesky.
void cholesky_solve(const float* l, std::size_t n, float* b);

// The same on the row-major upper triangle: A = U^T U, U left in the upper triangle (the strictly
// lower triangle is neither read nor written). The fast form for many small systems.
bool cholesky_upper(float* a, std::size_t n);
void cholesky_upper_solve(const float* u, std::size_t n, float* b);
// a (n x n, row-major, upper triangle) += Y^T Y for the row-major y (y.cols == n); sequential.
void syrk_upper(float* a, std::size_t n, ConstMatRef y);

// Thin SVD of a rows x cols matrix; nothing when the decomposition fails or gives non-finite values,
// with the reason in *why when given ("the input contains non-finite values", "the decomposition did
// not converge", "the result contains non-finite values").
std::optional<ThinSvd> thin_svd(ConstMatRef a, bool want_u, std::string* why = nullptr);

// Symmetric eigen-decomposition of an n x n matrix: eigenvalues ascending, eigenvectors as columns
// of the row-major n x n result. Nothing on failure.
std::optional<std::pair<std::vector<float>, std::vector<float>>> symmetric_eigen(const float* a, std::size_t n);

}  // TOLVEX_KERNELS

}  // namespace tolvex::linalg
