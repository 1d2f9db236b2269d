// PrefixSpan: frequent sequential patterns (items in order, gaps allowed) grown depth first from
// projected databases of sequence suffixes.
#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace tolvex::prefixspan {

// Mined patterns in emission order: pattern i is items[offsets[i] .. offsets[i+1]) (the caller's
// item ids) and occurs in supports[i] sequences.
struct PatternTable {
  std::vector<std::uint64_t> supports;
  std::vector<std::uint64_t> offsets{0};
  std::vector<std::uint32_t> items;
  std::size_t size() const { return supports.size(); }
};

// Sequence i is indices[indptr[i] .. indptr[i+1]); offsets that decrease or run past indices panic
// with the slice messages. A pattern is reported when at least min_count sequences contain it;
// max_len bounds the pattern length (0 reports nothing). Patterns whose Python lists would not fit
// the memory available raise MemoryError as they are found.
//
// Order: depth first; the frequent extensions of a prefix by count descending (ties in first-seen
// order when there are at most 20 of them), each followed by all patterns that extend it.
PatternTable prefixspan_mine(std::span<const std::uint64_t> indptr, std::span<const std::uint32_t> indices,
                             std::uint64_t min_count, std::optional<std::uint64_t> max_len);

}  // namespace tolvex::prefixspan
