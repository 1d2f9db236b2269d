// Scoring one trained factor model on one fold: precision, recall, NDCG and hit rate at k, averaged
// over the distinct test users, each user's training items excluded from its ranking.
#pragma once
#include <array>
#include <cstdint>
#include <span>

namespace tolvex::cv {

// precision, recall, NDCG, hit rate
using RankingScores = std::array<float, 4>;

// user_factors: n_users x factors (row-major), item_factors: n_items x factors. Test pair j is
// (test_users[j], test_items[j]); pairs past the shorter list are ignored. train_indptr/train_items
// are the fold's training rows (one per user), the exclusion rows of the ranking.
RankingScores evaluate_fold(std::span<const float> user_factors, std::span<const float> item_factors,
                            std::uint64_t n_items, std::uint64_t factors, std::span<const std::int32_t> test_users,
                            std::span<const std::int32_t> test_items, std::span<const std::int64_t> train_indptr,
                            std::span<const std::int32_t> train_items, std::uint64_t k);

}  // namespace tolvex::cv
