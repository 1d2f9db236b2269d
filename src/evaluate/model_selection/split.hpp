// Splitting interactions (rows 0 .. n-1 of the caller's parallel arrays) into training and test
// rows. Both return row indices; the shuffles come from the per-thread generator, so results are
// not reproducible.
#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace tolvex::model_selection {

struct Split {
  std::vector<std::uint64_t> train;
  std::vector<std::uint64_t> test;
};

// A random permutation of 0 .. n-1 cut after round(n * test_ratio) entries (halves away from zero):
// the head is test, the rest train, both in shuffled order. test_ratio outside [0, 1] or NaN panics.
Split train_test_split(std::size_t n, float test_ratio);

// One test row per user with two or more rows: the latest by timestamp (earliest row among equal
// latest; a NaN never wins a comparison) or, without timestamps, one drawn at random. Users with one
// row keep it in train. Groups come user after user; inside a group, training rows in increasing order.
Split leave_one_out(std::span<const std::int32_t> user_ids, std::size_t n_items,
                    std::optional<std::span<const float>> timestamps);

}  // namespace tolvex::model_selection
