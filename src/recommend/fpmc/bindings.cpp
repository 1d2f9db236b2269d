/*
 * Exposes FPMC training as fpmc_fit. The wrapper takes spans over the sequence arrays, runs
 * fpmc_train inside py::allow_threads, and returns the model's four factor matrices as 2-D arrays.
 */
#include "recommend/fpmc/fpmc.hpp"
#include "module/frame.hpp"

namespace tolvex::fpmc {
namespace {

using F32 = py::NdArray<float>;

std::tuple<F32, F32, F32, F32> fit(py::Array1<std::int64_t> indptr, py::Array1<std::int32_t> indices,
                                   std::uint64_t n_users, std::uint64_t n_items, std::uint64_t factors,
                                   float learning_rate, float regularization, std::uint64_t iterations,
                                   std::uint64_t seed, bool verbose) {
  const auto offsets = indptr.span();
  const auto ids = indices.span();
  // The spans are taken before this call, so the training body works only on plain spans.
  Model m = py::allow_threads([&] {
    return fpmc_train(offsets, ids, n_users, n_items, factors, learning_rate, regularization, iterations, seed,
                      verbose);
  });
  // vui has n_users rows. viu, vil and vli each have n_items rows, and all four have factors
  // columns, matching their row-major layout in fpmc_train.
  return {py::ndarray2(std::move(m.vui), n_users, factors), py::ndarray2(std::move(m.viu), n_items, factors),
          py::ndarray2(std::move(m.vil), n_items, factors), py::ndarray2(std::move(m.vli), n_items, factors)};
}

}  // namespace
}  // namespace tolvex::fpmc

TOLVEX_FUNCTION(fpmc_fit,
                "indptr, indices, n_users, n_items, factors, learning_rate, regularization, iterations, seed, verbose",
                "", tolvex::fpmc::fit)
