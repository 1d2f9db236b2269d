// Incremental PCA: a principal-component model of a stream of float32 batches, updated one batch
// at a time from the stored components, their singular values and a mean-correction row.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

namespace tolvex::incremental_pca {

struct IncrementalPcaModel {
  std::vector<float> mean;             // n_features
  std::vector<float> singular_values;  // n_components
  std::vector<float> components;       // n_components x n_features, row-major
  std::uint64_t n_components = 0;
  std::uint64_t n_features = 0;
  std::uint64_t n_samples_seen = 0;
};

// The memory a model holds.
inline std::size_t held_bytes(const IncrementalPcaModel& m) {
  return (m.mean.capacity() + m.singular_values.capacity() + m.components.capacity()) * sizeof(float);
}

// A zero model; MemoryError when its arrays cannot be held.
IncrementalPcaModel make_model(std::uint64_t n_components, std::uint64_t n_features);

// Folds the nb x n_features batch x (row-major) into the model. A batch without rows changes
// nothing. The model changes only when the whole update succeeded: a failed decomposition raises
// ValueError "SVD failed to converge" and leaves it as it was.
void partial_fit(IncrementalPcaModel& model, const float* x, std::size_t nb);

// Sign rule of the incremental model: the first entry of largest magnitude becomes positive
// (NaN is never chosen; an all-zero row keeps its values).
void orient_rows(float* buf, std::size_t rows, std::size_t d);

}  // namespace tolvex::incremental_pca
