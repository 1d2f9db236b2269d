// Pipeline retrieval (one retriever at a time, every user on the pool), the per-user merge and
// rerank, and the assembly of the flat result.
#include "recommend/pipeline/pipeline.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "recommend/als/als.hpp"
#include "runtime/errors.hpp"
#include "runtime/hash_map.hpp"
#include "runtime/pool.hpp"

namespace tolvex::pipeline {
namespace {

constexpr std::size_t kUsersPerTask = 64;
constexpr float kNegInf = -std::numeric_limits<float>::infinity();

void assert_size(std::size_t len, std::uint64_t rows, std::uint64_t k) {
  std::uint64_t want;
  if (__builtin_mul_overflow(rows, k, &want) || want != len)
    panic("assertion failed: factor matrix holds rows * k values");
}

}  // namespace

Retrieval pipeline_retrieve(const Retriever& r, std::uint64_t n_users, std::uint64_t retrieve_k,
                            std::span<const std::int64_t> exclude_indptr,
                            std::span<const std::int32_t> exclude_indices) {
  // the score buffer of one retriever would hold n_users x n_items floats: its byte count must be
  // representable even though the scores are streamed a tile at a time instead of stored
  const std::uint64_t cells = n_users * r.n_items;  // wrapping, as the byte count of the buffer
  if (cells > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) / sizeof(float))
    panic_capacity_overflow();
  std::uint64_t exact;
  if (__builtin_mul_overflow(n_users, r.n_items, &exact)) panic("assertion failed: n_users * n_items fits 64 bits");
  assert_size(r.user.size(), n_users, r.k);
  assert_size(r.item.size(), r.n_items, r.k);
  Retrieval out;
  const auto nu = static_cast<std::size_t>(n_users);
  // the first user whose exclusion row has no end offset, reported before any work is spread out
  if (nu > 0 && exclude_indptr.size() <= nu) panic_index(exclude_indptr.size(), exclude_indptr.size());
  als::RankedAll ranked = als::als_recommend_all(r.user, nu, static_cast<std::size_t>(r.k), r.item,
                                                 static_cast<std::size_t>(r.n_items), retrieve_k, exclude_indptr,
                                                 exclude_indices);
  // every user's list of retrieve_k: tens of millions of entries are gathered between checks
  constexpr std::size_t kBlock = cancel::Meter::kUnits;
  cancel::resize_checked(out.offsets, nu + 1);
  cancel::in_blocks(ranked.users.size(), kBlock, [&](std::size_t b, std::size_t e) {
    for (std::size_t t = b; t < e; ++t) ++out.offsets[static_cast<std::size_t>(ranked.users[t]) + 1];
  });
  cancel::in_blocks(nu, kBlock, [&](std::size_t b, std::size_t e) {
    for (std::size_t u = b; u < e; ++u) out.offsets[u + 1] += out.offsets[u];
  });
  out.items.resize(ranked.items.size());
  cancel::in_blocks(ranked.items.size(), kBlock, [&](std::size_t b, std::size_t e) {
    for (std::size_t t = b; t < e; ++t) out.items[t] = {static_cast<std::uint32_t>(ranked.items[t]), ranked.scores[t]};
  });
  return out;
}

float rerank_dot(const float* a, const float* b, std::size_t k) {
  float total = 0.0f;
  std::size_t d = 0;
  for (; d + 8 <= k; d += 8) {
    float block = a[d] * b[d];
    for (std::size_t j = 1; j < 8; ++j) block = block + a[d + j] * b[d + j];
    total = total + block;
  }
  for (; d < k; ++d) total = total + a[d] * b[d];
  return total;
}

