/*
 * Exposes BPR training to Python. The offset and id arrays go as spans to bpr_train with the
 * interpreter lock released, and the two factor vectors come back as arrays shaped n_users x
 * factors and n_items x factors.
 */
#include "recommend/bpr/bpr.hpp"
#include "module/frame.hpp"

namespace tolvex::bpr {
namespace {

using F32 = py::NdArray<float>;

std::tuple<F32, F32> fit_implicit(py::Array1<std::int64_t> indptr, py::Array1<std::int32_t> indices,
                                  std::uint64_t n_users, std::uint64_t n_items, std::uint64_t factors,
                                  float learning_rate, float regularization, std::uint64_t iterations,
                                  std::uint64_t seed, bool verbose) {
  const auto offsets = indptr.span();
  const auto ids = indices.span();
  // Only offsets and ids are passed, with no interaction values. bpr_train does its own checks,
  // panicking on an empty indptr or on a last offset past the ids.
  Factors m = py::allow_threads([&] {
    return bpr_train(offsets, ids, n_users, n_items, factors, learning_rate, regularization, iterations, seed,
                     verbose);
  });
  return {py::ndarray2(std::move(m.user), n_users, factors), py::ndarray2(std::move(m.item), n_items, factors)};
}

}  // namespace
}  // namespace tolvex::bpr

TOLVEX_FUNCTION(bpr_fit_implicit,
                "indptr, indices, n_users, n_items, factors, learning_rate, regularization, iterations, seed, verbose",
                "", tolvex::bpr::fit_implicit)
