// Dense kernels of the PCA family on row-major float32 buffers: column sums, row centring, the
// row-major product, the scatter matrix accumulated over row blocks with bounded memory, and the
// right singular vectors of a (centred) matrix through a double-precision Gram matrix.
#pragma once
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "runtime/isa.hpp"

namespace tolvex::pca {

// Singular values and leading right singular vectors of the rows x cols matrix A - 1 shift^T
// (shift may be null: A itself).
struct RightSvd {
  std::vector<float> s;  // the c largest singular values, non-increasing, non-negative
  double sum_sq = 0;     // the sum of all squared singular values (the squared Frobenius norm)
  std::vector<float> v;  // c x cols, row k = k-th right singular vector (unit length)
};

TOLVEX_KERNELS {

// Per-feature sums of the n x d matrix x, each value widened to double; parallel over row chunks.
std::vector<double> parallel_column_sums(const float* x, std::size_t n, std::size_t d);

// Per-feature means: float(sums_j * (1.0 / n)); n must be positive.
std::vector<float> column_means(const float* x, std::size_t n, std::size_t d);

// rows[i][j] -= v[j] for every row of width `width`; parallel over row groups. A zero width panics
// with "chunk_size must not be zero".
void subtract_row_vector(float* rows, std::size_t n_rows, std::size_t width, const float* v);

// C = op(A) op(B) with C m x n row-major; op(A) is m x k (A stored k x m when trans_a), op(B) is
// k x n (B stored n x k when trans_b). Sizes are checked first (a mismatch panics); C is resized.
void matmul_row_major(bool trans_a, bool trans_b, std::size_t m, std::size_t n, std::size_t k,
                      std::span<const float> a, std::span<const float> b, std::vector<float>& c);

// Scatter matrix of the centred rows: S[i][j] = sum over rows of (x_i - mean_i)(x_j - mean_j), d x d
// row-major with the upper triangle (j >= i) filled and the rest zero. Float32 products over row
// slices, accumulated in double.
std::vector<double> scatter_upper(const float* x, std::size_t n, std::size_t d, const float* mean);

// Replaces the n x l row-major y (n >= l) by an orthonormal basis of its column space (thin Q of a
// Householder QR). False, leaving y unspecified, when y holds non-finite values.
bool orthonormalise_columns(std::vector<float>& y, std::size_t n, std::size_t l);

// c <= min(rows, cols). Nothing when the decomposition fails; `why` then holds the reason.
std::optional<RightSvd> right_singular(const float* a, std::size_t rows, std::size_t cols, const float* shift,
                                       std::size_t c, std::string& why);

}  // TOLVEX_KERNELS

}  // namespace tolvex::pca
