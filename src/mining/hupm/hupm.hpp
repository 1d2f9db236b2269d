// High-utility itemset mining: depth-first pattern growth over projected databases, pruned with a
// remaining-utility bound; every sum and comparison in single precision.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "runtime/guard.hpp"

namespace tolvex::hupm {

// Transactions as flat buffers: transaction t holds items/utils[offsets[t] .. offsets[t+1]), each
// sorted by item id (pairs sorted together).
struct UtilityTransactions {
  std::vector<std::size_t> offsets{0};
  std::vector<std::uint32_t> items;
  std::vector<float> utils;
  std::size_t size() const { return offsets.size() - 1; }
};

// Pairs the items of each transaction with the utilities at the same positions and sorts the pairs
// by item id (equal ids keep their input order). Raises the ValueErrors of mismatched lengths.
UtilityTransactions make_transactions(std::span<const std::size_t> item_offsets, std::span<const std::uint32_t> items,
                                      std::span<const std::size_t> util_offsets, std::span<const float> utils);

// Reported itemsets in discovery order: itemset i is items[offsets[i] .. offsets[i+1]) with
// utility utilities[i].
struct UtilityItemsets {
  std::vector<float> utilities;
  std::vector<std::size_t> offsets{0};
  std::vector<std::uint32_t> items;
};

// Rough size of one reported itemset once returned to Python and held here.
std::size_t itemset_bytes(std::size_t len);

UtilityItemsets hupm_mine(const UtilityTransactions& txns, float min_utility, std::optional<std::uint64_t> max_len,
                          ResultBudget& budget, InterruptCheck& interrupt);

}  // namespace tolvex::hupm
