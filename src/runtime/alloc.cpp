// Every heap allocation of the module goes through mimalloc: C++ new/delete (all forms) and, via the
// linker's --wrap, the C allocation calls made inside the module (Eigen, the static libstdc++).
// Nothing here is exported.
//
// operator new/delete are module-local, so every pointer that reaches our operator delete came from
// our operator new and goes straight back to mimalloc.
//
// A C-level free() inside the module may receive a block that the C library allocated (for example
// through strdup inside libc), which must go back to the C library. mimalloc's own ownership test
// cannot be relied on for that (mi_is_in_heap_region of mimalloc 2 only knew segments below 20 TiB,
// which mimalloc leaves whenever its address hint cannot be used). Instead every block handed out by the
// C wrappers carries a 16-byte header just before the user pointer: the mimalloc block it lives in
// and a per-process tag mixed with the user pointer. A pointer without a valid header is the C
// library's (its own chunk header makes the 16 bytes before it readable).
#include "runtime/alloc.hpp"

#include "runtime/cancel.hpp"

#ifndef TOLVEX_SYSTEM_ALLOCATOR
#include <mimalloc.h>

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

#include "runtime/errors.hpp"
#include "runtime/guard.hpp"

extern "C" {
void* __real_malloc(std::size_t);
void __real_free(void*);
void* __real_calloc(std::size_t, std::size_t);
void* __real_realloc(void*, std::size_t);
}

