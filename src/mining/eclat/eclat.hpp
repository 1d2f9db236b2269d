// ECLAT: every frequent itemset, depth first over equivalence classes of row bitsets. Each frequent
// item is one parallel task; a task's itemsets come out in pre-order (an itemset, then all its
// extensions), and the tasks' results are concatenated in rank order of their first item.
//
// The class machinery here (operands, members, the class split, the first-level classes) also
// serves NegFIN.
#pragma once
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <vector>

#include "mining/eclat/tidbitset.hpp"
#include "mining/itemset/frame.hpp"
#include "runtime/pool.hpp"

namespace tolvex::eclat {

// A member of an equivalence class: the item that extends the class prefix (and its rank), the rows
// of prefix plus that item, their number, and the nonzero blocks of those rows when they are few.
struct Member {
  std::uint32_t item;
  std::uint32_t rank;
  std::uint64_t support;
  TidBitset tids;
  std::vector<std::uint32_t> nz;
  bool sparse = false;
  std::vector<std::uint32_t> tid;  // its rows, ascending, when listed
  bool listed = false;
};

// Read-only view of one side of an intersection.
struct Operand {
  std::uint32_t item;
  std::uint32_t rank;
  std::uint64_t support;
  const TidBitset* tids;
  const std::vector<std::uint32_t>* nz;  // nullptr: use the whole bitset
  const std::vector<std::uint32_t>* rows = nullptr;  // its rows, ascending, when listed
};
inline Operand operand_of(const Member& m) {
  return {m.item, m.rank, m.support, &m.tids, m.sparse ? &m.nz : nullptr, m.listed ? &m.tid : nullptr};
}

// One level of a depth-first search: a class, views of its members, and the next member to extend.
struct ClassFrame {
  std::vector<Member> members;
  std::vector<Operand> ops;
  std::size_t next = 0;
  void make_ops() {
    ops.clear();
    ops.reserve(members.size());
    for (const Member& m : members) ops.push_back(operand_of(m));
  }
  // The members after member i: the candidates of its class.
  std::span<const Operand> later(std::size_t i) const { return std::span<const Operand>(ops).subspan(i + 1); }
};

// Reusable levels of a depth-first search: level d + 1 is filled while level d is walked.
class FrameStack {
 public:
  ClassFrame& at(std::size_t d) {
    while (frames_.size() <= d) frames_.emplace_back();
    return frames_[d];
  }
  // Level d emptied for a new class (the buffers of its old members were recycled already).
  ClassFrame& fresh(std::size_t d) {
    ClassFrame& f = at(d);
    f.members.clear();
    f.ops.clear();
    f.next = 0;
    return f;
  }

 private:
  std::deque<ClassFrame> frames_;  // references stay valid as it grows
};

// Buffers of one search task, recycled instead of allocated per candidate.
class TaskScratch {
 public:
  // list_rows: sparse members also list their rows (for splits by row counting).
  TaskScratch(std::size_t n_blocks, bool list_rows) : list_rows(list_rows), bits_(n_blocks) {}
  std::size_t n_blocks() const { return bits_.n_blocks(); }
  TidBitset take_bits() { return bits_.take(); }
  void give_bits(TidBitset&& b) { bits_.give(std::move(b)); }
  std::vector<std::uint32_t> take_nz();
  void recycle(Member& m);

  const bool list_rows;
  std::vector<std::uint32_t> counts;  // per candidate of a counted split
  std::vector<std::int32_t> slot;     // per rank: candidate position in a counted split, or -1
  FrameStack frames;

 private:
  BitsetPool bits_;
  std::vector<std::vector<std::uint32_t>> nz_free_;
};

// The frequent items of a call (rank order) prepared for the search: supports, lists of nonzero
// blocks and, for sparse data, every row's frequent ranks. With those a class can be split by one
// pass over its base's rows that counts every candidate at once, instead of one intersection per
// candidate; each split takes whichever way costs less. The result is the same either way.
class SearchItems {
 public:
  SearchItems(const std::vector<ItemTids>& items, std::uint64_t min_count);
  std::size_t size() const { return ops_.size(); }
  const Operand& op(std::size_t i) const { return ops_[i]; }
  std::span<const Operand> after(std::size_t i) const {
    return i + 1 < ops_.size() ? std::span<const Operand>(ops_).subspan(i + 1) : std::span<const Operand>();
  }
  std::size_t n_blocks() const { return n_blocks_; }
  bool counts_rows() const { return !row_off_.empty(); }
  TaskScratch scratch() const { return TaskScratch(n_blocks_, counts_rows()); }

