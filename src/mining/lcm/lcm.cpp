#include "mining/lcm/lcm.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
#include <span>
#include <utility>

#include "mining/lcm/rows.hpp"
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

// Bitset kernels of the search. All bitsets of a call have the same number of blocks; a row set
// carries the ascending list of its nonzero blocks, and when that list holds most blocks the
// kernels run over all blocks in order instead of through the list.
inline std::uint64_t popcount_block(std::uint64_t lo, std::uint64_t hi) {
  return static_cast<std::uint64_t>(std::popcount(lo) + std::popcount(hi));
}
inline bool mostly_nonzero(std::size_t nz, std::size_t n_blocks) { return nz * 2 >= n_blocks; }
constexpr std::size_t kAbortEvery = 8;  // blocks between two checks of the early-abort bound

// |a AND b| for a of support a_sup with nonzero blocks a_nz; 0 as soon as the rows of a that b
// lacks show that min_count cannot be reached.
std::uint64_t count_and(const TidBitset& a, std::span<const std::uint32_t> a_nz, std::uint64_t a_sup,
                        const TidBitset& b, std::uint64_t min_count) {
  if (a_sup < min_count) return 0;
  const std::uint64_t slack = a_sup - min_count;
  const Block* pa = a.data();
  const Block* pb = b.data();
  std::uint64_t lost = 0;
  if (mostly_nonzero(a_nz.size(), a.n_blocks())) {
    const std::size_t n = std::min(a.n_blocks(), b.n_blocks());
    for (std::size_t j = 0; j < n;) {
      const std::size_t e = std::min(n, j + kAbortEvery);
      for (; j < e; ++j) lost += popcount_block(pa[j].lo & ~pb[j].lo, pa[j].hi & ~pb[j].hi);
      if (lost > slack) return 0;
    }
  } else {
    const std::size_t n = a_nz.size();
    for (std::size_t t = 0; t < n;) {
      const std::size_t e = std::min(n, t + kAbortEvery);
      for (; t < e; ++t) {
        const std::size_t j = a_nz[t];
        check_index(j, b.n_blocks());
        lost += popcount_block(pa[j].lo & ~pb[j].lo, pa[j].hi & ~pb[j].hi);
      }
      if (lost > slack) return 0;
    }
  }
  return a_sup - lost;
}

// True when every row of t (nonzero blocks t_nz) is a row of a.
bool covers(const TidBitset& a, const TidBitset& t, std::span<const std::uint32_t> t_nz) {
  const Block* pa = a.data();
  const Block* pt = t.data();
  if (mostly_nonzero(t_nz.size(), t.n_blocks())) {
    const std::size_t n = std::min(a.n_blocks(), t.n_blocks());
    for (std::size_t j = 0; j < n; ++j)
      if (((~pa[j].lo & pt[j].lo) | (~pa[j].hi & pt[j].hi)) != 0) return false;
    return true;
  }
  for (const std::uint32_t j : t_nz) {
    check_index(j, a.n_blocks());
    if (((~pa[j].lo & pt[j].lo) | (~pa[j].hi & pt[j].hi)) != 0) return false;
  }
  return true;
}

// Zeroes the blocks nz of a (a bitset zero elsewhere becomes all zero).
void clear(TidBitset& a, std::span<const std::uint32_t> nz) {
  if (mostly_nonzero(nz.size(), a.n_blocks())) {
    if (a.n_blocks()) std::memset(static_cast<void*>(a.data()), 0, a.n_blocks() * sizeof(Block));
    return;
  }
  eclat::clear_blocks(a, nz);
}

