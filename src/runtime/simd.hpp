// Small vector helpers for the dense kernels: 8-lane float vectors and fused multiply-adds. The
// fused multiply-add rounds once in every kernel set: the FMA instruction where the target has it,
// an exact emulation in double precision below x86-64-v3, so every set gives the same bits.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>
#if defined(__FMA__)
#include <immintrin.h>
#else
#include <nmmintrin.h>  // SSE4.2: the baseline set's fused multiply-add emulation
#endif

#include "runtime/isa.hpp"

namespace tolvex::simd {
TOLVEX_KERNELS {

typedef float v8 __attribute__((vector_size(32)));

inline v8 load(const float* p) {
  v8 v;
  std::memcpy(&v, p, sizeof(v));
  return v;
}
inline void store(float* p, v8 v) { std::memcpy(p, &v, sizeof(v)); }
inline v8 splat(float x) { return v8{x, x, x, x, x, x, x, x}; }
#if !defined(__FMA__)
// a * b + c rounded once, from doubles. The product of two floats is exact in double, so the sum
// p + c rounded to double, then to float, is the fused result unless the double lands exactly on
// the midpoint between two floats (then the first rounding may have decided the tie) or in the
// float subnormal range: those rare lanes take fma_exact1, which rounds the sum to odd first. (A
// zero sum is exact: p is a multiple of 2^-298.)
inline float fma_exact1(float a, float b, float c) {
  const double p = static_cast<double>(a) * b, cd = c;
  double s = p + cd;
  const double t = s - p;
  const double e = (p - (s - t)) + (cd - t);  // s + e == p + c exactly
  std::int64_t si, ei;
  std::memcpy(&si, &s, sizeof(si));
  std::memcpy(&ei, &e, sizeof(ei));
  // inexact with an even last bit: one step towards the exact value makes it odd
  if (e != 0.0 && s - s == 0.0 && (si & 1) == 0) si += (si ^ ei) >= 0 ? 1 : -1;
  std::memcpy(&s, &si, sizeof(s));
  return static_cast<float>(s);
}
// a * b + c in double for the two low lanes of a, b, c; `slow` gets the lanes that need fma_exact1
[[gnu::always_inline]] inline __m128d fma_double2(__m128 a, __m128 b, __m128 c, __m128i& slow) {
  const __m128d s = _mm_add_pd(_mm_mul_pd(_mm_cvtps_pd(a), _mm_cvtps_pd(b)), _mm_cvtps_pd(c));
  const __m128i si = _mm_castpd_si128(s);
  const __m128i mag = _mm_and_si128(si, _mm_set1_epi64x(0x7FFFFFFFFFFFFFFF));
  // a float midpoint: bit 28 set, bits 0-27 clear
  const __m128i tie = _mm_cmpeq_epi64(_mm_and_si128(si, _mm_set1_epi64x(0x1FFFFFFF)), _mm_set1_epi64x(0x10000000));
  // below 2^-125 and not 0
  const __m128i tiny = _mm_andnot_si128(_mm_cmpeq_epi64(mag, _mm_setzero_si128()),
                                        _mm_cmpgt_epi64(_mm_set1_epi64x(0x3820000000000000), mag));
  slow = _mm_or_si128(slow, _mm_or_si128(tie, tiny));
  return s;
}
// the same for four lanes
[[gnu::always_inline]] inline __m128 fma4(__m128 a, __m128 b, __m128 c, __m128i& slow) {
  const __m128d lo = fma_double2(a, b, c, slow);
  const __m128d hi = fma_double2(_mm_movehl_ps(a, a), _mm_movehl_ps(b, b), _mm_movehl_ps(c, c), slow);
  return _mm_movelh_ps(_mm_cvtpd_ps(lo), _mm_cvtpd_ps(hi));
}
#endif

// a * b + c, rounded once
#if !defined(__FMA__)
[[gnu::noinline, gnu::cold]] inline v8 fma_lanes(const v8& a, const v8& b, const v8& c) {
  v8 r;
  for (int l = 0; l < 8; ++l) r[l] = fma_exact1(a[l], b[l], c[l]);
  return r;
}
#endif
[[gnu::always_inline]] inline v8 fma(v8 a, v8 b, v8 c) {
#if defined(__FMA__)
  return (v8)_mm256_fmadd_ps((__m256)a, (__m256)b, (__m256)c);
#else
  __m128 a2[2], b2[2], c2[2];
  std::memcpy(a2, &a, sizeof(a));
  std::memcpy(b2, &b, sizeof(b));
  std::memcpy(c2, &c, sizeof(c));
  __m128i slow = _mm_setzero_si128();
  const __m128 r[2] = {fma4(a2[0], b2[0], c2[0], slow), fma4(a2[1], b2[1], c2[1], slow)};
  if (!_mm_testz_si128(slow, slow)) [[unlikely]]
    return fma_lanes(a, b, c);
  v8 out;
  std::memcpy(&out, r, sizeof(out));
  return out;
#endif
}
inline float fma1(float a, float b, float c) {
#if defined(__FMA__)
  return __builtin_fmaf(a, b, c);
#else
  const double s = static_cast<double>(a) * b + c;
  std::int64_t si;
  std::memcpy(&si, &s, sizeof(si));
  const std::int64_t magnitude = si & 0x7FFFFFFFFFFFFFFF;
  if ((si & 0x1FFFFFFF) == 0x10000000 || (magnitude < 0x3820000000000000 && magnitude != 0)) [[unlikely]]
    return fma_exact1(a, b, c);
  return static_cast<float>(s);
#endif
}
inline float hsum(v8 v) { return ((v[0] + v[1]) + (v[2] + v[3])) + ((v[4] + v[5]) + (v[6] + v[7])); }

inline float dot(const float* a, const float* b, std::size_t n) {
  v8 s0{}, s1{};
  std::size_t k = 0;
  for (; k + 16 <= n; k += 16) {
    s0 = fma(load(a + k), load(b + k), s0);
    s1 = fma(load(a + k + 8), load(b + k + 8), s1);
  }
  if (k + 8 <= n) {
    s0 = fma(load(a + k), load(b + k), s0);
    k += 8;
  }
  float s = hsum(s0 + s1);
  for (; k < n; ++k) s = fma1(a[k], b[k], s);
  return s;
}

// y += a * x
inline void axpy(float a, const float* x, float* y, std::size_t n) {
  const v8 va = splat(a);
  std::size_t k = 0;
  for (; k + 8 <= n; k += 8) store(y + k, fma(va, load(x + k), load(y + k)));
  for (; k < n; ++k) y[k] = fma1(a, x[k], y[k]);
}

}  // TOLVEX_KERNELS
}  // namespace tolvex::simd