  // The class of base among cands (later ranks, ascending): each candidate whose intersection with
  // base reaches min_count becomes a member (when members is not null), or, with equal given and the
  // intersection keeping base's support, goes to equal (its id only).
  void split(const Operand& base, std::span<const Operand> cands, std::uint64_t min_count, TaskScratch& ts,
             std::vector<Member>* members, std::vector<std::uint32_t>* equal) const;

 private:
  bool counting_pays(const Operand& base, std::size_t n_cands) const;
  void split_counted(const Operand& base, std::span<const Operand> cands, std::uint64_t min_count,
                     TaskScratch& ts, std::vector<Member>* members, std::vector<std::uint32_t>* equal) const;

  std::vector<Operand> ops_;
  std::vector<std::vector<std::uint32_t>> nz_;
  std::size_t n_blocks_ = 0;
  std::vector<std::uint64_t> row_off_;    // empty: no row lists
  std::vector<std::uint32_t> row_ranks_;  // each row's frequent ranks, ascending
  std::vector<std::vector<std::uint32_t>> item_rows_;  // the rows of the sparse items, when counting
  double row_len_ = 0;                    // mean row length seen from an occurrence
};

// A task's results: consecutive pieces of the final table, concatenated once at the end.
using Pieces = std::vector<itemset::ItemsetTable>;

// Runs f(member index, scratch, result) for every member of a first-level class, as parallel tasks
// when there are several, and appends their results to out in member order (tables charging meter).
template <class F>
void for_members(const ClassFrame& root, const SearchItems& fl, Pieces& out, itemset::ResultMeter& meter, F&& f) {
  const std::size_t n = root.members.size();
  if (n < 2) {
    TaskScratch ts = fl.scratch();
    out.push_back(itemset::ItemsetTable::accumulator(&meter));
    for (std::size_t mi = 0; mi < n; ++mi) f(mi, ts, out.back());
    return;
  }
  auto parts = pool::collect<itemset::ItemsetTable>(n, [&](std::size_t mi) {
    itemset::ItemsetTable part = itemset::ItemsetTable::accumulator(&meter);
    TaskScratch ts = fl.scratch();
    f(mi, ts, part);
    return part;
  });
  for (auto& part : parts) out.push_back(std::move(part));
}

// The tasks' pieces in order, as one table.
itemset::ItemsetTable concat_pieces(std::vector<Pieces>&& tasks);

// The steps around a bitset search over row-compressed or dense input: the empty results, the
// frequent items and their bitsets, then mine(items).
template <class Off, class Id, class Mine>
itemset::ItemsetTable mine_csr_with(const CsrMatrix<Off, Id>& m, std::size_t n_cols, std::uint64_t min_count,
                                    std::optional<std::uint64_t> max_len, Mine&& mine) {
  if (n_cols == 0 || m.indptr.size() < 2) return {};
  if (min_count == 0 && max_len && *max_len == 0) return itemset::ItemsetTable::accumulator();  // all frequent
  auto items = frequent_item_tids(m, n_cols, min_count);
  if (!items) return {};
  return mine(*items);
}
template <class Mine>
itemset::ItemsetTable mine_dense_with(const DenseTransactions& d, std::uint64_t min_count,
                                      std::optional<std::uint64_t> max_len, Mine&& mine) {
  if (min_count == 0 && max_len && *max_len == 0) return itemset::ItemsetTable::accumulator();  // all frequent
  auto items = frequent_item_tids(d, min_count);
  if (!items) return {};
  return mine(*items);
}

// The search over the frequent items of a call, in rank order; the result's tables charge meter.
itemset::ItemsetTable eclat_mine(const std::vector<ItemTids>& items, std::uint64_t min_count,
                                 std::optional<std::uint64_t> max_len, itemset::ResultMeter& meter);

// Row-compressed transactions (int32 rows from Python, uint32 rows from FPMiner). Item ids in the
// result are the ids found in indices.
template <class Off, class Id>
itemset::ItemsetTable eclat_mine_csr(const CsrMatrix<Off, Id>& m, std::size_t n_cols, std::uint64_t min_count,
                                     std::optional<std::uint64_t> max_len, itemset::ResultMeter& meter);

// Dense rows of a C-contiguous uint8 matrix (non-empty).
itemset::ItemsetTable eclat_mine_dense(const DenseTransactions& d, std::uint64_t min_count,
                                       std::optional<std::uint64_t> max_len, itemset::ResultMeter& meter);

}  // namespace tolvex::eclat
