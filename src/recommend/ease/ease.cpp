#include "recommend/ease/ease.hpp"

#include <algorithm>

#include "runtime/errors.hpp"
#include "runtime/pool.hpp"

namespace tolvex::ease {
namespace {

constexpr std::size_t kBlock = 8;  // candidates scored side by side (independent sums)

// Scores the candidate rows ids[0..count) into out, each an in-order float32 sum over the history.
void score_block(const float* w, std::size_t r, const std::uint32_t* ids, std::size_t count,
                 std::span<const std::size_t> cols, std::span<const float> vals, float* out) {
  const float* row[kBlock];
  float acc[kBlock];
  for (std::size_t b = 0; b < kBlock; ++b) {
    row[b] = w + static_cast<std::size_t>(ids[b < count ? b : 0]) * r;
    acc[b] = 0.0f;
  }
  // a history of millions of ids is summed in runs with a check between (the sums keep their order;
  // a plain loop, so the sums stay in registers)
  const std::size_t m = cols.size(), run = cancel::block_for(kBlock);
  for (std::size_t k0 = 0; k0 < m; k0 += run) {
    if (k0 != 0) cancel_point();
    const std::size_t k1 = m - k0 < run ? m : k0 + run;
    for (std::size_t k = k0; k < k1; ++k) {
      const std::size_t c = cols[k];
      const float v = vals[k];
      for (std::size_t b = 0; b < kBlock; ++b) acc[b] += v * row[b][c];
    }
  }
  for (std::size_t b = 0; b < count; ++b) out[b] = acc[b];
}

}  // namespace

std::vector<topk::ScoredItem> ease_score_candidates(std::size_t r, std::span<const float> weights,
                                                    const History& history, const topk::ExclusionSet& exclude) {
  std::vector<std::uint32_t> cand;
  cand.reserve(r);
  cancel::in_blocks(r, cancel::block_for(8), [&](std::size_t b, std::size_t e) {
    for (std::size_t i = b; i < e; ++i)
      if (exclude.empty() || !exclude.contains(static_cast<std::uint32_t>(i)))
        cand.push_back(static_cast<std::uint32_t>(i));
  });
  std::vector<topk::ScoredItem> out(cand.size());
  if (cand.empty()) return out;

  // every candidate reads every history id: check them once, in history order
  const std::size_t m = history.ids.size();
  std::vector<std::size_t> cols(m);
  cancel::in_blocks(m, cancel::Meter::kUnits, [&](std::size_t b, std::size_t e) {
    for (std::size_t k = b; k < e; ++k) {
      const auto c = static_cast<std::size_t>(static_cast<std::uint64_t>(static_cast<std::int64_t>(history.ids[k])));
      check_index(c, r);
      cols[k] = c;
    }
  });

  std::vector<float> scores(cand.size());
  const std::size_t n_blocks = (cand.size() + kBlock - 1) / kBlock;
  // about 64k multiply-adds per task
  const std::size_t grain = std::max<std::size_t>(1, (std::size_t{1} << 16) / (kBlock * std::max<std::size_t>(m, 1)));
  pool::for_ranges(n_blocks, grain, [&](std::size_t b0, std::size_t b1) {
    for (std::size_t b = b0; b < b1; ++b) {
      const std::size_t s = b * kBlock;
      const std::size_t count = std::min(kBlock, cand.size() - s);
      score_block(weights.data(), r, cand.data() + s, count, cols, history.values, scores.data() + s);
    }
  });
  cancel::in_blocks(cand.size(), cancel::Meter::kUnits, [&](std::size_t b, std::size_t e) {
    for (std::size_t j = b; j < e; ++j) out[j] = {scores[j], cand[j]};
  });
  return out;
}

Ranked ease_recommend(std::span<const float> weights, std::size_t rows, std::size_t cols,
                      std::span<const std::int64_t> user_indptr, std::span<const std::int32_t> user_indices,
                      std::span<const float> user_data, std::uint64_t user_id, std::uint64_t n,
                      std::span<const std::int64_t> exclude_indptr, std::span<const std::int32_t> exclude_indices) {
  const auto [es, ee] = topk::exclusion_row(exclude_indptr, exclude_indices.size(), user_id);
  const topk::ExclusionSet exclude(exclude_indices.subspan(es, ee - es));

  const auto [p, q] = topk::exclusion_offsets(user_indptr, user_id);
  check_range(p, q, user_indices.size());
  check_range(p, q, user_data.size());
  const History history{user_indices.subspan(p, q - p), user_data.subspan(p, q - p)};

  // row i of a candidate is read as r consecutive weights, which only matches the matrix's rows when
  // it is square
  if (rows != cols) raise_value_error(str_cat("weights must be a square matrix, got ", rows, " x ", cols));

  std::vector<topk::ScoredItem> items = ease_score_candidates(rows, weights, history, exclude);
  return topk::rank_top_n(items, n);
}

}  // namespace tolvex::ease