namespace {

// A block over 32 MiB is mapped for itself and unmapped when freed, as the C library does: mimalloc 3
// places blocks up to 2 GiB in its arenas, whose address space it never gives back and whose freed
// pages it keeps for a second. After a burst of large calls from many threads the process kept
// gigabytes of address space (under an address-space limit later calls were refused), and a result
// growing by doubling inside a memory cgroup still held the old buffers it had freed when it reached
// the cgroup's limit.
//
// Arenas are committed as they are used rather than when they are reserved. A reservation committed at
// once is also marked for transparent huge pages, and each 2 MiB the module first touches is then
// zeroed as a whole; the 64 KiB pieces freed later split those pages and are faulted back in as new
// huge pages. A miner's first call was five times slower than the next ones (1.4 s against 0.3 s),
// and on 8 threads calls kept swinging between 1x and 4x of their best time. The process's own huge
// page setting is left alone.
//
// MIMALLOC_ARENA_MAX_OBJECT_SIZE and MIMALLOC_ARENA_EAGER_COMMIT still take precedence.
[[maybe_unused]] const bool g_options_set =
    (mi_option_set_default(mi_option_arena_max_object_size, 32 * 1024),  // KiB
     mi_option_set_default(mi_option_arena_eager_commit, 0), true);

struct Header {
  void* base;          // the mimalloc block
  std::uintptr_t tag;  // kTagSeed ^ user pointer
};
static_assert(sizeof(Header) == 16);
constexpr std::size_t kHeader = sizeof(Header);
constexpr std::uintptr_t kTagSeed = 0x7f4a7c159e3779b9ull;

std::uintptr_t tag_of(const void* user) { return kTagSeed ^ reinterpret_cast<std::uintptr_t>(user); }

void* tag(void* base, std::size_t offset) {
  if (base == nullptr) return nullptr;
  char* user = static_cast<char*>(base) + offset;
  Header h{base, tag_of(user)};
  std::memcpy(user - kHeader, &h, kHeader);
  return user;
}

// The mimalloc block of a pointer from the C wrappers, or nullptr for a foreign pointer.
void* base_of(void* user) {
  Header h;
  std::memcpy(&h, static_cast<char*>(user) - kHeader, kHeader);
  return h.tag == tag_of(user) ? h.base : nullptr;
}

void untag(void* user) {
  // a freed block must not look tagged if the C library later hands out the same address
  std::memset(static_cast<char*>(user) - kHeader, 0, kHeader);
}

void* tagged_malloc_unwatched(std::size_t n) {
  if (n > SIZE_MAX - kHeader) return nullptr;
  return tag(mi_malloc(n + kHeader), kHeader);
}

// Blocks aligned beyond 16 bytes: the header sits in the alignment padding before the user pointer.
void* tagged_aligned(std::size_t align, std::size_t n) {
  if (align <= kHeader) return tagged_malloc_unwatched(n);
  if (n > SIZE_MAX - align) return nullptr;
  return tag(mi_malloc_aligned(n + align, align), align);
}

bool is_power_of_two(std::size_t a) { return a != 0 && (a & (a - 1)) == 0; }

// The memory watch. Memory that grows with the content of a call's data (a tree of the rows, the
// projections along a search, a list argument copied, a score vector over the ids it meets) must end
// in MemoryError before the process reaches its memory limit: at a memory cgroup's limit, or when the
// machine's memory runs out, the kernel kills the process rather than refuse an allocation. So every
// allocation of the module is counted. A thread adds what it asks for to a count of its own, and
// hands that count on to the process's total once it reaches kHandOn bytes (a request of kHandOn or
// more is handed on at once). When the total passes the point set at the last reading, the thread
// that passes it reads the memory left before the kernel steps in (resident_memory_room in guard.hpp)
// and refuses its request unless kReserve bytes would remain. The next reading is due after an eighth
// of what then remains above the reserve has been allocated (kMinInterval at the least, kMaxInterval
// at the most): readings come closer together as memory runs short, and cost little next to the
// allocations between them. Address-space and data-segment limits need no watch: they refuse the
// mapping itself, which the allocator reports as a failed allocation.
//
// Memory the allocator has committed but nobody has touched yet (a block just handed out, being
// filled by another thread) does not show in a reading. The watch keeps an estimate of it: between
// two readings it changes by what the allocator committed in addition less what the readings show was
// taken, never below zero and never by more than the allocator committed (memory given back by
// others is not the module's untouched memory); a request of kHandOn or more that is let through
// counts as committed at once (and no longer once the allocator's count shows it). The memory
// available is the reading less that estimate. Before refusing, the allocator gives back the freed memory it still holds, and the memory
// is read again.
//
// Requests from C code inside the module (Eigen, the C++ runtime's own) are counted too, and refused
// only from kHandOn bytes up: the C++ runtime's small ones must not fail for this (an exception being
// thrown is allocated that way), and the large ones come from code that turns a null into bad_alloc.
constexpr std::size_t kHandOn = std::size_t{1} << 20;
constexpr std::size_t kReserve = std::size_t{64} << 20;
constexpr std::size_t kMinInterval = std::size_t{16} << 20;
constexpr std::size_t kMaxInterval = std::size_t{1} << 30;
constexpr std::size_t kLargestCounted = std::size_t{1} << 50;  // a larger request counts as this much

struct WatchThread {
  std::size_t unreported = 0;  // below kHandOn between requests
  bool reading = false;        // the thread is reading the memory available: its own requests pass
};
thread_local WatchThread t_watch;

std::atomic<std::size_t> g_total{0};  // bytes asked for, as handed on
std::atomic<std::size_t> g_due{0};    // the total at which the next reading is due
std::atomic<bool> g_reading{false};   // a thread is reading (the state below is its to change)

struct WatchState {
  bool have = false;         // a reading was made
  std::size_t room = 0;      // the memory left at the last reading
  std::int64_t commit = 0;   // the allocator's committed bytes then (plus the requests let through since)
  std::int64_t unseen = 0;   // committed but not yet in the readings, estimated
};
WatchState g_state;

void after_fork_in_child() noexcept { g_reading.store(false, std::memory_order_relaxed); }
[[maybe_unused]] const int g_watch_atfork = pthread_atfork(nullptr, nullptr, after_fork_in_child);

std::int64_t committed_bytes() noexcept {
  std::size_t elapsed, user, sys, rss, peak_rss, commit = 0, peak_commit, faults;
  mi_process_info(&elapsed, &user, &sys, &rss, &peak_rss, &commit, &peak_commit, &faults);
  return static_cast<std::int64_t>(std::min<std::size_t>(commit, INT64_MAX));
}

// A reading: the memory left for the module, less what it has committed and not yet touched.
std::size_t read_room(WatchState& st) noexcept {
  std::size_t room;
  try {
    room = tolvex::resident_memory_room();
  } catch (...) {
    room = SIZE_MAX;  // unknown: no refusal on a guess
  }
  const std::int64_t commit = committed_bytes();
  if (room == SIZE_MAX) {
    st = WatchState{};
    return SIZE_MAX;
  }
  if (st.have) {
    // what the readings show was taken since (negative: given back, by the module or anyone else)
    const auto taken = static_cast<std::int64_t>(st.room) - static_cast<std::int64_t>(std::min<std::size_t>(room, INT64_MAX));
    const std::int64_t committed = commit - st.commit;
    // memory that others gave back is no memory of the module's that was touched: the estimate grows
    // by no more than the allocator committed
    st.unseen = std::clamp<std::int64_t>(st.unseen + committed - taken, 0, st.unseen + std::max<std::int64_t>(committed, 0));
  }
  st.have = true;
  st.room = std::min<std::size_t>(room, INT64_MAX);
  st.commit = commit;
  const auto unseen = static_cast<std::size_t>(st.unseen);
  return room > unseen ? room - unseen : 0;
}

// Reads the memory available for a request of `n` bytes, `before` being the total before it; false
// when the request must be refused, with the memory available in `left`.
[[gnu::noinline, gnu::cold]] bool read_and_decide(std::size_t before, std::size_t n, std::size_t& left) noexcept {
  t_watch.reading = true;
  while (g_reading.exchange(true, std::memory_order_acquire)) sched_yield();
  std::size_t room = read_room(g_state);
  bool ok = n <= room && room - n >= kReserve;
  if (!ok) {
    mi_collect(true);
    room = read_room(g_state);
    ok = n <= room && room - n >= kReserve;
  }
  if (ok && n >= kHandOn && g_state.have) {
    g_state.unseen += static_cast<std::int64_t>(n);
    g_state.commit += static_cast<std::int64_t>(n);
  }
  const std::size_t above = ok ? room - n - kReserve : 0;
  const std::size_t interval = std::clamp(above / 8, kMinInterval, kMaxInterval);
  g_due.store(before + (ok ? std::min(n, kLargestCounted) : 0) + interval, std::memory_order_relaxed);
  if (!ok) g_total.fetch_sub(std::min(n, kLargestCounted), std::memory_order_relaxed);
  g_reading.store(false, std::memory_order_release);
  t_watch.reading = false;
  left = room;
  return ok;
}

[[gnu::noinline]] bool hand_on(std::size_t n, std::size_t& left) noexcept {
  WatchThread& w = t_watch;
  if (w.reading) return true;
  const std::size_t mine = w.unreported + std::min(n, kLargestCounted);
  w.unreported = 0;
  const std::size_t total = g_total.fetch_add(mine, std::memory_order_relaxed) + mine;
  if (total < g_due.load(std::memory_order_relaxed)) return true;
  return read_and_decide(total - std::min(n, kLargestCounted), n, left);
}

// True when a request of `n` bytes may go ahead; else the memory available is in `left`.
inline bool admit(std::size_t n, std::size_t& left) noexcept {
  WatchThread& w = t_watch;
  if (n < kHandOn) {
    const std::size_t u = w.unreported + n;  // both below kHandOn
    if (u < kHandOn) [[likely]] {
      w.unreported = u;
      return true;
    }
    w.unreported = u;
    return hand_on(0, left);
  }
  return hand_on(n, left);
}

// For the C wrappers: counted, and refused only from kHandOn bytes up.
inline bool admit_c(std::size_t n) noexcept {
  std::size_t left;
  return admit(n, left) || n < kHandOn;
}

}  // namespace

