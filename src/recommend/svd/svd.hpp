// Biased matrix factorisation of explicit ratings (SVD) and its implicit-feedback extension (SVD++):
// parallel SGD training (each step under the locks of the shared rows it updates) and the top-n
// queries on a trained model. No Python here: plain spans in, plain vectors out.
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "runtime/cancel.hpp"

#include "runtime/views.hpp"

namespace tolvex::svd {

// Ratings as row-compressed rows: row u holds positions [indptr[u], indptr[u+1]) of indices/data.
// Nothing is validated on entry: the trainers check every offset and id before they use it.
using Ratings = CsrMatrix<std::int64_t, std::int32_t, float>;

struct SvdModel {
  std::vector<float> user_factors;  // n_users x factors, row-major
  std::vector<float> item_factors;  // n_items x factors, row-major
  std::vector<float> user_biases;   // n_users
  std::vector<float> item_biases;   // n_items
  float global_mean = 0.0f;
};

struct SvdppModel : SvdModel {
  std::vector<float> y_factors;  // n_items x factors, row-major: the implicit item vectors
};

// Trains the biased model by SGD over the ratings, every epoch split into one chunk per pool thread
// updating the shared model under per-row locks. Callable from pool tasks (verbose false); with
// verbose the progress table goes to file descriptor 1.
SvdModel svd_train(const Ratings& r, std::uint64_t n_users, std::uint64_t n_items, std::uint64_t factors,
                   float learning_rate, float regularization, std::uint64_t iterations, std::uint64_t seed,
                   bool verbose);

// SVD++: one parallel task per user works through the user's ratings in row order; the user's own
// row of ratings is its implicit-feedback set.
SvdppModel svdpp_train(const Ratings& r, std::uint64_t n_users, std::uint64_t n_items, std::uint64_t factors,
                       float learning_rate, float regularization, std::uint64_t iterations, std::uint64_t seed,
                       bool verbose);

// ---------------------------------------------------------------------------------------------
// Recommendation

// A model as the queries see it: flat row-major factor matrices borrowed from the caller, the sizes
// derived from the bias lengths (k = |user_factors| / n_users; an empty user_biases is a division
// by zero). The item matrix is taken to have the same k; its rows are checked where they are read.
struct Model {
  std::span<const float> user_factors, item_factors, user_biases, item_biases;
  float mu = 0.0f;
  std::size_t n_users = 0, n_items = 0, k = 0;
};
Model derive_model(std::span<const float> user_factors, std::span<const float> item_factors,
                   std::span<const float> user_biases, std::span<const float> item_biases, float mu);

struct Ranked {
  std::vector<std::int32_t> ids;
  std::vector<float> scores;
};

struct RankedAll {
  std::vector<std::int32_t> users;
  std::vector<std::int32_t> items;
  std::vector<float> scores;
};

// Row-compressed id rows (exclusion rows, interaction rows): int64 offsets, int32 ids.
using IdRows = CsrMatrix<std::int64_t, std::int32_t>;

// The n best items for user u, skipping the ids of exclude_indices[start, end).
Ranked svd_recommend_for_user(const Model& m, std::uint64_t u, std::uint64_t n,
                              std::span<const std::int32_t> exclude_indices, std::uint64_t start, std::uint64_t end);
// The n best items for every user (blocks in user order), on the pool.
RankedAll svd_recommend_all(const Model& m, std::uint64_t n, const IdRows& exclude);
// The n best users for item t (nothing excluded).
Ranked svd_recommend_users(const Model& m, std::uint64_t item_id, std::uint64_t n);

// z_u = p_u + |N(u)|^-1/2 * sum of y_j over N(u), each y_j scaled and added on its own.
std::vector<float> svdpp_user_vector(std::span<const float> p, std::span<const float> y_factors, std::size_t k,
                                     std::span<const std::int32_t> n_u);
// The same, counting its work (k per id of the row) on `stops`: a row of millions of ids is stopped
// inside.
std::vector<float> svdpp_user_vector(std::span<const float> p, std::span<const float> y_factors, std::size_t k,
                                     std::span<const std::int32_t> n_u, cancel::Meter& stops);

// SVD++ queries: the SVD queries with every user vector replaced by its augmented vector z_u, N(u)
// being the user's row of interaction rows.
Ranked svdpp_recommend_for_user(const Model& m, std::span<const float> y_factors, std::uint64_t u, std::uint64_t n,
                                std::span<const std::int32_t> n_u, std::span<const std::int32_t> exclude_indices,
                                std::uint64_t start, std::uint64_t end);
Ranked svdpp_recommend_items(const Model& m, std::span<const float> y_factors, std::uint64_t u, std::uint64_t n,
                             const IdRows& exclude, const IdRows& interact);
RankedAll svdpp_recommend_all(const Model& m, std::span<const float> y_factors, std::uint64_t n,
                              const IdRows& exclude, const IdRows& interact);
Ranked svdpp_recommend_users(const Model& m, std::span<const float> y_factors, std::uint64_t item_id,
                             std::uint64_t n, const IdRows& interact);

}  // namespace tolvex::svd
