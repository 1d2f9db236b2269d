// The PCA kernels of the chosen kernel set.
#include "embed/pca/dense.hpp"
#include "embed/pca/pca.hpp"
#include "embed/pca/symeig.hpp"
#include "runtime/isa.hpp"

namespace tolvex::pca {

// Each entry gives the return type, the kernel's name, its parameter list and the argument names
// forwarded, matching the kernel declarations. For choose_solver, "auto" picks Covariance when d
// <= 2048 and n > 2d, Randomized when c < min(n, d) and max(n, d) > 500, and Full otherwise;
// "exact" maps to Covariance, "randomized" to Randomized, and any other name to Full. For example,
// n = 10000, d = 300 gives Covariance. n = 1000, d = 3000, c = 10 fails the d bound, but 10 < 1000
// and 3000 > 500, so it gives Randomized.
TOLVEX_DISPATCH(SvdSolver, choose_solver, (const std::string& name, std::size_t n, std::size_t d, std::size_t c),
                (name, n, d, c))
TOLVEX_DISPATCH(PcaFitResult, pca_fit_impl,
                (const DenseMatrix& x, std::uint64_t n_components, const std::string& svd_solver),
                (x, n_components, svd_solver))
TOLVEX_DISPATCH(void, flip_component_signs, (float* buf, std::size_t len, std::size_t d), (buf, len, d))
TOLVEX_DISPATCH(std::vector<float>, pca_transform_impl,
                (const DenseMatrix& x, std::span<const float> mean, const DenseMatrix& components),
                (x, mean, components))

TOLVEX_DISPATCH(std::vector<double>, parallel_column_sums, (const float* x, std::size_t n, std::size_t d), (x, n, d))
TOLVEX_DISPATCH(std::vector<float>, column_means, (const float* x, std::size_t n, std::size_t d), (x, n, d))
TOLVEX_DISPATCH(void, subtract_row_vector, (float* rows, std::size_t n_rows, std::size_t width, const float* v),
                (rows, n_rows, width, v))
TOLVEX_DISPATCH(void, matmul_row_major,
                (bool trans_a, bool trans_b, std::size_t m, std::size_t n, std::size_t k, std::span<const float> a,
                 std::span<const float> b, std::vector<float>& c),
                (trans_a, trans_b, m, n, k, a, b, c))
TOLVEX_DISPATCH(std::vector<double>, scatter_upper, (const float* x, std::size_t n, std::size_t d, const float* mean),
                (x, n, d, mean))
TOLVEX_DISPATCH(bool, orthonormalise_columns, (std::vector<float>& y, std::size_t n, std::size_t l), (y, n, l))
TOLVEX_DISPATCH(std::optional<RightSvd>, right_singular,
                (const float* a, std::size_t rows, std::size_t cols, const float* shift, std::size_t c,
                 std::string& why),
                (a, rows, cols, shift, c, why))
TOLVEX_DISPATCH(std::optional<LeadingEigen>, leading_eigen, (double* a, std::size_t d, std::size_t c, std::string& why),
                (a, d, c, why))

}  // namespace tolvex::pca