extern "C" {
void* __wrap_malloc(std::size_t n) { return admit_c(n) ? tagged_malloc_unwatched(n) : nullptr; }

void* __wrap_calloc(std::size_t n, std::size_t s) {
  std::size_t total;
  if (__builtin_mul_overflow(n, s, &total) || total > SIZE_MAX - kHeader) return nullptr;
  if (!admit_c(total)) return nullptr;
  return tag(mi_calloc(1, total + kHeader), kHeader);
}

void __wrap_free(void* p) {
  if (p == nullptr) return;
  if (void* base = base_of(p)) {
    untag(p);
    mi_free(base);
  } else {
    __real_free(p);
  }
}

void* __wrap_realloc(void* p, std::size_t n) {
  if (p == nullptr) return __wrap_malloc(n);
  void* base = base_of(p);
  if (base == nullptr) return __real_realloc(p, n);
  if (!admit_c(n)) return nullptr;
  const std::size_t offset = static_cast<std::size_t>(static_cast<char*>(p) - static_cast<char*>(base));
  if (offset == kHeader) {
    if (n > SIZE_MAX - kHeader) return nullptr;
    untag(p);
    void* nb = mi_realloc(base, n + kHeader);
    if (nb == nullptr) {
      tag(base, kHeader);  // the old block stays valid
      return nullptr;
    }
    return tag(nb, kHeader);
  }
  // an aligned block: move it into a plain one
  void* q = tagged_malloc_unwatched(n);
  if (q == nullptr) return nullptr;
  const std::size_t old = mi_usable_size(base) - offset;
  std::memcpy(q, p, old < n ? old : n);
  __wrap_free(p);
  return q;
}

int __wrap_posix_memalign(void** out, std::size_t align, std::size_t n) {
  if (!is_power_of_two(align) || align % sizeof(void*) != 0) return EINVAL;
  void* p = admit_c(n) ? tagged_aligned(align, n) : nullptr;
  if (p == nullptr) return ENOMEM;
  *out = p;
  return 0;
}
void* __wrap_aligned_alloc(std::size_t align, std::size_t n) {
  return is_power_of_two(align) && admit_c(n) ? tagged_aligned(align, n) : nullptr;
}
void* __wrap_memalign(std::size_t align, std::size_t n) {
  return is_power_of_two(align) && admit_c(n) ? tagged_aligned(align, n) : nullptr;
}
}

