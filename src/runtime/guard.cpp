#include "runtime/guard.hpp"

#include <unistd.h>

#include <cstdint>

namespace tolvex {

std::size_t physical_memory_bytes() {
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long page = sysconf(_SC_PAGE_SIZE);
  if (pages <= 0 || page <= 0) return SIZE_MAX;
  std::size_t total;
  if (__builtin_mul_overflow(static_cast<std::size_t>(pages), static_cast<std::size_t>(page), &total)) return SIZE_MAX;
  return total;
}

}  // namespace tolvex
