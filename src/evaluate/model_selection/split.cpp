#include "evaluate/model_selection/split.hpp"

#include <cmath>
#include <numeric>
#include <utility>

#include "runtime/errors.hpp"
#include "runtime/hash_map.hpp"
#include "runtime/thread_rng.hpp"

namespace tolvex::model_selection {

Split train_test_split(std::size_t n, float test_ratio) {
  if (!(test_ratio >= 0.0f && test_ratio <= 1.0f)) panic("test_ratio must be between 0 and 1.");
  std::vector<std::uint64_t> order(n);
  std::iota(order.begin(), order.end(), std::uint64_t{0});
  // Fisher-Yates: a uniformly random permutation
  for (std::size_t i = n; i > 1; --i) std::swap(order[i - 1], order[thread_rng_below(i)]);

  // round() takes halves away from zero; the value is finite and non-negative here
  const float want = std::round(static_cast<float>(n) * test_ratio);
  const std::size_t n_test = std::min<std::uint64_t>(static_cast<std::uint64_t>(want), n);

  Split out;
  out.test.assign(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(n_test));
  order.erase(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(n_test));
  out.train = std::move(order);
  return out;
}

Split leave_one_out(std::span<const std::int32_t> user_ids, std::size_t n_items,
                    std::optional<std::span<const float>> timestamps) {
  const std::size_t n = user_ids.size();
  if (n_items != n) panic("User and item arrays must have the same length.");
  if (timestamps && timestamps->size() != n)
    panic("Timestamps array must have the same length as user and item arrays.");

  // Group the rows by user: a dense group number per user in order of first appearance, then the
  // rows of every group laid out contiguously in increasing row order (a counting sort).
  FlatMap<std::int32_t, std::size_t> group_of;
  std::vector<std::size_t> row_group(n);
  std::vector<std::size_t> start;  // group sizes, then group starts (one more entry)
  for (std::size_t r = 0; r < n; ++r) {
    auto [it, fresh] = group_of.try_emplace(user_ids[r], start.size());
    if (fresh) start.push_back(0);
    row_group[r] = it->second;
    ++start[it->second];
  }
  const std::size_t n_groups = start.size();
  std::size_t acc = 0;
  for (auto& s : start) acc += std::exchange(s, acc);
  start.push_back(acc);
  std::vector<std::uint64_t> rows(n);
  {
    std::vector<std::size_t> fill(start.begin(), start.end() - 1);
    for (std::size_t r = 0; r < n; ++r) rows[fill[row_group[r]]++] = r;
  }

  Split out;
  out.train.reserve(n - std::min(n, n_groups));
  out.test.reserve(n_groups);
  for (std::size_t g = 0; g < n_groups; ++g) {
    const std::size_t b = start[g], e = start[g + 1];
    if (e - b == 1) {
      out.train.push_back(rows[b]);
      continue;
    }
    std::size_t pick = b;
    if (timestamps) {
      // running maximum that moves only on a strictly greater timestamp
      float best = (*timestamps)[rows[b]];
      for (std::size_t p = b + 1; p < e; ++p) {
        const float t = (*timestamps)[rows[p]];
        if (t > best) {
          best = t;
          pick = p;
        }
      }
    } else {
      pick = b + static_cast<std::size_t>(thread_rng_below(e - b));
    }
    out.test.push_back(rows[pick]);
    for (std::size_t p = b; p < e; ++p)
      if (p != pick) out.train.push_back(rows[p]);
  }
  return out;
}

}  // namespace tolvex::model_selection
