// The dense bitset intersections and counts, compiled once per kernel set (the AVX-512 set with
// VPOPCNTDQ: four 128-row blocks per vector).
#include <algorithm>
#include <bit>

#if defined(__AVX512F__) && defined(__AVX512VPOPCNTDQ__)
#include <immintrin.h>
#define TOLVEX_BITSET_AVX512 1
#endif

#include "mining/eclat/tidbitset.hpp"

namespace tolvex::eclat {
TOLVEX_KERNELS {
namespace {

// Writes d[j] = a[j] AND b[j] for the blocks [j0, j1) and returns the number of set bits of the
// intersection (kLost false) or of a AND NOT b (kLost true: the rows of a that b lacks).
template <bool kLost>
inline std::uint64_t and_range(const Block* __restrict a, const Block* __restrict b, Block* __restrict d,
                               std::size_t j0, std::size_t j1) {
  std::size_t j = j0;
  std::uint64_t s = 0;
#ifdef TOLVEX_BITSET_AVX512
  // four blocks per 512-bit vector, two vectors per step
  __m512i acc0 = _mm512_setzero_si512(), acc1 = _mm512_setzero_si512();
  for (; j + 8 <= j1; j += 8) {
    const __m512i a0 = _mm512_loadu_si512(a + j), a1 = _mm512_loadu_si512(a + j + 4);
    const __m512i b0 = _mm512_loadu_si512(b + j), b1 = _mm512_loadu_si512(b + j + 4);
    const __m512i v0 = _mm512_and_si512(a0, b0), v1 = _mm512_and_si512(a1, b1);
    _mm512_storeu_si512(d + j, v0);
    _mm512_storeu_si512(d + j + 4, v1);
    if constexpr (kLost) {
      acc0 = _mm512_add_epi64(acc0, _mm512_popcnt_epi64(_mm512_andnot_si512(b0, a0)));
      acc1 = _mm512_add_epi64(acc1, _mm512_popcnt_epi64(_mm512_andnot_si512(b1, a1)));
    } else {
      acc0 = _mm512_add_epi64(acc0, _mm512_popcnt_epi64(v0));
      acc1 = _mm512_add_epi64(acc1, _mm512_popcnt_epi64(v1));
    }
  }
  if (j + 4 <= j1) {
    const __m512i a0 = _mm512_loadu_si512(a + j), b0 = _mm512_loadu_si512(b + j);
    const __m512i v0 = _mm512_and_si512(a0, b0);
    _mm512_storeu_si512(d + j, v0);
    acc0 = _mm512_add_epi64(acc0, _mm512_popcnt_epi64(kLost ? _mm512_andnot_si512(b0, a0) : v0));
    j += 4;
  }
  s = static_cast<std::uint64_t>(_mm512_reduce_add_epi64(_mm512_add_epi64(acc0, acc1)));
#endif
  for (; j < j1; ++j) {
    const Block x{a[j].lo & b[j].lo, a[j].hi & b[j].hi};
    d[j] = x;
    if constexpr (kLost)
      s += popcount_block(Block{a[j].lo & ~b[j].lo, a[j].hi & ~b[j].hi});
    else
      s += popcount_block(x);
  }
  return s;
}

}  // namespace

std::uint64_t count_blocks(const Block* p, std::size_t n) {
  std::uint64_t s = 0;
  std::size_t j = 0;
#ifdef TOLVEX_BITSET_AVX512
  __m512i acc = _mm512_setzero_si512();
  for (; j + 4 <= n; j += 4) acc = _mm512_add_epi64(acc, _mm512_popcnt_epi64(_mm512_loadu_si512(p + j)));
  s = static_cast<std::uint64_t>(_mm512_reduce_add_epi64(acc));
#endif
  for (; j < n; ++j) s += popcount_block(p[j]);
  return s;
}

std::uint64_t intersect_bounded(const TidBitset& a, const TidBitset& b, TidBitset& dst, std::uint64_t min_count) {
  check_same_size(a, b, dst);
  const std::size_t n = a.n_blocks();
  // While 128 * (blocks left) >= min_count the bound cannot fire: run that stretch in one go.
  const std::uint64_t q = min_count / 128 + (min_count % 128 != 0);  // blocks that alone could reach min_count
  const std::size_t free_end = q >= n ? 0 : n - static_cast<std::size_t>(q);
  std::uint64_t count = and_range<false>(a.data(), b.data(), dst.data(), 0, free_end);
  for (std::size_t j = free_end; j < n;) {
    const std::size_t e = std::min(n, j + kBoundCheckEvery);
    count += and_range<false>(a.data(), b.data(), dst.data(), j, e);
    if (count + 128 * static_cast<std::uint64_t>(n - e) < min_count) return 0;
    j = e;
  }
  return count;
}

std::uint64_t intersect_bounded(const TidBitset& a, std::uint64_t a_support, const TidBitset& b,
                                std::uint64_t b_support, TidBitset& dst, std::uint64_t min_count) {
  check_same_size(a, b, dst);
  // Track the rows of the sparser operand that the other lacks: the intersection is its support
  // minus those, and once they exceed the slack the candidate cannot reach min_count.
  const Block* x = a.data();
  const Block* y = b.data();
  std::uint64_t sx = a_support;
  if (b_support < a_support) {
    std::swap(x, y);
    sx = b_support;
  }
  if (sx < min_count) return 0;
  const std::uint64_t slack = sx - min_count;
  const std::size_t n = a.n_blocks();
  std::uint64_t lost = 0;
  for (std::size_t j = 0; j < n;) {
    const std::size_t e = std::min(n, j + kBoundCheckEvery);
    lost += and_range<true>(x, y, dst.data(), j, e);
    if (lost > slack) return 0;
    j = e;
  }
  return sx - lost;
}

}  // TOLVEX_KERNELS
}  // namespace tolvex::eclat
