#include "evaluate/model_selection/split.hpp"

#include <cmath>
#include <numeric>
#include <utility>

#include "runtime/cancel.hpp"
#include "runtime/errors.hpp"
#include "runtime/hash_map.hpp"
#include "runtime/thread_rng.hpp"

namespace tolvex::model_selection {
namespace {
// Steps of a loop over the rows between two checks: tens of millions of rows are stopped inside.
constexpr std::size_t kBlock = std::size_t{1} << 16;
}  // namespace

Split train_test_split(std::size_t n, float test_ratio) {
  if (!(test_ratio >= 0.0f && test_ratio <= 1.0f)) panic("test_ratio must be between 0 and 1.");
  std::vector<std::uint64_t> order;
  cancel::resize_checked(order, n);
  cancel::in_blocks(n, kBlock, [&](std::size_t b, std::size_t e) {
    std::iota(order.begin() + static_cast<std::ptrdiff_t>(b), order.begin() + static_cast<std::ptrdiff_t>(e), b);
  });
  // Fisher-Yates: a uniformly random permutation (in runs of kBlock swaps, in the same order)
  cancel::in_blocks(n, kBlock, [&](std::size_t b, std::size_t e) {
    for (std::size_t i = n - b; i > n - e && i > 1; --i) std::swap(order[i - 1], order[thread_rng_below(i)]);
  });

  // round() takes halves away from zero; the value is finite and non-negative here
  const float want = std::round(static_cast<float>(n) * test_ratio);
  const std::size_t n_test = std::min<std::uint64_t>(static_cast<std::uint64_t>(want), n);

  Split out;
  out.test.reserve(n_test);
  cancel::in_blocks(n_test, kBlock, [&](std::size_t b, std::size_t e) {
    out.test.insert(out.test.end(), order.begin() + static_cast<std::ptrdiff_t>(b),
                    order.begin() + static_cast<std::ptrdiff_t>(e));
  });
  // the training part moved to the front in blocks (each block moves to lower addresses, in order)
  if (n_test > 0) cancel::in_blocks(n - n_test, kBlock, [&](std::size_t b, std::size_t e) {
    std::move(order.begin() + static_cast<std::ptrdiff_t>(n_test + b),
              order.begin() + static_cast<std::ptrdiff_t>(n_test + e), order.begin() + static_cast<std::ptrdiff_t>(b));
  });
  order.resize(n - n_test);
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
  std::vector<std::size_t> row_group;
  cancel::resize_checked(row_group, n);
  std::vector<std::size_t> start;  // group sizes, then group starts (one more entry)
  for (std::size_t r = 0; r < n; ++r) {
    if (r % kBlock == 0) cancel_point();
    auto [it, fresh] = group_of.try_emplace(user_ids[r], start.size());
    if (fresh) start.push_back(0);
    row_group[r] = it->second;
    ++start[it->second];
  }
  const std::size_t n_groups = start.size();
  std::size_t acc = 0;
  cancel::in_blocks(n_groups, kBlock, [&](std::size_t b, std::size_t e) {
    for (std::size_t g = b; g < e; ++g) acc += std::exchange(start[g], acc);
  });
  start.push_back(acc);
  std::vector<std::uint64_t> rows;
  cancel::resize_checked(rows, n);
  {
    std::vector<std::size_t> fill(start.begin(), start.end() - 1);
    for (std::size_t r = 0; r < n; ++r) {
      if (r % kBlock == 0) cancel_point();
      rows[fill[row_group[r]]++] = r;
    }
  }

  Split out;
  out.train.reserve(n - std::min(n, n_groups));
  out.test.reserve(n_groups);
  cancel::Meter stops;  // a group's rows are scanned: a user of millions of rows is stopped inside
  // (and scanned in checked blocks)
  auto in_parts = [](std::size_t len, auto&& body) {
    if (len <= cancel::Meter::kUnits) body(std::size_t{0}, len);
    else cancel::in_blocks(len, cancel::Meter::kUnits, body);
  };
  for (std::size_t g = 0; g < n_groups; ++g) {
    const std::size_t b = start[g], e = start[g + 1];
    stops.add(e - b + 1);
    if (e - b == 1) {
      out.train.push_back(rows[b]);
      continue;
    }
    std::size_t pick = b;
    if (timestamps) {
      // running maximum that moves only on a strictly greater timestamp
      float best = (*timestamps)[rows[b]];
      in_parts(e - b - 1, [&](std::size_t q0, std::size_t q1) {
        for (std::size_t p = b + 1 + q0; p < b + 1 + q1; ++p) {
          const float t = (*timestamps)[rows[p]];
          if (t > best) {
            best = t;
            pick = p;
          }
        }
      });
    } else {
      pick = b + static_cast<std::size_t>(thread_rng_below(e - b));
    }
    out.test.push_back(rows[pick]);
    in_parts(e - b, [&](std::size_t q0, std::size_t q1) {
      for (std::size_t p = b + q0; p < b + q1; ++p)
        if (p != pick) out.train.push_back(rows[p]);
    });
  }
  return out;
}

}  // namespace tolvex::model_selection
