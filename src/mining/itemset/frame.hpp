// What every frequent-itemset miner shares: item counting over dense or sparse transactions, the
// count-descending item ranking, and the three-array itemset result.
#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "runtime/views.hpp"
#include "runtime/errors.hpp"

namespace tolvex::itemset {

using Csr32 = CsrMatrix<std::int32_t, std::int32_t>;

// Three-array itemset result: itemset i holds items[offsets[i] .. offsets[i+1]).
struct ItemsetTable {
  std::vector<std::uint64_t> supports;
  std::vector<std::uint32_t> offsets;
  std::vector<std::uint32_t> items;

  // An accumulator: no itemsets yet, offsets [0].
  static ItemsetTable accumulator() {
    ItemsetTable t;
    t.offsets.push_back(0);
    return t;
  }
  std::size_t size() const { return supports.size(); }
  // Appends one itemset: prefix followed by tail. Raises OverflowError when the item total would not
  // fit the 32-bit offsets.
  void push(std::uint64_t support, std::span<const std::uint32_t> prefix, std::span<const std::uint32_t> tail = {});
  // Appends another accumulator (offsets [0, ...]) after this one.
  void append(ItemsetTable&& other);
};

// The accumulators (offsets [0, ...]) one after another as one accumulator, copied in parallel.
ItemsetTable concat(std::vector<ItemsetTable>&& parts);

// Ranking of the frequent items, rank 0 the most frequent.
struct FrequentItems {
  std::vector<std::int32_t> rank_of;       // per item id: rank, or -1
  std::vector<std::uint32_t> item_of_rank;  // per rank: item id
  std::size_t k = 0;
};

// Count of each column's nonzero bytes (dense rows, chunks of 8192 rows in parallel).
std::vector<std::uint64_t> count_dense_items(const DenseTransactions& d);
// Count of each id below n_cols over all rows (repeats counted); bad offsets panic. The result has
// count_len entries (see csr_count_len): ids at or above it cannot be frequent.
template <class Off, class Id>
std::vector<std::uint64_t> count_csr_items(const CsrMatrix<Off, Id>& m, std::size_t n_cols, std::size_t count_len);
// How many item ids a sparse miner has to count: n_cols when min_count is 0 (every id is frequent),
// else only up to the largest id present, so a huge n_cols never sizes memory by itself.
// With min_count 0 every id below n_ids is frequent and gets a rank: refuses more ids than ranks can hold
// (OverflowError) before anything is sized by them.
void check_rankable(std::size_t n_ids, std::uint64_t min_count);
template <class Off, class Id>
std::size_t csr_count_len(const CsrMatrix<Off, Id>& m, std::size_t n_cols, std::uint64_t min_count);
// Items whose count reaches min_count, ordered by count descending (ties: ascending id for at most
// 20 items). Returns nothing when no item is frequent.
std::optional<FrequentItems> rank_frequent_items(std::vector<std::uint64_t>&& counts, std::uint64_t min_count,
                                                 std::size_t n_items);
// Orders (key, value) pairs by key descending: stable insertion sort for at most 20, else unstable.
void sort_by_count_desc(std::vector<std::pair<std::uint32_t, std::uint64_t>>& pairs);
// Sorts a short list ascending: insertion sort for at most 20 entries, else unstable sort.
void sort_small_ascending(std::span<std::uint32_t> v);

// Transactions rewritten as ascending, distinct ranks, in row order; rows without a frequent item
// are left out.
struct RankLists {
  std::vector<std::uint32_t> ranks;
  std::vector<std::uint64_t> offsets{0};
  std::size_t n_rows() const { return offsets.size() - 1; }
  std::span<const std::uint32_t> row(std::size_t i) const {
    return {ranks.data() + offsets[i], static_cast<std::size_t>(offsets[i + 1] - offsets[i])};
  }
};
// Rank lists of consecutive chunks of rows joined in order (copied in parallel).
RankLists join_rank_lists(std::vector<RankLists>&& parts);
// Dense rows as rank lists (fixed chunks of rows in parallel, joined in row order).
RankLists rank_lists_from_dense(const DenseTransactions& d, const FrequentItems& f);
// Sparse rows as rank lists: ids out of range or not frequent skipped, a repeated id kept once; bad
// offsets panic.
template <class Off, class Id>
RankLists rank_lists_from_csr(const CsrMatrix<Off, Id>& m, const FrequentItems& f);

ItemsetTable pack_itemsets(std::vector<std::pair<std::uint64_t, std::vector<std::uint32_t>>>&& list);

// Dense input rules of the _from_dense miners: true when there is nothing to mine; refuses a
// non-empty array that is not C-contiguous.
bool dense_empty_or_checked(const DenseTransactions& d);

}  // namespace tolvex::itemset
