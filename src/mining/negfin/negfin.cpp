#include "mining/negfin/negfin.hpp"

#include <limits>
#include <span>

#include "mining/eclat/eclat.hpp"
#include "runtime/pool.hpp"

namespace tolvex::negfin {

using eclat::ItemTids;
using eclat::Member;
using eclat::Operand;
using eclat::TaskScratch;
using itemset::ItemsetTable;

namespace {

// The equal lists of the current search path, outermost level first, all in one vector.
struct EqualLists {
  std::vector<std::uint32_t> ids;
  std::vector<std::size_t> starts;  // where each level begins in ids
  void open() { starts.push_back(ids.size()); }
  void close() {
    ids.resize(starts.back());
    starts.pop_back();
  }
};

// Itemsets and items that the subsets of at most l of k entries add to a base of length x, saturated
// far above anything a result can hold.
std::uint64_t subset_items(std::uint64_t k, std::uint64_t l, std::uint64_t x) {
  constexpr unsigned __int128 kCap = static_cast<unsigned __int128>(1) << 40;
  unsigned __int128 binom = 1, total = 0;
  for (std::uint64_t t = 0; t <= std::min(k, l); ++t) {
    total += binom * (x + t);
    if (total > kCap) return std::numeric_limits<std::uint64_t>::max();
    binom = binom * (k - t) / (t + 1);  // C(k, t + 1), exact
  }
  return static_cast<std::uint64_t>(total);
}

// Emits base X (support s) combined with every subset of the equal lists' entries, in increasing order
// of the subset mask whose bit j selects entry j of the concatenated lists (outermost list in the low
// bits). An itemset is X, then the chosen entries of the innermost list, then those of the list above,
// and so on. Only subsets that keep the itemset within max_len are generated.
class SubsetEmitter {
 public:
  void emit(std::span<const std::uint32_t> x, std::uint64_t s, const EqualLists& eq,
            std::optional<std::uint64_t> max_len, ItemsetTable& acc) {
    if (max_len && x.size() > *max_len) return;
    const std::size_t k = eq.ids.size();
    if (k == 0) {
      acc.push(s, x);
      return;
    }
    const std::uint64_t l = max_len ? *max_len - x.size() : std::numeric_limits<std::uint64_t>::max();
    const std::uint64_t add = subset_items(k, l, x.size());
    if (add > std::numeric_limits<std::uint32_t>::max() - acc.items.size())
      raise_overflow_error("itemset result holds 2^32 or more items; its 32-bit offsets cannot address them");
    chosen_.assign(k, 0);
    std::uint64_t cnt = 0;
    while (true) {
      cancel_point();
      tail_.clear();
      for (std::size_t lv = eq.starts.size(); lv-- > 0;) {
        const std::size_t b = eq.starts[lv], e = lv + 1 < eq.starts.size() ? eq.starts[lv + 1] : k;
        for (std::size_t p = b; p < e; ++p)
          if (chosen_[p]) tail_.push_back(eq.ids[p]);
      }
      acc.push(s, x, tail_);
      // next mask: add one, then keep adding the lowest set bit while too many entries are chosen
      std::size_t p = 0;
      do {
        while (p < k && chosen_[p]) {
          chosen_[p++] = 0;
          --cnt;
        }
        if (p == k) return;
        chosen_[p] = 1;
        ++cnt;
      } while (cnt > l);
    }
  }

