// Ranking metrics at k of one predicted list against a list of relevant ids. Scores are computed in
// single precision. Fold evaluation calls the same routines once per test user.
#pragma once
#include <cstdint>
#include <span>

namespace tolvex::metrics {

// What the four metrics are made of: the relevant ids (distinct), the positions looked at
// m = min(len(predicted), k) and the hits among them (a repeated prediction counts at each position).
struct HitCount {
  std::uint64_t n_relevant = 0;
  std::uint64_t m = 0;
  std::uint64_t hits = 0;
};

// Counts hits; all zero when actual or predicted is empty or k is 0.
HitCount count_hits(std::span<const std::int32_t> actual, std::span<const std::int32_t> predicted, std::uint64_t k);

// hits / k, hits / |S| and 1.0 / 0.0 on the counts of count_hits (0.0 for empty input or k = 0).
float precision_from(const HitCount& h, std::uint64_t k);
float recall_from(const HitCount& h);
float hit_rate_from(const HitCount& h);

float precision_at_k(std::span<const std::int32_t> actual, std::span<const std::int32_t> predicted, std::uint64_t k);
float recall_at_k(std::span<const std::int32_t> actual, std::span<const std::int32_t> predicted, std::uint64_t k);
float hit_rate_at_k(std::span<const std::int32_t> actual, std::span<const std::int32_t> predicted, std::uint64_t k);

// Binary-relevance NDCG: DCG over the first m predictions (1 / log2(i + 2) per hit at position i),
// divided by the ideal DCG of min(|S|, m) hits.
float ndcg_at_k_impl(std::span<const std::int32_t> actual, std::span<const std::int32_t> predicted,
                     std::uint64_t k);

}  // namespace tolvex::metrics