void pipeline_merge_rerank_user(std::size_t u, std::span<const Retrieval> retrievals, const MergeSettings& settings,
                                std::vector<topk::ScoredItem>& list, std::vector<topk::ScoredItem>& out) {
  list.clear();
  // a user's lists hold retrieve_k entries each, and a rerank costs k per entry: counted
  cancel::Meter stops;
  // Merge. One retriever: its list as it stands (already best first).
  bool sorted = false;
  if (retrievals.size() == 1) {
    stops.add(retrievals[0].user(u).size());
    for (const RetrievedItem& c : retrievals[0].user(u)) list.push_back({c.score, c.item});
    sorted = true;
  } else {
    struct Entry {
      float score;
      float count;
    };
    std::size_t total = 0;
    for (const Retrieval& r : retrievals) total += r.user(u).size();
    if (total != 0) {
      FlatMap<std::uint32_t, Entry> merged;
      merged.reserve(total);
      const float initial = settings.strategy == MergeStrategy::Max ? kNegInf : 0.0f;
      for (const Retrieval& r : retrievals)
        for (const RetrievedItem& c : r.user(u)) {
          stops.add(8);
          Entry& e = merged.try_emplace(c.item, Entry{initial, 0.0f}).first->second;
          if (settings.strategy == MergeStrategy::Max) {
            if (c.score > e.score) e.score = c.score;
          } else {
            e.score = e.score + c.score;
          }
          e.count = e.count + 1.0f;
        }
      list.reserve(merged.size());
      for (const auto& [item, e] : merged)
        list.push_back({settings.strategy == MergeStrategy::Mean ? e.score / e.count : e.score, item});
    }
  }
  // Rerank: the reranker's scores replace the merged ones, for users with a full reranker row.
  if (settings.reranker && !list.empty()) {
    const Reranker& rr = *settings.reranker;
    std::uint64_t need;
    if (rr.k != 0 && !__builtin_mul_overflow(static_cast<std::uint64_t>(u) + 1, rr.k, &need) && need <= rr.user.size()) {
      const std::size_t k = static_cast<std::size_t>(rr.k);
      const float* urow = rr.user.data() + u * k;
      for (topk::ScoredItem& c : list) {
        stops.add(k + 1);
        if (c.id >= rr.n_items) {
          c.score = kNegInf;
          continue;
        }
        const std::size_t start = checked_mul(c.id, k);
        check_range(start, checked_add(start, k), rr.item.size());
        c.score = rerank_dot(urow, rr.item.data() + start, k);
      }
      sorted = false;
    }
  }
  // Cut to the best top_k (a list already best first needs no selection).
  const std::size_t n = settings.top_k < list.size() ? static_cast<std::size_t>(settings.top_k) : list.size();
  if (!sorted) topk::select_top_n(list, n);
  out.insert(out.end(), list.begin(), list.begin() + static_cast<std::ptrdiff_t>(n));
}

Recommendations pipeline_batch_recommend(std::span<const std::span<const float>> user_factors,
                                         std::span<const std::span<const float>> item_factors, std::uint64_t n_users,
                                         std::span<const std::uint64_t> n_items, std::span<const std::uint64_t> k,
                                         std::uint64_t top_k, std::uint64_t retrieve_k, std::uint8_t merge_code,
                                         std::span<const std::int64_t> exclude_indptr,
                                         std::span<const std::int32_t> exclude_indices,
                                         std::optional<Reranker> reranker) {
  Recommendations rec;
  const std::size_t n_retrievers = user_factors.size();
  if (n_retrievers == 0) return rec;  // every user's list is empty
  std::vector<Retrieval> retrievals;
  retrievals.reserve(n_retrievers);
  for (std::size_t r = 0; r < n_retrievers; ++r) {
    if (r >= item_factors.size()) panic_index(item_factors.size(), item_factors.size());
    if (r >= n_items.size()) panic_index(n_items.size(), n_items.size());
    if (r >= k.size()) panic_index(k.size(), k.size());
    const Retriever ret{user_factors[r], item_factors[r], n_items[r], k[r]};
    retrievals.push_back(pipeline_retrieve(ret, n_users, retrieve_k, exclude_indptr, exclude_indices));
  }
  // every user exists in the retrieval results, so n_users is bounded by their size from here on
  const auto nu = static_cast<std::size_t>(n_users);
  MergeSettings settings{merge_strategy_from_code(merge_code), std::move(reranker), top_k};
  if (settings.reranker && (settings.reranker->k == 0 || settings.reranker->user.empty())) settings.reranker.reset();
  struct Block {
    std::vector<std::size_t> counts;
    std::vector<topk::ScoredItem> items;
  };
  const std::size_t n_blocks = (nu + kUsersPerTask - 1) / kUsersPerTask;
  std::vector<Block> blocks = pool::collect<Block>(n_blocks, [&](std::size_t b) {
    Block out;
    std::vector<topk::ScoredItem> scratch;
    const std::size_t u0 = b * kUsersPerTask, u1 = std::min(nu, u0 + kUsersPerTask);
    out.counts.reserve(u1 - u0);
    for (std::size_t u = u0; u < u1; ++u) {
      const std::size_t before = out.items.size();
      pipeline_merge_rerank_user(u, retrievals, settings, scratch, out.items);
      out.counts.push_back(out.items.size() - before);
    }
    return out;
  });
  retrievals = {};
  std::size_t total = 0;
  for (const Block& b : blocks) total += b.items.size();
  rec.users.reserve(total);
  rec.items.reserve(total);
  rec.scores.reserve(total);
  for (std::size_t b = 0; b < n_blocks; ++b) {
    const std::size_t u0 = b * kUsersPerTask;
    for (std::size_t q = 0; q < blocks[b].counts.size(); ++q)
      rec.users.insert(rec.users.end(), blocks[b].counts[q], static_cast<std::int32_t>(u0 + q));
    for (const topk::ScoredItem& c : blocks[b].items) {
      rec.items.push_back(static_cast<std::int32_t>(c.id));
      rec.scores.push_back(c.score);
    }
    blocks[b] = Block{};
  }
  return rec;
}

}  // namespace tolvex::pipeline
