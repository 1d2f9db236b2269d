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
#include <cstring>
#if defined(__AVX__)
#include <immintrin.h>
#endif

namespace tolvex::neigh {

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

// out[j] = squared distance between q and rows[j], j < 8, in the given order.
template <SumOrder Order>
inline void sqdist_x8(const float* q, const float* const rows[8], std::size_t d, float out[8]) {
#if defined(__AVX__)
  __m256 total = _mm256_setzero_ps();
  std::size_t k = 0;
  for (; k + 8 <= d; k += 8) {
    __m256 r0 = _mm256_loadu_ps(rows[0] + k), r1 = _mm256_loadu_ps(rows[1] + k);
    __m256 r2 = _mm256_loadu_ps(rows[2] + k), r3 = _mm256_loadu_ps(rows[3] + k);
    __m256 r4 = _mm256_loadu_ps(rows[4] + k), r5 = _mm256_loadu_ps(rows[5] + k);
    __m256 r6 = _mm256_loadu_ps(rows[6] + k), r7 = _mm256_loadu_ps(rows[7] + k);
    // transpose: afterwards c[l] holds coordinate k + l of the eight rows
    const __m256 t0 = _mm256_unpacklo_ps(r0, r1), t1 = _mm256_unpackhi_ps(r0, r1);
    const __m256 t2 = _mm256_unpacklo_ps(r2, r3), t3 = _mm256_unpackhi_ps(r2, r3);
    const __m256 t4 = _mm256_unpacklo_ps(r4, r5), t5 = _mm256_unpackhi_ps(r4, r5);
    const __m256 t6 = _mm256_unpacklo_ps(r6, r7), t7 = _mm256_unpackhi_ps(r6, r7);
    const __m256 u0 = _mm256_shuffle_ps(t0, t2, 0x44), u1 = _mm256_shuffle_ps(t0, t2, 0xEE);
    const __m256 u2 = _mm256_shuffle_ps(t1, t3, 0x44), u3 = _mm256_shuffle_ps(t1, t3, 0xEE);
    const __m256 u4 = _mm256_shuffle_ps(t4, t6, 0x44), u5 = _mm256_shuffle_ps(t4, t6, 0xEE);
    const __m256 u6 = _mm256_shuffle_ps(t5, t7, 0x44), u7 = _mm256_shuffle_ps(t5, t7, 0xEE);
    __m256 c[8];
    c[0] = _mm256_permute2f128_ps(u0, u4, 0x20);
    c[1] = _mm256_permute2f128_ps(u1, u5, 0x20);
    c[2] = _mm256_permute2f128_ps(u2, u6, 0x20);
    c[3] = _mm256_permute2f128_ps(u3, u7, 0x20);
    c[4] = _mm256_permute2f128_ps(u0, u4, 0x31);
    c[5] = _mm256_permute2f128_ps(u1, u5, 0x31);
    c[6] = _mm256_permute2f128_ps(u2, u6, 0x31);
    c[7] = _mm256_permute2f128_ps(u3, u7, 0x31);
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

}  // namespace tolvex::neigh
