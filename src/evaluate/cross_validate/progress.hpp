// A small terminal progress bar on standard error, drawn only when standard error is a terminal:
//   {msg} {spinner} [{elapsed}] [{bar}] {pos}/{len} ({eta})
// with the bar filled by '#', its head '>' and the rest '-'. Redraws are limited to 20 a second;
// lines printed above the bar, increments and finishing are safe from any thread.
#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

namespace tolvex::cv {

class ProgressBar {
 public:
  // A hidden bar: every operation is a no-op.
  ProgressBar() = default;
  // A bar of length len with a message; hidden unless standard error is a terminal.
  ProgressBar(std::uint64_t len, std::string message);
  ProgressBar(const ProgressBar&) = delete;
  ProgressBar& operator=(const ProgressBar&) = delete;
  ~ProgressBar();

  bool visible() const { return visible_; }
  void inc(std::uint64_t delta);
  // Prints one line (without its newline) above the bar.
  void println(std::string_view line);
  // Removes the bar from the terminal; later calls draw nothing.
  void finish_and_clear();

  // The bar's line for a given state (exposed for tests); width is the terminal's column count.
  static std::string render(std::string_view message, std::uint64_t pos, std::uint64_t len, double elapsed_s,
                            std::size_t tick, std::size_t width, bool colour);

 private:
  void draw_locked(bool force);
  bool visible_ = false;
  bool finished_ = false;
  std::uint64_t len_ = 0;
  std::atomic<std::uint64_t> pos_{0};
  std::string message_;
  std::mutex mu_;
  std::chrono::steady_clock::time_point start_{};
  std::chrono::steady_clock::time_point last_draw_{};
  std::size_t tick_ = 0;
};

}  // namespace tolvex::cv