 private:
  std::vector<std::uint8_t> chosen_;
  std::vector<std::uint32_t> tail_;
};

struct Search {
  const eclat::SearchItems& fl;
  std::uint64_t min_count;
  std::optional<std::uint64_t> max_len;
  itemset::ResultMeter& meter;
  bool deeper(std::size_t len) const { return !max_len || len < *max_len; }
};

// Splits m's class from the later members (equal list and members), emits prefix + m with every
// subset of the equal lists, and, when the itemset may grow, leaves m on prefix, its equal list open
// and its class in nf (true). Otherwise prefix and the equal lists are as before (false).
bool negfin_visit(const Search& q, const Operand& m, std::span<const Operand> later,
                  std::vector<std::uint32_t>& prefix, EqualLists& eq, SubsetEmitter& emitter, TaskScratch& ts,
                  ItemsetTable& acc, eclat::ClassFrame& nf) {
  if (m.support < q.min_count) return false;
  eq.open();
  q.fl.split(m, later, q.min_count, ts, q.deeper(prefix.size() + 1) ? &nf.members : nullptr, &eq.ids);
  prefix.push_back(m.item);
  emitter.emit(prefix, m.support, eq, q.max_len, acc);
  if (q.deeper(prefix.size()) && !nf.members.empty()) return true;
  for (auto& u : nf.members) ts.recycle(u);
  nf.members.clear();
  prefix.pop_back();
  eq.close();
  return false;
}

// Depth-first search below prefix, whose last item owns the class at level 0 of ts.frames and the
// innermost open equal list; the levels form an explicit stack.
void negfin_descend(const Search& q, std::vector<std::uint32_t>& prefix, EqualLists& eq, SubsetEmitter& emitter,
                    TaskScratch& ts, ItemsetTable& acc) {
  std::size_t d = 0;
  ts.frames.at(0).make_ops();
  while (true) {
    cancel_point();
    eclat::ClassFrame& f = ts.frames.at(d);
    if (f.next == f.members.size()) {
      f.members.clear();
      prefix.pop_back();
      eq.close();
      if (d-- == 0) break;
      continue;
    }
    const std::size_t mi = f.next++;
    eclat::ClassFrame& nf = ts.frames.fresh(d + 1);
    const bool grow = negfin_visit(q, f.ops[mi], f.later(mi), prefix, eq, emitter, ts, acc, nf);
    ts.recycle(f.members[mi]);  // later classes never read it again
    if (grow) {
      nf.make_ops();
      ++d;
    }
  }
}

// Task i: the item with the subsets of its equal list, then the subtrees of its class members, in
// parallel.
void negfin_task(const Search& q, std::size_t i, eclat::Pieces& out) {
  if (q.max_len && *q.max_len == 0) return;
  out.push_back(ItemsetTable::accumulator(&q.meter));
  eclat::ClassFrame root;
  std::vector<std::uint32_t> prefix;
  EqualLists eq;
  {
    TaskScratch ts = q.fl.scratch();
    SubsetEmitter emitter;
    if (!negfin_visit(q, q.fl.op(i), q.fl.after(i), prefix, eq, emitter, ts, out.back(), root)) return;
  }
  root.make_ops();
  eclat::for_members(root, q.fl, out, q.meter, [&](std::size_t mi, TaskScratch& ts, ItemsetTable& part) {
    std::vector<std::uint32_t> sub_prefix = prefix;
    EqualLists sub_eq = eq;
    SubsetEmitter emitter;
    if (negfin_visit(q, root.ops[mi], root.later(mi), sub_prefix, sub_eq, emitter, ts, part, ts.frames.fresh(0)))
      negfin_descend(q, sub_prefix, sub_eq, emitter, ts, part);
  });
}

}  // namespace

ItemsetTable negfin_mine(const std::vector<ItemTids>& items, std::uint64_t min_count,
                         std::optional<std::uint64_t> max_len, itemset::ResultMeter& meter) {
  const eclat::SearchItems fl(items, min_count);
  const Search q{fl, min_count, max_len, meter};
  return eclat::concat_pieces(pool::collect<eclat::Pieces>(items.size(), [&](std::size_t i) {
    eclat::Pieces out;
    negfin_task(q, i, out);
    return out;
  }));
}

template <class Off, class Id>
ItemsetTable negfin_mine_csr(const CsrMatrix<Off, Id>& m, std::size_t n_cols, std::uint64_t min_count,
                             std::optional<std::uint64_t> max_len, itemset::ResultMeter& meter) {
  return eclat::mine_csr_with(m, n_cols, min_count, max_len, [&](const std::vector<ItemTids>& items) {
    return negfin_mine(items, min_count, max_len, meter);
  });
}

ItemsetTable negfin_mine_dense(const DenseTransactions& d, std::uint64_t min_count,
                               std::optional<std::uint64_t> max_len, itemset::ResultMeter& meter) {
  return eclat::mine_dense_with(d, min_count, max_len, [&](const std::vector<ItemTids>& items) {
    return negfin_mine(items, min_count, max_len, meter);
  });
}

template ItemsetTable negfin_mine_csr(const CsrMatrix<std::int32_t, std::int32_t>&, std::size_t, std::uint64_t,
                                      std::optional<std::uint64_t>, itemset::ResultMeter&);
template ItemsetTable negfin_mine_csr(const CsrMatrix<std::uint32_t, std::uint32_t>&, std::size_t, std::uint64_t,
                                      std::optional<std::uint64_t>, itemset::ResultMeter&);

}  // namespace tolvex::negfin
