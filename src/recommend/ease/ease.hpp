// Scoring with an EASE item-item weight matrix: a candidate's score is the weighted sum of the
// weights it receives from the user's history items; the n best non-excluded items are returned.
#pragma once
#include <cstdint>
#include <span>
#include <vector>

#include "recommend/topk/topk.hpp"

namespace tolvex::ease {

using Ranked = topk::RankedIds;

// One user's history row: item ids and their values, read in this order.
struct History {
  std::span<const std::int32_t> ids;
  std::span<const float> values;
};

// One ScoredItem per candidate (ids 0 .. r-1 not excluded), in ascending id order. weights is the
// r x r row-major matrix; row i holds the weights item i receives from every item. Score i is
// sum_k values[k] * weights[i, ids[k]] in float32, in history order. weights must hold r * r values.
// A history id outside [0, r) panics when there is at least one candidate.
std::vector<topk::ScoredItem> ease_score_candidates(std::size_t r, std::span<const float> weights,
                                                    const History& history, const topk::ExclusionSet& exclude);

// The body of ease_recommend_items after conversion: exclusion row, history row, scoring, top n.
// A weights matrix that is not square raises ValueError (after the row checks).
Ranked ease_recommend(std::span<const float> weights, std::size_t rows, std::size_t cols,
                      std::span<const std::int64_t> user_indptr, std::span<const std::int32_t> user_indices,
                      std::span<const float> user_data, std::uint64_t user_id, std::uint64_t n,
                      std::span<const std::int64_t> exclude_indptr, std::span<const std::int32_t> exclude_indices);

}  // namespace tolvex::ease
