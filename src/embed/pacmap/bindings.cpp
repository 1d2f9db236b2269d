/*
 * Exposes PaCMAP to Python: fit checks the array and arguments, runs pacmap_fit on the raw rows
 * inside py::interruptible, and shapes the flat result as n x n_components rows.
 */
#include "module/frame.hpp"
#include "embed/pacmap/pacmap.hpp"

namespace tolvex::pacmap {
namespace {

py::NdArray<float> fit(py::Array2<float> data, std::uint64_t n_components, std::uint64_t n_neighbors, float mn_ratio,
                       float fp_ratio, std::uint64_t num_iters, float lr, std::uint64_t seed) {
  const std::size_t n = data.rows(), d = data.cols();
  if (n < 3) raise_value_error("PaCMAP requires at least 3 data points.");
  if (n_components == 0) raise_value_error("n_components must be >= 1.");
  // Since n >= 3 here, data can only be empty when d is 0, and only then is the contiguity test
  // skipped.
  if (!data.empty() && !data.raw.contiguous) raise_value_error("Input array must be C-contiguous.");
  const PacmapParams p{n_components, n_neighbors, mn_ratio, fp_ratio, num_iters, lr, seed};
  std::vector<float> y = py::interruptible([&] { return pacmap_fit(static_cast<const float*>(data.raw.data), n, d, p); });
  // y is moved into the array, not copied.
  return py::ndarray2(std::move(y), n, n_components);
}

}  // namespace
}  // namespace tolvex::pacmap

TOLVEX_FUNCTION(pacmap_fit,
                "data, n_components=2, n_neighbors=10, mn_ratio=0.5, fp_ratio=2.0, num_iters=450, lr=1.0, seed=42", "",
                tolvex::pacmap::fit)
