// Second-order factorization machine for binary labels over binary features: training by
// lock-free parallel SGD on the logistic loss, and prediction of row probabilities.
// No Python here: plain spans in, plain vectors out.
#pragma once
#include <cstdint>
#include <span>
#include <vector>

namespace tolvex::fm {

struct Model {
  float w0 = 0.0f;
  std::vector<float> w;  // n_features
  std::vector<float> v;  // n_features x factors, row-major
};

// Row r (a sample) is the feature ids indices[indptr[r], indptr[r+1]), each with value 1; y[r] its
// label. Every epoch draws T * (n_samples / T + 1) samples, T the pool size. With verbose the
// progress table goes to file descriptor 1.
Model fm_train(std::span<const std::int64_t> indptr, std::span<const std::int32_t> indices, std::span<const float> y,
               std::uint64_t n_samples, std::uint64_t n_features, std::uint64_t factors, float learning_rate,
               float regularization, std::uint64_t iterations, std::uint64_t seed, bool verbose);

// The probabilities of rows 0 .. n_samples - 1; feature j's factors are v[j * factors, j * factors + factors).
std::vector<float> fm_predict_rows(std::span<const std::int64_t> indptr, std::span<const std::int32_t> indices,
                                   float w0, std::span<const float> w, std::span<const float> v,
                                   std::uint64_t factors, std::uint64_t n_samples);

}  // namespace tolvex::fm
