// Top-n selection shared by every recommender: candidates are (score, id) pairs, the n best are
// brought to the front by a worst-case linear partial selection and only those are sorted.
//
// Ordering: a ranks before b when a.score > b.score. NaN scores rank below every number (and are
// equal to one another), so the order stays a strict weak order whatever the scores hold.
#pragma once
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include <absl/container/flat_hash_set.h>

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
    for (std::int32_t v : ids) set_.insert(static_cast<std::uint32_t>(v));
  }
  bool empty() const { return set_.empty(); }
  bool contains(std::uint32_t id) const { return set_.contains(id); }

 private:
  absl::flat_hash_set<std::uint32_t> set_;
};

// The two offsets of row u of an exclusion matrix (u, then u + 1, inside indptr: index panic), as
// unsigned sizes, not yet checked against the index array.
std::pair<std::size_t, std::size_t> exclusion_offsets(std::span<const std::int64_t> indptr, std::uint64_t u);

// Row u of an exclusion matrix, checked in this order: u and u + 1 inside indptr (index panic), then
// the range against the index array (range start, range end, then order panic).
std::pair<std::size_t, std::size_t> exclusion_row(std::span<const std::int64_t> indptr, std::size_t n_indices,
                                                  std::uint64_t u);

// Appends (scores[i], i) for every i not in the exclusion set (the set is not asked when empty).
void collect_candidates(std::span<const float> scores, const ExclusionSet& exclude, std::vector<ScoredItem>& out);

}  // namespace tolvex::topk
