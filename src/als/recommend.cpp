// ALS recommendation: one blocked scoring kernel for one user or many, then the shared top-n.
#include <algorithm>
#include <climits>

#include "als/als.hpp"
#include "runtime/simd.hpp"
#include "runtime/errors.hpp"
#include "runtime/pool.hpp"
#include "topk/topk.hpp"

namespace tolvex::als {
namespace {

constexpr std::size_t kTileItems = 16;           // targets per transposed tile (two 8-lane vectors)
constexpr std::size_t kScoreBudget = 1u << 20;  // floats of scores held by one all-users task

// Score of every (query, target) pair: the sum over k = 0 .. f-1, in that order, of
// query[k] * target[k] by fused multiply-add from zero. Every pair gets exactly this arithmetic
// whatever the block shapes, so one user scored alone and the same user scored in a block of many
// give the same bits.
template <std::size_t R>
void score_rows(const float* q, std::size_t f, const float* tile, float* out, std::size_t out_stride, std::size_t w) {
  // One pair of 8-lane accumulators per query row, zeroed so every score starts its fused
  // multiply-add chain from zero.
  simd::v8 acc[R][2] = {};
  for (std::size_t k = 0; k < f; ++k) {
    // The tile is transposed: tile[k * 16 + i] is factor k of target i, so two contiguous loads
    // give factor k of all 16 targets at once.
    const simd::v8 t0 = simd::load(tile + k * kTileItems), t1 = simd::load(tile + k * kTileItems + 8);
    for (std::size_t r = 0; r < R; ++r) {
      // k is the outer loop, so each lane adds its products in k order. Query row r's factor k is
      // broadcast across the lanes.
      const simd::v8 b = simd::splat(q[r * f + k]);
      acc[r][0] = simd::fma(b, t0, acc[r][0]);
      acc[r][1] = simd::fma(b, t1, acc[r][1]);
    }
  }
  for (std::size_t r = 0; r < R; ++r) {
    // Only the first w lanes are copied out. The padding lanes of a short last tile are dropped,
    // so out needs room for just w scores per row there.
    float tmp[kTileItems];
    simd::store(tmp, acc[r][0]);
    simd::store(tmp + 8, acc[r][1]);
    std::copy(tmp, tmp + w, out + r * out_stride);
  }
}

// out[q * out_stride + t] = score(queries row q, targets row t) for nq consecutive query rows and
// nt consecutive target rows, both row-major with f columns.
void score_block(const float* queries, std::size_t nq, const float* targets, std::size_t nt, std::size_t f, float* out,
                 std::size_t out_stride, std::vector<float>& tile) {
  // The caller's scratch vector is resized to f * 16 and reused for every tile of this call.
  tile.assign(f * kTileItems, 0.0f);
  for (std::size_t t0 = 0; t0 < nt; t0 += kTileItems) {
    const std::size_t w = std::min(kTileItems, nt - t0);
    // For the last tile, lanes from w onward are zeroed rather than left holding the previous
    // tile's targets. For example, nt = 20 gives a second tile with w = 4.
    for (std::size_t i = 0; i < kTileItems; ++i) {
      if (i < w) {
        const float* src = targets + (t0 + i) * f;
        for (std::size_t k = 0; k < f; ++k) tile[k * kTileItems + i] = src[k];
      } else {
        for (std::size_t k = 0; k < f; ++k) tile[k * kTileItems + i] = 0.0f;
      }
    }
    // Query rows go through in groups of four, and the switch takes the remaining 0 to 3. For
    // example, nq = 7 runs score_rows<4> once and then score_rows<3>.
    std::size_t q0 = 0;
    for (; q0 + 4 <= nq; q0 += 4) score_rows<4>(queries + q0 * f, f, tile.data(), out + q0 * out_stride + t0, out_stride, w);
    switch (nq - q0) {
      case 3: score_rows<3>(queries + q0 * f, f, tile.data(), out + q0 * out_stride + t0, out_stride, w); break;
      case 2: score_rows<2>(queries + q0 * f, f, tile.data(), out + q0 * out_stride + t0, out_stride, w); break;
      case 1: score_rows<1>(queries + q0 * f, f, tile.data(), out + q0 * out_stride + t0, out_stride, w); break;
      default: break;
    }
  }
}

// The checks of one user's query, in order: user row inside user_factors, exclusion range inside
// the index array, the item matrix n_items x f.
const float* checked_user_row(std::span<const float> user_factors, std::uint64_t user_id, std::size_t f) {
  // The multiply and add are checked, so a huge user_id cannot wrap into a valid-looking range.
  // The row is [user_id * f, user_id * f + f).
  const std::size_t s = checked_mul(static_cast<std::size_t>(user_id), f);
  check_range(s, checked_add(s, f), user_factors.size());
  return user_factors.data() + s;
}

void check_item_matrix(std::span<const float> item_factors, std::uint64_t n_items, std::size_t f) {
  // The span must hold exactly n_items x f floats, and an overflowing product fails the same way.
  std::size_t size;
  if (__builtin_mul_overflow(static_cast<std::size_t>(n_items), f, &size) || size != item_factors.size())
    panic("assertion failed: size == Some(len)");
  // INT32_MAX + 1 items is allowed because the largest id, n_items - 1, still fits in an int32.
  if (n_items > static_cast<std::uint64_t>(INT32_MAX) + 1) raise_overflow_error("item ids do not fit 32-bit ids");
}

void append_top(std::span<const float> scores, const topk::ExclusionSet& exclude, std::uint64_t n,
                std::vector<topk::ScoredItem>& cand, std::vector<std::int32_t>& ids, std::vector<float>& out_scores) {
  // cand is cleared for reuse across users. The first k entries left by select_top_n are the ones
  // kept. Results are appended, not replaced, so the all-users path can pile up many users in one
  // output.
  cand.clear();
  topk::collect_candidates(scores, exclude, cand);
  const std::size_t k = topk::select_top_n(cand, n);
  for (std::size_t i = 0; i < k; ++i) {
    ids.push_back(static_cast<std::int32_t>(cand[i].id));
    out_scores.push_back(cand[i].score);
  }
}

}  // namespace

Ranked als_recommend_for_user(std::span<const float> user_factors, std::span<const float> item_factors,
                              std::uint64_t user_id, std::uint64_t n_items, std::uint64_t factors, std::uint64_t n,
                              std::span<const std::int32_t> exclude_indices, std::uint64_t start, std::uint64_t end) {
  const auto f = static_cast<std::size_t>(factors);
  const float* user = checked_user_row(user_factors, user_id, f);
  check_range(static_cast<std::size_t>(start), static_cast<std::size_t>(end), exclude_indices.size());
  // The subspan is taken only after check_range has confirmed that start..end lies inside the
  // index array.
  const topk::ExclusionSet exclude(exclude_indices.subspan(start, end - start));
  check_item_matrix(item_factors, n_items, f);
  const auto ni = static_cast<std::size_t>(n_items);
  std::vector<float> scores(ni), tile;
  score_block(user, 1, item_factors.data(), ni, f, scores.data(), ni, tile);
  Ranked r;
  std::vector<topk::ScoredItem> cand;
  cand.reserve(ni);
  append_top(scores, exclude, n, cand, r.ids, r.scores);
  return r;
}

RankedAll als_recommend_all(std::span<const float> user_factors, std::size_t n_users, std::size_t f,
                            std::span<const float> item_factors, std::size_t n_items, std::uint64_t n,
                            std::span<const std::int64_t> exclude_indptr,
                            std::span<const std::int32_t> exclude_indices) {
  if (n_users > static_cast<std::size_t>(INT32_MAX) + 1) raise_overflow_error("user ids do not fit 32-bit ids");
  // Each task holds at most about 2^20 scores, and per_block stays between 1 and 64. For example,
  // 50000 items give 20 users per block, and 10000 items give 104, clamped to 64.
  const std::size_t per_block = std::clamp<std::size_t>(kScoreBudget / std::max<std::size_t>(n_items, 1), 1, 64);
  const std::size_t n_blocks = (n_users + per_block - 1) / per_block;
  // Each task returns one block's rows. The merge below concatenates them in the order of the
  // returned vector.
  std::vector<RankedAll> blocks = pool::collect<RankedAll>(n_blocks, [&](std::size_t bi) {
    const std::size_t u0 = bi * per_block, u1 = std::min(n_users, u0 + per_block);
    std::vector<topk::ExclusionSet> excl;
    excl.reserve(u1 - u0);
    const float* first = nullptr;
    // Every user's row and exclusion range is checked before the early return. Invalid input
    // raises even when n or n_items is zero.
    for (std::size_t u = u0; u < u1; ++u) {
      const auto [s, e] = topk::exclusion_offsets(exclude_indptr, u);
      const float* row = checked_user_row(user_factors, u, f);
      // checked_user_row returns data() + u * f, so the block's users are consecutive rows. The
      // first row pointer plus nq = u1 - u0 covers them all.
      if (u == u0) first = row;
      check_range(s, e, exclude_indices.size());
      excl.emplace_back(exclude_indices.subspan(s, e - s));
      check_item_matrix(item_factors, n_items, f);
    }
    RankedAll out;
    if (n == 0 || n_items == 0) return out;
    std::vector<float> scores((u1 - u0) * n_items), tile;
    score_block(first, u1 - u0, item_factors.data(), n_items, f, scores.data(), n_items, tile);
    std::vector<topk::ScoredItem> cand;
    cand.reserve(n_items);
    for (std::size_t u = u0; u < u1; ++u) {
      const std::size_t before = out.items.size();
      append_top(std::span<const float>(scores).subspan((u - u0) * n_items, n_items), excl[u - u0], n, cand,
                 out.items, out.scores);
      // One user id is added per appended item, keeping users, items and scores the same length.
      out.users.insert(out.users.end(), out.items.size() - before, static_cast<std::int32_t>(u));
    }
    return out;
  });
  // The total is counted first, so each column is reserved once before copying.
  RankedAll all;
  std::size_t total = 0;
  for (const auto& b : blocks) total += b.items.size();
  all.users.reserve(total);
  all.items.reserve(total);
  all.scores.reserve(total);
  for (auto& b : blocks) {
    all.users.insert(all.users.end(), b.users.begin(), b.users.end());
    all.items.insert(all.items.end(), b.items.begin(), b.items.end());
    all.scores.insert(all.scores.end(), b.scores.begin(), b.scores.end());
    // Each block's vectors are released as soon as they are copied, instead of keeping every block
    // until the end.
    b = RankedAll{};
  }
  return all;
}

Ranked als_recommend_users(std::span<const float> user_factors, std::size_t n_users, std::size_t f,
                           std::span<const float> item_factors, std::uint64_t item_id, std::uint64_t n) {
  // Here the item row is the single query, and the user rows are the targets that get scored and
  // ranked.
  const std::size_t s = checked_mul(static_cast<std::size_t>(item_id), f);
  check_range(s, checked_add(s, f), item_factors.size());
  if (n_users > static_cast<std::size_t>(INT32_MAX) + 1) raise_overflow_error("user ids do not fit 32-bit ids");
  std::vector<float> scores(n_users), tile;
  score_block(item_factors.data() + s, 1, user_factors.data(), n_users, f, scores.data(), n_users, tile);
  Ranked r;
  std::vector<topk::ScoredItem> cand;
  cand.reserve(n_users);
  // The exclusion set is empty, so every user is a candidate.
  append_top(scores, topk::ExclusionSet{}, n, cand, r.ids, r.scores);
  return r;
}

}  // namespace tolvex::als
