/*
 * Scores one fold. It groups the test pairs by user and ranks items for each distinct user from
 * the trained factors, passing that user's range of training items to the ranking. It counts hits
 * against the held-out items and averages precision, recall, NDCG and hit rate over the distinct
 * users.
 */
#include "evaluate/cross_validate/evaluate.hpp"

#include <algorithm>
#include <vector>

#include "recommend/als/als.hpp"
#include "evaluate/metrics/metrics.hpp"
#include "runtime/errors.hpp"
#include "runtime/hash_map.hpp"
#include "runtime/pool.hpp"

namespace tolvex::cv {

RankingScores evaluate_fold(std::span<const float> user_factors, std::span<const float> item_factors,
                            std::uint64_t n_items, std::uint64_t factors, std::span<const std::int32_t> test_users,
                            std::span<const std::int32_t> test_items, std::span<const std::int64_t> train_indptr,
                            std::span<const std::int32_t> train_items, std::uint64_t k) {
  // Pairs beyond the shorter of the two spans are ignored; with no pairs every score is zero.
  const std::size_t n_pairs = std::min(test_users.size(), test_items.size());
  if (n_pairs == 0) return {0.0f, 0.0f, 0.0f, 0.0f};

  FlatMap<std::int32_t, std::vector<std::int32_t>> groups;
  // Walks the pairs in chunks of 2^16 = 65,536; a repeated (user, item) pair appears twice in that
  // user's actual list.
  cancel::in_blocks(n_pairs, std::size_t{1} << 16, [&](std::size_t b, std::size_t e) {  // a fold of millions
    for (std::size_t j = b; j < e; ++j) groups[test_users[j]].push_back(test_items[j]);
  });
  std::vector<std::pair<std::int32_t, const std::vector<std::int32_t>*>> users;
  users.reserve(groups.size());
  // Pointers into the map's vectors stay usable because groups is not changed after this loop.
  for (const auto& [u, actual] : groups) users.emplace_back(u, &actual);

  // One ranking per distinct user, in parallel; the per-user scores are summed afterwards in the
  // users' (hash-map) order.
  const std::vector<RankingScores> per_user = pool::collect<RankingScores>(users.size(), [&](std::size_t i) {
    // A negative id widens to a huge index, e.g. -1 becomes 2^64 - 1, and fails check_index.
    const auto u = static_cast<std::size_t>(static_cast<std::uint64_t>(static_cast<std::int64_t>(users[i].first)));
    check_index(u, train_indptr.size());
    // u + 1 is checked too because the end offset reads train_indptr[u + 1].
    check_index(u + 1, train_indptr.size());
    // negative offsets widen to huge values and fail the range check of the ranking
    const auto start = static_cast<std::uint64_t>(train_indptr[u]);
    const auto end = static_cast<std::uint64_t>(train_indptr[u + 1]);
    const als::Ranked ranked =
        als::als_recommend_for_user(user_factors, item_factors, u, n_items, factors, k, train_items, start, end);
    const std::span<const std::int32_t> actual(*users[i].second);
    const metrics::HitCount h = metrics::count_hits(actual, ranked.ids, k);
    return RankingScores{metrics::precision_from(h, k), metrics::recall_from(h), 
                         metrics::ndcg_at_k_impl(actual, ranked.ids, k), metrics::hit_rate_from(h)};
  });

  RankingScores sum{0.0f, 0.0f, 0.0f, 0.0f};
  for (const RankingScores& s : per_user)
    for (std::size_t l = 0; l < 4; ++l) sum[l] += s[l];
  // Averages over distinct users, not pairs: users with ndcg 0.5 and 0.1 give 0.3 whatever their
  // test counts; users is non-empty here since n_pairs > 0.
  const auto n_users = static_cast<float>(users.size());
  for (float& v : sum) v /= n_users;
  return sum;
}

}  // namespace tolvex::cv
