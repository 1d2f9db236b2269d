#include "lcm/lcm.hpp"

#include <algorithm>
#include <bit>
#include <limits>
#include <span>
#include <utility>

#include "lcm/rows.hpp"
#include "runtime/pool.hpp"

namespace tolvex::lcm {

using eclat::Block;
using eclat::ItemTids;
using eclat::TidBitset;
using itemset::ItemsetTable;

namespace {

// The frequent items of every row (positions ascending), transposed from the items' bitsets.
struct RowItems {
  std::vector<std::uint64_t> start;  // per row (n_blocks * 128 of them), plus one
  std::vector<std::uint32_t> pos;
  double mean = 0;  // items per row
};

// Calls f(row) for every set bit of the listed blocks, rows ascending.
template <class F>
void for_each_row(const TidBitset& t, std::span<const std::uint32_t> nz, F&& f) {
  const Block* b = t.data();
  for (const std::uint32_t j : nz) {
    for (std::uint64_t w = b[j].lo; w != 0; w &= w - 1) f(std::uint64_t{j} * 128 + std::countr_zero(w));
    for (std::uint64_t w = b[j].hi; w != 0; w &= w - 1) f(std::uint64_t{j} * 128 + 64 + std::countr_zero(w));
  }
}

RowItems transpose(const std::vector<ItemTids>& items, const std::vector<std::vector<std::uint32_t>>& nz) {
  RowItems h;
  if (items.empty()) return h;
  const std::size_t n_rows = checked_mul(items[0].tids.n_blocks(), 128);
  h.start.assign(n_rows + 1, 0);
  for (std::size_t k = 0; k < items.size(); ++k)
    for_each_row(items[k].tids, nz[k], [&](std::uint64_t r) { ++h.start[r + 1]; });
  for (std::size_t r = 0; r < n_rows; ++r) h.start[r + 1] += h.start[r];
  h.pos.resize(h.start[n_rows]);
  std::vector<std::uint64_t> fill(h.start.begin(), h.start.end() - 1);
  for (std::size_t k = 0; k < items.size(); ++k)
    for_each_row(items[k].tids, nz[k], [&](std::uint64_t r) { h.pos[fill[r]++] = static_cast<std::uint32_t>(k); });
  std::size_t used = 0;
  for (std::size_t r = 0; r < n_rows; ++r) used += h.start[r + 1] != h.start[r];
  h.mean = used ? static_cast<double>(h.pos.size()) / static_cast<double>(used) : 0.0;
  return h;
}

// What the search shares: the items in rank order, their supports, their nonzero blocks and rows.
struct Shared {
  const std::vector<ItemTids>& items;
  std::vector<std::uint64_t> sup;
  std::vector<std::vector<std::uint32_t>> nz;
  RowItems rows;
};

// A closed itemset under extension. Its rows are the item's own bitset at the first level and an
// owned bitset below it; nz lists the nonzero blocks of the rows. Its extensions are either found
// by scanning the later positions (listed false) or given as the positions, with their counts,
// that reach min_count within its rows (listed true).
struct Frame {
  TidBitset own;
  const TidBitset* borrowed = nullptr;
  std::vector<std::uint32_t> nz;
  std::uint64_t support = 0;
  std::size_t len = 0;  // items of the itemset
  std::size_t core = 0;
  bool listed = false;
  std::size_t next = 0;  // scan: next position to try; listed: index into cand
  std::vector<std::uint32_t> cand;
  const TidBitset& rows() const { return borrowed ? *borrowed : own; }
};

// The first-level positions of one chunk, each searched depth first over an explicit stack (its
// depth follows the data). Popped frames keep their zeroed bitsets for reuse; marks_ flags the
// members of the top frame's itemset and is all zero between positions.
class Task {
 public:
  Task(const Shared& sh, std::uint64_t min_count, std::optional<std::uint64_t> max_len, ItemsetTable& out)
      : sh_(sh), items_(sh.items), sup_(sh.sup), n_(sh.items.size()), min_count_(min_count), max_len_(max_len),
        out_(out) {}

