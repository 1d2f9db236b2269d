// The due points of the module's memory watch (alloc.cpp says what the watch is for and how it
// counts): the total let through, the total and the time at which the next reading is due, the lock
// under which a reading is made and a large request decided, and the record of the large blocks let
// through, whose pages the kernel has not charged yet. Where the readings come from is given by the
// owner, so the rules below can be driven on their own.
//
// A reading lets the total grow by an eighth of what it leaves above the reserve (at least kHandOn,
// at most kMaxInterval) before the next one is due, and lapses after kReadingLife or when lapse() is
// called. Where the total grew by several times what the allocator took from the system since the
// reading before (memory freed and handed out again counts each time), the interval grows as much,
// up to kChurn times: between two readings the memory held then grows by half of what was left above
// the reserve at the most. Both sides of that ratio stop at the request under decision, which the
// reading, made before its allocation, cannot show; and what the allocator took is read before a
// refusal gives anything back.
//
// A small request (below kHandOn) that stays below the due point of a reading that has not lapsed
// passes without a lock. Every other request takes the lock: where a reading that has not lapsed
// covers it, it passes; else it makes a reading, and the request (what it asks, or the page a small
// one opens) is refused unless it fits in the memory available with the reserve to spare; before a
// refusal the owner gives back what it can and the memory is read again. Only what was let through is
// added to the total, and the next due point is set from the total as it stands under the lock: a
// refusal, of whatever size, never moves it.
//
// The memory available is the room the owner reads less the module's own memory that the room does
// not show yet: the requests of kHandOn bytes or more let through whose allocation has not returned
// (in flight), and the pages of the live blocks of kHandOn bytes or more that are not resident. A large
// request is put in flight under the lock that decides it; its block replaces it in the record under
// the same lock, and leaves the record when it is freed. A reading is made under that lock, so it
// sees every large request let through either in flight or as its block. Nothing else the process
// does (the caller's own memory, freed or touched) changes that part: it is asked of the kernel, page
// by page, for the module's own blocks only.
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
  std::size_t room = SIZE_MAX;    // the memory left before the kernel steps in (SIZE_MAX: unknown)
  std::size_t reserve = 0;        // what must stay free beside a request
  std::size_t commit = SIZE_MAX;  // the allocator's committed bytes (SIZE_MAX: unknown)
};

// The live blocks of kHandOn bytes or more, oldest first, each with whether all its pages were found
// resident (a live block's pages stay so). Its array comes from `grow` (a realloc that does not come
// back to the watch); where it cannot grow, a block goes unrecorded.
class LiveBlocks {
 public:
  using GrowFn = void* (*)(void* old, std::size_t bytes);
  // The bytes of [start, start + size) that are resident.
  using ResidentFn = std::size_t (*)(void* ctx, std::uintptr_t start, std::size_t size);

  constexpr explicit LiveBlocks(GrowFn grow) : grow_(grow) {}

  void add(std::uintptr_t start, std::size_t size) noexcept {
    if (n_ == cap_) {
      const std::size_t cap = cap_ ? cap_ * 2 : 64;
      auto* a = static_cast<Block*>(grow_(a_, cap * sizeof(Block)));
      if (a == nullptr) return;
      a_ = a;
      cap_ = cap;
    }
    a_[n_++] = {start, size, false};
  }

  // The block that holds `p` is gone: the oldest one that holds it (a block freed, and its memory
  // handed out again before the free reached the record, leaves the younger one).
  void remove(std::uintptr_t p) noexcept {
    for (std::size_t i = 0; i < n_; ++i) {
      if (p - a_[i].start < a_[i].size) {
        std::copy(a_ + i + 1, a_ + n_, a_ + i);
        --n_;
        return;
      }
    }
  }

  // The bytes of the live blocks that are not resident.
  std::size_t untouched(ResidentFn resident, void* ctx) noexcept {
    std::size_t sum = 0;
    for (std::size_t i = 0; i < n_; ++i) {
      Block& b = a_[i];
      if (b.resident) continue;
      const std::size_t r = resident(ctx, b.start, b.size);
      if (r >= b.size) {
        b.resident = true;
      } else {
        sum += b.size - r;
      }
    }
    return sum;
  }

  std::size_t count() const noexcept { return n_; }

 private:
  struct Block {
    std::uintptr_t start;
    std::size_t size;
    bool resident;
  };
  GrowFn grow_;
  Block* a_ = nullptr;
  std::size_t n_ = 0;
  std::size_t cap_ = 0;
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

  using ReadFn = WatchSample (*)(void* ctx);
  using CollectFn = void (*)(void* ctx);
  using ClockFn = std::int64_t (*)();

  constexpr MemoryWatch(ReadFn read, CollectFn collect, ClockFn clock, LiveBlocks::ResidentFn resident,
                        LiveBlocks::GrowFn grow, void* ctx)
      : read_(read), collect_(collect), clock_(clock), resident_(resident), ctx_(ctx), blocks_(grow) {}

