// Factorized personalized Markov chains: next-item scores from a user-item and an item-item
// factorization, trained by parallel sampled pairwise steps on observed transitions, each under the
// locks of its rows.
// No Python here: plain spans in, plain vectors out.
#pragma once
#include <cstdint>
#include <span>
#include <vector>

namespace tolvex::fpmc {

struct Model {
  std::vector<float> vui;  // n_users x factors: users in the user-item term
  std::vector<float> viu;  // n_items x factors: items in the user-item term
  std::vector<float> vil;  // n_items x factors: an item as the next item of a transition
  std::vector<float> vli;  // n_items x factors: an item as the previous item of a transition
};

// Row u is user u's sequence indices[indptr[u], indptr[u+1]); neighbouring positions are the
// transitions. Every epoch draws T * (transitions / T + 1) samples, T the pool size. With verbose
// the progress table goes to file descriptor 1.
Model fpmc_train(std::span<const std::int64_t> indptr, std::span<const std::int32_t> indices, std::uint64_t n_users,
                 std::uint64_t n_items, std::uint64_t factors, float learning_rate, float regularization,
                 std::uint64_t iterations, std::uint64_t seed, bool verbose);

}  // namespace tolvex::fpmc
