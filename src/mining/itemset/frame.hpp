// What every frequent-itemset miner shares: item counting over dense or sparse transactions, the
// count-descending item ranking, and the three-array itemset result.
#pragma once
#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "runtime/views.hpp"
#include "runtime/errors.hpp"

namespace tolvex::itemset {

using Csr32 = CsrMatrix<std::int32_t, std::int32_t>;

// The memory that the itemset tables of one call hold, shared by the parallel tasks that build them:
// a table charges its buffers before they grow and releases them when it is freed. The budget is
// that of ResultBudget: the memory available when the tables first hold a few megabytes. A table
// that would pass it, or whose large growth would not fit beside what the process holds by then,
// raises MemoryError ("cannot hold the result: it needs more than the {} bytes that were available")
// instead of growing, and the call unwinds.
class ResultMeter {
 public:
  ResultMeter() = default;
  ResultMeter(const ResultMeter&) = delete;
  ResultMeter& operator=(const ResultMeter&) = delete;

  // Raises MemoryError when `bytes` more do not fit (nothing is charged then).
  void charge(std::size_t bytes);
  // Charges without the check (bytes already allocated).
  void add(std::size_t bytes) noexcept { held_.fetch_add(bytes, std::memory_order_relaxed); }
  void release(std::size_t bytes) noexcept { held_.fetch_sub(bytes, std::memory_order_relaxed); }
  // Raises the MemoryError of a result that does not fit (a table's growth the allocator refused).
  [[noreturn]] void refuse();

  // Runs f(), the search that fills the tables. A failed allocation once the tables have held a
  // quarter of the budget or more is the result's: it raises the result's MemoryError (the memory
  // ran out as the result grew, wherever the last request came from).
  template <class F>
  decltype(auto) run(F&& f) {
    try {
      return f();
    } catch (const std::bad_alloc&) {
      if (held_much()) refuse();
      throw;
    }
  }

 private:
  // A charge this large also checks the memory the process holds now (fits_beside).
  static constexpr std::size_t kRecheck = std::size_t{4} << 20;
  bool fits_beside(std::size_t before, std::size_t bytes) const;
  bool held_much() const;

  std::atomic<std::size_t> held_{0};
  std::atomic<std::size_t> peak_{0};  // the most held_ was after a checked charge
  std::once_flag read_;
  std::size_t limit_ = 0;  // set once held_ first passes ResultBudget::kUnchecked
};

// Three-array itemset result: itemset i holds items[offsets[i] .. offsets[i+1]). A table made with a
// meter charges it for its buffers' capacity; every buffer grows through reserve_more.
struct ItemsetTable {
  std::vector<std::uint64_t> supports;
  std::vector<std::uint32_t> offsets;
  std::vector<std::uint32_t> items;

  ItemsetTable() = default;
  ItemsetTable(ItemsetTable&& o) noexcept
      : supports(std::move(o.supports)), offsets(std::move(o.offsets)), items(std::move(o.items)), meter_(o.meter_),
        held_(std::exchange(o.held_, 0)) {}
  ItemsetTable& operator=(ItemsetTable&& o) noexcept {
    if (this != &o) {
      release();
      supports = std::move(o.supports);
      offsets = std::move(o.offsets);
      items = std::move(o.items);
      meter_ = o.meter_;
      held_ = std::exchange(o.held_, 0);
    }
    return *this;
  }
  ~ItemsetTable() { release(); }

  // An accumulator: no itemsets yet, offsets [0]; charges `meter` when given.
  static ItemsetTable accumulator(ResultMeter* meter = nullptr);
  // An empty accumulator charging the same meter (a part built beside this table).
  ItemsetTable part() const { return accumulator(meter_); }
  ResultMeter* meter() const { return meter_; }

  std::size_t size() const { return supports.size(); }
  // Appends one itemset: prefix followed by tail. Raises OverflowError when the item total would not
  // fit the 32-bit offsets.
  void push(std::uint64_t support, std::span<const std::uint32_t> prefix, std::span<const std::uint32_t> tail = {});
  // Appends another accumulator (offsets [0, ...]) after this one.
  void append(ItemsetTable&& other);
  // Room for `sets` more itemsets holding `n_items` more items in all (a buffer that grows at least
  // doubles), charged to the meter before anything is allocated.
  void reserve_more(std::size_t sets, std::size_t n_items);

 private:
  std::size_t capacity_bytes() const;
  // Brings the meter's share of this table from held_ + charged to what the buffers now hold.
  void settle(std::size_t charged) noexcept;
  void release() noexcept {
    if (meter_ && held_) meter_->release(held_);
    held_ = 0;
  }
  ResultMeter* meter_ = nullptr;
  std::size_t held_ = 0;  // bytes this table has charged to meter_
};

// The accumulators (offsets [0, ...]) one after another as one accumulator, copied in parallel; the
// joined table charges the parts' meter.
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
