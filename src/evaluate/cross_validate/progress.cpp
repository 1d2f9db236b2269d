/*
 * Draws a one-line progress bar on standard error. render builds the line from plain values and
 * touches no state. draw_locked applies the redraw limit, reads the terminal width and writes the
 * line, and callers must hold mu_ when they call it. inc updates the atomic position even when the
 * bar is hidden. println and finish_and_clear share mu_ and finished_, so once the bar is finished
 * nothing more is drawn.
 */
#include "evaluate/cross_validate/progress.hpp"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>

namespace tolvex::cv {
namespace {

// The eight frames are cycled by the tick count, which advances by one per draw.
constexpr std::string_view kSpinner[] = {"⠁", "⠂", "⠄", "⡀", "⢀", "⠠", "⠐", "⠈"};

void write_stderr(const std::string& s) {
  const char* p = s.data();
  std::size_t left = s.size();
  while (left > 0) {
    // write may accept only part of the buffer, so the loop resumes after the bytes already
    // written.
    const ssize_t w = ::write(2, p, left);
    if (w <= 0) return;  // a terminal that went away: the bar is only decoration
    p += w;
    left -= static_cast<std::size_t>(w);
  }
}

std::size_t terminal_width() {
  winsize ws{};
  // Falls back to 80 columns when the ioctl fails or reports zero columns.
  if (::ioctl(2, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
  return 80;
}

std::string hms(double seconds) {
  // Negative times are clamped to zero. For example, 3725 seconds gives 01:02:05.
  const auto s = static_cast<unsigned long long>(seconds < 0 ? 0 : seconds);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%02llu:%02llu:%02llu", s / 3600, (s / 60) % 60, s % 60);
  return buf;
}

std::string eta_text(double seconds) {
  // Rounds up and then shows only the largest unit. For example, 59.2 s becomes 60 and shows as
  // "1m", and 3599 s shows as "59m".
  const auto s = static_cast<unsigned long long>(seconds < 0 ? 0 : std::ceil(seconds));
  char buf[64];
  if (s >= 3600) std::snprintf(buf, sizeof buf, "%lluh", s / 3600);
  else if (s >= 60) std::snprintf(buf, sizeof buf, "%llum", s / 60);
  else std::snprintf(buf, sizeof buf, "%llus", s);
  return buf;
}

// Display width of a UTF-8 string (one column per code point).
std::size_t columns(std::string_view s) {
  std::size_t n = 0;
  // Counts every byte that is not a UTF-8 continuation byte. A three-byte spinner frame therefore
  // counts as one column.
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

}  // namespace

ProgressBar::ProgressBar(std::uint64_t len, std::string message)
    : visible_(::isatty(2) == 1), len_(len), message_(std::move(message)), start_(std::chrono::steady_clock::now()) {
  if (visible_) {
    std::lock_guard<std::mutex> g(mu_);
    draw_locked(true);
  }
}

ProgressBar::~ProgressBar() { finish_and_clear(); }

std::string ProgressBar::render(std::string_view message, std::uint64_t pos, std::uint64_t len, double elapsed_s,
                                std::size_t tick, std::size_t width, bool colour) {
  // The remaining time assumes a constant rate. For example, 25 of 100 done after 10 s gives 10 /
  // 25 × 75 = 30 s.
  const double eta = pos == 0 || pos >= len ? 0.0 : elapsed_s / static_cast<double>(pos) * static_cast<double>(len - pos);
  const std::string spinner(kSpinner[tick % std::size(kSpinner)]);
  const std::string head = std::string(message) + " ";
  const std::string mid = " [" + hms(elapsed_s) + "] [";
  const std::string tail = "] " + std::to_string(pos) + "/" + std::to_string(len) + " (" + eta_text(eta) + ")";
  // The + 1 is the spinner's column.
  const std::size_t used = columns(head) + 1 + columns(mid) + columns(tail);
  // If the text already fills the width, the bar keeps at least one column.
  const std::size_t bar_w = width > used ? width - used : 1;
  // For example, bar_w = 40 with pos 25 of 100 gives 10 '#'. A zero length draws a full bar, and
  // pos beyond len is capped.
  const std::size_t filled =
      len == 0 ? bar_w : static_cast<std::size_t>(static_cast<double>(bar_w) * static_cast<double>(std::min(pos, len)) /
                                                  static_cast<double>(len));
  // Built by assign and append: GCC 12 misreads `literal + string` temporaries as overlapping copies.
  std::string bar(filled, '#');
  std::string rest;
  if (filled < bar_w) {
    rest.assign(bar_w - filled, '-');
    // The first unfilled column becomes the '>' head.
    rest.front() = '>';
  }
  std::string out = head;
  if (colour) out += "\x1b[32m";
  out += spinner;
  if (colour) out += "\x1b[0m";
  out += mid;
  if (colour) out += "\x1b[36m";
  out += bar;
  if (colour) out += "\x1b[0m\x1b[34m";
  out += rest;
  if (colour) out += "\x1b[0m";
  out += tail;
  return out;
}

void ProgressBar::draw_locked(bool force) {
  if (!visible_ || finished_) return;
  const auto now = std::chrono::steady_clock::now();
  // Unforced draws come at least 50 ms apart, so there are at most 20 a second. The constructor
  // and println force a draw.
  if (!force && now - last_draw_ < std::chrono::milliseconds(50)) return;
  last_draw_ = now;
  const double elapsed = std::chrono::duration<double>(now - start_).count();
  // one column short of the width, so the cursor never wraps
  const std::size_t width = terminal_width();
  // Carriage return plus erase-line replaces the previous bar in place.
  write_stderr("\r\x1b[2K" + render(message_, pos_.load(std::memory_order_relaxed), len_, elapsed, tick_++,
                                    width > 1 ? width - 1 : width, true));
}

void ProgressBar::inc(std::uint64_t delta) {
  pos_.fetch_add(delta, std::memory_order_relaxed);
  if (!visible_) return;
  std::lock_guard<std::mutex> g(mu_);
  draw_locked(false);
}

void ProgressBar::println(std::string_view line) {
  if (!visible_) return;
  std::lock_guard<std::mutex> g(mu_);
  if (finished_) return;
  std::string out = "\r\x1b[2K";
  out.append(line);
  out += '\n';
  write_stderr(out);
  // The bar is redrawn below the line that was just printed.
  draw_locked(true);
}

void ProgressBar::finish_and_clear() {
  if (!visible_) return;
  std::lock_guard<std::mutex> g(mu_);
  if (finished_) return;
  // Setting finished_ under the lock makes every later draw_locked and println return early.
  finished_ = true;
  write_stderr("\r\x1b[2K");
}

}  // namespace tolvex::cv
