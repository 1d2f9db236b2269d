// The per-thread random generator for the module's unseeded draws (shuffles of the splitters),
// seeded from the operating system's random source the first time a thread uses it.
#pragma once
#include <cstdint>
#include <ctime>
#include <random>

namespace tolvex {

// 64 bits from the operating system's random source (the time and an address if it fails).
inline std::uint64_t os_random_seed() {
  std::uint64_t seed;
  try {
    std::random_device rd;
    seed = (static_cast<std::uint64_t>(rd()) << 32) ^ rd();
  } catch (...) {
    seed = static_cast<std::uint64_t>(std::time(nullptr)) ^ reinterpret_cast<std::uintptr_t>(&seed);
  }
  return seed;
}

inline std::mt19937_64& thread_rng() {
  thread_local std::mt19937_64 gen(os_random_seed());
  return gen;
}

// A uniform draw in [0, n); n must be nonzero.
inline std::uint64_t thread_rng_below(std::uint64_t n) {
  return std::uniform_int_distribution<std::uint64_t>(0, n - 1)(thread_rng());
}

}  // namespace tolvex
