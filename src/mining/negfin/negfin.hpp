// NegFIN: every frequent itemset over row bitsets, like ECLAT, except that an item found in every row
// of the current itemset is not searched on its own: it joins the itemset's equal list, and each
// itemset found below is reported once for every subset of the equal lists above it, with the same
// support.
#pragma once
#include <cstdint>
#include <optional>
#include <vector>

#include "mining/eclat/tidbitset.hpp"
#include "mining/itemset/frame.hpp"

namespace tolvex::negfin {

itemset::ItemsetTable negfin_mine(const std::vector<eclat::ItemTids>& items, std::uint64_t min_count,
                                  std::optional<std::uint64_t> max_len, itemset::ResultMeter& meter);

// Row-compressed transactions (int32 rows from Python, uint32 rows from FPMiner). Item ids in the
// result are the ids found in indices.
template <class Off, class Id>
itemset::ItemsetTable negfin_mine_csr(const CsrMatrix<Off, Id>& m, std::size_t n_cols, std::uint64_t min_count,
                                      std::optional<std::uint64_t> max_len, itemset::ResultMeter& meter);

// Dense rows of a C-contiguous uint8 matrix (non-empty).
itemset::ItemsetTable negfin_mine_dense(const DenseTransactions& d, std::uint64_t min_count,
                                        std::optional<std::uint64_t> max_len, itemset::ResultMeter& meter);

}  // namespace tolvex::negfin