// dst (all zero) = a AND b with its nonzero blocks in dst_nz; returns the support, or 0 with dst
// all zero again as soon as the rows of a that b lacks show that min_count cannot be reached.
std::uint64_t intersect(const TidBitset& a, std::span<const std::uint32_t> a_nz, std::uint64_t a_sup,
                        const TidBitset& b, TidBitset& dst, std::vector<std::uint32_t>& dst_nz,
                        std::uint64_t min_count) {
  dst_nz.clear();
  if (a_sup < min_count) return 0;
  if (!mostly_nonzero(a_nz.size(), a.n_blocks()))
    return eclat::intersect_on_blocks(a, a_nz, a_sup, b, 0, dst, dst_nz, min_count);
  const std::uint64_t slack = a_sup - min_count;
  const std::size_t n = a.n_blocks();
  if (b.n_blocks() != n || dst.n_blocks() != n) [[unlikely]]
    panic("bitsets of different sizes");
  const Block* pa = a.data();
  const Block* pb = b.data();
  Block* pd = dst.data();
  dst_nz.resize(n);
  std::uint32_t* out = dst_nz.data();
  std::size_t m = 0;
  std::uint64_t lost = 0;
  for (std::size_t j = 0; j < n;) {
    const std::size_t e = std::min(n, j + kAbortEvery);
    for (; j < e; ++j) {
      const std::uint64_t lo = pa[j].lo & pb[j].lo, hi = pa[j].hi & pb[j].hi;
      pd[j] = Block{lo, hi};
      lost += popcount_block(pa[j].lo & ~pb[j].lo, pa[j].hi & ~pb[j].hi);
      out[m] = static_cast<std::uint32_t>(j);
      m += (lo | hi) != 0;
    }
    if (lost > slack) {
      std::memset(static_cast<void*>(pd), 0, j * sizeof(Block));
      dst_nz.clear();
      return 0;
    }
  }
  dst_nz.resize(m);
  return a_sup - lost;
}

// What the search shares: the items in rank order, their supports, their nonzero blocks and rows,
// and the list of all positions.
struct Shared {
  const std::vector<ItemTids>& items;
  std::vector<std::uint64_t> sup;
  std::vector<std::vector<std::uint32_t>> nz;
  RowItems rows;
  std::vector<std::uint32_t> all;
  std::vector<std::uint64_t> row_masks;  // with at most 64 positions: per row, the mask of its positions
};

