// FIN: every frequent itemset from a prefix tree whose nodes carry pre- and post-order numbers.
// Each item is the list of its tree nodes (its Nodeset); the Nodeset of a longer itemset keeps the
// nodes of its last item that lie below a node of its prefix, which the two numbers decide.
#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "mining/itemset/frame.hpp"

namespace tolvex::fin {

// Code of one tree node: the transactions passing through it and its two walk positions.
struct NodeCode {
  std::uint64_t count;
  std::uint32_t pre, post;
};

using itemset::RankLists;

// The numbered prefix tree of one call: its nodes in pre-order (the root, pre 0, first) and the
// Nodesets of all ranks, sorted by pre within each rank.
struct PocTree {
  std::vector<std::uint32_t> node_rank;   // per pre: the node's rank (unused for the root)
  std::vector<std::uint64_t> node_count;  // per pre: transactions through the node
  std::vector<std::uint32_t> node_end;    // per pre: one past the last pre of the node's subtree
  std::vector<std::uint32_t> node_post;   // per pre: the node's post-order number
  std::vector<NodeCode> codes;            // rank r: codes[start[r] .. start[r+1])
  std::vector<std::uint64_t> start;       // k + 1 entries
  std::vector<std::uint64_t> support;     // per rank: sum of its counts
  std::size_t k() const { return support.size(); }
  std::span<const NodeCode> nodeset(std::size_t r) const {
    return {codes.data() + start[r], static_cast<std::size_t>(start[r + 1] - start[r])};
  }
};

// Builds the numbered prefix tree of the transactions (ranks below k) and the per-rank Nodesets.
PocTree build_poc_tree(RankLists&& rows, std::size_t k);

// Mines every itemset of at most max_len items whose support reaches min_count; ids maps rank ->
// the caller's item id. Itemsets come grouped by first item in rank order, each group depth-first.
itemset::ItemsetTable fin_mine(RankLists&& rows, std::size_t k, const std::vector<std::uint32_t>& ids,
                               std::uint64_t min_count, std::optional<std::uint64_t> max_len,
                               itemset::ResultMeter& meter);

itemset::ItemsetTable fin_mine_dense(const DenseTransactions& d, std::uint64_t min_count,
                                     std::optional<std::uint64_t> max_len, itemset::ResultMeter& meter);
template <class Off, class Id>
itemset::ItemsetTable fin_mine_csr(const CsrMatrix<Off, Id>& m, std::size_t n_cols, std::uint64_t min_count,
                                   std::optional<std::uint64_t> max_len, itemset::ResultMeter& meter);

}  // namespace tolvex::fin
