// The due points of the module's memory watch (alloc.cpp says what the watch is for and how it
// counts): the total let through, the total and the time at which the next reading is due, the lock
// under which a reading is made and a request decided, and the estimate of memory let through but not
// yet touched. Where the readings come from is given by the owner, so the rules below can be driven on
// their own.
//
// A reading lets the total grow by an eighth of what it leaves above the reserve (at least kHandOn,
// at most kMaxInterval) before the next one is due, and lapses after kReadingLife or when lapse() is
// called. Where the total grew by several times what the allocator took from the system since the
// reading before (memory freed and handed out again counts each time), the interval grows as much,
// up to kChurn times: between two readings the memory held then grows by half of what was left above
// the reserve at the most. Both sides of that ratio stop at the request under decision, which the
// reading, made before its allocation, cannot show; and what the allocator took is read before a
// refusal gives anything back. A hand-on that stays below the due point of a reading that has not
// lapsed passes without a lock. One that would pass it takes the lock: where a reading made meanwhile
// by another thread covers it, it passes; else it makes a reading, and its request (what it asks, or
// the page a small one opens) is refused unless it fits in the memory available with the reserve to
// spare; before a refusal the owner gives back what it can and the memory is read again. Only what was
// let through is added to the total, and the next due point is set from the total as it stands under
// the lock: a refusal, of whatever size, never moves it.
//
// A request of kHandOn bytes or more is in flight from the moment it is let through (before the lock
// is let go, or before it passes below the due point) until its allocation returns (allocated()); a
// reading takes what is in flight as taken, so two requests let through close together are judged
// together, whichever thread reads first.
#pragma once
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>

namespace tolvex::alloc {

// What a reading found: the memory available to the module, what must stay free beside a request,
// and what the allocator holds, requests in flight included (SIZE_MAX: unknown).
struct WatchRoom {
  std::size_t left = SIZE_MAX;
  std::size_t reserve = 0;
  std::size_t held = SIZE_MAX;
};

// What the owner reads of the system for a reading.
struct WatchSample {
  std::size_t room = SIZE_MAX;      // the memory left before the kernel steps in (SIZE_MAX: unknown)
  std::size_t reserve = 0;          // what must stay free beside a request
  std::size_t commit = 0;           // the allocator's committed bytes
  std::size_t resident = SIZE_MAX;  // the process's own anonymous resident memory (SIZE_MAX: unknown)
};

// The estimate of the memory of large requests (kHandOn bytes or more) let through but not yet
// touched. Between two readings it grows by what the allocator committed afresh, as far as large
// requests could have taken it (those let through since, and those in flight at the reading before)
// and the process's resident memory did not grow with it; and it shrinks by what the allocator's
// commit less the process's resident memory lost: memory touched, or given back untouched. Memory
// touched and freed between two readings, a block that reused freed memory, and memory the caller
// frees change nothing; pages of small blocks that the allocator commits ahead of use are not in it.
// It never holds more than the allocator has committed. The memory available is the room less this
// estimate and the requests in flight: other processes in the same cgroup take from the room, never
// from the estimate. Where the process's resident memory is unknown, the room taken since the reading
// before stands for its growth.
class UntouchedEstimate {
 public:
  // A reading `s`, with the bytes of large requests let through so far and those of them in flight.
  WatchRoom update(const WatchSample& s, std::size_t let_through, std::size_t in_flight) noexcept {
    if (s.room == SIZE_MAX) {
      *this = UntouchedEstimate{};
      return {};  // unknown: no refusal on a guess
    }
    const auto room = clip(s.room);
    const auto commit = clip(s.commit);
    const bool resident_known = s.resident != SIZE_MAX;
    const auto resident = resident_known ? clip(s.resident) : 0;
    const auto flight = clip(in_flight);
    if (have_) {
      const std::int64_t committed = commit - commit_;
      const std::int64_t touched = resident_known && resident_known_ ? resident - resident_ : room_ - room;
      // what large requests could have committed since: those let through, and those in flight then
      const std::int64_t could = clip(let_through > let_through_ ? let_through - let_through_ : 0) + flight_;
      const std::int64_t grown = std::clamp<std::int64_t>(committed, 0, could);
      untouched_ = std::max<std::int64_t>(untouched_ + std::min(committed - touched, grown), 0);
      untouched_ = std::min(untouched_, commit);
    }
    have_ = true;
    resident_known_ = resident_known;
    room_ = room;
    commit_ = commit;
    resident_ = resident;
    let_through_ = let_through;
    flight_ = flight;
    const auto unseen = static_cast<std::size_t>(untouched_ + flight);
    return {s.room > unseen ? s.room - unseen : 0, s.reserve, static_cast<std::size_t>(commit + flight)};
  }

