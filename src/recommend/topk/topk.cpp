#include "recommend/topk/topk.hpp"

#include <algorithm>

#include "runtime/errors.hpp"
#include "runtime/guard.hpp"

namespace tolvex::topk {
namespace {

constexpr std::size_t kSelectSmall = 16;  // windows this short are finished by insertion sort
constexpr int kPartitionSteps = 16;       // quickselect steps before the median-of-medians fallback
constexpr std::size_t kSortSmall = 20;    // final sorts this short use insertion sort

void insertion_sort(ScoredItem* a, std::size_t n) {
  for (std::size_t i = 1; i < n; ++i) {
    ScoredItem v = a[i];
    std::size_t j = i;
    while (j > 0 && ranks_before(v, a[j - 1])) {
      a[j] = a[j - 1];
      --j;
    }
    a[j] = v;
  }
}

// Index (among i, j, k) of the median of three entries under the ranking.
std::size_t median_of_three(const ScoredItem* a, std::size_t i, std::size_t j, std::size_t k) {
  if (ranks_before(a[j], a[i])) std::swap(i, j);  // now a[i] ranks before or equal a[j]
  if (ranks_before(a[k], a[j])) {
    std::swap(j, k);
    if (ranks_before(a[j], a[i])) std::swap(i, j);
  }
  return j;
}

// Three-way partition of [lo, hi) around the pivot value: returns [lt, gt) holding the entries
// equivalent to it; before lt rank before it, from gt on rank after it.
std::pair<std::size_t, std::size_t> partition3(ScoredItem* a, std::size_t lo, std::size_t hi, ScoredItem pivot) {
  std::size_t lt = lo, i = lo, gt = hi;
  while (i < gt) {
    if (ranks_before(a[i], pivot)) std::swap(a[lt++], a[i++]);
    else if (ranks_before(pivot, a[i])) std::swap(a[i], a[--gt]);
    else ++i;
  }
  return {lt, gt};
}

void select_mom(ScoredItem* a, std::size_t lo, std::size_t hi, std::size_t target);

// Median of medians of groups of five in [lo, hi), as a pivot value.
ScoredItem mom_pivot(ScoredItem* a, std::size_t lo, std::size_t hi) {
  std::size_t n_med = 0;
  for (std::size_t g = lo; g < hi; g += 5) {
    const std::size_t e = std::min(hi, g + 5);
    insertion_sort(a + g, e - g);
    std::swap(a[lo + n_med], a[g + (e - g) / 2]);
    ++n_med;
  }
  select_mom(a, lo, lo + n_med, lo + n_med / 2);
  return a[lo + n_med / 2];
}

// Deterministic linear-time selection of position target inside [lo, hi). The recursion is on the
// medians (a fifth of the window), so its depth is logarithmic in the window size.
void select_mom(ScoredItem* a, std::size_t lo, std::size_t hi, std::size_t target) {
  while (hi - lo > kSelectSmall) {
    if (hi - lo > kUncheckedLength) cancel_point();
    const auto [lt, gt] = partition3(a, lo, hi, mom_pivot(a, lo, hi));
    if (target < lt) hi = lt;
    else if (target >= gt) lo = gt;
    else return;
  }
  insertion_sort(a + lo, hi - lo);
}

}  // namespace

void partition_top_k(std::span<ScoredItem> items, std::size_t k) {
  if (k == 0 || k > items.size()) panic("partition_top_k: k out of range");
  ScoredItem* a = items.data();
  const std::size_t target = k - 1;
  std::size_t lo = 0, hi = items.size();
  int steps = 0;
  while (hi - lo > kSelectSmall) {
    if (hi - lo > kUncheckedLength) cancel_point();  // a step is a pass over the window
    if (steps == kPartitionSteps) {
      select_mom(a, lo, hi, target);
      return;
    }
    ++steps;
    const std::size_t p = median_of_three(a, lo, lo + (hi - lo) / 2, hi - 1);
    const auto [lt, gt] = partition3(a, lo, hi, a[p]);
    if (target < lt) hi = lt;
    else if (target >= gt) lo = gt;
    else return;
  }
  insertion_sort(a + lo, hi - lo);
}

void sort_scored_desc(std::span<ScoredItem> items) {
  if (items.size() <= 1) return;
  if (items.size() <= kSortSmall) insertion_sort(items.data(), items.size());
  else cancel::sort_checked(items.begin(), items.end(), ranks_before);
}

std::size_t select_top_n(std::span<ScoredItem> items, std::uint64_t n) {
  const std::size_t m = items.size();
  const std::size_t k = n < m ? static_cast<std::size_t>(n) : m;
  if (k == 0) return 0;
  if (k == m) {
    std::size_t worst = 0;
    cancel::in_blocks(m, kUncheckedLength, [&](std::size_t b, std::size_t e) {
      for (std::size_t i = std::max<std::size_t>(b, 1); i < e; ++i)
        if (ranks_before(items[worst], items[i])) worst = i;
    });
    std::swap(items[worst], items[m - 1]);
  } else if (k == 1) {
    std::size_t best = 0;
    cancel::in_blocks(m, kUncheckedLength, [&](std::size_t b, std::size_t e) {
      for (std::size_t i = std::max<std::size_t>(b, 1); i < e; ++i)
        if (ranks_before(items[i], items[best])) best = i;
    });
    std::swap(items[best], items[0]);
  } else {
    partition_top_k(items, k);
  }
  sort_scored_desc(items.first(k));
  return k;
}

RankedIds rank_top_n(std::span<ScoredItem> items, std::uint64_t n) {
  const std::size_t k = select_top_n(items, n);
  RankedIds out;
  out.ids.resize(k);
  out.scores.resize(k);
  cancel::in_blocks(k, cancel::Meter::kUnits, [&](std::size_t b, std::size_t e) {
    for (std::size_t i = b; i < e; ++i) {
      out.ids[i] = static_cast<std::int32_t>(items[i].id);
      out.scores[i] = items[i].score;
    }
  });
  return out;
}

void ensure_all_users_result_fits(std::size_t n_users, std::size_t n_items, std::uint64_t n) {
  const std::size_t per_user = static_cast<std::size_t>(std::min<std::uint64_t>(n, n_items));
  ensure_fits(checked_mul(n_users, per_user), 2 * sizeof(std::int32_t) + sizeof(float),
              str_cat("recommendations of ", n_users, " users x ", per_user, " items"));
}

std::pair<std::size_t, std::size_t> exclusion_offsets(std::span<const std::int64_t> indptr, std::uint64_t u) {
  check_index(u, indptr.size());
  check_index(u + 1, indptr.size());
  return {static_cast<std::size_t>(static_cast<std::uint64_t>(indptr[u])),
          static_cast<std::size_t>(static_cast<std::uint64_t>(indptr[u + 1]))};
}

std::pair<std::size_t, std::size_t> exclusion_row(std::span<const std::int64_t> indptr, std::size_t n_indices,
                                                  std::uint64_t u) {
  const auto [start, end] = exclusion_offsets(indptr, u);
  check_range(start, end, n_indices);
  return {start, end};
}

void collect_candidates(std::span<const float> scores, const ExclusionSet& exclude, std::vector<ScoredItem>& out) {
  const std::size_t n = scores.size();
  cancel::in_blocks(n, cancel::block_for(exclude.empty() ? 1 : 8), [&](std::size_t b, std::size_t e) {
    if (exclude.empty()) {
      for (std::size_t i = b; i < e; ++i) out.push_back({scores[i], static_cast<std::uint32_t>(i)});
    } else {
      for (std::size_t i = b; i < e; ++i)
        if (!exclude.contains(static_cast<std::uint32_t>(i))) out.push_back({scores[i], static_cast<std::uint32_t>(i)});
    }
  });
}

void StreamTopN::reset(std::uint64_t n, std::size_t m, std::span<const std::uint32_t> excluded_sorted) {
  k_ = n < m ? static_cast<std::size_t>(n) : m;
  cap_ = std::min(m, k_ + std::max<std::size_t>(k_, 32));
  excluded_ = excluded_sorted;
  have_thr_ = false;
  buf_.clear();
  if (buf_.capacity() < cap_) buf_.reserve(cap_);
}

bool StreamTopN::take(float s, std::uint32_t id) {
  if (!excluded_.empty() && std::binary_search(excluded_.begin(), excluded_.end(), id)) return false;
  buf_.push_back({s, id});
  if (buf_.size() < cap_) return false;
  partition_top_k(buf_, k_);
  buf_.resize(k_);
  thr_ = buf_[k_ - 1].score;
  have_thr_ = true;
  return true;
}

void StreamTopN::offer(const float* scores, std::size_t len, std::uint32_t id0) {
  if (k_ == 0) return;  // also keeps take() from cutting to zero entries
  std::size_t i = 0;
  while (i < len) {
    if (!have_thr_) {
      take(scores[i], id0 + static_cast<std::uint32_t>(i));
      ++i;
    } else if (std::isnan(thr_)) {
      // the n'-th best so far is NaN: every number ranks before it
      for (; i < len; ++i)
        if (!std::isnan(scores[i]) && take(scores[i], id0 + static_cast<std::uint32_t>(i))) {
          ++i;
          break;
        }
    } else {
      const float t = thr_;
      for (; i < len; ++i)
        if (scores[i] > t && take(scores[i], id0 + static_cast<std::uint32_t>(i))) {
          ++i;
          break;
        }
    }
  }
}

std::span<const ScoredItem> StreamTopN::finish() {
  const std::size_t k = select_top_n(buf_, k_);
  return std::span<const ScoredItem>(buf_).first(k);
}

std::size_t sort_unique_ids(std::span<std::uint32_t> ids) {
  cancel::sort_checked(ids.begin(), ids.end());  // an exclusion row of millions of ids
  return static_cast<std::size_t>(std::unique(ids.begin(), ids.end()) - ids.begin());
}

}  // namespace tolvex::topk
