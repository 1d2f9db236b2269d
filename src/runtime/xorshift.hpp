#pragma once
#include <cstdint>

namespace tolvex {

// The 64-bit xorshift generator behind every seeded random choice.
struct XorShift64 {
  std::uint64_t state;
  explicit XorShift64(std::uint64_t s) : state(s) {}
  std::uint64_t next() {
    std::uint64_t x = state;
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    state = x;
    return x;
  }
  // A draw in [0, n); n must be nonzero (callers check).
  std::uint64_t below(std::uint64_t n) { return next() % n; }
};

}  // namespace tolvex
