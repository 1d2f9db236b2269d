/*
 * Exposes nn_descent_build to Python: it checks the point count, k and the layout, runs
 * nn_descent_graph under py::interruptible, and returns the neighbour ids and distances as two n x
 * k arrays.
 */
#include <tuple>

#include "module/frame.hpp"
#include "embed/nn_descent/nn_descent.hpp"

namespace tolvex::nn_descent {
namespace {

std::tuple<py::NdArray<std::uint32_t>, py::NdArray<float>> build(py::Array2<float> data, std::uint64_t k,
                                                                  std::uint64_t max_iters, float delta,
                                                                  std::uint64_t seed) {
  const std::size_t n = data.rows();
  if (n < 2) raise_value_error("Need at least 2 data points.");
  // Each point needs k other points: with n = 5, k runs from 1 to 4.
  if (k == 0 || k >= n) raise_value_error(str_cat("k must be in [1, ", n, "), got ", k));
  // Here a layout failure raises ValueError rather than a panic.
  if (!data.empty() && !data.raw.contiguous) raise_value_error("Input array must be C-contiguous.");
  KnnGraph g = py::interruptible(
      [&] { return nn_descent_graph(static_cast<const float*>(data.raw.data), n, data.cols(), k, delta, max_iters, seed); });
  return {py::ndarray2(std::move(g.indices), n, k), py::ndarray2(std::move(g.distances), n, k)};
}

}  // namespace
}  // namespace tolvex::nn_descent

TOLVEX_FUNCTION(nn_descent_build, "data, k, max_iters=12, delta=0.001, seed=42",
                "Build an approximate k-NN graph using NN-Descent.\n\nReturns (indices, distances) as numpy arrays of "
                "shape (n, k).",
                tolvex::nn_descent::build)
