/*
 * Exposes IncrementalPcaModel to Python as VemoIncrementalPCA: the constructor builds a zero
 * model, partial_fit checks a batch and folds it in, and the getters return the counters or copies
 * of the stored vectors. partial_fit is registered Exclusive, so it holds the instance alone while
 * the interpreter lock is released around the update. Each array getter copies its vector, so a
 * returned array does not share storage with the model.
 */
#include "embed/incremental_pca/incremental_pca.hpp"
#include "module/classes.hpp"

namespace tolvex::incremental_pca {
namespace {

using Model = IncrementalPcaModel;

Model create(std::uint64_t n_components, std::uint64_t n_features) {
  return py::allow_threads([&] { return make_model(n_components, n_features); });
}

void fit_batch(Model& m, py::Array2<float> data) {
  if (data.cols() != m.n_features) raise_value_error("Feature dimension mismatch.");
  // The width is checked before the layout, and an empty batch skips the layout test; partial_fit
  // then returns with the model unchanged.
  if (!data.empty() && !data.raw.contiguous) panic("data array failed the layout test: not C-contiguous or misaligned");
  const float* x = static_cast<const float*>(data.raw.data);
  const std::size_t nb = data.rows();
  // the instance is held exclusively: other threads may run meanwhile and meet the borrow state
  py::allow_threads([&] { partial_fit(m, x, nb); });
}

std::uint64_t get_n_components(const Model& m) { return m.n_components; }
std::uint64_t get_n_features(const Model& m) { return m.n_features; }
std::uint64_t get_n_samples_seen(const Model& m) { return m.n_samples_seen; }
// Shaped n_components x n_features to match the row-major storage of components.
py::NdArray<float> get_components(const Model& m) {
  return py::ndarray2(std::vector<float>(m.components), m.n_components, m.n_features);
}
py::NdArray<float> get_singular_values(const Model& m) { return py::ndarray(std::vector<float>(m.singular_values)); }
py::NdArray<float> get_mean(const Model& m) { return py::ndarray(std::vector<float>(m.mean)); }

}  // namespace
}  // namespace tolvex::incremental_pca

TOLVEX_CLASS(VemoIncrementalPCA, tolvex::incremental_pca::IncrementalPcaModel, "n_components, n_features",
             tolvex::incremental_pca::create)
TOLVEX_GETTER(VemoIncrementalPCA, n_components, tolvex::incremental_pca::get_n_components)
TOLVEX_GETTER(VemoIncrementalPCA, n_features, tolvex::incremental_pca::get_n_features)
TOLVEX_GETTER(VemoIncrementalPCA, n_samples_seen, tolvex::incremental_pca::get_n_samples_seen)
TOLVEX_METHOD(VemoIncrementalPCA, partial_fit, Exclusive, "data", tolvex::incremental_pca::fit_batch)
TOLVEX_GETTER(VemoIncrementalPCA, components, tolvex::incremental_pca::get_components)
TOLVEX_GETTER(VemoIncrementalPCA, singular_values, tolvex::incremental_pca::get_singular_values)
TOLVEX_GETTER(VemoIncrementalPCA, mean, tolvex::incremental_pca::get_mean)
