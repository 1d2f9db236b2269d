#include "mining/hupm/hupm.hpp"

#include <algorithm>
#include <utility>

#include "runtime/cancel.hpp"
#include "runtime/errors.hpp"

namespace tolvex::hupm {

namespace {

// std::stable_sort by item id, with a stop check every 2^16 comparisons for a long transaction (the
// same comparisons, so the same order).
void stable_sort_checked(std::vector<std::pair<std::uint32_t, float>>& pairs) {
  auto by_id = [](const auto& x, const auto& y) { return x.first < y.first; };
  if (pairs.size() <= (std::size_t{1} << 16)) {
    std::stable_sort(pairs.begin(), pairs.end(), by_id);
    return;
  }
  std::uint32_t compared = 0;
  std::stable_sort(pairs.begin(), pairs.end(), [&](const auto& x, const auto& y) {
    if ((++compared & 0xFFFF) == 0) [[unlikely]]
      cancel_point();
    return by_id(x, y);
  });
}

}  // namespace

UtilityTransactions make_transactions(std::span<const std::size_t> item_offsets, std::span<const std::uint32_t> items,
                                      std::span<const std::size_t> util_offsets, std::span<const float> utils) {
  if (item_offsets.size() != util_offsets.size())
    raise_value_error("items_list and utils_list must have the same length");
  const std::size_t n = item_offsets.empty() ? 0 : item_offsets.size() - 1;
  for (std::size_t t = 0; t < n; ++t)
    if (item_offsets[t + 1] - item_offsets[t] != util_offsets[t + 1] - util_offsets[t])
      raise_value_error("Each inner list of items and utils must have the same length");

  UtilityTransactions out;
  out.offsets.reserve(n + 1);
  out.items.reserve(items.size());
  out.utils.reserve(items.size());
  std::vector<std::pair<std::uint32_t, float>> pairs;
  cancel::Meter meter;
  for (std::size_t t = 0; t < n; ++t) {
    const std::size_t ib = item_offsets[t], ie = item_offsets[t + 1], ub = util_offsets[t];
    check_range(ib, ie, items.size());
    check_range(ub, ub + (ie - ib), utils.size());
    meter.add(ie - ib + 1);
    pairs.clear();
    for (std::size_t j = 0; j < ie - ib; ++j) pairs.emplace_back(items[ib + j], utils[ub + j]);
    stable_sort_checked(pairs);
    for (const auto& [id, u] : pairs) {
      out.items.push_back(id);
      out.utils.push_back(u);
    }
    out.offsets.push_back(out.items.size());
  }
  return out;
}

std::size_t itemset_bytes(std::size_t len) {
  // a Python list (header + pointer per item), the utility float and its pointer, the flat copy here
  return 72 + 32 + 12 + 12 * len;
}

namespace {

// One row of a projected database: the prefix matched in transaction t, ending just before
// position `start` (relative to the transaction), with utility pu there.
struct Entry {
  std::size_t t;
  std::size_t start;
  float pu;
};

// One level of the depth-first search: its projected database, its candidates (item, utility of
// the prefix extended by the item) in ascending item order, and the next candidate to visit.
struct Level {
  std::vector<Entry> db;
  std::vector<std::pair<std::uint32_t, float>> cands;
  std::size_t next = 0;
};

class Miner {
 public:
  Miner(const UtilityTransactions& txns, float min_utility, std::optional<std::uint64_t> max_len, ResultBudget& budget,
        InterruptCheck& interrupt)
      : tx_(txns), min_utility_(min_utility), max_len_(max_len), budget_(budget), interrupt_(interrupt) {
    // dense ids in the order of the item ids, so ascending dense ids are ascending item ids
    // (tens of millions of items: the passes over them check for a stop between blocks)
    const std::size_t block = cancel::block_for(16);
    ids_ = txns.items;
    cancel::sort_checked(ids_.begin(), ids_.end());
    ids_.erase(std::unique(ids_.begin(), ids_.end()), ids_.end());
    dense_.resize(txns.items.size());
    cancel::in_blocks(txns.items.size(), block, [&](std::size_t b, std::size_t e) {
      for (std::size_t i = b; i < e; ++i)
        dense_[i] =
            static_cast<std::uint32_t>(std::lower_bound(ids_.begin(), ids_.end(), txns.items[i]) - ids_.begin());
    });
    // rest_[p]: the utilities from position p to the end of its transaction, summed from 0.0 in
    // position order; precomputed for transactions short enough that the quadratic pass is cheap
    cancel::resize_checked(rest_, txns.items.size());
    cancel::resize_checked(short_, txns.size());
    cancel::Meter meter;
    for (std::size_t t = 0; t < txns.size(); ++t) {
      const std::size_t b = txns.offsets[t], e = txns.offsets[t + 1];
      if (e - b > kMaxPrecomputed) continue;
      meter.add((e - b) * (e - b + 1) / 2 + 1);
      short_[t] = 1;
      for (std::size_t p = b; p < e; ++p) {
        float r = 0.0f;
        for (std::size_t j = p; j < e; ++j) r += txns.utils[j];
        rest_[p] = r;
      }
    }
    cancel::resize_checked(bound_, ids_.size());
    cancel::resize_checked(util_, ids_.size());
    cancel::resize_checked(mark_, ids_.size());
  }

