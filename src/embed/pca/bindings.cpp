/*
 * Python bindings for PCA fitting and projection. Each entry point checks shapes and C-contiguity
 * first, then views the NumPy buffers as dense row-major matrices. It runs the kernel under
 * py::interruptible and moves the resulting vectors into new float32 arrays.
 */
#include <tuple>

#include "module/frame.hpp"
#include "embed/pca/pca.hpp"

namespace tolvex::pca {
namespace {

using F32 = py::NdArray<float>;

// The matrix points into the array's own buffer and is read as one row-major block, so callers
// must check contiguity before calling this.
DenseMatrix dense(const py::Array2<float>& a) {
  return DenseMatrix{static_cast<const float*>(a.raw.data), a.rows(), a.cols()};
}

std::tuple<F32, F32, F32, F32, F32> fit(py::Array2<float> data, std::uint64_t n_components, std::string svd_solver) {
  if (data.rows() == 0 || data.cols() == 0)
    raise_value_error("Input data must have at least one sample and one feature.");
  // This is tested after the empty-shape check, so a 0-row or 0-column input reports the shape
  // error.
  if (!data.raw.contiguous) raise_value_error("Input array must be C-contiguous.");
  PcaFitResult r = py::interruptible([&] { return pca_fit_impl(dense(data), n_components, svd_solver); });
  // The tuple holds components (c x d), explained variance, variance ratio, singular values and
  // mean, in that order.
  return {py::ndarray2(std::move(r.components), r.c, r.d), py::ndarray(std::move(r.explained_variance)),
          py::ndarray(std::move(r.explained_variance_ratio)), py::ndarray(std::move(r.singular_values)),
          py::ndarray(std::move(r.mean))};
}

F32 transform(py::Array2<float> data, py::Array1<float> mean, py::Array2<float> components) {
  if (components.cols() != data.cols())
    raise_value_error(str_cat("Components have ", components.cols(), " features but data has ", data.cols(), "."));
  // A non-contiguous empty array holds no values to read, so the contiguity checks apply only to
  // non-empty arrays.
  if (!data.empty() && !data.raw.contiguous) raise_value_error("Data array must be C-contiguous.");
  if (!mean.empty() && !mean.raw.contiguous) raise_value_error("Mean array must be C-contiguous.");
  if (!components.empty() && !components.raw.contiguous) raise_value_error("Components array must be C-contiguous.");
  // An empty mean is passed as an empty span rather than a pointer into an empty buffer.
  std::span<const float> mu = mean.empty() ? std::span<const float>{}
                                           : std::span<const float>{static_cast<const float*>(mean.raw.data), mean.size()};
  std::vector<float> y = py::interruptible([&] { return pca_transform_impl(dense(data), mu, dense(components)); });
  // The projection has one row per sample and one column per component row.
  return py::ndarray2(std::move(y), data.rows(), components.rows());
}

}  // namespace
}  // namespace tolvex::pca

TOLVEX_FUNCTION(pca_fit, "data, n_components, svd_solver",
                "Fit PCA on the input data matrix.\n\n1. Computes per-feature means and centers the data (parallel).\n"
                "2. Selects SVD solver: covariance trick, randomized SVD, or full SVD.\n"
                "3. Returns the top `n_components` principal components plus diagnostics.",
                tolvex::pca::fit)
TOLVEX_FUNCTION(pca_transform, "data, mean, components",
                "Transform data using pre-computed PCA components and mean.\n\n"
                "Returns the projected data: (X - mean) @ components.T",
                tolvex::pca::transform)
