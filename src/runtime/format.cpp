#include "runtime/format.hpp"

#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>

#include "runtime/errors.hpp"

namespace tolvex::fmt {
namespace {

template <class T>
std::string special_or_empty(T x) {
  if (std::isnan(x)) return "NaN";
  if (std::isinf(x)) return x > 0 ? "inf" : "-inf";
  return {};
}

// The shortest digits that read back as x (those of the scientific form), written out in fixed
// notation: 123456790 for the float 123456792, 100000000000000000000 for the float 1e20.
template <class T>
std::string shortest_impl(T x) {
  if (!std::isfinite(x)) return special_or_empty(x);
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof(buf), x, std::chars_format::scientific);
  if (r.ec != std::errc()) panic("number formatting failed");
  std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
  std::string out;
  if (sci.front() == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  const std::size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e))
    if (c != '.') digits += c;
  int exponent = 0;
  std::from_chars(sci.data() + e + (sci[e + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exponent);
  const long point = static_cast<long>(exponent) + 1;  // digits before the decimal point
  const auto n = static_cast<long>(digits.size());
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else if (point >= n) {
    out += digits;
    out.append(static_cast<std::size_t>(point - n), '0');
  } else {
    out.append(digits, 0, static_cast<std::size_t>(point));
    out += '.';
    out.append(digits, static_cast<std::size_t>(point));
  }
  return out;
}

}  // namespace

std::string shortest(float x) { return shortest_impl(x); }
std::string shortest(double x) { return shortest_impl(x); }

std::string fixed(double x, int precision) {
  if (!std::isfinite(x)) return special_or_empty(x);
  char buf[1200];
  auto r = std::to_chars(buf, buf + sizeof(buf), x, std::chars_format::fixed, precision);
  if (r.ec != std::errc()) panic("number formatting failed");
  return std::string(buf, r.ptr);
}

std::string right(std::string_view s, std::size_t width) {
  std::string out;
  if (s.size() < width) out.assign(width - s.size(), ' ');
  out.append(s);
  return out;
}

std::string fixed(double x, int precision, std::size_t width) { return right(fixed(x, precision), width); }

double seconds_from_nanos(unsigned long long nanos) {
  return static_cast<double>(nanos / 1000000000ull) + static_cast<double>(nanos % 1000000000ull) / 1e9;
}

void stdout_line(std::string_view line) {
  const char* p = line.data();
  std::size_t left = line.size();
  while (left > 0) {
    ssize_t w = ::write(1, p, left);
    if (w < 0) {
      if (errno == EINTR) continue;
      const int e = errno;
      panic(str_cat("failed printing to stdout: ", std::strerror(e), " (os error ", e, ")"));
    }
    if (w == 0) panic("failed printing to stdout: failed to write whole buffer");
    p += w;
    left -= static_cast<std::size_t>(w);
  }
}

}  // namespace tolvex::fmt