  // What a request of `size` bytes counts for.
  static constexpr std::size_t counted(std::size_t size) {
    return size <= kSmallMax ? kSmallPage : std::min(size, kLargestCounted);
  }

  // Hands on `mine` counted bytes, the last of them a request of `size` bytes; false when the request
  // is refused, with the memory available in `left`. A request of kHandOn bytes or more that passes is
  // in flight until allocated().
  bool hand_on(std::size_t size, std::size_t mine, std::size_t& left) noexcept {
    if (size < kHandOn && clock_() < due_ns_.load(std::memory_order_relaxed)) {
      std::size_t total = total_.load(std::memory_order_relaxed);
      while (total + mine < due_.load(std::memory_order_relaxed)) {
        if (total_.compare_exchange_weak(total, total + mine, std::memory_order_relaxed)) return true;
      }
    }
    return decide(size, mine, left);
  }

  // The allocation of a request of `size` bytes that hand_on let through has returned: the block at
  // `block` of `usable` bytes (null where it failed) takes its place.
  void allocated(std::size_t size, const void* block, std::size_t usable) noexcept {
    const std::size_t large = charged(size);
    if (large == 0) return;
    lock();
    in_flight_ = in_flight_ > large ? in_flight_ - large : 0;
    if (block != nullptr) blocks_.add(reinterpret_cast<std::uintptr_t>(block), usable);
    unlock();
  }

  // The block of kHandOn bytes or more that holds `p` was freed.
  void freed(const void* p) noexcept {
    lock();
    blocks_.remove(reinterpret_cast<std::uintptr_t>(p));
    unlock();
  }

  // The next hand-on makes a reading.
  void lapse() noexcept {
    if (due_ns_.load(std::memory_order_relaxed) != 0) due_ns_.store(0, std::memory_order_relaxed);
  }

  // Around a fork: no thread is inside the lock while the process is copied; in the child, the
  // allocations that other threads had in flight never return.
  void before_fork() noexcept { lock(); }
  void after_fork_in_parent() noexcept { unlock(); }
  void after_fork_in_child() noexcept {
    in_flight_ = 0;
    unlock();
  }

  std::size_t total() const noexcept { return total_.load(std::memory_order_relaxed); }
  std::size_t due() const noexcept { return due_.load(std::memory_order_relaxed); }
  // What the last reading found of the module's memory that the room did not show.
  std::size_t unseen() const noexcept { return unseen_.load(std::memory_order_relaxed); }

 private:
  static std::size_t charged(std::size_t size) noexcept { return size >= kHandOn ? std::min(size, kLargestCounted) : 0; }

  void lock() noexcept {
    while (lock_.exchange(true, std::memory_order_acquire)) sched_yield();
  }
  void unlock() noexcept { lock_.store(false, std::memory_order_release); }

  // Under the lock. The blocks' pages are asked before the room is read: a page touched meanwhile is
  // counted twice, never missed.
  WatchRoom read() noexcept {
    const std::size_t unseen = std::min(blocks_.untouched(resident_, ctx_) + in_flight_, kLargestCounted);
    const WatchSample s = read_(ctx_);
    unseen_.store(unseen, std::memory_order_relaxed);
    if (s.room == SIZE_MAX) return {};  // unknown: no refusal on a guess
    return {s.room > unseen ? s.room - unseen : 0, s.reserve,
            s.commit == SIZE_MAX ? SIZE_MAX : s.commit + in_flight_};
  }

  static bool fits(std::size_t n, const WatchRoom& r) noexcept { return n <= r.left && r.left - n >= r.reserve; }

  [[gnu::noinline, gnu::cold]] bool decide(std::size_t size, std::size_t mine, std::size_t& left) noexcept {
    lock();
    bool ok = true;
    std::size_t total = total_.load(std::memory_order_relaxed);
    if (total + mine < due_.load(std::memory_order_relaxed) && clock_() < due_ns_.load(std::memory_order_relaxed)) {
      // the last reading covers it (made while this thread waited, or a large request below the due point)
      in_flight_ += charged(size);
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
      // (small hand-ons below the due point go on meanwhile, without the lock)
      if (ok) {
        in_flight_ += charged(size);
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
    unlock();
    return ok;
  }

  ReadFn read_;
  CollectFn collect_;
  ClockFn clock_;
  LiveBlocks::ResidentFn resident_;
  void* ctx_;
  std::atomic<std::size_t> total_{0};    // bytes let through, as handed on
  std::atomic<std::size_t> due_{0};      // the total at which the next reading is due
  std::atomic<std::int64_t> due_ns_{0};  // when the last reading lapses (0: lapsed)
  std::atomic<std::size_t> unseen_{0};   // what the last reading added to the room
  std::atomic<bool> lock_{false};
  // under the lock:
  std::size_t read_at_ = 0;         // the total at the last reading, its request left out
  std::size_t held_at_ = SIZE_MAX;  // what the allocator held then
  std::size_t in_flight_ = 0;       // bytes of requests of kHandOn bytes or more let through, not yet allocated
  LiveBlocks blocks_;
};

}  // namespace tolvex::alloc
