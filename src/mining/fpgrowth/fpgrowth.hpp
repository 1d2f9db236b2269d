// FP-growth: a prefix tree of the transactions (items as count-descending ranks) mined per item,
// least frequent first, one parallel task per item.
#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "mining/itemset/frame.hpp"

namespace tolvex::fpgrowth {

struct FpNode {
  std::uint64_t count;
  std::uint32_t item;  // rank; all ones for the root
  std::uint32_t parent;
  std::uint32_t child_start, child_end, child_cap;
  std::uint32_t next;  // next node of the same rank, in creation order (all ones at the end)
};

struct FpEdge {
  std::uint32_t item;
  std::uint32_t child;
};

class FpTree {
 public:
  FpTree(std::size_t k, std::vector<std::uint32_t> item_of_rank, std::vector<std::uint32_t> prefix = {},
         std::size_t node_hint = 256);

  // Adds one transaction of ascending, distinct ranks (each below k).
  void insert(std::span<const std::uint32_t> ranks, std::uint64_t weight);
  // The conditional tree of rank a: the prefix paths of a's nodes, keeping ranks that reach min_count.
  FpTree conditional(std::uint32_t a, std::uint64_t min_count) const;

  std::size_t k() const { return head_.size(); }
  bool single_path() const { return single_path_; }
  std::uint64_t root_count() const { return nodes_[0].count; }
  const std::vector<FpNode>& nodes() const { return nodes_; }
  // First node of a rank's header list (all ones when the rank has no node); follow FpNode::next.
  std::uint32_t head(std::size_t r) const { return head_[r]; }
  const std::vector<std::uint32_t>& item_of_rank() const { return item_of_rank_; }
  const std::vector<std::uint32_t>& prefix() const { return prefix_; }
  // Total count of a rank's nodes (its support in this tree).
  std::uint64_t support(std::size_t r) const { return support_[r]; }

  // One tree holding the transactions of all parts, each part a tree of the same ranks whose
  // transactions all start with a rank of their own (so the parts are disjoint subtrees of the
  // root). The shape, counts and supports are those of inserting every part's transactions into one
  // tree (a single path only when the root has at most one child and no part branches); the header
  // lists run part after part. A part may hold no transaction.
  static FpTree join(std::vector<FpTree>&& parts);

 private:
  std::vector<FpNode> nodes_;
  std::vector<FpEdge> edges_;
  std::vector<std::uint32_t> head_, tail_;  // header lists as chains through FpNode::next
  std::vector<std::uint64_t> support_;
  std::vector<std::uint32_t> item_of_rank_;
  std::vector<std::uint32_t> prefix_;
  bool single_path_ = true;
};

// Appends every itemset mined from tree to acc (supports below min_count are never emitted); the
// parts mined in parallel charge acc's meter.
void mine_tree(const FpTree& tree, std::uint64_t min_count, std::optional<std::uint64_t> max_len,
               itemset::ItemsetTable& acc);

// The sparse driver: rows of item ids (repeats within a row are dropped before insertion). The
// result's tables charge `meter`.
template <class Off, class Id>
itemset::ItemsetTable fpgrowth_mine_csr(const CsrMatrix<Off, Id>& m, std::size_t n_cols, std::uint64_t min_count,
                                        std::optional<std::uint64_t> max_len, itemset::ResultMeter& meter);

// The dense driver: rows of a C-contiguous uint8 matrix (non-empty).
itemset::ItemsetTable fpgrowth_mine_dense(const DenseTransactions& d, std::uint64_t min_count,
                                          std::optional<std::uint64_t> max_len, itemset::ResultMeter& meter);

// Transactions rewritten as ascending rank lists (rows without frequent items dropped), in row order;
// identical lists met within one chunk of rows are kept once with their multiplicity as weight.
struct RankRows {
  std::vector<std::uint32_t> ranks;
  std::vector<std::uint64_t> offsets{0};
  std::vector<std::uint64_t> weights;
  std::size_t n_rows() const { return offsets.size() - 1; }
};
RankRows dense_rank_rows(const DenseTransactions& d, const itemset::FrequentItems& f);

}  // namespace tolvex::fpgrowth
