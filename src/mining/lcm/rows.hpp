// LCM over transactions held as rows of item positions (occurrence delivery with database
// reduction): each closed itemset under extension carries its own conditional database, the rows
// that contain it cut down to the items that can still matter, identical rows merged with weights.
#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "mining/itemset/frame.hpp"

namespace tolvex::lcm {

// Mines the first-level positions of their bitset search, one table per position, in the order given.
using BitsetFallback = std::function<std::vector<itemset::ItemsetTable>(std::span<const std::uint32_t>)>;

// True when the row search can take these rows: min_count at least 1 and sizes within 32 bits.
bool rows_fit(const itemset::RankLists& rows, std::uint64_t min_count);

// The closed itemsets of the rows (ascending distinct positions, the frequent items of f in rank
// order), in the same order and with the same items as the bitset search. A first-level position
// whose conditional databases outgrow their memory budget is mined by fallback instead. The
// result's tables charge meter.
itemset::ItemsetTable lcm_mine_rows(itemset::RankLists&& rows, const itemset::FrequentItems& f,
                                    std::uint64_t min_count, std::optional<std::uint64_t> max_len,
                                    itemset::ResultMeter& meter, const BitsetFallback& fallback);

}  // namespace tolvex::lcm
