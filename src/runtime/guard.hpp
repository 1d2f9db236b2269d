// The module's memory budget, and guards for long computations that run on the caller's thread and
// whose output can grow exponentially with the input (rule generation, utility mining):
//  - available_memory_bytes / ensure_fits / MemoryNeed: every buffer whose size follows from a
//    caller's count is checked against the budget before anything is allocated or filled.
//  - ResultBudget: a running estimate of the memory the finished result will take (including its
//    Python objects); passing the memory available when the call started raises MemoryError
//    instead of letting the process run out of memory while the result is built.
//  - InterruptCheck: calls a check function (for example one that runs the interpreter's signal
//    handlers) once per `period` units of work, so Ctrl-C can stop such a call.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace tolvex {

// The memory budget: the bytes this process can still allocate without being refused or killed, the
// smallest of
//  - the available physical memory (MemAvailable of /proc/meminfo, else the free pages),
//  - the memory limit of the process's cgroup and of each of its ancestors less their usage (cgroup
//    v2 memory.max - memory.current, v1 memory.limit_in_bytes - memory.usage_in_bytes; the
//    reclaimable inactive page cache does not count as usage),
//  - the address-space limit (RLIMIT_AS) less the mapped size (VmSize), and the data-segment limit
//    (RLIMIT_DATA) less the data size (VmData).
// SIZE_MAX when none of them is known. Read afresh on every call.
std::size_t available_memory_bytes();

// Refuses a buffer of `bytes` before it is allocated: above the largest signed 64-bit value the panic
// "capacity overflow"; beyond the budget MemoryError "cannot hold the {what}: it needs {} bytes but
// only {} are available". Requests of a few megabytes pass without reading the limits.
void ensure_memory(std::size_t bytes, std::string_view what);
// The same for `count` elements of `elem_bytes` bytes (a product past 64 bits: "capacity overflow").
void ensure_fits(std::size_t count, std::size_t elem_bytes, std::string_view what);

// The sum of several buffers that are held at the same time, checked as one request.
class MemoryNeed {
 public:
  MemoryNeed& add(std::size_t count, std::size_t elem_bytes);
  void ensure(std::string_view what) const;
  std::size_t bytes() const { return bytes_; }

 private:
  std::size_t bytes_ = 0;
};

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
  // Raises MemoryError when `bytes` more do not fit.
  void charge(std::size_t bytes);
  // Raises the MemoryError of a result that does not fit.
  [[noreturn]] void refuse() const;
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
