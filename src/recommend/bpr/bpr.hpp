// Bayesian Personalized Ranking: user and item factors learned from implicit feedback by
// parallel stochastic gradient ascent on sampled (user, positive, negative) triples, each step under
// the locks of its rows.
// No Python here: plain spans in, plain vectors out.
#pragma once
#include <cstdint>
#include <span>
#include <vector>

namespace tolvex::bpr {

struct Factors {
  std::vector<float> user;  // n_users x factors, row-major
  std::vector<float> item;  // n_items x factors, row-major
};

// Row u of the interactions is indices[indptr[u], indptr[u+1]), items ascending (the negative test
// is a binary search). The number of samples per epoch comes from the last entry of indptr.
// Offsets and ids are checked where they are read. Runs its epochs on the pool; callable from pool
// tasks (with verbose false). With verbose the progress table goes to file descriptor 1.
Factors bpr_train(std::span<const std::int64_t> indptr, std::span<const std::int32_t> indices, std::uint64_t n_users,
                  std::uint64_t n_items, std::uint64_t factors, float learning_rate, float regularization,
                  std::uint64_t iterations, std::uint64_t seed, bool verbose);

}  // namespace tolvex::bpr
