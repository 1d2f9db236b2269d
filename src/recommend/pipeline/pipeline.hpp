// The batch recommendation pipeline: several latent-factor retrievers propose their best unexcluded
// items for every user, the proposals are merged per user, optionally rescored by a reranker factor
// model, and cut to the best top_k. No Python here.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "recommend/topk/topk.hpp"

namespace tolvex::pipeline {

// How the scores of one item proposed by several retrievers combine: code 0 the maximum (NaN
// scores ignored), code 2 the mean over the lists that hold it, any other code the sum.
enum class MergeStrategy { Max, Sum, Mean };
inline MergeStrategy merge_strategy_from_code(std::uint8_t code) {
  return code == 0 ? MergeStrategy::Max : (code == 2 ? MergeStrategy::Mean : MergeStrategy::Sum);
}

// One retriever's flat row-major factor buffers: n_users x k user rows, n_items x k item rows.
struct Retriever {
  std::span<const float> user;
  std::span<const float> item;
  std::uint64_t n_items = 0;
  std::uint64_t k = 0;
};

// A pipeline candidate.
struct RetrievedItem {
  std::uint32_t item;
  float score;
};

// Every user's candidate list from one retriever: user u's list, best first, is
// items[offsets[u], offsets[u + 1]).
struct Retrieval {
  std::vector<std::size_t> offsets;  // n_users + 1
  std::vector<RetrievedItem> items;
  std::span<const RetrievedItem> user(std::size_t u) const {
    return std::span<const RetrievedItem>(items).subspan(offsets[u], offsets[u + 1] - offsets[u]);
  }
};

// The retrieve_k best items of every user for one retriever (exclusion row u of the exclusion
// matrix skipped), on the pool. The factor buffers must hold n_users x k and n_items x k values
// (checked: the failed size assertion panics).
Retrieval pipeline_retrieve(const Retriever& r, std::uint64_t n_users, std::uint64_t retrieve_k,
                            std::span<const std::int64_t> exclude_indptr, std::span<const std::int32_t> exclude_indices);

struct Reranker {
  std::span<const float> user;  // flat row-major, rows of k values
  std::span<const float> item;
  std::uint64_t k = 0;
  std::uint64_t n_items = 0;  // items with this id or above score -inf
};

struct MergeSettings {
  MergeStrategy strategy = MergeStrategy::Sum;
  std::optional<Reranker> reranker;  // absent: no user is reranked
  std::uint64_t top_k = 0;
};

// User u's final list: its candidate lists merged, reranked when u has a full reranker row, and cut
// to top_k, best first, appended to out (scratch is reused between calls).
void pipeline_merge_rerank_user(std::size_t u, std::span<const Retrieval> retrievals, const MergeSettings& settings,
                                std::vector<topk::ScoredItem>& scratch, std::vector<topk::ScoredItem>& out);

// The rerank dot product: products in index order, summed left to right in blocks of eight, each
// block sum added to a running total from 0, then the remaining products one at a time.
float rerank_dot(const float* a, const float* b, std::size_t k);

struct Recommendations {
  std::vector<std::int32_t> users;
  std::vector<std::int32_t> items;
  std::vector<float> scores;
};

// The whole pipeline for users 0 .. n_users - 1. Retriever r takes user[r], item[r], n_items[r] and
// k[r]; one of the last three lists shorter than user ends the call with the index panic when
// retriever r = its length is reached.
Recommendations pipeline_batch_recommend(std::span<const std::span<const float>> user_factors,
                                         std::span<const std::span<const float>> item_factors, std::uint64_t n_users,
                                         std::span<const std::uint64_t> n_items, std::span<const std::uint64_t> k,
                                         std::uint64_t top_k, std::uint64_t retrieve_k, std::uint8_t merge_code,
                                         std::span<const std::int64_t> exclude_indptr,
                                         std::span<const std::int32_t> exclude_indices,
                                         std::optional<Reranker> reranker);

}  // namespace tolvex::pipeline