  std::size_t untouched() const noexcept { return static_cast<std::size_t>(untouched_); }

 private:
  static std::int64_t clip(std::size_t v) noexcept { return static_cast<std::int64_t>(std::min<std::size_t>(v, kMax)); }
  static constexpr std::size_t kMax = std::size_t{1} << 60;
  bool have_ = false;
  bool resident_known_ = false;
  std::int64_t room_ = 0;
  std::int64_t commit_ = 0;
  std::int64_t resident_ = 0;
  std::size_t let_through_ = 0;
  std::int64_t flight_ = 0;
  std::int64_t untouched_ = 0;
};

class MemoryWatch {
 public:
  static constexpr std::size_t kSmallMax = 1024;                    // served from a size's page below this
  static constexpr std::size_t kSmallPage = std::size_t{64} << 10;  // what a request for a small block opens
  static constexpr std::size_t kHandOn = std::size_t{1} << 20;
  static constexpr std::size_t kMaxInterval = std::size_t{1} << 30;
  static constexpr std::size_t kLargestCounted = std::size_t{1} << 50;  // a larger request counts as this much
  static constexpr std::int64_t kReadingLife = 1'000'000'000;          // ns
  static constexpr std::size_t kChurn = 4;

  // A reading, told the bytes of large requests let through so far and those of them in flight (read
  // before the allocator's commit, so a request whose allocation returns meanwhile counts twice rather
  // than not at all).
  using ReadFn = WatchRoom (*)(void* ctx, std::size_t let_through, std::size_t in_flight);
  using CollectFn = void (*)(void* ctx);
  using ClockFn = std::int64_t (*)();

  constexpr MemoryWatch(ReadFn read, CollectFn collect, ClockFn clock, void* ctx)
      : read_(read), collect_(collect), clock_(clock), ctx_(ctx) {}

  // What a request of `size` bytes counts for.
  static constexpr std::size_t counted(std::size_t size) {
    return size <= kSmallMax ? kSmallPage : std::min(size, kLargestCounted);
  }

  // Hands on `mine` counted bytes, the last of them a request of `size` bytes; false when the request
  // is refused, with the memory available in `left`. A request of kHandOn bytes or more that passes is
  // in flight until allocated(size).
  bool hand_on(std::size_t size, std::size_t mine, std::size_t& left) noexcept {
    std::size_t total = total_.load(std::memory_order_relaxed);
    if (clock_() < due_ns_.load(std::memory_order_relaxed)) {
      // in flight before it passes: a reading made meanwhile counts it
      const std::size_t large = charged(size);
      if (large != 0) let_through_.fetch_add(large, std::memory_order_acq_rel);
      while (total + mine < due_.load(std::memory_order_relaxed)) {
        if (total_.compare_exchange_weak(total, total + mine, std::memory_order_relaxed)) return true;
      }
      if (large != 0) let_through_.fetch_sub(large, std::memory_order_release);
    }
    return decide(size, mine, left);
  }

  // The allocation of a request of `size` bytes that hand_on let through has returned (the allocator's
  // commit shows it from now on).
  void allocated(std::size_t size) noexcept {
    if (const std::size_t large = charged(size)) allocated_.fetch_add(large, std::memory_order_release);
  }

  // The next hand-on makes a reading.
  void lapse() noexcept {
    if (due_ns_.load(std::memory_order_relaxed) != 0) due_ns_.store(0, std::memory_order_relaxed);
  }

