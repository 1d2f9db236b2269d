// The module's memory budget, and guards for long computations that run on the caller's thread and
// whose output can grow exponentially with the input (rule generation, utility mining):
//  - available_memory_bytes / ensure_fits / MemoryNeed: every buffer whose size follows from a
//    caller's count is checked against the budget before anything is allocated or filled.
//  - ResultBudget: a running estimate of the memory the finished result will take (including its
//    Python objects); passing the memory available (read once the estimate passes a few
//    megabytes) raises MemoryError instead of letting the process run out of memory while the
//    result is built.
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

// The part of that budget that is only enforced when memory is touched: the available physical
// memory and the memory cgroups' limits less their usage (where the kernel reclaims or kills rather
// than refuse a mapping). The address-space and data-segment limits refuse the mapping itself, and
// address space the allocator keeps reserved is no memory used. The page cache that the kernel
// reclaims before it kills (file pages neither mapped, dirty nor being written back) does not count as
// usage. SIZE_MAX when none is known.
std::size_t resident_memory_room();

// That room, with the size of what bounds it: the limit of the cgroup whose room is smallest, or the
// machine's memory. Both SIZE_MAX when unknown. Costs a few small file reads (the mount table is read
// once per process).
struct MemoryRoom {
  std::size_t room = SIZE_MAX;
  std::size_t limit = SIZE_MAX;
};
MemoryRoom resident_memory();

// The memory kept free beside a request that the room must also hold: a thirty-second of the limit,
// from 8 MiB (small containers) to 64 MiB.
constexpr std::size_t memory_reserve(std::size_t limit) {
  constexpr std::size_t lo = std::size_t{8} << 20, hi = std::size_t{64} << 20;
  const std::size_t r = limit / 32;
  return r < lo ? lo : (r > hi ? hi : r);
}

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
  // The budget is the memory available when the estimate first passes kUnchecked: below that a
  // result is not checked (reading the limits costs more than building it), so small calls read
  // nothing.
  static constexpr std::size_t kUnchecked = std::size_t{8} << 20;
  ResultBudget() = default;
  explicit ResultBudget(std::size_t limit) : limit_(limit), known_(true) {}

  // True when `count` more results of `bytes_each` bytes still fit.
  bool fits(std::size_t count, std::size_t bytes_each) const {
    std::size_t total;
    if (__builtin_mul_overflow(count, bytes_each, &total)) return false;
    if (!known_ && total <= kUnchecked - used_) return true;
    return total <= left();
  }
  // Raises MemoryError when `bytes` more do not fit.
  void charge(std::size_t bytes) {
    if (known_ ? bytes > limit_ - used_ : bytes > kUnchecked - used_) return charge_checked(bytes);
    used_ += bytes;
  }
  // Raises the MemoryError of a result that does not fit.
  [[noreturn]] void refuse() const;
  std::size_t used() const { return used_; }
  // Reads the budget if it was not read yet.
  std::size_t left() const;

 private:
  void charge_checked(std::size_t bytes);
  std::size_t limit() const;
  // unread: used_ <= kUnchecked; read: used_ <= limit_
  mutable std::size_t limit_ = 0;
  mutable bool known_ = false;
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
