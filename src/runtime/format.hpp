// Number formatting for the progress tables and the standard-output line writer.
//
// fmt_shortest(x): the shortest decimal text that reads back as the same value, never with an
// exponent, without a fractional part when integral ("0.05", "1", "NaN", "inf", "-inf").
// fmt_fixed(x, prec): rounded to prec decimals ("{:.4}"); fmt_fixed(x, prec, width) right-aligns it
// in width characters ("{:>10.4}").
#pragma once
#include <cstddef>
#include <string>
#include <string_view>

namespace tolvex::fmt {

std::string shortest(float x);
std::string shortest(double x);
std::string fixed(double x, int precision);
std::string fixed(double x, int precision, std::size_t width);
// Right-aligns s in width characters (no truncation).
std::string right(std::string_view s, std::size_t width);

// Seconds of a monotonic-clock duration in nanoseconds: whole seconds + nanoseconds / 1e9.
double seconds_from_nanos(unsigned long long nanos);

// Writes one whole line (the text must carry its own newline) to file descriptor 1. A failed write
// raises the panic exception "failed printing to stdout: {reason}".
void stdout_line(std::string_view line);

}  // namespace tolvex::fmt