  // Everything produced from position s: its closure, then the closures that extend it.
  void run(std::size_t s) {
    const std::uint64_t c = sup_[s];
    if (c < min_count_) return;
    const TidBitset& t = items_[s].tids;
    if (marks_.empty()) marks_.assign(n_, 0);
    // the closure of an item that an earlier item covers is produced from that item
    if (!close(s, c, t, sh_.nz[s])) return;
    add(s);
    for (std::uint32_t j : closure_) add(j);
    if (!report(c)) {
      truncate(0);
      return;
    }
    for (std::uint32_t p : pos_) marks_[p] = 1;
    if (stack_.empty()) stack_.emplace_back();
    Frame& f = stack_[0];
    f.borrowed = &t;
    f.nz.assign(sh_.nz[s].begin(), sh_.nz[s].end());
    start_frame(f, c, s);
    top_ = 1;
    if (scratch_.n_blocks() != t.n_blocks()) scratch_ = TidBitset(static_cast<std::uint64_t>(t.n_blocks()) * 128);
    search();
  }

 private:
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

  // Counting the items of every row of a row set costs about support * mean row length; scanning
  // the later positions costs one intersection over the set's nonzero blocks each.
  bool deliver_pays(std::uint64_t c, std::size_t k, std::size_t nz) const {
    return min_count_ > 0 && sh_.rows.start.size() <= std::numeric_limits<std::uint32_t>::max() &&
           static_cast<double>(c) * sh_.rows.mean <= static_cast<double>(n_ - k) * static_cast<double>(std::max<std::size_t>(nz, 1));
  }

  // For the rows q (support c) of the current itemset extended by position k: false when an earlier
  // position outside the itemset covers q (prefix test); else closure_ receives the later positions
  // outside the itemset that cover q, ascending, found by covering tests or by counting the later
  // positions of q's rows, whichever is cheaper; with the counts, cand_ also receives the other
  // later positions that reach min_count within q, and listed_ is set.
  bool close(std::size_t k, std::uint64_t c, const TidBitset& q, std::span<const std::uint32_t> nz) {
    closure_.clear();
    cand_.clear();
    const auto covering = [&](std::size_t p) {
      return !marks_[p] && sup_[p] >= c && eclat::covers_on_blocks(items_[p].tids, q, nz);
    };
    // a position that covers q holds q's first row, so only that row's positions are tested (every
    // position covers an empty q)
    std::span<const std::uint32_t> first;
    if (c > 0) {
      const Block& b0 = q.data()[nz[0]];
      const std::uint64_t r0 = std::uint64_t{nz[0]} * 128 +
                               (b0.lo != 0 ? std::countr_zero(b0.lo) : 64 + std::countr_zero(b0.hi));
      first = std::span<const std::uint32_t>(sh_.rows.pos.data() + sh_.rows.start[r0],
                                             sh_.rows.start[r0 + 1] - sh_.rows.start[r0]);
    }
    const auto scan = [&](std::size_t from, std::size_t to, auto&& f) {
      if (c == 0) {
        for (std::size_t p = from; p < to; ++p) f(p);
      } else {
        for (std::uint32_t p : first)
          if (p >= from && p < to) f(p);
      }
    };
    bool earlier = false;
    scan(0, k, [&](std::size_t p) { earlier = earlier || covering(p); });
    if (earlier) return false;
    listed_ = deliver_pays(c, k, nz.size());
    if (!listed_) {
      scan(k + 1, n_, [&](std::size_t j) {
        if (covering(j)) closure_.push_back(static_cast<std::uint32_t>(j));
      });
      return true;
    }
    // count the later positions of every row of q (a row's positions ascend), flagging the
    // positions met in a bitmap that then yields them in ascending order
    if (count_.empty()) {
      count_.assign(n_, 0);
      seen_.assign((n_ + 63) / 64, 0);
    }
    for_each_row(q, nz, [&](std::uint64_t r) {
      const std::uint32_t* b = sh_.rows.pos.data() + sh_.rows.start[r];
      const std::uint32_t* e = sh_.rows.pos.data() + sh_.rows.start[r + 1];
      for (const std::uint32_t* it = e; it != b && it[-1] > k;) {
        const std::uint32_t p = *--it;
        if (count_[p]++ == 0) seen_[p / 64] |= std::uint64_t{1} << (p % 64);
      }
    });
    for (std::size_t w = (k + 1) / 64; w < seen_.size(); ++w) {
      for (std::uint64_t bits = seen_[w]; bits != 0; bits &= bits - 1) {
        const std::size_t p = w * 64 + static_cast<std::size_t>(std::countr_zero(bits));
        if (!marks_[p]) {
          if (count_[p] == c)
            closure_.push_back(static_cast<std::uint32_t>(p));
          else if (count_[p] >= min_count_)
            cand_.push_back(static_cast<std::uint32_t>(p));
        }
        count_[p] = 0;
      }
      seen_[w] = 0;
    }
    return true;
  }

