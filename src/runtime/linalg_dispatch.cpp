// The linear-algebra kernels of the chosen kernel set.
#include "runtime/isa.hpp"
#include "runtime/linalg.hpp"

namespace tolvex::linalg {
using Eigenpairs = std::optional<std::pair<std::vector<float>, std::vector<float>>>;

// Each entry forwards its argument list, unchanged, to the kernel of that name and signature in
// the chosen kernel set. The two gemm overloads need an entry each, because the parameter list is
// what tells them apart.
TOLVEX_DISPATCH(void, gemm, (float alpha, ConstMatRef a, Trans ta, ConstMatRef b, Trans tb, float beta, MatRef c,
                             bool parallel),
                (alpha, a, ta, b, tb, beta, c, parallel))
TOLVEX_DISPATCH(void, gemm, (double alpha, ConstDMatRef a, Trans ta, ConstDMatRef b, Trans tb, double beta, DMatRef c,
                             bool parallel),
                (alpha, a, ta, b, tb, beta, c, parallel))
TOLVEX_DISPATCH(bool, cholesky, (float* a, std::size_t n), (a, n))
TOLVEX_DISPATCH(void, cholesky_solve, (const float* l, std::size_t n, float* b), (l, n, b))
TOLVEX_DISPATCH(bool, cholesky_upper, (float* a, std::size_t n), (a, n))
TOLVEX_DISPATCH(void, cholesky_upper_solve, (const float* u, std::size_t n, float* b), (u, n, b))
TOLVEX_DISPATCH(void, syrk_upper, (float* a, std::size_t n, ConstMatRef y), (a, n, y))
TOLVEX_DISPATCH(std::optional<ThinSvd>, thin_svd, (ConstMatRef a, bool want_u, std::string* why), (a, want_u, why))
TOLVEX_DISPATCH(Eigenpairs, symmetric_eigen, (const float* a, std::size_t n), (a, n))

std::optional<ThinSvd> thin_svd_any_set(ConstMatRef a, bool want_u, std::string* why) {
  // This goes to the baseline set directly, without dispatch. Whatever set the machine runs, every
  // caller then gets the same rounding, including the failure reasons in *why.
  return isa_baseline::thin_svd(a, want_u, why);
}

}  // namespace tolvex::linalg
