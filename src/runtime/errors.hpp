// Failures raised by algorithm code. The entry-point frame turns them into Python exceptions:
// Panic -> the module's panic exception (derived from BaseException), PyError -> the named type.
#pragma once
#include <cstddef>
#include <cstdint>
#include <limits>
#include <new>
#include <span>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace tolvex {

struct Panic {
  std::string message;
};

// A failed allocation: std::bad_alloc naming the size that was asked for ("memory allocation of {}
// bytes failed"); the entry-point frame reports it as MemoryError with that text. One refused because
// the memory the process may still take would run out says how much was left (", {} bytes of memory
// were available").
class AllocationFailure : public std::bad_alloc {
 public:
  explicit AllocationFailure(std::size_t bytes) noexcept;
  AllocationFailure(std::size_t bytes, std::size_t available) noexcept;
  const char* what() const noexcept override { return text_; }

 private:
  char text_[128];
};

enum class ErrKind { Type, Value, Key, Runtime, Overflow, Memory, Index, Attribute };

struct PyError {
  ErrKind kind;
  std::string message;
};

// Concatenates the textual form of each argument (integers, strings).
template <class... A>
std::string str_cat(const A&... a) {
  std::ostringstream os;
  (os << ... << a);
  return os.str();
}

[[noreturn]] void panic(std::string message);
[[noreturn]] void panic_index(std::size_t len, std::size_t index);
// start..end (end exclusive) does not lie within a slice of length len
[[noreturn]] void panic_range(std::size_t start, std::size_t end, std::size_t len);
[[noreturn]] void panic_div_zero();
[[noreturn]] void panic_rem_zero();
[[noreturn]] void panic_unwrap_none();
[[noreturn]] void panic_capacity_overflow();
[[noreturn]] void raise(ErrKind kind, std::string message);
[[noreturn]] inline void raise_value_error(std::string m) { raise(ErrKind::Value, std::move(m)); }
[[noreturn]] inline void raise_type_error(std::string m) { raise(ErrKind::Type, std::move(m)); }
[[noreturn]] inline void raise_overflow_error(std::string m) { raise(ErrKind::Overflow, std::move(m)); }
[[noreturn]] inline void raise_runtime_error(std::string m) { raise(ErrKind::Runtime, std::move(m)); }

inline void check_index(std::size_t index, std::size_t len) {
  if (index >= len) [[unlikely]]
    panic_index(len, index);
}

// Checks start..end against a slice of length len, with the messages of a slice operation.
inline void check_range(std::size_t start, std::size_t end, std::size_t len) {
  if (start > end || end > len) [[unlikely]]
    panic_range(start, end, len);
}

// Row range [indptr[i], indptr[i+1]) of a CSR structure given as signed offsets; checks sign and bounds.
template <class Off>
inline std::pair<std::size_t, std::size_t> checked_row(const Off* indptr, std::size_t i, std::size_t n_indices) {
  const auto s = indptr[i], e = indptr[i + 1];
  if constexpr (std::numeric_limits<Off>::is_signed) {
    if (s < 0) [[unlikely]]
      panic_index(n_indices, static_cast<std::size_t>(static_cast<std::uint64_t>(static_cast<std::int64_t>(s))));
    if (e < 0) [[unlikely]]
      panic_index(n_indices, static_cast<std::size_t>(static_cast<std::uint64_t>(static_cast<std::int64_t>(e))));
  }
  const auto us = static_cast<std::size_t>(s), ue = static_cast<std::size_t>(e);
  check_range(us, ue, n_indices);
  return {us, ue};
}

// Row r of a CSR structure with int64 offsets: r and r + 1 checked against the offsets, the
// offsets read as unsigned (a negative one is huge) and checked against the indices.
inline std::pair<std::size_t, std::size_t> checked_row_at(std::span<const std::int64_t> indptr, std::size_t n_indices,
                                                          std::uint64_t r) {
  check_index(r, indptr.size());
  check_index(r + 1, indptr.size());
  const auto s = static_cast<std::uint64_t>(indptr[r]);
  const auto e = static_cast<std::uint64_t>(indptr[r + 1]);
  check_range(s, e, n_indices);
  return {s, e};
}

inline std::size_t checked_mul(std::size_t a, std::size_t b) {
  std::size_t r;
  if (__builtin_mul_overflow(a, b, &r)) [[unlikely]]
    panic_capacity_overflow();
  return r;
}
inline std::size_t checked_add(std::size_t a, std::size_t b) {
  std::size_t r;
  if (__builtin_add_overflow(a, b, &r)) [[unlikely]]
    panic_capacity_overflow();
  return r;
}

// Bounds-checked element access for vectors and spans.
template <class C>
inline auto& at(C& c, std::size_t i) {
  check_index(i, c.size());
  return c[i];
}

}  // namespace tolvex
