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
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

#include "runtime/errors.hpp"
#include "runtime/guard.hpp"
#include "runtime/memory_watch.hpp"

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

void* tagged_malloc(std::size_t n) {
  if (n > SIZE_MAX - kHeader) return nullptr;
  return tag(mi_malloc(n + kHeader), kHeader);
}

void* aligned_block(std::size_t n, std::size_t align) noexcept;

// Blocks aligned beyond 16 bytes: the header sits in the alignment padding before the user pointer.
void* tagged_aligned(std::size_t align, std::size_t n) {
  if (align <= kHeader) return tagged_malloc(n);
  if (n > SIZE_MAX - align) return nullptr;
  return tag(aligned_block(n + align, align), align);
}

bool is_power_of_two(std::size_t a) { return a != 0 && (a & (a - 1)) == 0; }

// The memory watch. Memory that grows with the content of a call's data (a tree of the rows, the
// projections along a search, a list argument copied, a score vector over the ids it meets) must end
// in MemoryError before the process reaches its memory limit: at a memory cgroup's limit, or when the
// machine's memory runs out, the kernel kills the process rather than refuse an allocation. So the
// module's allocations are counted where mimalloc looks for memory beyond the page at hand (its slow
// path, wrapped by the linker as the C calls are): a block above kSmallMax bytes, every time; a
// smaller one, once a page of them is used up (counted as kSmallPage bytes). The blocks a page hands
// out cost nothing more than before. The counts go to a few stripes (by the thread's heap, so threads
// seldom share one), and on to the watch (memory_watch.hpp) in steps of kHandOn bytes, which reads the
// memory left before the kernel steps in (resident_memory in guard.hpp) as the total grows, keeps a
// reserve beside each request it lets through (memory_reserve: a share of the limit) and refuses what
// does not fit. A reading lapses after a second, and at the start of a call where the process touched
// new memory since (check_at_call): memory the caller or other libraries took meanwhile is seen. A
// refused request returns null, which operator new turns into AllocationFailure with the memory that
// was available. Address-space and data-segment limits need no watch: they refuse the mapping itself,
// which the allocator reports as a failed allocation.
//
// The rule for memory the module holds but the kernel has not charged yet (a large block just handed
// out, being filled by the pool): the watch keeps a record of the module's live blocks of kHandOn
// bytes or more, added when the allocation returns and removed when the block is freed, and a reading
// asks the kernel which of their pages are resident (mincore); the memory available is the room less
// their bytes that are not, less the large requests let through whose allocation has not returned.
// A block counts for the bytes asked for (mimalloc's block may be larger; the rest is never touched),
// and once they are all resident it is asked about no more. Deciding a large request, putting it in
// flight, recording its block and reading all happen under the watch's one lock. Only the module's own
// blocks are asked about: what the caller or another process frees or touches moves the room alone.
// (Pages of small blocks are counted when their page is opened; the allocator commits them ahead of
// use, and they are not in the record. A page that was only read maps the kernel's zero page and
// counts as resident; a page swapped out counts as not.) In a forked child the blocks of the parent's
// other threads leave the record: the calls they belong to do not go on there. Before refusing, the
// allocator gives back the freed memory it still holds, and the memory is read again.
using tolvex::alloc::MemoryWatch;
using tolvex::alloc::WatchSample;

struct alignas(64) Stripe {
  std::atomic<std::size_t> bytes{0};  // below kHandOn; lost updates only make readings come later by a little
};
Stripe g_stripes[256];  // threads of a call land on stripes of their own, mostly

thread_local bool t_reading = false;     // the thread is reading the memory available: its requests pass
thread_local std::size_t t_refused = 0;  // 1 + the memory available when the watch refused this thread
// An aligned allocation under way on the thread: its alignment (0: none) and the bytes it asks for.
// mimalloc asks its slow path for more and hands out an address inside that block, the one the block
// is freed through.
thread_local std::size_t t_align = 0;
thread_local std::size_t t_align_asked = 0;
// Who allocated a recorded block: the address of a variable of the thread's own (the same in a
// forked child for the thread that forked).
thread_local char t_owner;

