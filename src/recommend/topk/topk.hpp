// Top-n selection shared by every recommender: candidates are (score, id) pairs, the n best are
// brought to the front by a worst-case linear partial selection and only those are sorted.
// Recommenders that score many candidates per query feed them through StreamTopN, which keeps only
// what can still make the top n and finishes with the same selection.
//
// Ordering: a ranks before b when a.score > b.score. NaN scores rank below every number (and are
// equal to one another), so the order stays a strict weak order whatever the scores hold.
#pragma once
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "runtime/cancel.hpp"
#include "runtime/hash_map.hpp"

namespace tolvex::topk {

struct ScoredItem {
  float score;
  std::uint32_t id;
};

// True when a ranks strictly before b (higher score; any number before NaN).
inline bool ranks_before(const ScoredItem& a, const ScoredItem& b) {
  return !std::isnan(a.score) && (std::isnan(b.score) || a.score > b.score);
}

// Reorders items so that position k-1 holds an entry a full sort could put there, nothing before it
// ranks after it and nothing after it ranks before it. Requires 1 <= k <= items.size().
void partition_top_k(std::span<ScoredItem> items, std::size_t k);

// Sorts best first (not stable).
void sort_scored_desc(std::span<ScoredItem> items);

// Windows longer than this are partitioned with stop checks inside (and sorted with
// cancel::sort_checked).
inline constexpr std::size_t kUncheckedLength = std::size_t{1} << 16;

// The top-n selection: moves the n' = min(n, size) best entries to the front, best first, and
// returns n'. The rest of the vector is left in an unspecified order.
std::size_t select_top_n(std::span<ScoredItem> items, std::uint64_t n);

// The ids of one row of an exclusion matrix. Ids are taken as their unsigned 32-bit pattern, so a
// negative id never matches a candidate below 2^31.
class ExclusionSet {
 public:
  ExclusionSet() = default;
  ExclusionSet(std::span<const std::int32_t> ids) {  // NOLINT
    set_.reserve(ids.size());
    // a row of millions of ids takes a while to hash: checked between blocks
    cancel::in_blocks(ids.size(), cancel::block_for(8), [&](std::size_t b, std::size_t e) {
      for (std::size_t i = b; i < e; ++i) set_.insert(static_cast<std::uint32_t>(ids[i]));
    });
  }
  bool empty() const { return set_.empty(); }
  bool contains(std::uint32_t id) const { return set_.contains(id); }

 private:
  FlatSet<std::uint32_t> set_;
};

// Refuses, before any user is ranked, an all-users result (user ids, item ids, scores) of
// n_users x min(n, n_items) entries that the memory budget cannot hold (exclusions can only make
// it smaller): MemoryError naming the result and its size.
void ensure_all_users_result_fits(std::size_t n_users, std::size_t n_items, std::uint64_t n);

// The two offsets of row u of an exclusion matrix (u, then u + 1, inside indptr: index panic), as
// unsigned sizes, not yet checked against the index array.
std::pair<std::size_t, std::size_t> exclusion_offsets(std::span<const std::int64_t> indptr, std::uint64_t u);

// Row u of an exclusion matrix, checked in this order: u and u + 1 inside indptr (index panic), then
// the range against the index array (range start, range end, then order panic).
std::pair<std::size_t, std::size_t> exclusion_row(std::span<const std::int64_t> indptr, std::size_t n_indices,
                                                  std::uint64_t u);

// Streaming top-n over score rows offered in ascending id order. Once the buffer has filled up, it
// is cut back to the n' best and the n'-th best score becomes a threshold: a later candidate enters
// only when it ranks strictly before it, so most scores cost one comparison and the exclusion row
// (sorted, without repeats) is searched only for those few. The buffer never holds more than
// 2n' + 32 entries nor more than the candidate count, so its room follows what can be produced.
// finish() runs the top-n selection on what is left: the result is a valid top-n of every offered,
// non-excluded candidate under the ranking order.
class StreamTopN {
 public:
  // n: the count asked for; m: the number of ids that will be offered.
  void reset(std::uint64_t n, std::size_t m, std::span<const std::uint32_t> excluded_sorted);
  void offer(const float* scores, std::size_t len, std::uint32_t id0);
  // The n' best, best first.
  std::span<const ScoredItem> finish();

 private:
  bool take(float s, std::uint32_t id);
  std::vector<ScoredItem> buf_;
  std::span<const std::uint32_t> excluded_;
  std::size_t k_ = 0, cap_ = 0;
  float thr_ = 0.0f;
  bool have_thr_ = false;
};

// The top-n selection of items, split into the two result vectors (ids as int32, scores), best first.
struct RankedIds {
  std::vector<std::int32_t> ids;
  std::vector<float> scores;
};
RankedIds rank_top_n(std::span<ScoredItem> items, std::uint64_t n);

// Sorts ids (as their unsigned 32-bit pattern) ascending and drops repeats, in place; returns the
// new length.
std::size_t sort_unique_ids(std::span<std::uint32_t> ids);

// The all-users result: per-task blocks (structs with users, items and scores vectors) appended in
// order into one block, each block released once copied; the result is reserved once.
template <class Block>
Block concat_blocks(std::vector<Block>& blocks) {
  std::size_t total = 0;
  for (const auto& b : blocks) total += b.items.size();
  Block all;
  all.users.reserve(total);
  all.items.reserve(total);
  all.scores.reserve(total);
  for (auto& b : blocks) {
    all.users.insert(all.users.end(), b.users.begin(), b.users.end());
    all.items.insert(all.items.end(), b.items.begin(), b.items.end());
    all.scores.insert(all.scores.end(), b.scores.begin(), b.scores.end());
    b = Block{};
  }
  return all;
}

// Appends (scores[i], i) for every i not in the exclusion set (the set is not asked when empty).
void collect_candidates(std::span<const float> scores, const ExclusionSet& exclude, std::vector<ScoredItem>& out);

}  // namespace tolvex::topk
