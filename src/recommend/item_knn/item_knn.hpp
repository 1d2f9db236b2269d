// Item-kNN: pruning an item-item similarity matrix to each item's k most similar neighbours, and
// scoring one user's history against the pruned neighbour weights.
#pragma once
#include <cstdint>
#include <span>
#include <vector>

#include "recommend/topk/topk.hpp"

namespace tolvex::item_knn {

// A row-compressed item-item matrix (int64 offsets, int32 column ids, float32 values).
struct Csr {
  std::span<const std::int64_t> indptr;
  std::span<const std::int32_t> indices;
  std::span<const float> data;
};

struct PrunedCsr {
  std::vector<std::int64_t> indptr;
  std::vector<std::int32_t> indices;
  std::vector<float> data;
};

// Row i's entries (offsets checked against indices, then data), without its diagonal entries; the
// min(k, count) most similar are kept, ordered by signed column id. Which of several entries equal
// to the k-th highest similarity are kept is not defined; NaN similarities rank below every number.
// Rows are pruned on the pool; an indptr with no entries panics with "capacity overflow".
PrunedCsr itemknn_top_k(const Csr& sim, std::uint64_t k);

using Ranked = topk::RankedIds;

// The n best items for one user: score[c] = sum over the user's history entries (j, r) and W's row j
// entries (c, w) of w * r, in float32 in that order; candidates are items with a positive score that
// are not in the exclusion row. Neighbour ids must be below n_items. Runs on the calling thread.
Ranked itemknn_recommend(const Csr& w, const Csr& user, std::uint64_t user_id, std::uint64_t n,
                         std::span<const std::int64_t> exclude_indptr, std::span<const std::int32_t> exclude_indices,
                         std::uint64_t n_items);

}  // namespace tolvex::item_knn