std::size_t committed_bytes() noexcept {
  std::size_t elapsed, user, sys, rss, peak_rss, commit = 0, peak_commit, faults;
  mi_process_info(&elapsed, &user, &sys, &rss, &peak_rss, &commit, &peak_commit, &faults);
  return commit;
}

WatchSample watch_read(void*);
void watch_collect(void*) { mi_collect(true); }
std::int64_t watch_clock() { return tolvex::cancel::detail::coarse_now_ns(); }

const std::size_t g_page = [] {
  const long page = sysconf(_SC_PAGESIZE);
  return page > 0 ? static_cast<std::size_t>(page) : std::size_t{4096};
}();

// The bytes of [start, start + size) whose pages are resident; all of them where the kernel cannot
// tell (the range is no longer mapped).
std::size_t resident_bytes(void*, std::uintptr_t start, std::size_t size) noexcept {
  return tolvex::alloc::resident_in(start, size, g_page, [](std::uintptr_t at, std::size_t n, unsigned char* vec) {
    return mincore(reinterpret_cast<void*>(at), n * g_page, vec) == 0;
  });
}

// The record's array: the C library's, so that it never comes back to the watch.
void* grow_record(void* old, std::size_t bytes) noexcept { return __real_realloc(old, bytes); }

constinit MemoryWatch g_watch(watch_read, watch_collect, watch_clock, resident_bytes, grow_record, nullptr);

// The page faults of the process so far: memory it touched for the first time, the caller's included.
long process_faults() noexcept {
  rusage ru{};
  if (getrusage(RUSAGE_SELF, &ru) != 0) return LONG_MAX;
  return ru.ru_minflt + ru.ru_majflt;
}

// When a call starts, the last reading lapses where the process has touched new memory since (the
// caller loaded its data, say): kFaultsSeen page faults (64 KiB, or 32 MiB in huge pages). Looked at
// once in kCallCheckNs at the most, so a run of short calls costs nothing more (a reading takes some
// 20 us); the reading's life bounds the rest.
constexpr long kFaultsSeen = 16;
constexpr std::int64_t kCallCheckNs = 1'000'000;
std::atomic<long> g_faults_at_reading{0};
std::atomic<std::int64_t> g_next_call_check_ns{0};

void check_at_call() noexcept {
  const std::int64_t now = tolvex::cancel::detail::coarse_now_ns();
  if (now < g_next_call_check_ns.load(std::memory_order_relaxed)) return;
  g_next_call_check_ns.store(now + kCallCheckNs, std::memory_order_relaxed);
  if (process_faults() - g_faults_at_reading.load(std::memory_order_relaxed) >= kFaultsSeen) g_watch.lapse();
}

// A reading: the memory left before the kernel steps in, and what the allocator has committed (which
// only spaces the readings out).
WatchSample watch_read(void*) {
  // what the reading allocates passes unwatched
  t_reading = true;
  g_faults_at_reading.store(process_faults(), std::memory_order_relaxed);
  WatchSample s;
  s.commit = committed_bytes();
  tolvex::MemoryRoom m;
  try {
    m = tolvex::resident_memory();
  } catch (...) {
    m = {};  // unknown: no refusal on a guess
  }
  s.room = m.room;
  s.reserve = tolvex::memory_reserve(m.limit);
  t_reading = false;
  return s;
}

// An aligned block of mimalloc's, told to the record as the caller asked for it.
void* aligned_block(std::size_t n, std::size_t align) noexcept {
  t_align = align;
  t_align_asked = n;
  void* p = mi_malloc_aligned(n, align);
  t_align = 0;
  return p;
}

// Frees a block of mimalloc's; one of kHandOn bytes or more leaves the record (after the free: where
// its memory is handed out again meanwhile, see LiveBlocks).
inline void free_block(void* p) noexcept {
  std::size_t usable = 0;
  mi_ufree(p, &usable);
  if (usable >= MemoryWatch::kHandOn) [[unlikely]] {
    if (!t_reading) g_watch.freed(p);
  }
}