  UtilityItemsets run() {
    Level root;
    cancel::in_blocks(tx_.size(), cancel::block_for(4), [&](std::size_t b, std::size_t e) {
      for (std::size_t t = b; t < e; ++t)
        if (tx_.offsets[t + 1] > tx_.offsets[t]) root.db.push_back({t, 0, 0.0f});
    });
    find_candidates(root, 0);
    std::vector<Level> stack;
    stack.push_back(std::move(root));
    // invariant at the top of the loop: prefix_ holds one item per level below the top one
    while (!stack.empty()) {
      Level& lv = stack.back();
      if (lv.next == lv.cands.size()) {
        stack.pop_back();
        if (!stack.empty()) prefix_.pop_back();
        continue;
      }
      const auto [c, u] = lv.cands[lv.next++];
      prefix_.push_back(c);
      if (u >= min_utility_) emit(u);
      Level child = project(lv.db, c);
      if (child.db.empty()) {
        prefix_.pop_back();
        continue;
      }
      find_candidates(child, prefix_.size());
      stack.push_back(std::move(child));  // lv is not used past this point
    }
    return std::move(out_);
  }

 private:
  // Accumulates the remaining-utility bound and the utility of every item after each entry's start;
  // the items whose bound reaches min_utility become the level's candidates.
  void find_candidates(Level& lv, std::size_t depth) {
    if (max_len_ && depth >= *max_len_) return;
    const std::uint64_t stamp = ++stamp_;
    const std::size_t* offsets = tx_.offsets.data();
    const float* utils = tx_.utils.data();
    const std::uint32_t* dense = dense_.data();
    float* bound = bound_.data();
    float* util = util_.data();
    std::uint64_t* mark = mark_.data();
    const float* rest_from = rest_.data();
    const std::uint8_t* is_short = short_.data();
    for (const Entry& e : lv.db) {
      const std::size_t b = offsets[e.t] + e.start, end = offsets[e.t + 1];
      // counted before the entry's pass (a transaction of millions of items is one entry)
      interrupt_.tick(b < end ? 2 * (end - b) + 1 : 1);
      if (b >= end) continue;
      float rest = 0.0f;
      if (is_short[e.t]) {
        rest = rest_from[b];
      } else {
        for (std::size_t j = b; j < end; ++j) rest += utils[j];
      }
      rest += e.pu;
      const float pu = e.pu;
      for (std::size_t j = b; j < end; ++j) {
        const std::uint32_t x = dense[j];
        if (mark[x] != stamp) {
          mark[x] = stamp;
          bound[x] = 0.0f;
          util[x] = 0.0f;
          touched_.push_back(x);
        }
        bound[x] += rest;
        util[x] += utils[j] + pu;
      }
    }
    interrupt_.tick(1);
    if (!std::is_sorted(touched_.begin(), touched_.end())) cancel::sort_checked(touched_.begin(), touched_.end());
    cancel::in_blocks(touched_.size(), cancel::block_for(2), [&](std::size_t b, std::size_t e) {
      for (std::size_t i = b; i < e; ++i) {
        const std::uint32_t x = touched_[i];
        if (bound[x] >= min_utility_) lv.cands.emplace_back(x, util[x]);
      }
    });
    touched_.clear();
  }

  // The entries whose transaction holds c at or after their start, moved just past its first
  // occurrence there; entries where that occurrence is the transaction's last item are dropped.
  Level project(const std::vector<Entry>& db, std::uint32_t c) const {
    Level child;
    child.db.reserve(db.size());
    const std::size_t* offsets = tx_.offsets.data();
    const std::uint32_t* dense = dense_.data();
    for (const Entry& e : db) {
      interrupt_.tick(4);
      const std::size_t base = offsets[e.t], end = offsets[e.t + 1];
      const std::size_t b = base + e.start;
      if (b >= end) continue;
      // transactions are sorted by item id: the first occurrence of c is a lower bound
      const std::size_t j = static_cast<std::size_t>(std::lower_bound(dense + b, dense + end, c) - dense);
      if (j == end || dense[j] != c || j + 1 >= end) continue;
      child.db.push_back({e.t, j + 1 - base, e.pu + tx_.utils[j]});
    }
    return child;
  }

  void emit(float u) {
    budget_.charge(itemset_bytes(prefix_.size()));
    out_.utilities.push_back(u);
    for (std::uint32_t x : prefix_) out_.items.push_back(ids_[x]);
    out_.offsets.push_back(out_.items.size());
  }

  const UtilityTransactions& tx_;
  float min_utility_;
  std::optional<std::uint64_t> max_len_;
  ResultBudget& budget_;
  InterruptCheck& interrupt_;
  std::vector<std::uint32_t> ids_;    // dense id -> item id
  std::vector<std::uint32_t> dense_;  // per transaction position: dense id
  static constexpr std::size_t kMaxPrecomputed = 256;
  std::vector<float> rest_;
  std::vector<std::uint8_t> short_;  // per transaction: rest_ holds its sums
  std::vector<float> bound_, util_;
  std::vector<std::uint64_t> mark_;
  std::uint64_t stamp_ = 0;
  std::vector<std::uint32_t> touched_;
  std::vector<std::uint32_t> prefix_;  // dense ids
  UtilityItemsets out_;
};

}  // namespace

UtilityItemsets hupm_mine(const UtilityTransactions& txns, float min_utility, std::optional<std::uint64_t> max_len,
                          ResultBudget& budget, InterruptCheck& interrupt) {
  return Miner(txns, min_utility, max_len, budget, interrupt).run();
}

}  // namespace tolvex::hupm