// A closed itemset under extension. Its rows are the item's own bitset at the first level and an
// owned bitset below it; nz lists the nonzero blocks of the rows. cand holds the later positions
// outside the itemset that reach min_count within its rows, ascending: only they can extend it.
struct Frame {
  TidBitset own;
  const TidBitset* borrowed = nullptr;
  std::vector<std::uint32_t> nz;
  std::uint64_t support = 0;
  std::size_t len = 0;   // items of the itemset
  std::size_t next = 0;  // index into cand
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
    if (!open(s)) return;
    split_top();
    search();
  }

  // Emits the closed set of position s and makes it the bottom frame; false when nothing is to be
  // searched below it. search() then goes through its extensions.
  bool open(std::size_t s) {
    const std::uint64_t c = sup_[s];
    if (c < min_count_) return false;
    const TidBitset& t = items_[s].tids;
    if (marks_.empty()) marks_.assign(n_, 0);
    // the closure of an item that an earlier item covers is produced from that item
    const std::span<const std::uint32_t> later(sh_.all.data() + s + 1, n_ - s - 1);
    if (!close(s, c, t, sh_.nz[s], later)) return false;
    add(s);
    for (std::uint32_t j : closure_) add(j);
    if (!report(c)) {
      truncate(0);
      return false;
    }
    for (std::uint32_t p : pos_) mark(p, 1);
    if (stack_.empty()) stack_.emplace_back();
    Frame& f = stack_[0];
    f.borrowed = &t;
    f.nz.assign(sh_.nz[s].begin(), sh_.nz[s].end());
    start_frame(f, c);
    top_ = 1;
    if (scratch_.n_blocks() != t.n_blocks()) scratch_ = TidBitset(static_cast<std::uint64_t>(t.n_blocks()) * 128);
    return true;
  }
  // The extensions [i0, i1) of the top frame f of another task at depth depth (1 for a first-level
  // frame), whose itemset holds the positions pos: what that task's search() would produce for them.
  void run_range(const Frame& f, std::span<const std::uint32_t> pos, std::size_t depth, std::size_t i0,
                 std::size_t i1) {
    depth_ = depth;
    if (marks_.empty()) marks_.assign(n_, 0);
    for (const std::uint32_t p : pos) {
      add(p);
      mark(p, 1);
    }
    if (stack_.empty()) stack_.emplace_back();
    Frame& b = stack_[0];
    b.borrowed = &f.rows();
    b.nz = f.nz;
    b.support = f.support;
    b.len = f.len;
    b.cand = f.cand;
    b.next = i0;
    limit_ = i1;
    top_ = 1;
    const std::size_t nb = f.rows().n_blocks();
    if (scratch_.n_blocks() != nb) scratch_ = TidBitset(static_cast<std::uint64_t>(nb) * 128);
    search();
    limit_ = std::numeric_limits<std::size_t>::max();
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

  // Counting the items of every row of a row set costs about support * mean row length; testing the
  // candidate positions costs one intersection over the set's nonzero blocks each.
  bool deliver_pays(std::uint64_t c, std::size_t n_later, std::size_t nz) const {
    return min_count_ > 0 && sh_.rows.start.size() <= std::numeric_limits<std::uint32_t>::max() &&
           static_cast<double>(c) * sh_.rows.mean <= static_cast<double>(n_later) * static_cast<double>(std::max<std::size_t>(nz, 1));
  }

  // For the rows q (support c) of the current itemset extended by position k: false when an earlier
  // position outside the itemset covers q (prefix test); else closure_ receives the positions of
  // later (ascending, all after k) that lie outside the itemset and cover q, and cand_ the others of
  // them that reach min_count within q. later holds every position after k that can reach
  // min_count within q; they are tested by intersection or found by counting the positions of q's
  // rows, whichever is cheaper.
  bool close(std::size_t k, std::uint64_t c, const TidBitset& q, std::span<const std::uint32_t> nz,
             std::span<const std::uint32_t> later) {
    closure_.clear();
    cand_.clear();
    // a position that covers q holds q's first row, so only that row's positions are tested (every
    // position covers an empty q)
    if (c > 0 && !sh_.row_masks.empty()) {
      if (earlier_covers(k, q, nz)) return false;
    } else if (c > 0) {
      const Block& b0 = q.data()[nz[0]];
      const std::uint64_t r0 = std::uint64_t{nz[0]} * 128 +
                               (b0.lo != 0 ? std::countr_zero(b0.lo) : 64 + std::countr_zero(b0.hi));
      const std::uint32_t* it = sh_.rows.pos.data() + sh_.rows.start[r0];
      const std::uint32_t* end = sh_.rows.pos.data() + sh_.rows.start[r0 + 1];
      for (; it != end && *it < k; ++it)
        if (!marks_[*it] && sup_[*it] >= c && covers(items_[*it].tids, q, nz)) return false;
    } else {
      for (std::size_t p = 0; p < k; ++p)
        if (!marks_[p]) return false;
    }
    if (!deliver_pays(c, later.size(), nz.size())) {
      for (const std::uint32_t p : later) {
        if (marks_[p] || sup_[p] < min_count_) continue;
        const std::uint64_t x = count_and(q, nz, c, items_[p].tids, min_count_);
        if (x == c)
          closure_.push_back(p);
        else if (x >= min_count_)
          cand_.push_back(p);
      }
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

  void mark(std::uint32_t p, std::uint8_t on) {
    marks_[p] = on;
    if (p < 64) marked_ = on ? marked_ | (std::uint64_t{1} << p) : marked_ & ~(std::uint64_t{1} << p);
  }

  // With at most 64 positions: whether a position before k outside the itemset covers q (support
  // at least 1). Such a position lies in every row of q, so the rows' position masks are ANDed
  // until none is left (the usual case) or a few rows have been seen; the positions still left are
  // then tested one by one.
  bool earlier_covers(std::size_t k, const TidBitset& q, std::span<const std::uint32_t> nz) const {
    constexpr int kRows = 16;
    std::uint64_t left = (k >= 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << k) - 1) & ~marked_;
    int seen = 0;
    const Block* b = q.data();
    for (std::size_t i = 0; i < nz.size() && left != 0 && seen < kRows; ++i) {
      const std::uint64_t base = std::uint64_t{nz[i]} * 128;
      for (std::uint64_t w = b[nz[i]].lo; w != 0 && left != 0 && seen < kRows; w &= w - 1, ++seen)
        left &= sh_.row_masks[base + std::countr_zero(w)];
      for (std::uint64_t w = b[nz[i]].hi; w != 0 && left != 0 && seen < kRows; w &= w - 1, ++seen)
        left &= sh_.row_masks[base + 64 + std::countr_zero(w)];
    }
    for (; left != 0; left &= left - 1) {
      const std::size_t p = static_cast<std::size_t>(std::countr_zero(left));
      if (covers(items_[p].tids, q, nz)) return true;
    }
    return false;
  }

  // Fills the rest of a frame whose rows are in place, from the last close().
  void start_frame(Frame& f, std::uint64_t c) {
    f.support = c;
    f.len = pos_.size();
    f.next = 0;
    std::swap(f.cand, cand_);
  }

  void search() {
    while (top_ > 0) {
      cancel_point();
      Frame& f = stack_[top_ - 1];
      if (f.next >= f.cand.size() || (top_ == 1 && f.next >= limit_)) {
        pop();
        continue;
      }
      const std::size_t k = f.cand[f.next++];
      const std::uint64_t c = intersect(f.rows(), f.nz, f.support, items_[k].tids, scratch_, scratch_nz_, min_count_);
      // a position infrequent within the rows of f is infrequent within those of q: only the later
      // extensions of f can extend the new set
      const std::span<const std::uint32_t> later(f.cand.data() + f.next, f.cand.size() - f.next);
      if (c < min_count_ || !close(k, c, scratch_, scratch_nz_, later)) {
        clear(scratch_, scratch_nz_);
        continue;
      }
      const std::size_t len = f.len;
      add(k);
      for (std::uint32_t j : closure_) add(j);
      if (!report(c)) {
        truncate(len);
        clear(scratch_, scratch_nz_);
        continue;
      }
      push(c, len);
      split_top();
    }
  }

  // One itemset may hold most of the search (an item in every row covers all later ones): the
  // extensions of a fresh top frame with enough work below it go to parallel tasks, in consecutive
  // ranges whose lists join in order, and the frame is popped. Frames split down to kSplitDepth,
  // so that a heavy range is split again; on one thread nothing is split (the output is the same).
  void split_top() {
    static constexpr std::size_t kSplitDepth = 3, kSplitWork = 256, kRanges = 16;
    const std::size_t depth = depth_ + top_ - 1;
    const Frame& f = stack_[top_ - 1];
    const std::size_t k = f.cand.size();
    if (depth > kSplitDepth || k < 2 || f.nz.size() * k < kSplitWork || !pool::parallel()) return;
    const std::size_t n_ranges = std::min(k, kRanges);
    auto subs = pool::collect<ItemsetTable>(n_ranges, [&](std::size_t r) {
      ItemsetTable sub = out_.part();
      Task child(sh_, min_count_, max_len_, sub);
      child.run_range(f, pos_, depth, r * k / n_ranges, (r + 1) * k / n_ranges);
      return sub;
    });
    for (auto& sub : subs) out_.append(std::move(sub));
    pop();
  }

  void push(std::uint64_t c, std::size_t parent_len) {
    if (top_ == stack_.size()) stack_.emplace_back();
    Frame& nf = stack_[top_];
    if (nf.own.n_blocks() != scratch_.n_blocks()) nf.own = TidBitset(static_cast<std::uint64_t>(scratch_.n_blocks()) * 128);
    std::swap(nf.own, scratch_);  // nf.own was all zero
    std::swap(nf.nz, scratch_nz_);
    nf.borrowed = nullptr;
    start_frame(nf, c);
    for (std::size_t i = parent_len; i < pos_.size(); ++i) mark(pos_[i], 1);
    ++top_;
  }

  void pop() {
    Frame& f = stack_[top_ - 1];
    const std::size_t parent_len = top_ >= 2 ? stack_[top_ - 2].len : 0;
    for (std::size_t i = parent_len; i < pos_.size(); ++i) mark(pos_[i], 0);
    truncate(parent_len);
    if (!f.borrowed) clear(f.own, f.nz);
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
  std::uint64_t marked_ = 0;  // marks_ of the positions below 64
  std::vector<std::uint32_t> count_;  // row counts (a call has fewer than 2^32 rows to count)
  std::vector<std::uint64_t> seen_;  // bitmap of the positions counted
  std::vector<std::uint32_t> closure_, cand_;
  std::vector<std::uint32_t> pos_, ids_;
  std::vector<Frame> stack_;
  std::size_t top_ = 0;
  std::size_t limit_ = std::numeric_limits<std::size_t>::max();  // end of the bottom frame's extensions
  std::size_t depth_ = 1;  // depth of the bottom frame (first-level frames have depth 1)
  TidBitset scratch_;
  std::vector<std::uint32_t> scratch_nz_;
};

}  // namespace

namespace {

Shared share_items(const std::vector<ItemTids>& items) {
  const std::size_t n = items.size();
  Shared sh{items, eclat::supports_of(items), {}, {}, std::vector<std::uint32_t>(n)};
  for (std::size_t p = 0; p < n; ++p) sh.all[p] = static_cast<std::uint32_t>(p);
  sh.nz.resize(n);
  pool::for_each_index(n, [&](std::size_t k) { eclat::nonzero_blocks(items[k].tids, sh.nz[k]); });
  sh.rows = transpose(items, sh.nz);
  if (n <= 64) {
    const std::size_t n_rows = sh.rows.start.size() - 1;
    sh.row_masks.assign(n_rows, 0);
    for (std::size_t r = 0; r < n_rows; ++r)
      for (std::uint64_t i = sh.rows.start[r]; i < sh.rows.start[r + 1]; ++i)
        sh.row_masks[r] |= std::uint64_t{1} << sh.rows.pos[i];
  }
  return sh;
}

// The itemsets of the given first-level positions by the bitset search, one table per position.
std::vector<ItemsetTable> mine_positions(const std::vector<ItemTids>& items, std::span<const std::uint32_t> positions,
                                         std::uint64_t min_count, std::optional<std::uint64_t> max_len,
                                         itemset::ResultMeter& meter) {
  const Shared sh = share_items(items);
  return pool::collect<ItemsetTable>(positions.size(), [&](std::size_t i) {
    ItemsetTable part = ItemsetTable::accumulator(&meter);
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
                  std::uint64_t min_count, std::optional<std::uint64_t> max_len, itemset::ResultMeter& meter,
                  MakeRows&& make_rows, MakeItems&& make_items) {
  const bool sparse = static_cast<double>(n_entries) * 16 <= static_cast<double>(n_rows) * static_cast<double>(freq.k);
  if (min_count >= 1 && sparse) {
    itemset::RankLists rows = make_rows();
    if (rows_fit(rows, min_count))
      return lcm_mine_rows(std::move(rows), freq, min_count, max_len, meter,
                           [&](std::span<const std::uint32_t> positions) {
                             return mine_positions(make_items(), positions, min_count, max_len, meter);
                           });
  }
  return lcm_mine(make_items(), min_count, max_len, meter);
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
                      std::optional<std::uint64_t> max_len, itemset::ResultMeter& meter) {
  const std::size_t n = items.size();
  const Shared sh = share_items(items);
  // consecutive first-level positions share one task's scratch; the chunks' results are joined in
  // position order, so the split changes nothing
  const std::size_t chunk = std::max<std::size_t>(1, n / 1024);
  auto parts = pool::collect<ItemsetTable>((n + chunk - 1) / chunk, [&](std::size_t c) {
    ItemsetTable part = ItemsetTable::accumulator(&meter);
    Task task(sh, min_count, max_len, part);
    for (std::size_t s = c * chunk; s < std::min(n, (c + 1) * chunk); ++s) task.run(s);
    return part;
  });
  return itemset::concat(std::move(parts));
}

template <class Off, class Id>
ItemsetTable lcm_mine_csr(const CsrMatrix<Off, Id>& m, std::size_t n_cols, std::uint64_t min_count,
                          std::optional<std::uint64_t> max_len, itemset::ResultMeter& meter) {
  const std::size_t count_len = itemset::csr_count_len(m, n_cols, min_count);
  auto counts = itemset::count_csr_items(m, n_cols, count_len);
  const std::uint64_t entries = frequent_entries(counts, min_count);
  auto freq = itemset::rank_frequent_items(std::move(counts), min_count, count_len);
  if (!freq) return ItemsetTable{};
  return mine(
      *freq, entries, m.n_rows(), min_count, max_len, meter, [&] { return itemset::rank_lists_from_csr(m, *freq); },
      [&] { return eclat::tid_bitsets_from_csr(m, n_cols, *freq); });
}

ItemsetTable lcm_mine_dense(const DenseTransactions& d, std::uint64_t min_count,
                            std::optional<std::uint64_t> max_len, itemset::ResultMeter& meter) {
  auto counts = itemset::count_dense_items(d);
  const std::uint64_t entries = frequent_entries(counts, min_count);
  auto freq = itemset::rank_frequent_items(std::move(counts), min_count, d.cols);
  if (!freq) return ItemsetTable{};
  return mine(
      *freq, entries, d.rows, min_count, max_len, meter, [&] { return itemset::rank_lists_from_dense(d, *freq); },
      [&] { return eclat::tid_bitsets_from_dense(d, *freq); });
}

template ItemsetTable lcm_mine_csr(const CsrMatrix<std::int32_t, std::int32_t>&, std::size_t, std::uint64_t,
                                   std::optional<std::uint64_t>, itemset::ResultMeter&);

}  // namespace tolvex::lcm
