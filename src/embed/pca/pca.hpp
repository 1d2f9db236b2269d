// PCA fit (covariance, randomized and full routes) and transform on dense float32 rows.
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "runtime/views.hpp"

#include "runtime/isa.hpp"

namespace tolvex::pca {

enum class SvdSolver { Covariance, Randomized, Full };

struct PcaFitResult {
  std::vector<float> components;  // c x d
  std::vector<float> explained_variance, explained_variance_ratio, singular_values;  // c each
  std::vector<float> mean;                                                          // d
  std::size_t c = 0, d = 0;
};

TOLVEX_KERNELS {

// The route for a solver name and shape: "auto" picks by shape, "exact" is the covariance route,
// "randomized" the randomized one, and any other text (matched byte for byte) the full one.
SvdSolver choose_solver(const std::string& name, std::size_t n, std::size_t d, std::size_t c);

// x has at least one row and one column (the caller checks shape and layout).
PcaFitResult pca_fit_impl(const DenseMatrix& x, std::uint64_t n_components, const std::string& svd_solver);

// Sign rule of the fit: per row of d values, the entry of largest magnitude (the last one on ties)
// becomes positive; a NaN met in the comparison panics. A row of one value is made non-negative.
void flip_component_signs(float* buf, std::size_t len, std::size_t d);

// (X - mean) C^T, n x k; components is k x d. Panics for k = 0 and for a mean shorter than d.
std::vector<float> pca_transform_impl(const DenseMatrix& x, std::span<const float> mean, const DenseMatrix& components);

}  // TOLVEX_KERNELS

}  // namespace tolvex::pca