void before_fork() noexcept { g_watch.before_fork(); }
void after_fork_in_parent() noexcept { g_watch.after_fork_in_parent(); }
void after_fork_in_child() noexcept { g_watch.after_fork_in_child(reinterpret_cast<std::uintptr_t>(&t_owner)); }
[[maybe_unused]] const int g_watch_atfork = pthread_atfork(before_fork, after_fork_in_parent, after_fork_in_child);

// Counts a request of `size` bytes that reached mimalloc's slow path on heap `theap`; false when it
// must be refused, with the memory available in `left`.
inline bool watch(const void* theap, std::size_t size, std::size_t& left) noexcept {
  const auto key = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(theap) >> 6);
  Stripe& stripe = g_stripes[(key * 0x9E3779B97F4A7C15ull) >> 56];
  const std::size_t mine = stripe.bytes.load(std::memory_order_relaxed) + MemoryWatch::counted(size);
  if (mine < MemoryWatch::kHandOn) [[likely]] {
    stripe.bytes.store(mine, std::memory_order_relaxed);
    return true;
  }
  stripe.bytes.store(0, std::memory_order_relaxed);
  if (t_reading) return true;
  return g_watch.hand_on(size, mine, left);
}

}  // namespace

extern "C" {
// mimalloc's slow path (page.c): every request of more than MemoryWatch::kSmallMax bytes, and a smaller one once
// its page is used up. Its declaration is checked when the build is configured (CMakeLists.txt).
void* __real__mi_malloc_generic(void* theap, std::size_t size, std::size_t zero_huge_alignment, std::size_t* usable);

void* __wrap__mi_malloc_generic(void* theap, std::size_t size, std::size_t zero_huge_alignment, std::size_t* usable) {
  std::size_t left;
  if (!watch(theap, size, left)) [[unlikely]] {
    t_refused = left + 1;  // left is at most the largest signed 64-bit value
    return nullptr;
  }
  if (size < MemoryWatch::kHandOn) [[likely]]
    return __real__mi_malloc_generic(theap, size, zero_huge_alignment, usable);
  std::size_t block_size = 0;
  void* p = __real__mi_malloc_generic(theap, size, zero_huge_alignment, &block_size);
  if (usable != nullptr) *usable = block_size;
  if (!t_reading) {
    // in flight no more: the record holds the block, by the address it is freed through and the bytes
    // asked for from there (what mimalloc adds beyond them is never touched)
    std::uintptr_t at = reinterpret_cast<std::uintptr_t>(p);
    std::size_t asked = size;
    if (const std::size_t a = t_align) {
      at = (at + a - 1) & ~(a - 1);  // where mimalloc aligns it within
      asked = t_align_asked;
    }
    g_watch.allocated(size, reinterpret_cast<void*>(at), asked, reinterpret_cast<std::uintptr_t>(&t_owner));
  }
  return p;
}

// A null for C code or a nothrow new: what the watch noted for operator new does not apply (a later
// failure on the thread would report it).
void* for_c(void* p) {
  if (p == nullptr) [[unlikely]]
    t_refused = 0;
  return p;
}

void* __wrap_malloc(std::size_t n) { return for_c(tagged_malloc(n)); }

void* __wrap_calloc(std::size_t n, std::size_t s) {
  std::size_t total;
  if (__builtin_mul_overflow(n, s, &total) || total > SIZE_MAX - kHeader) return nullptr;
  return for_c(tag(mi_calloc(1, total + kHeader), kHeader));
}

void __wrap_free(void* p) {
  if (p == nullptr) return;
  if (void* base = base_of(p)) {
    untag(p);
    free_block(base);
  } else {
    __real_free(p);
  }
}

void* __wrap_realloc(void* p, std::size_t n) {
  if (p == nullptr) return __wrap_malloc(n);
  void* base = base_of(p);
  if (base == nullptr) return __real_realloc(p, n);
  const std::size_t offset = static_cast<std::size_t>(static_cast<char*>(p) - static_cast<char*>(base));
  if (offset == kHeader && mi_usable_size(base) < MemoryWatch::kHandOn) {
    // (a large block is moved below, through the calls that keep the record)
    if (n > SIZE_MAX - kHeader) return nullptr;
    untag(p);
    void* nb = mi_realloc(base, n + kHeader);
    if (nb == nullptr) {
      tag(base, kHeader);  // the old block stays valid
      return for_c(nullptr);
    }
    return tag(nb, kHeader);
  }
  // an aligned or a large block: move it into a plain one
  void* q = tagged_malloc(n);
  if (q == nullptr) return nullptr;
  const std::size_t old = mi_usable_size(base) - offset;
  std::memcpy(q, p, old < n ? old : n);
  __wrap_free(p);
  return q;
}

int __wrap_posix_memalign(void** out, std::size_t align, std::size_t n) {
  if (!is_power_of_two(align) || align % sizeof(void*) != 0) return EINVAL;
  void* p = for_c(tagged_aligned(align, n));
  if (p == nullptr) return ENOMEM;
  *out = p;
  return 0;
}
void* __wrap_aligned_alloc(std::size_t align, std::size_t n) {
  return is_power_of_two(align) ? for_c(tagged_aligned(align, n)) : nullptr;
}
void* __wrap_memalign(std::size_t align, std::size_t n) {
  return is_power_of_two(align) ? for_c(tagged_aligned(align, n)) : nullptr;
}
}