  // In a forked child: the thread that held the lock is not there, nor are the allocations in flight.
  void after_fork_in_child() noexcept {
    lock_.store(false, std::memory_order_relaxed);
    allocated_.store(let_through_.load(std::memory_order_relaxed), std::memory_order_relaxed);
  }

  std::size_t total() const noexcept { return total_.load(std::memory_order_relaxed); }
  std::size_t due() const noexcept { return due_.load(std::memory_order_relaxed); }

 private:
  static std::size_t charged(std::size_t size) noexcept { return size >= kHandOn ? std::min(size, kLargestCounted) : 0; }

  WatchRoom read() noexcept {
    const std::size_t allocated = allocated_.load(std::memory_order_acquire);
    const std::size_t let_through = let_through_.load(std::memory_order_acquire);
    return read_(ctx_, let_through, let_through - allocated);
  }

  static bool fits(std::size_t n, const WatchRoom& r) noexcept { return n <= r.left && r.left - n >= r.reserve; }

  [[gnu::noinline, gnu::cold]] bool decide(std::size_t size, std::size_t mine, std::size_t& left) noexcept {
    while (lock_.exchange(true, std::memory_order_acquire)) sched_yield();
    bool ok = true;
    std::size_t total = total_.load(std::memory_order_relaxed);
    if (total + mine < due_.load(std::memory_order_relaxed) && clock_() < due_ns_.load(std::memory_order_relaxed)) {
      // a reading made while this thread waited covers it
      if (const std::size_t large = charged(size)) let_through_.fetch_add(large, std::memory_order_acq_rel);
      total_.fetch_add(mine, std::memory_order_relaxed);
      left = 0;
    } else {
      const std::size_t n = size <= kSmallMax ? kSmallPage : size;
      const WatchRoom first = read();
      WatchRoom r = first;
      ok = fits(n, r);
      if (!ok) {
        collect_(ctx_);
        r = read();
        ok = fits(n, r);
      }
      // what was let through since the last reading, against what the allocator took meanwhile (as the
      // first reading found it, before anything was given back), both without this request
      const std::size_t before = total_.load(std::memory_order_relaxed);
      const std::size_t counted = before - std::min(before, read_at_);
      const std::size_t grown = first.held == SIZE_MAX || held_at_ == SIZE_MAX ? SIZE_MAX
                                : first.held > held_at_                        ? first.held - held_at_
                                                                               : 0;
      const std::size_t churn = std::clamp<std::size_t>(counted / std::max(grown, kHandOn), 1, kChurn);
      // (hand-ons below the due point go on meanwhile, without the lock)
      if (ok) {
        if (const std::size_t large = charged(size)) let_through_.fetch_add(large, std::memory_order_acq_rel);
        total = total_.fetch_add(mine, std::memory_order_relaxed) + mine;
      } else {
        total = before;
      }
      const std::size_t taken = ok ? n : 0;
      const std::size_t above = r.left > taken && r.left - taken > r.reserve ? r.left - taken - r.reserve : 0;
      read_at_ = before;
      held_at_ = r.held;
      due_.store(total + std::clamp(above / 8 * churn, kHandOn, kMaxInterval), std::memory_order_relaxed);
      due_ns_.store(clock_() + kReadingLife, std::memory_order_relaxed);
      left = r.left;
    }
    lock_.store(false, std::memory_order_release);
    return ok;
  }

  ReadFn read_;
  CollectFn collect_;
  ClockFn clock_;
  void* ctx_;
  std::atomic<std::size_t> total_{0};     // bytes let through, as handed on
  std::atomic<std::size_t> due_{0};       // the total at which the next reading is due
  std::size_t read_at_ = 0;               // the total at the last reading, its request left out (under the lock)
  std::size_t held_at_ = SIZE_MAX;        // what the allocator held then (under the lock)
  std::atomic<std::int64_t> due_ns_{0};   // when the last reading lapses (0: lapsed)
  std::atomic<std::size_t> let_through_{0};  // bytes of requests of kHandOn bytes or more let through
  std::atomic<std::size_t> allocated_{0};    // those of them whose allocation returned
  std::atomic<bool> lock_{false};
};

}  // namespace tolvex::alloc
