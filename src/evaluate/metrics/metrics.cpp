#include "evaluate/metrics/metrics.hpp"

#include <algorithm>
#include <cmath>

#include "runtime/hash_map.hpp"

namespace tolvex::metrics {
namespace {

// The distinct relevant ids.
FlatSet<std::int32_t> relevant_set(std::span<const std::int32_t> actual) {
  FlatSet<std::int32_t> s;
  s.reserve(actual.size());
  s.insert(actual.begin(), actual.end());
  return s;
}

bool trivial(std::span<const std::int32_t> actual, std::span<const std::int32_t> predicted, std::uint64_t k) {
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
  for (std::uint64_t i = 0; i < h.m; ++i) h.hits += s.contains(predicted[i]) ? 1 : 0;
  return h;
}

float precision_from(const HitCount& h, std::uint64_t k) {
  if (h.m == 0 || k == 0) return 0.0f;
  return static_cast<float>(h.hits) / static_cast<float>(k);
}

float recall_from(const HitCount& h) {
  if (h.m == 0 || h.n_relevant == 0) return 0.0f;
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
  for (std::uint64_t i = 0; i < m; ++i)
    if (s.contains(predicted[i])) return 1.0f;
  return 0.0f;
}

float ndcg_at_k_impl(std::span<const std::int32_t> actual, std::span<const std::int32_t> predicted,
                     std::uint64_t k) {
  if (trivial(actual, predicted, k)) return 0.0f;
  const auto s = relevant_set(actual);
  const std::uint64_t m = std::min<std::uint64_t>(predicted.size(), k);
  float dcg = 0.0f;
  for (std::uint64_t i = 0; i < m; ++i)
    if (s.contains(predicted[i])) dcg += discount(i);
  const std::uint64_t n_ideal = std::min<std::uint64_t>(s.size(), m);
  float idcg = 0.0f;
  for (std::uint64_t i = 0; i < n_ideal; ++i) idcg += discount(i);
  return idcg != 0.0f ? dcg / idcg : 0.0f;
}

}  // namespace tolvex::metrics
