// The due points of the module's memory watch (alloc.cpp says what the watch is for and how it
// counts): the total let through, the total and the time at which the next reading is due, and the
// lock under which a reading is made and a request decided. Where the readings come from is given by
// the owner, so the rules below can be driven on their own.
//
// A reading lets the total grow by an eighth of what it leaves above the reserve (at least kHandOn,
// at most kMaxInterval) before the next one is due, and lapses after kReadingLife or when lapse() is
// called. Where the total grew by several times what the allocator took from the system since the
// reading before (memory freed and handed out again counts each time), the interval grows as much,
// up to kChurn times: between two readings the memory held then grows by half of what was left above
// the reserve at the most. A hand-on that stays below the due point of a reading that has not lapsed passes without a
// lock. One that would pass it takes the lock: where a reading made meanwhile by another thread covers
// it, it passes; else it makes a reading, and its request (what it asks, or the page a small one
// opens) is refused unless it fits in the memory available with the reserve to spare; before a
// refusal the owner gives back what it can and the memory is read again. Only what was let through is
// added to the total, and the next due point is set from the total as it stands under the lock: a
// refusal, of whatever size, never moves it.
#pragma once
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>

namespace tolvex::alloc {

// What a reading found: the memory available to the module, what must stay free beside a request,
// and by how much the memory the allocator holds grew since the reading before (SIZE_MAX: unknown).
struct WatchRoom {
  std::size_t left = SIZE_MAX;
  std::size_t reserve = 0;
  std::size_t grown = SIZE_MAX;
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

  using ReadFn = WatchRoom (*)(void* ctx);
  using CollectFn = void (*)(void* ctx);
  using ClockFn = std::int64_t (*)();

  constexpr MemoryWatch(ReadFn read, CollectFn collect, ClockFn clock, void* ctx)
      : read_(read), collect_(collect), clock_(clock), ctx_(ctx) {}

  // What a request of `size` bytes counts for.
  static constexpr std::size_t counted(std::size_t size) {
    return size <= kSmallMax ? kSmallPage : std::min(size, kLargestCounted);
  }

  // Hands on `mine` counted bytes, the last of them a request of `size` bytes; false when the request
  // is refused, with the memory available in `left`.
  bool hand_on(std::size_t size, std::size_t mine, std::size_t& left) noexcept {
    std::size_t total = total_.load(std::memory_order_relaxed);
    if (clock_() < due_ns_.load(std::memory_order_relaxed)) {
      while (total + mine < due_.load(std::memory_order_relaxed)) {
        if (total_.compare_exchange_weak(total, total + mine, std::memory_order_relaxed)) {
          note_large(size);
          return true;
        }
      }
    }
    return decide(size, mine, left);
  }

  // The next hand-on makes a reading.
  void lapse() noexcept {
    if (due_ns_.load(std::memory_order_relaxed) != 0) due_ns_.store(0, std::memory_order_relaxed);
  }

  // The requests of kHandOn bytes or more let through since the last call (for the owner's readings).
  std::size_t take_large() noexcept { return large_.exchange(0, std::memory_order_relaxed); }

  // In a forked child: the thread that held the lock is not there.
  void after_fork_in_child() noexcept { lock_.store(false, std::memory_order_relaxed); }

  std::size_t total() const noexcept { return total_.load(std::memory_order_relaxed); }
  std::size_t due() const noexcept { return due_.load(std::memory_order_relaxed); }

 private:
  void note_large(std::size_t size) noexcept {
    if (size >= kHandOn) large_.fetch_add(std::min(size, kLargestCounted), std::memory_order_relaxed);
  }

  static bool fits(std::size_t n, const WatchRoom& r) noexcept { return n <= r.left && r.left - n >= r.reserve; }

  [[gnu::noinline, gnu::cold]] bool decide(std::size_t size, std::size_t mine, std::size_t& left) noexcept {
    while (lock_.exchange(true, std::memory_order_acquire)) sched_yield();
    bool ok = true;
    std::size_t total = total_.load(std::memory_order_relaxed);
    if (total + mine < due_.load(std::memory_order_relaxed) && clock_() < due_ns_.load(std::memory_order_relaxed)) {
      // a reading made while this thread waited covers it
      total_.fetch_add(mine, std::memory_order_relaxed);
      note_large(size);
      left = 0;
    } else {
      const std::size_t n = size <= kSmallMax ? kSmallPage : size;
      WatchRoom r = read_(ctx_);
      ok = fits(n, r);
      if (!ok) {
        collect_(ctx_);
        r = read_(ctx_);
        ok = fits(n, r);
      }
      // (hand-ons below the due point go on meanwhile, without the lock)
      if (ok) {
        total = total_.fetch_add(mine, std::memory_order_relaxed) + mine;
        note_large(n);
      } else {
        total = total_.load(std::memory_order_relaxed);
      }
      const std::size_t taken = ok ? n : 0;
      const std::size_t above = r.left > taken && r.left - taken > r.reserve ? r.left - taken - r.reserve : 0;
      const std::size_t counted = total - std::min(total, read_at_);
      const std::size_t churn = std::clamp<std::size_t>(counted / std::max(r.grown, kHandOn), 1, kChurn);
      read_at_ = total;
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
  std::size_t read_at_ = 0;               // the total at the last reading (under the lock)
  std::atomic<std::int64_t> due_ns_{0};   // when the last reading lapses (0: lapsed)
  std::atomic<std::size_t> large_{0};     // requests of kHandOn bytes or more let through, not yet taken
  std::atomic<bool> lock_{false};
};

}  // namespace tolvex::alloc
