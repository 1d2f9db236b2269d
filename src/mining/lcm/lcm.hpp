// LCM: the frequent closed itemsets (no item outside the set occurs in every row that holds it),
// each produced once by prefix-preserving closure extension over the rank order of row bitsets.
#pragma once
#include <cstdint>
#include <optional>
#include <vector>

#include "mining/eclat/tidbitset.hpp"
#include "mining/itemset/frame.hpp"

namespace tolvex::lcm {

// The search over the frequent items of a call (rank order), held as row bitsets. One parallel task
// per item (an itemset with much work below it, down to a few levels, splits its extensions over
// further tasks); a task's itemsets come
// out depth-first in pre-order and the tasks' results in rank order. A closed itemset longer than
// max_len is dropped whole (neither cut nor extended).
itemset::ItemsetTable lcm_mine(const std::vector<eclat::ItemTids>& items, std::uint64_t min_count,
                               std::optional<std::uint64_t> max_len, itemset::ResultMeter& meter);

// Sparse inputs (few of the frequent items per row) are searched over rows of items (lcm/rows.hpp),
// dense ones and min_count 0 over row bitsets; both give the same list.
// Row-compressed transactions, counted through their rows. Item ids in the result are the ids
// found in indices.
template <class Off, class Id>
itemset::ItemsetTable lcm_mine_csr(const CsrMatrix<Off, Id>& m, std::size_t n_cols, std::uint64_t min_count,
                                   std::optional<std::uint64_t> max_len, itemset::ResultMeter& meter);

// Dense rows of a C-contiguous uint8 matrix (non-empty).
itemset::ItemsetTable lcm_mine_dense(const DenseTransactions& d, std::uint64_t min_count,
                                     std::optional<std::uint64_t> max_len, itemset::ResultMeter& meter);

}  // namespace tolvex::lcm
