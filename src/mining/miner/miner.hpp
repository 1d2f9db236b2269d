// FPMiner's store and mining: (transaction id, item id) pairs received in chunks, grouped by
// transaction, packed on demand into a compact row-compressed matrix of the items that can be
// frequent and handed to one of the sparse miners.
#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <tuple>
#include <vector>

#include "mining/itemset/frame.hpp"
#include "runtime/views.hpp"

namespace tolvex::miner {

// Transaction id -> slot, open addressing over slot numbers (the keys live in the store's
// slot -> id column). Growing allocates the new table before touching the old one, so a failed
// allocation leaves the index as it was.
class SlotIndex {
 public:
  static constexpr std::uint32_t kEmpty = 0xFFFFFFFFu;
  // The bucket that holds key's slot, or the empty bucket where it would go.
  std::uint32_t& probe(std::int64_t key, std::span<const std::int64_t> keys);
  std::uint32_t find(std::int64_t key, std::span<const std::int64_t> keys) const;
  // Takes out the slots from `first` on (keys[first..] are their keys), whatever order they came in:
  // each one's probe path holds only slots made before it, so the index becomes what it was before them.
  void drop_from(std::uint32_t first, std::span<const std::int64_t> keys) noexcept;
  // Room for n entries without growing (at most half of the buckets used).
  void reserve(std::size_t n, std::span<const std::int64_t> keys);
  std::size_t held_bytes() const { return buckets_.capacity() * sizeof(std::uint32_t); }

 private:
  std::size_t home(std::int64_t key) const;
  std::vector<std::uint32_t> buckets_;
};

// The transaction store. Every accepted pair is kept (repeats too) as (slot, item id); a slot
// numbers a transaction in order of first arrival.
class TransactionMap {
 public:
  TransactionMap() = default;
  // Room for at least `hint` transactions up front (bounded by what a first chunk of that many
  // transactions would reasonably use; the map grows as needed after that). A hint whose table size
  // cannot be represented panics with "Hash table capacity overflow".
  explicit TransactionMap(std::uint64_t hint);

  // Stores the pairs whose item id lies in [0, n_items), in order; the caller has checked that both
  // spans have the same length. All or nothing: every allocation happens before the store changes.
  void add(std::span<const std::int64_t> txn_ids, std::span<const std::int32_t> item_ids, std::uint64_t n_items);

  std::size_t n_transactions() const { return txn_of_slot_.size(); }
  std::size_t n_pairs() const { return pair_item_.size(); }
  bool empty() const { return txn_of_slot_.empty(); }
  // Largest stored item id, or -1 when nothing is stored.
  std::int64_t max_item() const { return max_item_; }
  // The memory the store holds.
  std::size_t held_bytes() const {
    return index_.held_bytes() + txn_of_slot_.capacity() * sizeof(std::int64_t) +
           pair_slot_.capacity() * sizeof(std::uint32_t) + pair_item_.capacity() * sizeof(std::int32_t);
  }

  std::span<const std::int64_t> txn_of_slot() const { return txn_of_slot_; }
  std::span<const std::uint32_t> pair_slot() const { return pair_slot_; }
  std::span<const std::int32_t> pair_item() const { return pair_item_; }

 private:
  SlotIndex index_;
  std::vector<std::int64_t> txn_of_slot_;
  std::vector<std::uint32_t> pair_slot_;
  std::vector<std::int32_t> pair_item_;
  std::int64_t max_item_ = -1;
};

// The instance record of the FPMiner class.
struct FPMiner {
  std::optional<std::uint64_t> max_ram_bytes;
  TransactionMap transactions;
  std::uint64_t n_rows = 0;
  std::uint64_t n_items = 0;
};
inline std::size_t held_bytes(const FPMiner& m) { return m.transactions.held_bytes(); }

FPMiner fpminer_new(std::uint64_t n_items, std::optional<std::uint64_t> max_ram_mb,
                    std::optional<std::uint64_t> hint_n_transactions);
// Raises ValueError when the lengths differ; counts every pair in n_rows.
void fpminer_add_chunk(FPMiner& m, std::span<const std::int64_t> txn_ids, std::span<const std::int32_t> item_ids);
void fpminer_reset(FPMiner& m);

// min_count = max(1, ceil(min_support * t)) with a saturating conversion (NaN and negatives give 1).
std::uint64_t fpminer_min_count(double min_support, std::uint64_t n_transactions);

// The transactions as rows of compact ids: compact ids number the items whose pair count reaches
// min_count, by pair count ascending; rows follow ascending transaction id, each row ascending and
// without repeats. row_count is 0 (and indptr [0]) when the store is empty or no item qualifies.
struct CompactCsr {
  std::vector<std::uint32_t> indptr{0};
  std::vector<std::uint32_t> indices;
  std::uint64_t row_count = 0;
  std::vector<std::uint32_t> compact_to_item;
  CsrMatrix<std::uint32_t, std::uint32_t> view() const { return {indptr, indices}; }
};
CompactCsr fpminer_build_csr(const TransactionMap& transactions, std::uint64_t n_items, std::uint64_t min_count);

// (mined row count, supports, offsets, items) with the caller's item ids.
using MineResult =
    std::tuple<std::uint64_t, std::vector<std::uint64_t>, std::vector<std::uint32_t>, std::vector<std::uint32_t>>;

// miner(csr view, k, min_count, max_len, meter) -> ItemsetTable of compact ids, its tables charging
// meter.
template <class Miner>
MineResult fpminer_mine(const FPMiner& m, double min_support, std::optional<std::uint64_t> max_len, Miner&& miner) {
  if (m.transactions.empty()) return {};
  const std::uint64_t min_count = fpminer_min_count(min_support, m.transactions.n_transactions());
  CompactCsr csr = fpminer_build_csr(m.transactions, m.n_items, min_count);
  if (csr.row_count == 0) return {};
  itemset::ResultMeter meter;
  itemset::ItemsetTable t =
      meter.run([&] { return miner(csr.view(), csr.compact_to_item.size(), min_count, max_len, meter); });
  for (auto& item : t.items) item = at(csr.compact_to_item, item);
  return {csr.row_count, std::move(t.supports), std::move(t.offsets), std::move(t.items)};
}

}  // namespace tolvex::miner
