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
// (in flight), and the bytes asked for of the live blocks of kHandOn bytes or more whose pages are not
// resident. A large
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
#include <utility>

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

// The bytes of [start, start + size) on resident pages of `page` bytes (a power of two): `query(at, n,
// vec)` tells of the n pages from the page-aligned `at` (n at most kPagesAsked), a byte each whose
// lowest bit is set for a resident page, or returns false where it cannot (the range is no longer
// mapped: all of it counts then). The first and the last page count for their bytes in the range only.
inline constexpr std::size_t kPagesAsked = 4096;
template <class Query>
std::size_t resident_in(std::uintptr_t start, std::size_t size, std::size_t page, Query&& query) noexcept {
  unsigned char vec[kPagesAsked];
  const std::uintptr_t end = start + size;
  const std::uintptr_t lo = start & ~(page - 1);
  const std::uintptr_t hi = (end + page - 1) & ~(page - 1);
  std::size_t bytes = 0;
  for (std::uintptr_t a = lo; a < hi;) {
    const std::size_t n = std::min<std::size_t>((hi - a) / page, kPagesAsked);
    if (!query(a, n, vec)) return size;
    std::size_t pages = 0;
    for (std::size_t i = 0; i < n; ++i) pages += vec[i] & 1;
    bytes += pages * page;
    if (a == lo && (vec[0] & 1)) bytes -= start - lo;
    a += n * page;
    if (a == hi && (vec[n - 1] & 1)) bytes -= hi - end;
  }
  return bytes;
}

// The live blocks of kHandOn bytes or more: for each, the bytes asked for from its start (what the
// allocator adds beyond them is not the caller's to touch) and the thread that allocated it. A block is
// found by its start, through an index of open addressing beside the blocks, so an add and a remove cost
// the same however many blocks live. The blocks not yet found wholly resident come first: a reading
// asks the kernel about those alone (a live block's pages stay resident). The arrays come from `grow`
// (a realloc that does not come back to the watch); where they cannot grow, a block goes unrecorded.
//
// A block's free reaches the record after the allocator took the block back, so its memory may be
// handed out again first. A block inside the freed one's range but at another start is an entry of
// its own, and each free removes its own block. A block at the same start replaces the freed one's
// entry, which then owes a removal: the first of the two frees to arrive pays it, the second removes
// the entry. A live block always counts with its own size; a freed one may count until the other
// free arrives, never for good.
class LiveBlocks {
 public:
  using GrowFn = void* (*)(void* old, std::size_t bytes);
  // The bytes of [start, start + size) that are resident.
  using ResidentFn = std::size_t (*)(void* ctx, std::uintptr_t start, std::size_t size);

  constexpr explicit LiveBlocks(GrowFn grow) : grow_(grow) {}

  // A block of `size` bytes at `start`, allocated by the thread `owner`.
  void add(std::uintptr_t start, std::size_t size, std::uintptr_t owner) noexcept {
    if (n_ == cap_ && !grow()) return;
    const std::size_t s = slot_of(start);
    if (slots_[s] != 0) {
      std::size_t i = slots_[s] - 1;
      Block& b = a_[i];
      b.size = size;
      b.owner = owner;
      ++b.owed;
      if (i >= asking_) {  // asked about again
        swap(i, asking_);
        ++asking_;
      }
      return;
    }
    a_[n_] = {start, size, owner, 0};
    slots_[s] = static_cast<std::uint32_t>(n_ + 1);
    if (n_ != asking_) swap(n_, asking_);
    ++asking_;
    ++n_;
  }

  // The block at `start` was freed (an address at which no block starts removes nothing).
  void remove(std::uintptr_t start) noexcept {
    if (n_ == 0) return;
    const std::size_t s = slot_of(start);
    if (slots_[s] == 0) return;
    const std::size_t i = slots_[s] - 1;
    if (a_[i].owed != 0) {
      --a_[i].owed;
      return;
    }
    erase_slot(s);
    std::size_t hole = i;
    if (hole < asking_) {
      --asking_;
      if (hole != asking_) move(asking_, hole);
      hole = asking_;
    }
    --n_;
    if (hole != n_) move(n_, hole);
  }

  // The bytes of the live blocks that are not resident; a block found wholly resident is asked about
  // no more.
  std::size_t untouched(ResidentFn resident, void* ctx) noexcept {
    std::size_t sum = 0;
    for (std::size_t i = 0; i < asking_;) {
      const Block& b = a_[i];
      const std::size_t r = resident(ctx, b.start, b.size);
      if (r >= b.size) {
        --asking_;
        if (i != asking_) swap(i, asking_);
      } else {
        sum += b.size - r;
        ++i;
      }
    }
    return sum;
  }

  // In a forked child, whose only thread is the one that forked (`owner`): the blocks of the other
  // threads are dropped. Their calls never go on in the child, so their blocks are neither touched nor
  // freed there; and their frees on the way never arrive.
  void keep_only(std::uintptr_t owner) noexcept {
    std::size_t n = 0, asking = 0;
    for (std::size_t i = 0; i < n_; ++i) {
      if (a_[i].owner != owner) continue;
      a_[n] = a_[i];
      a_[n].owed = 0;
      asking += i < asking_;  // (the blocks asked about come first, so they still do)
      ++n;
    }
    n_ = n;
    asking_ = asking;
    reindex();
  }

