// Squared Euclidean distances in float32 with a fixed summation order, so a distance has the same
// bits whichever kernel computes it:
//
//  - Blocked: the coordinates in blocks of eight; the eight squared differences of a block are added
//    left to right into a block sum, each block sum is added to a running total starting at 0, and
//    the coordinates after the last full block are added to the total one at a time.
//  - Sequential: every squared difference added in coordinate order to a total starting at 0.
//
// The "x8" forms measure one vector against eight rows at once: eight coordinates of the eight rows
// are transposed in registers, so each lane runs the scalar order of its own row.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>
#if defined(__AVX__)
#include <immintrin.h>
#endif

#include "runtime/isa.hpp"

namespace tolvex::neigh {
TOLVEX_KERNELS {

enum class SumOrder { Blocked, Sequential };

inline float sqdist_blocked(const float* a, const float* b, std::size_t d) {
  float total = 0.0f;
  std::size_t k = 0;
  for (; k + 8 <= d; k += 8) {
    float sq[8];
    for (int l = 0; l < 8; ++l) {
      const float t = a[k + l] - b[k + l];
      sq[l] = t * t;
    }
    float block = sq[0];
    for (int l = 1; l < 8; ++l) block += sq[l];
    total += block;
  }
  for (; k < d; ++k) {
    const float t = a[k] - b[k];
    total += t * t;
  }
  return total;
}

inline float sqdist_sequential(const float* a, const float* b, std::size_t d) {
  float total = 0.0f;
  for (std::size_t k = 0; k < d; ++k) {
    const float t = a[k] - b[k];
    total += t * t;
  }
  return total;
}

inline float sqdist(SumOrder order, const float* a, const float* b, std::size_t d) {
  return order == SumOrder::Blocked ? sqdist_blocked(a, b, d) : sqdist_sequential(a, b, d);
}

#if defined(__AVX__)
// Coordinates k .. k + 7 of eight rows, transposed in registers: afterwards c[l] holds coordinate
// k + l of rows[0..7].
inline void transpose8x8(const float* const rows[8], std::size_t k, __m256 c[8]) {
  const __m256 r0 = _mm256_loadu_ps(rows[0] + k), r1 = _mm256_loadu_ps(rows[1] + k);
  const __m256 r2 = _mm256_loadu_ps(rows[2] + k), r3 = _mm256_loadu_ps(rows[3] + k);
  const __m256 r4 = _mm256_loadu_ps(rows[4] + k), r5 = _mm256_loadu_ps(rows[5] + k);
  const __m256 r6 = _mm256_loadu_ps(rows[6] + k), r7 = _mm256_loadu_ps(rows[7] + k);
  const __m256 t0 = _mm256_unpacklo_ps(r0, r1), t1 = _mm256_unpackhi_ps(r0, r1);
  const __m256 t2 = _mm256_unpacklo_ps(r2, r3), t3 = _mm256_unpackhi_ps(r2, r3);
  const __m256 t4 = _mm256_unpacklo_ps(r4, r5), t5 = _mm256_unpackhi_ps(r4, r5);
  const __m256 t6 = _mm256_unpacklo_ps(r6, r7), t7 = _mm256_unpackhi_ps(r6, r7);
  const __m256 u0 = _mm256_shuffle_ps(t0, t2, 0x44), u1 = _mm256_shuffle_ps(t0, t2, 0xEE);
  const __m256 u2 = _mm256_shuffle_ps(t1, t3, 0x44), u3 = _mm256_shuffle_ps(t1, t3, 0xEE);
  const __m256 u4 = _mm256_shuffle_ps(t4, t6, 0x44), u5 = _mm256_shuffle_ps(t4, t6, 0xEE);
  const __m256 u6 = _mm256_shuffle_ps(t5, t7, 0x44), u7 = _mm256_shuffle_ps(t5, t7, 0xEE);
  c[0] = _mm256_permute2f128_ps(u0, u4, 0x20);
  c[1] = _mm256_permute2f128_ps(u1, u5, 0x20);
  c[2] = _mm256_permute2f128_ps(u2, u6, 0x20);
  c[3] = _mm256_permute2f128_ps(u3, u7, 0x20);
  c[4] = _mm256_permute2f128_ps(u0, u4, 0x31);
  c[5] = _mm256_permute2f128_ps(u1, u5, 0x31);
  c[6] = _mm256_permute2f128_ps(u2, u6, 0x31);
  c[7] = _mm256_permute2f128_ps(u3, u7, 0x31);
}
#endif

// out[j] = squared distance between q and rows[j], j < 8, in the given order.
template <SumOrder Order>
inline void sqdist_x8(const float* q, const float* const rows[8], std::size_t d, float out[8]) {
#if defined(__AVX__)
  __m256 total = _mm256_setzero_ps();
  std::size_t k = 0;
  for (; k + 8 <= d; k += 8) {
    __m256 c[8];
    transpose8x8(rows, k, c);
    if constexpr (Order == SumOrder::Blocked) {
      __m256 t = _mm256_sub_ps(c[0], _mm256_set1_ps(q[k]));
      __m256 block = _mm256_mul_ps(t, t);
      for (int l = 1; l < 8; ++l) {
        t = _mm256_sub_ps(c[l], _mm256_set1_ps(q[k + l]));
        block = _mm256_add_ps(block, _mm256_mul_ps(t, t));
      }
      total = _mm256_add_ps(total, block);
    } else {
      for (int l = 0; l < 8; ++l) {
        const __m256 t = _mm256_sub_ps(c[l], _mm256_set1_ps(q[k + l]));
        total = _mm256_add_ps(total, _mm256_mul_ps(t, t));
      }
    }
  }
  _mm256_storeu_ps(out, total);
  for (; k < d; ++k) {
    for (int j = 0; j < 8; ++j) {
      const float t = rows[j][k] - q[k];
      out[j] += t * t;
    }
  }
#else
  for (int j = 0; j < 8; ++j)
    out[j] = Order == SumOrder::Blocked ? sqdist_blocked(q, rows[j], d) : sqdist_sequential(q, rows[j], d);
#endif
}

// Sixteen rows stored coordinate-major (tile[k * 16 + j] is coordinate k of row j), so that one
// query is measured against all of them with vertical operations only, each lane in the blocked
// order. A tile is filled once and then met by many queries.
inline constexpr std::size_t kTileRows = 16;

inline void fill_tile(const float* const rows[kTileRows], std::size_t d, float* tile) {
  std::size_t k = 0;
#if defined(__AVX__)
  for (; k + 8 <= d; k += 8)
    for (std::size_t h = 0; h < kTileRows; h += 8) {
      __m256 c[8];
      transpose8x8(rows + h, k, c);
      for (std::size_t l = 0; l < 8; ++l) _mm256_storeu_ps(tile + (k + l) * kTileRows + h, c[l]);
    }
#endif
  for (; k < d; ++k)
    for (std::size_t j = 0; j < kTileRows; ++j) tile[k * kTileRows + j] = rows[j][k];
}

#if defined(__AVX512F__) && defined(__AVX512VL__)
#define TOLVEX_TILE_LANES 1
// The vector operations of the tile kernel on W lanes: all sixteen rows, or eight of them.
template <std::size_t W>
struct TileLanes;

template <>
struct TileLanes<16> {
  using V = __m512;
  using Mask = __mmask16;
  static V zero() { return _mm512_setzero_ps(); }
  static V load(const float* p) { return _mm512_loadu_ps(p); }
  static V set1(float x) { return _mm512_set1_ps(x); }
  static V sub(V a, V b) { return _mm512_sub_ps(a, b); }
  static V mul(V a, V b) { return _mm512_mul_ps(a, b); }
  static V add(V a, V b) { return _mm512_add_ps(a, b); }
  static void store(float* p, V a) { _mm512_storeu_ps(p, a); }
  static Mask ge(V a, V b) { return _mm512_cmp_ps_mask(a, b, _CMP_GE_OQ); }
  static Mask ge(Mask m, V a, V b) { return _mm512_mask_cmp_ps_mask(m, a, b, _CMP_GE_OQ); }
};

template <>
struct TileLanes<8> {
  using V = __m256;
  using Mask = __mmask8;
  static V zero() { return _mm256_setzero_ps(); }
  static V load(const float* p) { return _mm256_loadu_ps(p); }
  static V set1(float x) { return _mm256_set1_ps(x); }
  static V sub(V a, V b) { return _mm256_sub_ps(a, b); }
  static V mul(V a, V b) { return _mm256_mul_ps(a, b); }
  static V add(V a, V b) { return _mm256_add_ps(a, b); }
  static void store(float* p, V a) { _mm256_storeu_ps(p, a); }
  static Mask ge(V a, V b) { return _mm256_cmp_ps_mask(a, b, _CMP_GE_OQ); }
  static Mask ge(Mask m, V a, V b) { return _mm256_mask_cmp_ps_mask(m, a, b, _CMP_GE_OQ); }
};

// Lanes lane0 .. lane0 + W - 1 of sqdist_tile.
template <std::size_t R, std::size_t W>
inline void sqdist_tile_lanes(const float* const q[R], const float* tile, std::size_t d, bool stop,
                              const float lim_q[R], const float* lim_row, const std::uint32_t skip[R],
                              float* const out[R], std::size_t lane0) {
  using L = TileLanes<W>;
  using V = typename L::V;
  using Mask = typename L::Mask;
  constexpr std::uint32_t all = (1u << W) - 1;
  tile += lane0;
  V total[R];
  Mask done[R];
  for (std::size_t r = 0; r < R; ++r) {
    total[r] = L::zero();
    done[r] = static_cast<Mask>(~(skip[r] >> lane0) & all);
  }
  const V lr = L::load(lim_row + lane0);
  std::size_t k = 0;
  for (; k + 8 <= d; k += 8) {
    const float* t = tile + k * kTileRows;
    V block[R];
    {
      const V c = L::load(t);
      for (std::size_t r = 0; r < R; ++r) {
        const V x = L::sub(c, L::set1(q[r][k]));
        block[r] = L::mul(x, x);
      }
    }
    for (std::size_t l = 1; l < 8; ++l) {
      const V c = L::load(t + l * kTileRows);
      for (std::size_t r = 0; r < R; ++r) {
        const V x = L::sub(c, L::set1(q[r][k + l]));
        block[r] = L::add(block[r], L::mul(x, x));
      }
    }
    bool finished = stop;
    for (std::size_t r = 0; r < R; ++r) {
      total[r] = L::add(total[r], block[r]);
      if (stop) {
        const Mask reached = L::ge(L::ge(total[r], L::set1(lim_q[r])), total[r], lr);
        finished &= static_cast<Mask>(reached & done[r]) == done[r];
      }
    }
    if (finished) {
      for (std::size_t r = 0; r < R; ++r) L::store(out[r] + lane0, total[r]);
      return;
    }
  }
  for (; k < d; ++k) {
    const V c = L::load(tile + k * kTileRows);
    for (std::size_t r = 0; r < R; ++r) {
      const V x = L::sub(c, L::set1(q[r][k]));
      total[r] = L::add(total[r], L::mul(x, x));
    }
  }
  for (std::size_t r = 0; r < R; ++r) L::store(out[r] + lane0, total[r]);
}
#endif

// out[r][j] = blocked squared distance between q[r] and row j of the tile, for R queries at once (one
// pass over the tile, R independent sums in flight). The running totals only grow, so when `stop` is
// set the sums may end after any block once, for every query r, every lane outside the mask skip[r]
// has reached both its limits (lim_q[r] and lim_row[j]; a NaN limit is never reached): such a lane
// then holds a partial total that is itself at or above both limits. Lanes in every skip[r] may be
// left unwritten.
template <std::size_t R>
inline void sqdist_tile(const float* const q[R], const float* tile, std::size_t d, bool stop, const float lim_q[R],
                        const float* lim_row, const std::uint32_t skip[R], float* const out[R]) {
#if defined(TOLVEX_TILE_LANES)
  std::uint32_t skipped_by_all = 0xFFFFu;
  for (std::size_t r = 0; r < R; ++r) skipped_by_all &= skip[r];
  if ((skipped_by_all & 0xFF00u) == 0xFF00u)
    sqdist_tile_lanes<R, 8>(q, tile, d, stop, lim_q, lim_row, skip, out, 0);
  else if ((skipped_by_all & 0x00FFu) == 0x00FFu)
    sqdist_tile_lanes<R, 8>(q, tile, d, stop, lim_q, lim_row, skip, out, 8);
  else
    sqdist_tile_lanes<R, 16>(q, tile, d, stop, lim_q, lim_row, skip, out, 0);
#else
  (void)stop, (void)lim_q, (void)lim_row, (void)skip;
  for (std::size_t r = 0; r < R; ++r) {
    float total[kTileRows] = {};
    std::size_t k = 0;
    for (; k + 8 <= d; k += 8) {
      float block[kTileRows];
      for (std::size_t j = 0; j < kTileRows; ++j) {
        const float x = tile[k * kTileRows + j] - q[r][k];
        block[j] = x * x;
      }
      for (std::size_t l = 1; l < 8; ++l) {
        const float* t = tile + (k + l) * kTileRows;
        for (std::size_t j = 0; j < kTileRows; ++j) {
          const float x = t[j] - q[r][k + l];
          block[j] = block[j] + x * x;
        }
      }
      for (std::size_t j = 0; j < kTileRows; ++j) total[j] += block[j];
    }
    for (; k < d; ++k)
      for (std::size_t j = 0; j < kTileRows; ++j) {
        const float x = tile[k * kTileRows + j] - q[r][k];
        total[j] += x * x;
      }
    for (std::size_t j = 0; j < kTileRows; ++j) out[r][j] = total[j];
  }
#endif
}

// out[j] = squared distance between q and base + ids[j] * d, for j < count, eight rows at a time.
template <SumOrder Order, class Id>
inline void sqdist_many(const float* q, const float* base, std::size_t d, const Id* ids, std::size_t count,
                        float* out) {
  std::size_t j = 0;
  if (d >= 8) {
    for (; j + 8 <= count; j += 8) {
      const float* rows[8];
      for (int l = 0; l < 8; ++l) rows[l] = base + static_cast<std::size_t>(ids[j + l]) * d;
      sqdist_x8<Order>(q, rows, d, out + j);
    }
  }
  for (; j < count; ++j) out[j] = sqdist(Order, q, base + static_cast<std::size_t>(ids[j]) * d, d);
}

}  // TOLVEX_KERNELS
}  // namespace tolvex::neigh
