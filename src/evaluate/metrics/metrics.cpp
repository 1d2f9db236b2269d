/*
 * Computes precision, recall, hit rate and NDCG at k for one predicted list. relevant_set turns
 * the relevant list into a set of distinct ids. count_hits produces the shared counts from which
 * the precision, recall and hit-rate formulas are taken. hit_rate_at_k and ndcg_at_k_impl scan the
 * predictions themselves. Long loops run in blocks of kBlock ids, with a cancel check between
 * blocks.
 */
#include "evaluate/metrics/metrics.hpp"

#include <algorithm>
#include <cmath>

#include "runtime/cancel.hpp"
#include "runtime/hash_map.hpp"

namespace tolvex::metrics {
namespace {

// Ids hashed or looked up between two checks: lists of millions are stopped inside.
constexpr std::size_t kBlock = std::size_t{1} << 15;

// The distinct relevant ids.
FlatSet<std::int32_t> relevant_set(std::span<const std::int32_t> actual) {
  FlatSet<std::int32_t> s;
  // Reserves room for the case where every relevant id is distinct.
  s.reserve(actual.size());
  cancel::in_blocks(actual.size(), kBlock, [&](std::size_t b, std::size_t e) {
    s.insert(actual.begin() + static_cast<std::ptrdiff_t>(b), actual.begin() + static_cast<std::ptrdiff_t>(e));
  });
  return s;
}

bool trivial(std::span<const std::int32_t> actual, std::span<const std::int32_t> predicted, std::uint64_t k) {
  // Any empty list or k = 0 makes every metric 0.
  return actual.empty() || predicted.empty() || k == 0;
}

// 1 / log2(i + 2) in single precision: the gain of a hit at rank position i.
inline float discount(std::uint64_t i) { return 1.0f / std::log2(static_cast<float>(i) + 2.0f); }

}  // namespace

HitCount count_hits(std::span<const std::int32_t> actual, std::span<const std::int32_t> predicted, std::uint64_t k) {
  HitCount h;
  if (trivial(actual, predicted, k)) return h;
  const auto s = relevant_set(actual);
  h.n_relevant = s.size();
  h.m = std::min<std::uint64_t>(predicted.size(), k);
  cancel::in_blocks(static_cast<std::size_t>(h.m), kBlock, [&](std::size_t b, std::size_t e) {
    // A prediction repeated at several positions counts as a hit at each of them.
    for (std::size_t i = b; i < e; ++i) h.hits += s.contains(predicted[i]) ? 1 : 0;
  });
  return h;
}

float precision_from(const HitCount& h, std::uint64_t k) {
  if (h.m == 0 || k == 0) return 0.0f;
  // Divides by k, not m. For example, 2 hits among 5 predictions at k = 10 give 0.2.
  return static_cast<float>(h.hits) / static_cast<float>(k);
}

float recall_from(const HitCount& h) {
  if (h.m == 0 || h.n_relevant == 0) return 0.0f;
  // Divides by the distinct relevant ids. For example, actual [3,3,7] and predicted [3] give 1 /
  // 2.
  return static_cast<float>(h.hits) / static_cast<float>(h.n_relevant);
}

float hit_rate_from(const HitCount& h) { return h.hits > 0 ? 1.0f : 0.0f; }

float precision_at_k(std::span<const std::int32_t> actual, std::span<const std::int32_t> predicted, std::uint64_t k) {
  return precision_from(count_hits(actual, predicted, k), k);
}

float recall_at_k(std::span<const std::int32_t> actual, std::span<const std::int32_t> predicted, std::uint64_t k) {
  return recall_from(count_hits(actual, predicted, k));
}

float hit_rate_at_k(std::span<const std::int32_t> actual, std::span<const std::int32_t> predicted, std::uint64_t k) {
  // the scan stops at the first relevant prediction
  if (trivial(actual, predicted, k)) return 0.0f;
  const auto s = relevant_set(actual);
  const std::uint64_t m = std::min<std::uint64_t>(predicted.size(), k);
  bool hit = false;
  // Leaves at the first relevant prediction, with a cancel check before each block.
  for (std::size_t b = 0; b < m && !hit; b += kBlock) {
    cancel_point();
    const std::size_t e = std::min<std::uint64_t>(m, b + kBlock);
    for (std::size_t i = b; i < e && !hit; ++i) hit = s.contains(predicted[i]);
  }
  return hit ? 1.0f : 0.0f;
}

float ndcg_at_k_impl(std::span<const std::int32_t> actual, std::span<const std::int32_t> predicted,
                     std::uint64_t k) {
  if (trivial(actual, predicted, k)) return 0.0f;
  const auto s = relevant_set(actual);
  const std::uint64_t m = std::min<std::uint64_t>(predicted.size(), k);
  float dcg = 0.0f;
  cancel::in_blocks(static_cast<std::size_t>(m), kBlock, [&](std::size_t b, std::size_t e) {
    for (std::size_t i = b; i < e; ++i)
      if (s.contains(predicted[i])) dcg += discount(i);
  });
  // The ideal list has a hit at each of the first min(|S|, m) positions. For example, actual
  // {1,2}, predicted [5,1,9] and k = 3 give dcg = 1/log2(3) ≈ 0.631 and idcg = 1 + 0.631, so the
  // score is ≈ 0.387.
  const std::uint64_t n_ideal = std::min<std::uint64_t>(s.size(), m);
  float idcg = 0.0f;
  cancel::in_blocks(static_cast<std::size_t>(n_ideal), kBlock, [&](std::size_t b, std::size_t e) {
    for (std::size_t i = b; i < e; ++i) idcg += discount(i);
  });
  return idcg != 0.0f ? dcg / idcg : 0.0f;
}

}  // namespace tolvex::metrics
