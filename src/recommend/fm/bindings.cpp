/*
 * Exposes factorization machine training and prediction as fm_fit and fm_predict. Each wrapper
 * takes spans over its arrays and calls fm_train or fm_predict_rows inside py::allow_threads. The
 * returned vectors are wrapped as arrays. fm_fit returns the bias, the linear weights and the
 * factor matrix.
 */
#include "recommend/fm/fm.hpp"
#include "module/frame.hpp"

namespace tolvex::fm {
namespace {

using F32 = py::NdArray<float>;

std::tuple<float, F32, F32> fit(py::Array1<std::int64_t> indptr, py::Array1<std::int32_t> indices,
                                py::Array1<float> y, std::uint64_t n_samples, std::uint64_t n_features,
                                std::uint64_t factors, float learning_rate, float regularization,
                                std::uint64_t iterations, std::uint64_t seed, bool verbose) {
  const auto offsets = indptr.span();
  const auto ids = indices.span();
  const auto labels = y.span();
  // The spans are taken before this call, so the training body works only on plain spans.
  Model m = py::allow_threads([&] {
    return fm_train(offsets, ids, labels, n_samples, n_features, factors, learning_rate, regularization, iterations,
                    seed, verbose);
  });
  // The bias is returned as a float. v is shaped n_features x factors, which matches the row-major
  // layout fm_train builds.
  return {m.w0, py::ndarray(std::move(m.w)), py::ndarray2(std::move(m.v), n_features, factors)};
}

// v is read as a flat span, and its row length comes from the factors argument. factor_base checks
// each feature's slice against v's length. Feature ids are checked against w's length.
F32 predict(py::Array1<std::int64_t> indptr, py::Array1<std::int32_t> indices, float w0, py::Array1<float> w,
            py::Array2<float> v, std::uint64_t factors, std::uint64_t n_samples) {
  const auto offsets = indptr.span();
  const auto ids = indices.span();
  const auto weights = w.span();
  const auto vs = v.span();
  return py::ndarray(
      py::allow_threads([&] { return fm_predict_rows(offsets, ids, w0, weights, vs, factors, n_samples); }));
}

}  // namespace
}  // namespace tolvex::fm

// The argument names listed here follow the order of fit's parameters.
TOLVEX_FUNCTION(fm_fit,
                "indptr, indices, y, n_samples, n_features, factors, learning_rate, regularization, iterations, seed, "
                "verbose",
                "", tolvex::fm::fit)
TOLVEX_FUNCTION(fm_predict, "indptr, indices, w0, w, v, factors, n_samples", "", tolvex::fm::predict)
