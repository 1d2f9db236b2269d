/*
 * Builds and updates the incremental PCA model. make_model checks the total size, then zero-fills
 * the arrays. partial_fit merges the batch mean into the running mean, stacks the old components
 * scaled by their singular values, the centred batch and a mean-correction row, and takes the
 * right singular vectors of that stack. Each vector is sign-oriented, and only then are mean,
 * components, singular values and count assigned, so a failure earlier leaves the model as it was.
 */
#include "embed/incremental_pca/incremental_pca.hpp"

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>

#include "embed/pca/dense.hpp"
#include "runtime/cancel.hpp"
#include "runtime/errors.hpp"
#include "runtime/guard.hpp"
#include "runtime/pool.hpp"

namespace tolvex::incremental_pca {

IncrementalPcaModel make_model(std::uint64_t n_components, std::uint64_t n_features) {
  const std::size_t nc = n_components, d = n_features;
  // Counts nc*d + nc + d floats with overflow checks before anything is allocated: 10 components
  // of 100 features come to 1110.
  const std::size_t cells = checked_add(checked_mul(nc, d), checked_add(nc, d));
  ensure_fits(cells, sizeof(float), "incremental PCA model");
  IncrementalPcaModel m;
  m.n_components = n_components;
  m.n_features = n_features;
  // gigabytes of zeros for the largest models: made in blocks with a stop check between
  cancel::resize_checked(m.mean, d);
  cancel::resize_checked(m.singular_values, nc);
  cancel::resize_checked(m.components, nc * d);
  return m;
}

void orient_rows(float* buf, std::size_t rows, std::size_t d) {
  for (std::size_t r = 0; r < rows; ++r) {
    float* row = buf + r * d;
    std::size_t best = 0;
    float best_abs = 0.0f;
    for (std::size_t i = 0; i < d; ++i) {
      const float a = std::fabs(row[i]);
      if (a > best_abs) {
        best_abs = a;
        best = i;
      }
    }
    // The d > 0 guard keeps row[0] from being read when rows have no entries.
    if (d > 0 && row[best] < 0.0f)
      for (std::size_t i = 0; i < d; ++i) row[i] = -row[i];
  }
}

void partial_fit(IncrementalPcaModel& model, const float* x, std::size_t nb) {
  const std::size_t d = model.n_features, nc = model.n_components;
  if (d == 0) panic("chunk_size must not be zero");
  if (nb == 0) return;
  const std::uint64_t seen = model.n_samples_seen;

  // batch mean, then the running mean and the correction row for the shift between the two
  const std::vector<float> bm = pca::column_means(x, nb, d);
  std::vector<float> mean = bm, corr;
  std::uint64_t new_seen = nb;
  if (seen > 0) {
    new_seen = static_cast<std::uint64_t>(checked_add(seen, nb));
    const double total = static_cast<double>(seen) + static_cast<double>(nb);
    const double w_old = static_cast<double>(seen) / total, w_new = static_cast<double>(nb) / total;
    // f = sqrt(seen*nb/total) scales the mean shift: 3 seen and 1 new give sqrt(3/4), about 0.866.
    const float f = static_cast<float>(std::sqrt(static_cast<double>(seen) * static_cast<double>(nb) / total));
    corr.resize(d);
    for (std::size_t j = 0; j < d; ++j) {
      const float old = model.mean[j];
      mean[j] = static_cast<float>(w_new * static_cast<double>(bm[j]) + w_old * static_cast<double>(old));
      corr[j] = (old - bm[j]) * f;
    }
  }

  // stacked matrix: scaled components, centred batch, correction row
  const std::size_t w = seen > 0 ? checked_add(checked_add(nc, nb), 1) : nb;
  ensure_fits(checked_mul(w, d), sizeof(float), "stacked update matrix");
  // every element is written below; the batch rows, most of the matrix, on the pool (a large batch
  // is stoppable while its pages are first touched)
  const auto stacked = std::make_unique_for_overwrite<float[]>(w * d);
  const std::size_t first = seen > 0 ? nc : 0;
  // Fills rows 0 .. first-1; on the first batch first is 0 and nothing runs.
  cancel::in_blocks(first, cancel::block_for(d), [&](std::size_t b, std::size_t e) {
    for (std::size_t k = b; k < e; ++k)
      for (std::size_t j = 0; j < d; ++j) stacked[k * d + j] = model.singular_values[k] * model.components[k * d + j];
  });
  // About 16384 floats per range: d = 128 gives 128 rows per range.
  pool::for_ranges(nb, std::max<std::size_t>(1, 16384 / d), [&](std::size_t b, std::size_t e) {
    for (std::size_t i = b; i < e; ++i) {
      float* out = stacked.get() + (first + i) * d;
      const float* in = x + i * d;
      for (std::size_t j = 0; j < d; ++j) out[j] = in[j] - bm[j];
    }
  });
  if (seen > 0) std::copy(corr.begin(), corr.end(), stacked.get() + (first + nb) * d);

  // r can fall below nc: a first batch of 3 rows with nc = 5 gives r = 3, leaving singular values
  // 3 and 4 at zero.
  const std::size_t r = std::min({w, nc, d});
  std::string why;
  auto svd = pca::right_singular(stacked.get(), w, d, nullptr, r, why);
  if (!svd) raise_value_error("SVD failed to converge");

  std::vector<float> components, singular(nc, 0.0f);
  cancel::resize_checked(components, nc * d);
  // Copies v in blocks of about four million floats, with a stop check between blocks.
  cancel::in_blocks(svd->v.size(), std::size_t{1} << 22, [&](std::size_t b, std::size_t e) {
    std::copy(svd->v.begin() + static_cast<std::ptrdiff_t>(b), svd->v.begin() + static_cast<std::ptrdiff_t>(e),
              components.begin() + static_cast<std::ptrdiff_t>(b));
  });
  std::copy(svd->s.begin(), svd->s.begin() + static_cast<std::ptrdiff_t>(r), singular.begin());
  cancel::in_blocks(r, cancel::block_for(2 * d), [&](std::size_t b, std::size_t e) {
    orient_rows(components.data() + b * d, e - b, d);
  });

  // commit
  model.mean = std::move(mean);
  model.components = std::move(components);
  model.singular_values = std::move(singular);
  model.n_samples_seen = new_seen;
}

}  // namespace tolvex::incremental_pca
