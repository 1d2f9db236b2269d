// ALS recommendation: one blocked scoring kernel for one user or many, streamed a chunk of items at
// a time into the shared top-n.
#include <algorithm>
#include <climits>
#include <memory>

#include "recommend/als/als.hpp"
#include "runtime/simd.hpp"
#include "runtime/errors.hpp"
#include "runtime/pool.hpp"
#include "recommend/topk/topk.hpp"

namespace tolvex::als {
TOLVEX_KERNELS {
namespace {

constexpr std::size_t kTileItems = 16;           // targets per transposed tile (two 8-lane vectors)
constexpr std::size_t kChunkFloats = 1u << 16;  // floats of target tiles scored per chunk
constexpr std::size_t kUsersPerTask = 64;        // query rows of one all-users task

// Score of every (query, target) pair: the sum over k = 0 .. f-1, in that order, of
// query[k] * target[k] by fused multiply-add from zero. Every pair gets exactly this arithmetic
// whatever the block shapes, so one user scored alone and the same user scored in a block of many
// give the same bits.
template <std::size_t R>
void score_rows(const float* q, std::size_t f, const float* tile, float* out, std::size_t out_stride, std::size_t w) {
  simd::v8 acc[R][2] = {};
  for (std::size_t k = 0; k < f; ++k) {
    const simd::v8 t0 = simd::load(tile + k * kTileItems), t1 = simd::load(tile + k * kTileItems + 8);
    for (std::size_t r = 0; r < R; ++r) {
      const simd::v8 b = simd::splat(q[r * f + k]);
      acc[r][0] = simd::fma(b, t0, acc[r][0]);
      acc[r][1] = simd::fma(b, t1, acc[r][1]);
    }
  }
  for (std::size_t r = 0; r < R; ++r) {
    float tmp[kTileItems];
    simd::store(tmp, acc[r][0]);
    simd::store(tmp + 8, acc[r][1]);
    std::copy(tmp, tmp + w, out + r * out_stride);
  }
}

// Rows r[0..7] (8 floats each) turned into columns: r[k] then holds the k-th float of the 8 rows.
inline void transpose8(simd::v8 (&r)[8]) {
  simd::v8 t[8], u[8];
  for (int i = 0; i < 8; i += 2) {
    t[i] = __builtin_shufflevector(r[i], r[i + 1], 0, 8, 1, 9, 4, 12, 5, 13);
    t[i + 1] = __builtin_shufflevector(r[i], r[i + 1], 2, 10, 3, 11, 6, 14, 7, 15);
  }
  for (int i = 0; i < 8; i += 4) {
    u[i] = __builtin_shufflevector(t[i], t[i + 2], 0, 1, 8, 9, 4, 5, 12, 13);
    u[i + 1] = __builtin_shufflevector(t[i], t[i + 2], 2, 3, 10, 11, 6, 7, 14, 15);
    u[i + 2] = __builtin_shufflevector(t[i + 1], t[i + 3], 0, 1, 8, 9, 4, 5, 12, 13);
    u[i + 3] = __builtin_shufflevector(t[i + 1], t[i + 3], 2, 3, 10, 11, 6, 7, 14, 15);
  }
  for (int k = 0; k < 4; ++k) {
    r[k] = __builtin_shufflevector(u[k], u[k + 4], 0, 1, 2, 3, 8, 9, 10, 11);
    r[k + 4] = __builtin_shufflevector(u[k], u[k + 4], 4, 5, 6, 7, 12, 13, 14, 15);
  }
}

// The target rows as tiles of kTileItems targets: tile t holds, for k = 0 .. f-1, the k-th factor of
// targets 16t .. 16t+15 (zero past the last target). Full tiles are transposed 8 x 8 floats at a time:
// for one query the tiling costs more than the scoring, and one query per call is how a service asks.
std::unique_ptr<float[]> tile_targets(const float* targets, std::size_t nt, std::size_t f) {
  const std::size_t n_tiles = (nt + kTileItems - 1) / kTileItems;
  auto tiled = std::make_unique_for_overwrite<float[]>(std::max<std::size_t>(1, checked_mul(checked_mul(n_tiles, f), kTileItems)));
  const std::size_t full = nt / kTileItems, f8 = f / 8 * 8;
  // a million targets are a quarter of a GB written on the calling thread: checked between blocks
  cancel::in_blocks(full, cancel::block_for(f * kTileItems), [&](std::size_t tb, std::size_t te) {
    for (std::size_t t = tb; t < te; ++t) {
      float* tile = tiled.get() + t * f * kTileItems;
      for (std::size_t half = 0; half < kTileItems; half += 8) {
        const float* src = targets + (t * kTileItems + half) * f;
        for (std::size_t k0 = 0; k0 < f8; k0 += 8) {
          simd::v8 r[8];
          for (std::size_t i = 0; i < 8; ++i) r[i] = simd::load(src + i * f + k0);
          transpose8(r);
          for (std::size_t k = 0; k < 8; ++k) simd::store(tile + (k0 + k) * kTileItems + half, r[k]);
        }
        for (std::size_t k = f8; k < f; ++k)
          for (std::size_t i = 0; i < 8; ++i) tile[k * kTileItems + half + i] = src[i * f + k];
      }
    }
  });
  if (full < n_tiles) {
    float* tile = tiled.get() + full * f * kTileItems;
    std::fill(tile, tile + f * kTileItems, 0.0f);
    for (std::size_t t = full * kTileItems; t < nt; ++t) {
      const float* src = targets + t * f;
      for (std::size_t k = 0; k < f; ++k) tile[k * kTileItems + t % kTileItems] = src[k];
    }
  }
  return tiled;
}

// out[q * out_stride + j] = score(queries row q, target t0 + j) for nq consecutive query rows and
// the w targets from t0 on (t0 a multiple of kTileItems).
void score_block(const float* queries, std::size_t nq, const float* tiled, std::size_t t0, std::size_t w,
                 std::size_t f, float* out, std::size_t out_stride) {
  for (std::size_t j0 = 0; j0 < w; j0 += kTileItems) {
    const std::size_t tw = std::min(kTileItems, w - j0);
    const float* tile = tiled + (t0 + j0) * f;
    std::size_t q0 = 0;
    for (; q0 + 4 <= nq; q0 += 4) score_rows<4>(queries + q0 * f, f, tile, out + q0 * out_stride + j0, out_stride, tw);
    switch (nq - q0) {
      case 3: score_rows<3>(queries + q0 * f, f, tile, out + q0 * out_stride + j0, out_stride, tw); break;
      case 2: score_rows<2>(queries + q0 * f, f, tile, out + q0 * out_stride + j0, out_stride, tw); break;
      case 1: score_rows<1>(queries + q0 * f, f, tile, out + q0 * out_stride + j0, out_stride, tw); break;
      default: break;
    }
  }
}

// The one ranking path of every ALS query: scores nq consecutive query rows against the nt tiled
// targets a chunk at a time (the chunk of scores and of tiles stays in cache) and streams each
// chunk into the query's top-n. excl[q] is query q's exclusion row, sorted without repeats (empty
// span: nothing excluded). emit(q, best first) gets each query's result in query order.
template <class Emit>
void rank_block(const float* queries, std::size_t nq, const float* tiled, std::size_t nt, std::size_t f,
                std::uint64_t n, std::span<const std::span<const std::uint32_t>> excl, Emit&& emit) {
  std::vector<topk::StreamTopN> top(nq);
  for (std::size_t q = 0; q < nq; ++q) top[q].reset(n, nt, excl.empty() ? std::span<const std::uint32_t>{} : excl[q]);
  if (n != 0 && nt != 0) {
    const std::size_t chunk = std::min(std::max<std::size_t>(kTileItems, (kChunkFloats / std::max<std::size_t>(f, 1)) /
                                                                           kTileItems * kTileItems),
                                       (nt + kTileItems - 1) / kTileItems * kTileItems);
    std::vector<float> scores(nq * chunk);
    for (std::size_t c0 = 0; c0 < nt; c0 += chunk) {
      cancel_point();  // a chunk is 64k floats of targets for each query: many targets stop between chunks
      const std::size_t w = std::min(chunk, nt - c0);
      score_block(queries, nq, tiled, c0, w, f, scores.data(), chunk);
      for (std::size_t q = 0; q < nq; ++q) top[q].offer(scores.data() + q * chunk, w, static_cast<std::uint32_t>(c0));
    }
  }
  for (std::size_t q = 0; q < nq; ++q) emit(q, top[q].finish());
}

// One exclusion row as ids sorted without repeats, appended to flat; returns its (offset, length).
std::pair<std::size_t, std::size_t> add_sorted_row(std::span<const std::int32_t> ids, std::vector<std::uint32_t>& flat) {
  const std::size_t at = flat.size();
  for (std::int32_t v : ids) flat.push_back(static_cast<std::uint32_t>(v));
  return {at, topk::sort_unique_ids(std::span<std::uint32_t>(flat).subspan(at))};
}

void append_ranked(std::span<const topk::ScoredItem> best, std::vector<std::int32_t>& ids, std::vector<float>& scores) {
  for (const auto& c : best) {
    ids.push_back(static_cast<std::int32_t>(c.id));
    scores.push_back(c.score);
  }
}

// The checks of one user's query, in order: user row inside user_factors, exclusion range inside
// the index array, the item matrix n_items x f.
// Row `id` of a row-major matrix of width f: [id*f, id*f + f) checked against its length (a start
// past the end is the range start panic, even where id*f + f would not fit 64 bits).
std::size_t checked_row_start(std::span<const float> m, std::uint64_t id, std::size_t f) {
  const std::size_t s = checked_mul(static_cast<std::size_t>(id), f);
  if (s > m.size()) panic_range(s, s, m.size());
  check_range(s, s + f, m.size());
  return s;
}

const float* checked_user_row(std::span<const float> user_factors, std::uint64_t user_id, std::size_t f) {
  return user_factors.data() + checked_row_start(user_factors, user_id, f);
}

void check_item_matrix(std::span<const float> item_factors, std::uint64_t n_items, std::size_t f) {
  std::size_t size;
  if (__builtin_mul_overflow(static_cast<std::size_t>(n_items), f, &size) || size != item_factors.size())
    panic("assertion failed: size == Some(len)");
  if (n_items > static_cast<std::uint64_t>(INT32_MAX) + 1) raise_overflow_error("item ids do not fit 32-bit ids");
}

}  // namespace

Ranked als_recommend_for_user(std::span<const float> user_factors, std::span<const float> item_factors,
                              std::uint64_t user_id, std::uint64_t n_items, std::uint64_t factors, std::uint64_t n,
                              std::span<const std::int32_t> exclude_indices, std::uint64_t start, std::uint64_t end) {
  const auto f = static_cast<std::size_t>(factors);
  const float* user = checked_user_row(user_factors, user_id, f);
  check_range(static_cast<std::size_t>(start), static_cast<std::size_t>(end), exclude_indices.size());
  std::vector<std::uint32_t> flat;
  const auto [at, len] = add_sorted_row(exclude_indices.subspan(start, end - start), flat);
  check_item_matrix(item_factors, n_items, f);
  const auto ni = static_cast<std::size_t>(n_items);
  const std::span<const std::uint32_t> row = std::span<const std::uint32_t>(flat).subspan(at, len);
  Ranked r;
  rank_block(user, 1, tile_targets(item_factors.data(), ni, f).get(), ni, f, n, std::span(&row, 1),
             [&](std::size_t, std::span<const topk::ScoredItem> best) { append_ranked(best, r.ids, r.scores); });
  return r;
}

RankedAll als_recommend_all(std::span<const float> user_factors, std::size_t n_users, std::size_t f,
                            std::span<const float> item_factors, std::size_t n_items, std::uint64_t n,
                            std::span<const std::int64_t> exclude_indptr,
                            std::span<const std::int32_t> exclude_indices) {
  if (n_users > static_cast<std::size_t>(INT32_MAX) + 1) raise_overflow_error("user ids do not fit 32-bit ids");
  topk::ensure_all_users_result_fits(n_users, n_items, n);
  const std::size_t n_blocks = (n_users + kUsersPerTask - 1) / kUsersPerTask;
  // The items are tiled once for every task. A wrongly sized item matrix leaves this empty; every
  // task checks the matrix (in the per-user order of checks) before it reads a tile.
  std::unique_ptr<float[]> tiled;
  {
    std::size_t size;
    if (!__builtin_mul_overflow(n_items, f, &size) && size == item_factors.size())
      tiled = tile_targets(item_factors.data(), n_items, f);
  }
  std::vector<RankedAll> blocks = pool::collect<RankedAll>(n_blocks, [&](std::size_t bi) {
    const std::size_t u0 = bi * kUsersPerTask, u1 = std::min(n_users, u0 + kUsersPerTask);
    std::vector<std::uint32_t> flat;
    std::vector<std::pair<std::size_t, std::size_t>> at;
    at.reserve(u1 - u0);
    const float* first = nullptr;
    for (std::size_t u = u0; u < u1; ++u) {
      const auto [s, e] = topk::exclusion_offsets(exclude_indptr, u);
      const float* row = checked_user_row(user_factors, u, f);
      if (u == u0) first = row;
      check_range(s, e, exclude_indices.size());
      at.push_back(add_sorted_row(exclude_indices.subspan(s, e - s), flat));
      check_item_matrix(item_factors, n_items, f);
    }
    RankedAll out;
    if (n == 0 || n_items == 0) return out;
    std::vector<std::span<const std::uint32_t>> excl;
    excl.reserve(u1 - u0);
    for (const auto& [o, len] : at) excl.push_back(std::span<const std::uint32_t>(flat).subspan(o, len));
    rank_block(first, u1 - u0, tiled.get(), n_items, f, n, excl, [&](std::size_t q, std::span<const topk::ScoredItem> best) {
      append_ranked(best, out.items, out.scores);
      out.users.insert(out.users.end(), best.size(), static_cast<std::int32_t>(u0 + q));
    });
    return out;
  });
  return topk::concat_blocks(blocks);
}

Ranked als_recommend_users(std::span<const float> user_factors, std::size_t n_users, std::size_t f,
                           std::span<const float> item_factors, std::size_t n_items, std::uint64_t item_id,
                           std::uint64_t n) {
  const std::size_t s = checked_row_start(item_factors, item_id, f);
  // an item matrix of another width would be read across its rows
  std::size_t size;
  if (__builtin_mul_overflow(n_items, f, &size) || size != item_factors.size())
    panic("assertion failed: size == Some(len)");
  if (n_users > static_cast<std::size_t>(INT32_MAX) + 1) raise_overflow_error("user ids do not fit 32-bit ids");
  Ranked r;
  rank_block(item_factors.data() + s, 1, tile_targets(user_factors.data(), n_users, f).get(), n_users, f, n, {},
             [&](std::size_t, std::span<const topk::ScoredItem> best) { append_ranked(best, r.ids, r.scores); });
  return r;
}

}  // TOLVEX_KERNELS
}  // namespace tolvex::als