  // Fills the rest of a frame whose rows are in place, from the last close().
  void start_frame(Frame& f, std::uint64_t c, std::size_t k) {
    f.support = c;
    f.len = pos_.size();
    f.core = k;
    f.listed = listed_;
    f.next = listed_ ? 0 : k + 1;
    std::swap(f.cand, cand_);
  }

  void search() {
    while (top_ > 0) {
      Frame& f = stack_[top_ - 1];
      std::size_t k;
      if (f.listed) {
        if (f.next >= f.cand.size()) {
          pop();
          continue;
        }
        k = f.cand[f.next++];
      } else {
        k = f.next;
        while (k < n_ && marks_[k]) ++k;
        if (k >= n_) {
          pop();
          continue;
        }
        f.next = k + 1;
        if (sup_[k] < min_count_) continue;  // the rows with k cannot exceed k's support
      }
      const std::uint64_t c = eclat::intersect_on_blocks(f.rows(), f.nz, f.support, items_[k].tids, sup_[k],
                                                         scratch_, scratch_nz_, min_count_);
      if (c < min_count_ || !close(k, c, scratch_, scratch_nz_)) {
        eclat::clear_blocks(scratch_, scratch_nz_);
        continue;
      }
      const std::size_t len = f.len;
      add(k);
      for (std::uint32_t j : closure_) add(j);
      if (!report(c)) {
        truncate(len);
        eclat::clear_blocks(scratch_, scratch_nz_);
        continue;
      }
      push(c, k, len);
    }
  }

