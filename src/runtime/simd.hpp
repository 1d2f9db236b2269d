// Small vector helpers for the dense kernels: 8-lane float vectors, fused multiply-add where the
// target has it (the same instruction in every path, so every caller gets the same bits).
#pragma once
#include <cstddef>
#include <cstring>
#if defined(__FMA__)
#include <immintrin.h>
#endif

namespace tolvex::simd {

typedef float v8 __attribute__((vector_size(32)));

inline v8 load(const float* p) {
  v8 v;
  std::memcpy(&v, p, sizeof(v));
  return v;
}
inline void store(float* p, v8 v) { std::memcpy(p, &v, sizeof(v)); }
inline v8 splat(float x) { return v8{x, x, x, x, x, x, x, x}; }
// a * b + c
inline v8 fma(v8 a, v8 b, v8 c) {
#if defined(__FMA__)
  return (v8)_mm256_fmadd_ps((__m256)a, (__m256)b, (__m256)c);
#else
  return a * b + c;
#endif
}
inline float fma1(float a, float b, float c) {
#if defined(__FMA__)
  return __builtin_fmaf(a, b, c);
#else
  return a * b + c;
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

}  // namespace tolvex::simd
