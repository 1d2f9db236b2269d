/*
 * Holds the process's hash key, drawn from the operating system's random source on first call.
 */
#include "runtime/hash_map.hpp"

#include "runtime/thread_rng.hpp"

namespace tolvex::hashing {

std::uint64_t process_key() {
  static const std::uint64_t key = os_random_seed();
  return key;
}

}  // namespace tolvex::hashing
