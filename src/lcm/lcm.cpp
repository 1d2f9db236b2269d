#include "lcm/lcm.hpp"

#include <span>
#include <utility>

#include "runtime/pool.hpp"

namespace tolvex::lcm {

using eclat::ItemTids;
using eclat::TidBitset;
using itemset::ItemsetTable;

namespace {

// A closed itemset under extension. Its rows are the item's own bitset for the first level and an
// owned bitset below it; nz lists the nonzero blocks of the rows.
struct Frame {
  TidBitset own;
  const TidBitset* borrowed = nullptr;
  std::vector<std::uint32_t> nz;
  std::uint64_t support = 0;
  std::size_t next = 0;  // next position to try
  std::size_t len = 0;   // items of the itemset
  const TidBitset& rows() const { return borrowed ? *borrowed : own; }
};

class Task {
 public:
  Task(const std::vector<ItemTids>& items, const std::vector<std::uint64_t>& sup, std::uint64_t min_count,
       std::optional<std::uint64_t> max_len, ItemsetTable& out)
      : items_(items), sup_(sup), n_(items.size()), min_count_(min_count), max_len_(max_len), out_(out) {}

  // Everything produced from position s: its closure, then the closures that extend it.
  void run(std::size_t s) {
    const std::uint64_t c = sup_[s];
    if (c < min_count_) return;
    const TidBitset& t = items_[s].tids;
    std::vector<std::uint32_t> nz;
    eclat::nonzero_blocks(t, nz);
    // the closure of an item that an earlier item covers is produced from that item
    for (std::size_t p = 0; p < s; ++p)
      if (sup_[p] >= c && eclat::covers_on_blocks(items_[p].tids, t, nz)) return;
    add(s);
    for (std::size_t j = s + 1; j < n_; ++j)
      if (sup_[j] >= c && eclat::covers_on_blocks(items_[j].tids, t, nz)) add(j);
    if (!report(c)) return;
    marks_.assign(n_, 0);
    for (std::uint32_t p : pos_) marks_[p] = 1;
    stack_.resize(1);
    Frame& f = stack_[0];
    f.borrowed = &t;
    f.nz = std::move(nz);
    f.support = c;
    f.next = s + 1;
    f.len = pos_.size();
    top_ = 1;
    scratch_ = TidBitset(rows_of(t));
    search();
  }

 private:
  static std::uint64_t rows_of(const TidBitset& t) { return static_cast<std::uint64_t>(t.n_blocks()) * 128; }

  void add(std::size_t p) {
    pos_.push_back(static_cast<std::uint32_t>(p));
    ids_.push_back(items_[p].item);
  }
  void truncate(std::size_t len) {
    pos_.resize(len);
    ids_.resize(len);
  }
  // Emits the closed itemset in ids_ when it fits max_len; false when it was dropped or cannot be
  // extended within max_len.
  bool report(std::uint64_t support) {
    if (max_len_ && ids_.size() > *max_len_) return false;
    out_.push(support, ids_);
    return !max_len_ || ids_.size() < *max_len_;
  }

  // Depth-first over an explicit stack (its depth follows the data). Popped frames keep their
  // zeroed bitsets for reuse; marks_ always flags the members of the top frame's itemset.
  void search() {
    while (top_ > 0) {
      Frame& f = stack_[top_ - 1];
      std::size_t k = f.next;
      while (k < n_ && marks_[k]) ++k;
      if (k >= n_) {
        pop();
        continue;
      }
      f.next = k + 1;
      if (sup_[k] < min_count_) continue;  // the rows with k cannot exceed k's support
      const std::uint64_t c = eclat::intersect_on_blocks(f.rows(), f.nz, f.support, items_[k].tids, sup_[k],
                                                         scratch_, scratch_nz_, min_count_);
      if (c < min_count_) {
        eclat::clear_blocks(scratch_, scratch_nz_);
        continue;
      }
      if (earlier_cover(k, c)) {
        eclat::clear_blocks(scratch_, scratch_nz_);
        continue;
      }
      const std::size_t len = f.len;
      add(k);
      for (std::size_t j = k + 1; j < n_; ++j)
        if (!marks_[j] && sup_[j] >= c && eclat::covers_on_blocks(items_[j].tids, scratch_, scratch_nz_)) add(j);
      if (!report(c)) {
        truncate(len);
        eclat::clear_blocks(scratch_, scratch_nz_);
        continue;
      }
      push(c, k);
    }
  }