  void push(std::uint64_t c, std::size_t k, std::size_t parent_len) {
    if (top_ == stack_.size()) stack_.emplace_back();
    Frame& nf = stack_[top_];
    if (nf.own.n_blocks() != scratch_.n_blocks()) nf.own = TidBitset(static_cast<std::uint64_t>(scratch_.n_blocks()) * 128);
    std::swap(nf.own, scratch_);  // nf.own was all zero
    std::swap(nf.nz, scratch_nz_);
    nf.borrowed = nullptr;
    start_frame(nf, c, k);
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

  const Shared& sh_;
  const std::vector<ItemTids>& items_;
  const std::vector<std::uint64_t>& sup_;
  std::size_t n_;
  std::uint64_t min_count_;
  std::optional<std::uint64_t> max_len_;
  ItemsetTable& out_;
  std::vector<std::uint8_t> marks_;
  std::vector<std::uint32_t> count_;  // row counts (a call has fewer than 2^32 rows to count)
  std::vector<std::uint64_t> seen_;  // bitmap of the positions counted
  std::vector<std::uint32_t> closure_, cand_;
  bool listed_ = false;
  std::vector<std::uint32_t> pos_, ids_;
  std::vector<Frame> stack_;
  std::size_t top_ = 0;
  TidBitset scratch_;
  std::vector<std::uint32_t> scratch_nz_;
};

}  // namespace

namespace {

Shared make_shared(const std::vector<ItemTids>& items) {
  const std::size_t n = items.size();
  Shared sh{items, eclat::supports_of(items), {}, {}};
  sh.nz.resize(n);
  pool::for_each_index(n, [&](std::size_t k) { eclat::nonzero_blocks(items[k].tids, sh.nz[k]); });
  sh.rows = transpose(items, sh.nz);
  return sh;
}

// The itemsets of the given first-level positions by the bitset search, one table per position.
std::vector<ItemsetTable> mine_positions(const std::vector<ItemTids>& items, std::span<const std::uint32_t> positions,
                                         std::uint64_t min_count, std::optional<std::uint64_t> max_len) {
  const Shared sh = make_shared(items);
  return pool::collect<ItemsetTable>(positions.size(), [&](std::size_t i) {
    ItemsetTable part = ItemsetTable::accumulator();
    Task task(sh, min_count, max_len, part);
    task.run(positions[i]);
    return part;
  });
}

// Sparse input (few of the frequent items per row) goes to the row search, with the bitset search
// (items built by make_items) for what it leaves; dense input to the bitset search, whose
// intersections cover 128 rows per step. n_entries: the occurrences of the frequent items.
template <class MakeRows, class MakeItems>
ItemsetTable mine(const itemset::FrequentItems& freq, std::uint64_t n_entries, std::size_t n_rows,
                  std::uint64_t min_count, std::optional<std::uint64_t> max_len, MakeRows&& make_rows,
                  MakeItems&& make_items) {
  const bool sparse = static_cast<double>(n_entries) * 16 <= static_cast<double>(n_rows) * static_cast<double>(freq.k);
  if (min_count >= 1 && sparse) {
    const itemset::RankLists rows = make_rows();
    if (rows_fit(rows, min_count))
      return lcm_mine_rows(rows, freq, min_count, max_len, [&](std::span<const std::uint32_t> positions) {
        return mine_positions(make_items(), positions, min_count, max_len);
      });
  }
  return lcm_mine(make_items(), min_count, max_len);
}

// The occurrences of the items whose count reaches min_count.
std::uint64_t frequent_entries(const std::vector<std::uint64_t>& counts, std::uint64_t min_count) {
  std::uint64_t s = 0;
  for (const std::uint64_t c : counts)
    if (c >= min_count) s += c;
  return s;
}

}  // namespace

ItemsetTable lcm_mine(const std::vector<ItemTids>& items, std::uint64_t min_count,
                      std::optional<std::uint64_t> max_len) {
  const std::size_t n = items.size();
  const Shared sh = make_shared(items);
  // consecutive first-level positions share one task's scratch; the chunks' results are joined in
  // position order, so the split changes nothing
  const std::size_t chunk = std::max<std::size_t>(1, n / 1024);
  auto parts = pool::collect<ItemsetTable>((n + chunk - 1) / chunk, [&](std::size_t c) {
    ItemsetTable part = ItemsetTable::accumulator();
    Task task(sh, min_count, max_len, part);
    for (std::size_t s = c * chunk; s < std::min(n, (c + 1) * chunk); ++s) task.run(s);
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
  auto counts = itemset::count_csr_items(m, n_cols, count_len);
  const std::uint64_t entries = frequent_entries(counts, min_count);
  auto freq = itemset::rank_frequent_items(std::move(counts), min_count, count_len);
  if (!freq) return ItemsetTable{};
  return mine(
      *freq, entries, m.n_rows(), min_count, max_len, [&] { return itemset::rank_lists_from_csr(m, *freq); },
      [&] { return eclat::tid_bitsets_from_csr(m, n_cols, *freq); });
}

ItemsetTable lcm_mine_dense(const DenseTransactions& d, std::uint64_t min_count,
                            std::optional<std::uint64_t> max_len) {
  auto counts = itemset::count_dense_items(d);
  const std::uint64_t entries = frequent_entries(counts, min_count);
  auto freq = itemset::rank_frequent_items(std::move(counts), min_count, d.cols);
  if (!freq) return ItemsetTable{};
  return mine(
      *freq, entries, d.rows, min_count, max_len, [&] { return itemset::rank_lists_from_dense(d, *freq); },
      [&] { return eclat::tid_bitsets_from_dense(d, *freq); });
}

template ItemsetTable lcm_mine_csr(const CsrMatrix<std::int32_t, std::int32_t>&, std::size_t, std::uint64_t,
                                   std::optional<std::uint64_t>);

}  // namespace tolvex::lcm
