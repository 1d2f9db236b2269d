/*
 * Depth-first ECLAT search. eclat_mine runs one task per frequent item. Each task pushes the
 * item's itemset, then walks the item's equivalence class with an explicit stack of Frames, and
 * the per-task tables are appended in item order. split_class builds a class by intersecting a
 * base row bitset with each later candidate and keeping those that reach min_count. Bitsets are
 * taken from and given back to a per-task BitsetPool. The CSR and dense entry points first gather
 * the frequent items' row bitsets and return an empty table when there are none.
 */
#include "eclat/eclat.hpp"

#include <span>

#include "runtime/pool.hpp"

namespace tolvex::eclat {

using itemset::ItemsetTable;

namespace {

// One level of the search: the members of a class that share the current prefix, and the index of
// the next member to visit.
struct Frame {
  std::vector<Member> members;
  std::size_t next = 0;
};

// An empty max_len means there is no length limit.
bool within(std::optional<std::uint64_t> max_len, std::size_t len) { return !max_len || len <= *max_len; }

// Task i: the item's itemset, then its class searched depth first with an explicit stack.
void eclat_task(const std::vector<ItemTids>& items, const std::vector<std::uint64_t>& supports, std::size_t i,
                std::uint64_t min_count, std::optional<std::uint64_t> max_len, ItemsetTable& acc) {
  const std::uint64_t s = supports[i];
  if (s < min_count) return;
  std::vector<std::uint32_t> prefix{items[i].item};
  // A max_len of 0 keeps even single items out.
  if (!within(max_len, 1)) return;
  acc.push(s, prefix);
  // The last item has no later items to extend it with.
  if (!within(max_len, 2) || i + 1 == items.size()) return;

  BitsetPool pool(items[i].tids.n_blocks());
  const std::vector<TopCand> cands = top_candidates(items, supports, i);
  std::vector<Frame> stack(1);
  // nullptr passes no equal list, so a candidate with the base's support also becomes a member.
  split_class(items[i].tids, s, cands.data(), cands.size(), min_count, pool, stack[0].members, nullptr);
  if (stack[0].members.empty()) return;
  while (!stack.empty()) {
    Frame& f = stack.back();
    // A finished frame also drops its item from prefix. When the bottom frame finishes, this
    // removes the task's own item and the loop ends.
    if (f.next == f.members.size()) {
      stack.pop_back();
      prefix.pop_back();
      continue;
    }
    const std::size_t mi = f.next++;
    Member& m = f.members[mi];
    if (m.support < min_count || !within(max_len, prefix.size() + 1)) continue;
    acc.push(m.support, prefix, std::span<const std::uint32_t>(&m.item, 1));
    // Only members after mi are candidates for the child class, so each pair of members is
    // intersected once.
    if (within(max_len, prefix.size() + 2) && mi + 1 < f.members.size()) {
      Frame nf;
      split_class(m.tids, m.support, f.members.data() + mi + 1, f.members.size() - mi - 1, min_count, pool,
                  nf.members, nullptr);
      pool.give(std::move(m.tids));  // later classes never read it again
      // An empty child class adds nothing, so the prefix is left unchanged.
      if (!nf.members.empty()) {
        prefix.push_back(m.item);
        stack.push_back(std::move(nf));  // invalidates f and m
      }
    } else {
      pool.give(std::move(m.tids));
    }
  }
}

}  // namespace

std::vector<TopCand> top_candidates(const std::vector<ItemTids>& items, const std::vector<std::uint64_t>& supports,
                                    std::size_t i) {
  std::vector<TopCand> cands;
  if (i + 1 >= items.size()) return cands;
  cands.reserve(items.size() - i - 1);
  for (std::size_t j = i + 1; j < items.size(); ++j) cands.push_back(TopCand{&items[j], &supports[j]});
  return cands;
}

template <class Cand>
void split_class(const TidBitset& base, std::uint64_t base_support, const Cand* cands, std::size_t n_cands,
                 std::uint64_t min_count, BitsetPool& pool, std::vector<Member>& members,
                 std::vector<std::uint32_t>* equal) {
  // One scratch bitset receives each intersection. A kept one becomes the member's tids and a
  // fresh scratch is taken; a rejected one is reused for the next candidate. The last scratch goes
  // back to the pool.
  TidBitset scratch = pool.take();
  for (std::size_t j = 0; j < n_cands; ++j) {
    const Cand& u = cands[j];
    const std::uint64_t c = intersect_bounded(base, base_support, cand_tids(u), cand_support(u), scratch, min_count);
    if (c < min_count) continue;
    // With an equal list, a candidate present in every row of the base is recorded by id instead
    // of becoming a member.
    if (equal && c == base_support) {
      equal->push_back(cand_item(u));
      continue;
    }
    members.push_back(Member{cand_item(u), c, std::move(scratch)});
    scratch = pool.take();
  }
  pool.give(std::move(scratch));
}

// Instantiated for both kinds of candidate: first-level items and class members.
template void split_class(const TidBitset&, std::uint64_t, const TopCand*, std::size_t, std::uint64_t, BitsetPool&,
                          std::vector<Member>&, std::vector<std::uint32_t>*);
template void split_class(const TidBitset&, std::uint64_t, const Member*, std::size_t, std::uint64_t, BitsetPool&,
                          std::vector<Member>&, std::vector<std::uint32_t>*);

ItemsetTable eclat_mine(const std::vector<ItemTids>& items, std::uint64_t min_count,
                        std::optional<std::uint64_t> max_len) {
  const std::vector<std::uint64_t> supports = supports_of(items);
  // Each task fills its own table. Appending the parts in index order keeps the item order of the
  // result.
  auto parts = pool::collect<ItemsetTable>(items.size(), [&](std::size_t i) {
    ItemsetTable part = ItemsetTable::accumulator();
    eclat_task(items, supports, i, min_count, max_len, part);
    return part;
  });
  ItemsetTable acc = ItemsetTable::accumulator();
  for (auto& part : parts) acc.append(std::move(part));
  return acc;
}

template <class Off, class Id>
ItemsetTable eclat_mine_csr(const CsrMatrix<Off, Id>& m, std::size_t n_cols, std::uint64_t min_count,
                            std::optional<std::uint64_t> max_len) {
  // With no columns or no rows, an empty table is returned without scanning.
  if (n_cols == 0 || m.indptr.size() < 2) return ItemsetTable{};
  auto items = frequent_item_tids(m, n_cols, min_count);
  // An empty optional from frequent_item_tids also gives an empty table.
  if (!items) return ItemsetTable{};
  return eclat_mine(*items, min_count, max_len);
}

ItemsetTable eclat_mine_dense(const DenseTransactions& d, std::uint64_t min_count,
                              std::optional<std::uint64_t> max_len) {
  auto items = frequent_item_tids(d, min_count);
  if (!items) return ItemsetTable{};
  return eclat_mine(*items, min_count, max_len);
}

// Instantiated for the int32 and uint32 CSR layouts.
template ItemsetTable eclat_mine_csr(const CsrMatrix<std::int32_t, std::int32_t>&, std::size_t, std::uint64_t,
                                     std::optional<std::uint64_t>);
template ItemsetTable eclat_mine_csr(const CsrMatrix<std::uint32_t, std::uint32_t>&, std::size_t, std::uint64_t,
                                     std::optional<std::uint64_t>);

}  // namespace tolvex::eclat