namespace {
// A null from mimalloc: refused by the memory watch (with the memory that was available), or memory
// (the address space) ran out.
[[noreturn, gnu::cold]] void out_of_memory(std::size_t n) {
  if (const std::size_t refused = std::exchange(t_refused, 0)) throw tolvex::AllocationFailure(n, refused - 1);
  throw tolvex::AllocationFailure(n);
}
inline void* checked(void* p, std::size_t n) {
  if (p == nullptr) [[unlikely]]
    out_of_memory(n);
  return p;
}
inline void release(void* p) noexcept { free_block(p); }
// A sized delete names what its new asked: below kHandOn, the block was never recorded. (An aligned
// new may have asked the allocator for more than it was asked, so an aligned delete asks the block.)
inline void release(void* p, std::size_t n) noexcept {
  if (n < MemoryWatch::kHandOn) [[likely]] {
    mi_free(p);
  } else {
    free_block(p);
  }
}

}  // namespace

// mimalloc's own new entry points abort on exhaustion when it is built as C; a failed allocation here
// throws AllocationFailure (a std::bad_alloc naming the size), which the entry-point frame reports as
// MemoryError; so does a request the memory watch refuses.
void* operator new(std::size_t n) { return checked(mi_malloc(n), n); }
void* operator new[](std::size_t n) { return checked(mi_malloc(n), n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return for_c(mi_malloc(n)); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return for_c(mi_malloc(n)); }
void* operator new(std::size_t n, std::align_val_t a) {
  return checked(aligned_block(n, static_cast<std::size_t>(a)), n);
}
void* operator new[](std::size_t n, std::align_val_t a) {
  return checked(aligned_block(n, static_cast<std::size_t>(a)), n);
}
void* operator new(std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  return for_c(aligned_block(n, static_cast<std::size_t>(a)));
}
void* operator new[](std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  return for_c(aligned_block(n, static_cast<std::size_t>(a)));
}
void operator delete(void* p) noexcept { release(p); }
void operator delete[](void* p) noexcept { release(p); }
void operator delete(void* p, std::size_t n) noexcept { release(p, n); }
void operator delete[](void* p, std::size_t n) noexcept { release(p, n); }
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

void note_call() noexcept {
#ifndef TOLVEX_SYSTEM_ALLOCATOR
  check_at_call();
#endif
  if (t_noted) return;
  t_noted = true;
#ifndef TOLVEX_SYSTEM_ALLOCATOR
  if (cancel::on_main_thread()) return;  // the process ends with it
  static thread_local ThreadEnd end;
  (void)end;
#endif
}

}  // namespace tolvex::alloc