  std::size_t count() const noexcept { return n_; }
  // The blocks that a reading asks about.
  std::size_t asking() const noexcept { return asking_; }

 private:
  struct Block {
    std::uintptr_t start;
    std::size_t size;
    std::uintptr_t owner;
    std::uint32_t owed;  // frees on the way for blocks that had this start before
  };

  std::size_t mask() const noexcept { return 2 * cap_ - 1; }
  std::size_t home(std::uintptr_t start) const noexcept {
    return static_cast<std::size_t>((static_cast<std::uint64_t>(start) * 0x9E3779B97F4A7C15ull) >> 32) & mask();
  }
  // The slot that holds `start`, or the empty one where it would go.
  std::size_t slot_of(std::uintptr_t start) const noexcept {
    std::size_t s = home(start);
    while (slots_[s] != 0 && a_[slots_[s] - 1].start != start) s = (s + 1) & mask();
    return s;
  }
  // Empties a slot, moving back the entries of the run after it that would no longer be found.
  void erase_slot(std::size_t s) noexcept {
    for (std::size_t j = s;;) {
      j = (j + 1) & mask();
      if (slots_[j] == 0) break;
      const std::size_t h = home(a_[slots_[j] - 1].start);
      // the entry at j stays where its home lies cyclically in (s, j]
      if (s <= j ? s < h && h <= j : s < h || h <= j) continue;
      slots_[s] = slots_[j];
      s = j;
    }
    slots_[s] = 0;
  }
  void move(std::size_t from, std::size_t to) noexcept {
    slots_[slot_of(a_[from].start)] = static_cast<std::uint32_t>(to + 1);
    a_[to] = a_[from];
  }
  void swap(std::size_t i, std::size_t j) noexcept {
    std::swap(slots_[slot_of(a_[i].start)], slots_[slot_of(a_[j].start)]);
    std::swap(a_[i], a_[j]);
  }
  void reindex() noexcept {
    if (cap_ == 0) return;
    std::fill(slots_, slots_ + 2 * cap_, std::uint32_t{0});
    for (std::size_t i = 0; i < n_; ++i) slots_[slot_of(a_[i].start)] = static_cast<std::uint32_t>(i + 1);
  }
  bool grow() noexcept {
    const std::size_t cap = cap_ ? cap_ * 2 : 64;
    if (cap > (std::size_t{1} << 30)) return false;
    auto* a = static_cast<Block*>(grow_(a_, cap * sizeof(Block)));
    if (a == nullptr) return false;
    a_ = a;  // (the index still fits the old capacity where it cannot grow)
    auto* slots = static_cast<std::uint32_t*>(grow_(slots_, 2 * cap * sizeof(std::uint32_t)));
    if (slots == nullptr) return false;
    slots_ = slots;
    cap_ = cap;
    reindex();
    return true;
  }

  GrowFn grow_;
  Block* a_ = nullptr;
  std::uint32_t* slots_ = nullptr;  // 1 + the index of a block, 0: empty; twice the capacity
  std::size_t n_ = 0;
  std::size_t asking_ = 0;  // the blocks [0, asking_) are not known to be wholly resident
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

  // The allocation of a request of `size` bytes that hand_on let through has returned on the thread
  // `owner`: the block freed through `block` (null where it failed), of which `asked` bytes from there
  // are the caller's, takes its place.
  void allocated(std::size_t size, const void* block, std::size_t asked, std::uintptr_t owner) noexcept {
    const std::size_t large = charged(size);
    if (large == 0) return;
    lock();
    in_flight_ = in_flight_ > large ? in_flight_ - large : 0;
    if (block != nullptr) blocks_.add(reinterpret_cast<std::uintptr_t>(block), asked, owner);
    unlock();
  }

  // The block of kHandOn bytes or more at `p` (the address allocated() was given) was freed.
  void freed(const void* p) noexcept {
    lock();
    blocks_.remove(reinterpret_cast<std::uintptr_t>(p));
    unlock();
  }

  // The next hand-on makes a reading.
  void lapse() noexcept {
    if (due_ns_.load(std::memory_order_relaxed) != 0) due_ns_.store(0, std::memory_order_relaxed);
  }

  // Around a fork: no thread is inside the lock while the process is copied. In the child, whose only
  // thread is the one that forked (`owner`), the allocations that other threads had in flight never
  // return and their blocks are never touched: the next hand-on reads without them.
  void before_fork() noexcept { lock(); }
  void after_fork_in_parent() noexcept { unlock(); }
  void after_fork_in_child(std::uintptr_t owner) noexcept {
    in_flight_ = 0;
    blocks_.keep_only(owner);
    due_ns_.store(0, std::memory_order_relaxed);
    unlock();
  }

  std::size_t total() const noexcept { return total_.load(std::memory_order_relaxed); }
  std::size_t due() const noexcept { return due_.load(std::memory_order_relaxed); }
  // What the last reading found of the module's memory that the room did not show.
  std::size_t unseen() const noexcept { return unseen_.load(std::memory_order_relaxed); }
  // The live blocks recorded.
  std::size_t blocks() noexcept {
    lock();
    const std::size_t n = blocks_.count();
    unlock();
    return n;
  }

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
