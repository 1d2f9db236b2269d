/*
 * Turns numbers into text and writes lines to standard output. shortest takes the digits and
 * exponent of to_chars' shortest scientific form and writes them again in plain positional
 * notation. fixed uses to_chars with a given precision, and right pads on the left to a width.
 * Non-finite values become NaN, inf or -inf on every path. stdout_line writes straight to file
 * descriptor 1 and panics if the write fails.
 */
#include "runtime/format.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>

#include "runtime/errors.hpp"

namespace tolvex::fmt {
namespace {

// Gives an empty string for a finite x; callers use it only after ruling out finite values.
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
  char sci[64];
  const auto r = std::to_chars(sci, sci + sizeof(sci), x, std::chars_format::scientific);
  if (r.ec != std::errc()) panic("number formatting failed");
  // "-d.ddde+XX": the sign, the significant digits and the decimal exponent
  const char* p = sci;
  char out[400];  // a double's exponent lies within -324 .. 308
  std::size_t n = 0;
  if (*p == '-') out[n++] = *p++;
  char digits[32];
  std::size_t nd = 0;
  for (; *p != 'e'; ++p)
    if (*p != '.') digits[nd++] = *p;
  ++p;
  if (*p == '+') ++p;
  int exponent = 0;
  std::from_chars(p, r.ptr, exponent);
  // A worked case: 1.2345e-3 gives the digits 12345 and exponent -3, so point is -2, and the
  // branch below writes "0." then two zeros then 12345, which is 0.0012345.
  const long point = static_cast<long>(exponent) + 1;  // digits before the decimal point
  const auto len = static_cast<long>(nd);
  if (point <= 0) {
    out[n++] = '0';
    out[n++] = '.';
    for (long z = 0; z < -point; ++z) out[n++] = '0';
    for (std::size_t d = 0; d < nd; ++d) out[n++] = digits[d];
  } else {
    // Runs max(point, len) times. The '.' appears only when digits remain past point: 1.5e0 gives
    // "1.5". For 1e20 (point 21, one digit) the loop stops before index 21, so it writes 1 and
    // twenty zeros with no point.
    for (long d = 0; d < std::max(point, len); ++d) {
      if (d == point) out[n++] = '.';
      out[n++] = d < len ? digits[d] : '0';
    }
  }
  return std::string(out, n);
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
  // A string already at least width long comes back unchanged, never cut.
  if (s.size() < width) out.assign(width - s.size(), ' ');
  out.append(s);
  return out;
}

std::string fixed(double x, int precision, std::size_t width) { return right(fixed(x, precision), width); }

double seconds_from_nanos(unsigned long long nanos) {
  // Whole seconds and the nanosecond remainder are converted apart and then added, so the whole
  // part stays an exact integer in the double.
  return static_cast<double>(nanos / 1000000000ull) + static_cast<double>(nanos % 1000000000ull) / 1e9;
}

void stdout_line(std::string_view line) {
  const char* p = line.data();
  std::size_t left = line.size();
  while (left > 0) {
    // A short write moves p past the bytes written, and EINTR retries the same write.
    ssize_t w = ::write(1, p, left);
    if (w < 0) {
      if (errno == EINTR) continue;
      const int e = errno;
      panic(str_cat("failed printing to stdout: ", std::strerror(e), " (os error ", e, ")"));
    }
    // A write of zero bytes with bytes left would repeat forever, so it is raised as a panic.
    if (w == 0) panic("failed printing to stdout: failed to write whole buffer");
    p += w;
    left -= static_cast<std::size_t>(w);
  }
}

}  // namespace tolvex::fmt
