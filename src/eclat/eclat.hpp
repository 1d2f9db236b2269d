// ECLAT: every frequent itemset, depth first over equivalence classes of row bitsets. Each frequent
// item is one parallel task; a task's itemsets come out in pre-order (an itemset, then all its
// extensions), and the tasks' results are concatenated in rank order of their first item.
#pragma once
#include <cstdint>
#include <optional>
#include <vector>

#include "eclat/tidbitset.hpp"
#include "itemset/frame.hpp"

namespace tolvex::eclat {

// A member of an equivalence class: the item that extends the class prefix, the rows of prefix plus
// that item, and their number.
struct Member {
  std::uint32_t item;
  std::uint64_t support;
  TidBitset tids;
};

// A candidate of the first level: a frequent item and its support.
struct TopCand {
  const ItemTids* item;
  const std::uint64_t* support;
};
inline const TidBitset& cand_tids(const TopCand& c) { return c.item->tids; }
inline std::uint64_t cand_support(const TopCand& c) { return *c.support; }
inline std::uint32_t cand_item(const TopCand& c) { return c.item->item; }
inline const TidBitset& cand_tids(const Member& c) { return c.tids; }
inline std::uint64_t cand_support(const Member& c) { return c.support; }
inline std::uint32_t cand_item(const Member& c) { return c.item; }

// The first-level candidates after position i.
std::vector<TopCand> top_candidates(const std::vector<ItemTids>& items, const std::vector<std::uint64_t>& supports,
                                    std::size_t i);

// Intersects base (support base_support) with each candidate in order and appends the candidates
// that reach min_count to members. With equal given, a candidate whose intersection keeps the base's
// support goes there (its id only) instead of becoming a member. Scratch bitsets come from pool.
template <class Cand>
void split_class(const TidBitset& base, std::uint64_t base_support, const Cand* cands, std::size_t n_cands,
                 std::uint64_t min_count, BitsetPool& pool, std::vector<Member>& members,
                 std::vector<std::uint32_t>* equal);

// The search over the frequent items of a call (rank order) with their supports.
itemset::ItemsetTable eclat_mine(const std::vector<ItemTids>& items, std::uint64_t min_count,
                                 std::optional<std::uint64_t> max_len);

// Row-compressed transactions (int32 rows from Python, uint32 rows from FPMiner). Item ids in the
// result are the ids found in indices.
template <class Off, class Id>
itemset::ItemsetTable eclat_mine_csr(const CsrMatrix<Off, Id>& m, std::size_t n_cols, std::uint64_t min_count,
                                     std::optional<std::uint64_t> max_len);

// Dense rows of a C-contiguous uint8 matrix (non-empty).
itemset::ItemsetTable eclat_mine_dense(const DenseTransactions& d, std::uint64_t min_count,
                                       std::optional<std::uint64_t> max_len);

}  // namespace tolvex::eclat