namespace {
[[noreturn, gnu::cold]] void out_of_memory(std::size_t n) { throw tolvex::AllocationFailure(n); }
[[noreturn, gnu::cold]] void refused(std::size_t n, std::size_t left) { throw tolvex::AllocationFailure(n, left); }
inline void* checked(void* p, std::size_t n) {
  if (p == nullptr) out_of_memory(n);
  return p;
}
inline void* watched(std::size_t n) {
  std::size_t left;
  if (!admit(n, left)) refused(n, left);
  return checked(mi_malloc(n), n);
}
inline void* watched(std::size_t n, std::align_val_t a) {
  std::size_t left;
  if (!admit(n, left)) refused(n, left);
  return checked(mi_malloc_aligned(n, static_cast<std::size_t>(a)), n);
}
inline void* watched_or_null(std::size_t n) noexcept {
  std::size_t left;
  return admit(n, left) ? mi_malloc(n) : nullptr;
}
inline void* watched_or_null(std::size_t n, std::align_val_t a) noexcept {
  std::size_t left;
  return admit(n, left) ? mi_malloc_aligned(n, static_cast<std::size_t>(a)) : nullptr;
}
inline void release(void* p) noexcept { mi_free(p); }

}  // namespace

// mimalloc's own new entry points abort on exhaustion when it is built as C; a failed allocation here
// throws AllocationFailure (a std::bad_alloc naming the size), which the entry-point frame reports as
// MemoryError; so does a request the memory watch refuses (the nothrow forms return null).
void* operator new(std::size_t n) { return watched(n); }
void* operator new[](std::size_t n) { return watched(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return watched_or_null(n); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return watched_or_null(n); }
void* operator new(std::size_t n, std::align_val_t a) { return watched(n, a); }
void* operator new[](std::size_t n, std::align_val_t a) { return watched(n, a); }
void* operator new(std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept { return watched_or_null(n, a); }
void* operator new[](std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  return watched_or_null(n, a);
}
void operator delete(void* p) noexcept { release(p); }
void operator delete[](void* p) noexcept { release(p); }
void operator delete(void* p, std::size_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t) noexcept { release(p); }
void operator delete(void* p, std::align_val_t) noexcept { release(p); }
void operator delete[](void* p, std::align_val_t) noexcept { release(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { release(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { release(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { release(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { release(p); }
#endif  // TOLVEX_SYSTEM_ALLOCATOR

namespace tolvex::alloc {
namespace {
thread_local bool t_noted = false;

#ifndef TOLVEX_SYSTEM_ALLOCATOR
// Runs when the thread ends, before the allocator retires the thread's own heap: mimalloc keeps the
// segments of the heaps that were retired (and their address space) cached for reuse; a forced
// collection gives them back.
struct ThreadEnd {
  ~ThreadEnd() { mi_collect(true); }
};
#endif
}  // namespace

void release_abandoned() noexcept {
#ifndef TOLVEX_SYSTEM_ALLOCATOR
  mi_collect(true);
#endif
}

void note_calling_thread() noexcept {
  if (t_noted) return;
  t_noted = true;
#ifndef TOLVEX_SYSTEM_ALLOCATOR
  if (cancel::on_main_thread()) return;  // the process ends with it
  static thread_local ThreadEnd end;
  (void)end;
#endif
}

}  // namespace tolvex::alloc
