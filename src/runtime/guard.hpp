// Guards for long computations that run on the caller's thread and whose output can grow
// exponentially with the input (rule generation, utility mining):
//  - ResultBudget: a running estimate of the memory the finished result will take (including its
//    Python objects); passing the memory available when the call started raises MemoryError
//    (std::bad_alloc) instead of letting the process run out of memory while the result is built.
//  - InterruptCheck: calls a check function (for example one that runs the interpreter's signal
//    handlers) once per `period` units of work, so Ctrl-C can stop such a call.
#pragma once
#include <cstddef>
#include <cstdint>
#include <new>

namespace tolvex {

// Memory available for new allocations in bytes (MemAvailable of /proc/meminfo, else the free
// physical memory, SIZE_MAX when neither is known).
std::size_t available_memory_bytes();

class ResultBudget {
 public:
  ResultBudget() : limit_(available_memory_bytes()) {}
  explicit ResultBudget(std::size_t limit) : limit_(limit) {}

  // True when `count` more results of `bytes_each` bytes still fit.
  bool fits(std::size_t count, std::size_t bytes_each) const {
    std::size_t total;
    if (__builtin_mul_overflow(count, bytes_each, &total)) return false;
    return total <= limit_ - used_;
  }
  void charge(std::size_t bytes) {
    if (bytes > limit_ - used_) throw std::bad_alloc();
    used_ += bytes;
  }
  std::size_t used() const { return used_; }
  std::size_t left() const { return limit_ - used_; }

 private:
  std::size_t limit_;
  std::size_t used_ = 0;
};

class InterruptCheck {
 public:
  using Fn = void (*)();
  explicit InterruptCheck(Fn fn = nullptr, std::uint64_t period = 1u << 16) : fn_(fn), period_(period), left_(period) {}
  void tick(std::uint64_t work = 1) {
    if (work < left_) {
      left_ -= work;
      return;
    }
    left_ = period_;
    if (fn_) fn_();
  }

 private:
  Fn fn_;
  std::uint64_t period_;
  std::uint64_t left_;
};

}  // namespace tolvex
