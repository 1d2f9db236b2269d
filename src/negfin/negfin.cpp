#include "negfin/negfin.hpp"

#include <limits>
#include <span>

#include "eclat/eclat.hpp"
#include "runtime/pool.hpp"

namespace tolvex::negfin {

using eclat::BitsetPool;
using eclat::ItemTids;
using eclat::Member;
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

struct Frame {
  std::vector<Member> members;
  std::size_t next = 0;
};

void negfin_task(const std::vector<ItemTids>& items, const std::vector<std::uint64_t>& supports, std::size_t i,
                 std::uint64_t min_count, std::optional<std::uint64_t> max_len, ItemsetTable& acc) {
  const std::uint64_t s = supports[i];
  if (s < min_count || (max_len && *max_len == 0)) return;
  auto deeper = [&](std::size_t len) { return !max_len || len < *max_len; };
  BitsetPool pool(items[i].tids.n_blocks());
  SubsetEmitter emitter;
  EqualLists eq;
  std::vector<std::uint32_t> prefix{items[i].item};
  std::vector<Frame> stack(1);
  const std::vector<eclat::TopCand> cands = eclat::top_candidates(items, supports, i);
  eq.open();
  eclat::split_class(items[i].tids, s, cands.data(), cands.size(), min_count, pool, stack[0].members, &eq.ids);
  emitter.emit(prefix, s, eq, max_len, acc);
  if (!deeper(1) || stack[0].members.empty()) return;
  while (!stack.empty()) {
    Frame& f = stack.back();
    if (f.next == f.members.size()) {
      stack.pop_back();
      prefix.pop_back();
      eq.close();
      continue;
    }
    const std::size_t mi = f.next++;
    Member& m = f.members[mi];
    if (m.support < min_count) continue;
    Frame nf;
    eq.open();
    eclat::split_class(m.tids, m.support, f.members.data() + mi + 1, f.members.size() - mi - 1, min_count, pool,
                       nf.members, &eq.ids);
    pool.give(std::move(m.tids));  // later classes never read it again
    prefix.push_back(m.item);
    emitter.emit(prefix, m.support, eq, max_len, acc);
    if (deeper(prefix.size()) && !nf.members.empty()) {
      stack.push_back(std::move(nf));  // invalidates f and m
    } else {
      for (auto& u : nf.members) pool.give(std::move(u.tids));
      prefix.pop_back();
      eq.close();
    }
  }
}

}  // namespace

ItemsetTable negfin_mine(const std::vector<ItemTids>& items, std::uint64_t min_count,
                         std::optional<std::uint64_t> max_len) {
  const std::vector<std::uint64_t> supports = eclat::supports_of(items);
  auto parts = pool::collect<ItemsetTable>(items.size(), [&](std::size_t i) {
    ItemsetTable part = ItemsetTable::accumulator();
    negfin_task(items, supports, i, min_count, max_len, part);
    return part;
  });
  ItemsetTable acc = ItemsetTable::accumulator();
  for (auto& part : parts) acc.append(std::move(part));
  return acc;
}

template <class Off, class Id>
ItemsetTable negfin_mine_csr(const CsrMatrix<Off, Id>& m, std::size_t n_cols, std::uint64_t min_count,
                             std::optional<std::uint64_t> max_len) {
  if (n_cols == 0 || m.indptr.size() < 2) return ItemsetTable{};
  auto items = eclat::frequent_item_tids(m, n_cols, min_count);
  if (!items) return ItemsetTable{};
  return negfin_mine(*items, min_count, max_len);
}

ItemsetTable negfin_mine_dense(const DenseTransactions& d, std::uint64_t min_count,
                               std::optional<std::uint64_t> max_len) {
  auto items = eclat::frequent_item_tids(d, min_count);
  if (!items) return ItemsetTable{};
  return negfin_mine(*items, min_count, max_len);
}

template ItemsetTable negfin_mine_csr(const CsrMatrix<std::int32_t, std::int32_t>&, std::size_t, std::uint64_t,
                                      std::optional<std::uint64_t>);
template ItemsetTable negfin_mine_csr(const CsrMatrix<std::uint32_t, std::uint32_t>&, std::size_t, std::uint64_t,
                                      std::optional<std::uint64_t>);

}  // namespace tolvex::negfin