  // True when an earlier position outside the itemset covers the candidate's rows.
  bool earlier_cover(std::size_t k, std::uint64_t c) const {
    for (std::size_t p = 0; p < k; ++p)
      if (!marks_[p] && sup_[p] >= c && eclat::covers_on_blocks(items_[p].tids, scratch_, scratch_nz_)) return true;
    return false;
  }

  void push(std::uint64_t c, std::size_t k) {
    const std::size_t parent_len = stack_[top_ - 1].len;
    if (top_ == stack_.size()) {
      stack_.emplace_back();
      stack_.back().own = TidBitset(rows_of(scratch_));
    }
    Frame& nf = stack_[top_];
    std::swap(nf.own, scratch_);  // nf.own was all zero
    std::swap(nf.nz, scratch_nz_);
    nf.borrowed = nullptr;
    nf.support = c;
    nf.next = k + 1;
    nf.len = pos_.size();
    for (std::size_t i = parent_len; i < pos_.size(); ++i) marks_[pos_[i]] = 1;
    ++top_;
  }

  void pop() {
    Frame& f = stack_[top_ - 1];
    const std::size_t parent_len = top_ >= 2 ? stack_[top_ - 2].len : 0;
    for (std::size_t i = parent_len; i < pos_.size(); ++i) marks_[pos_[i]] = 0;
    truncate(parent_len);
    if (!f.borrowed) eclat::clear_blocks(f.own, f.nz);
    --top_;
  }

  const std::vector<ItemTids>& items_;
  const std::vector<std::uint64_t>& sup_;
  std::size_t n_;
  std::uint64_t min_count_;
  std::optional<std::uint64_t> max_len_;
  ItemsetTable& out_;
  std::vector<std::uint8_t> marks_;
  std::vector<std::uint32_t> pos_, ids_;
  std::vector<Frame> stack_;
  std::size_t top_ = 0;
  TidBitset scratch_;
  std::vector<std::uint32_t> scratch_nz_;
};

}  // namespace

ItemsetTable lcm_mine(const std::vector<ItemTids>& items, std::uint64_t min_count,
                      std::optional<std::uint64_t> max_len) {
  const std::vector<std::uint64_t> sup = eclat::supports_of(items);
  auto parts = pool::collect<ItemsetTable>(items.size(), [&](std::size_t s) {
    ItemsetTable part = ItemsetTable::accumulator();
    Task(items, sup, min_count, max_len, part).run(s);
    return part;
  });
  ItemsetTable acc = ItemsetTable::accumulator();
  for (auto& part : parts) acc.append(std::move(part));
  return acc;
}

template <class Off, class Id>
ItemsetTable lcm_mine_csr(const CsrMatrix<Off, Id>& m, std::size_t n_cols, std::uint64_t min_count,
                          std::optional<std::uint64_t> max_len) {
  const std::size_t count_len = itemset::csr_count_len(m, n_cols, min_count);
  auto freq = itemset::rank_frequent_items(itemset::count_csr_items(m, n_cols, count_len), min_count, count_len);
  if (!freq) return ItemsetTable{};
  return lcm_mine(eclat::tid_bitsets_from_csr(m, n_cols, *freq), min_count, max_len);
}

ItemsetTable lcm_mine_dense(const DenseTransactions& d, std::uint64_t min_count,
                            std::optional<std::uint64_t> max_len) {
  auto freq = itemset::rank_frequent_items(itemset::count_dense_items(d), min_count, d.cols);
  if (!freq) return ItemsetTable{};
  return lcm_mine(eclat::tid_bitsets_from_dense(d, *freq), min_count, max_len);
}

template ItemsetTable lcm_mine_csr(const CsrMatrix<std::int32_t, std::int32_t>&, std::size_t, std::uint64_t,
                                   std::optional<std::uint64_t>);

}  // namespace tolvex::lcm
