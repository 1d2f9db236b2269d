/*
 * Builds the failure values that algorithm code throws. panic wraps a message in Panic, and each
 * panic_* helper supplies fixed text or formats its numbers with str_cat. AllocationFailure writes
 * its text into its own fixed buffer without allocating. raise throws a PyError of the given kind.
 */
#include "runtime/errors.hpp"

#include <cstdio>

namespace tolvex {

void panic(std::string message) { throw Panic{std::move(message)}; }

void panic_index(std::size_t len, std::size_t index) {
  panic(str_cat("index out of bounds: the len is ", len, " but the index is ", index));
}

// The checks run in a set order, so start beyond len is reported first and end beyond len second;
// otherwise start > end is assumed: start 5, end 3, len 10 gives "slice index starts at 5 but ends
// at 3".
void panic_range(std::size_t start, std::size_t end, std::size_t len) {
  if (start > len) panic(str_cat("range start index ", start, " out of range for slice of length ", len));
  if (end > len) panic(str_cat("range end index ", end, " out of range for slice of length ", len));
  panic(str_cat("slice index starts at ", start, " but ends at ", end));
}

void panic_div_zero() { panic("attempt to divide by zero"); }
void panic_rem_zero() { panic("attempt to calculate the remainder with a divisor of zero"); }
void panic_unwrap_none() { panic("called `Option::unwrap()` on a `None` value"); }
void panic_capacity_overflow() { panic("capacity overflow"); }

AllocationFailure::AllocationFailure(std::size_t bytes) noexcept {
  // no allocation here: memory has just run out
  std::snprintf(text_, sizeof text_, "memory allocation of %zu bytes failed", bytes);
}

// snprintf cuts the text to fit the 128-byte buffer, still ending it with a terminator.
AllocationFailure::AllocationFailure(std::size_t bytes, std::size_t available) noexcept {
  std::snprintf(text_, sizeof text_, "memory allocation of %zu bytes failed: %zu bytes of memory were available",
                bytes, available);
}

void raise(ErrKind kind, std::string message) { throw PyError{kind, std::move(message)}; }

}  // namespace tolvex
