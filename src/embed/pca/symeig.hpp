// Leading eigenpairs of a dense symmetric matrix in double precision: blocked Householder
// tridiagonalisation (one team run over fixed column parts), then for a few vectors the wanted
// eigenvalues of the tridiagonal matrix by bisection and their eigenvectors by inverse iteration,
// and for many (at least 64 and an eighth of the order) all eigenpairs of the tridiagonal matrix by
// divide and conquer, whose merges and the back-transformation in blocked panels of reflectors are
// double-precision matrix products on the pool. The sum of all eigenvalues is the trace. Work
// splits depend on the order only, never on the thread count.
#pragma once
#include <cmath>
#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "runtime/isa.hpp"

namespace tolvex::pca {

struct LeadingEigen {
  std::vector<double> values;   // the c largest eigenvalues, non-increasing
  double total = 0;             // the sum of all d eigenvalues (the trace)
  std::vector<double> vectors;  // c x d row-major: row k is a unit eigenvector of values[k]
};

// True when every value of `values` is finite; otherwise false, with `why` saying the result holds
// non-finite values.
template <class T>
bool finite_result(const std::vector<T>& values, std::string& why) {
  for (const T x : values)
    if (!std::isfinite(x)) {
      why = "the result contains non-finite values";
      return false;
    }
  return true;
}

TOLVEX_KERNELS {

// Sum of a[i] * b[i] over [0, n), in a fixed order.
double dot(const double* a, const double* b, std::size_t n);
// y[i] += s * x[i] over [0, n).
void axpy(double s, const double* x, double* y, std::size_t n);
// Reflector H = I - tau v v^T (v[0] = 1) with H [alpha; x] = [beta; 0]; x (n values) is overwritten
// by v[1..]. Returns {beta, tau}; tau is 0 (H = I) when x is zero.
std::pair<double, double> householder(double alpha, double* x, std::size_t n);

// `a` holds the d x d symmetric matrix; only its row-major upper triangle (j >= i) is read, and the
// whole buffer is used as workspace. c <= d. Nothing when the matrix holds non-finite values or the
// iteration fails; `why` then holds the reason.
std::optional<LeadingEigen> leading_eigen(double* a, std::size_t d, std::size_t c, std::string& why);

}  // TOLVEX_KERNELS

}  // namespace tolvex::pca
