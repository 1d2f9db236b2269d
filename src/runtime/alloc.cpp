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

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

#include "runtime/errors.hpp"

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

// Blocks aligned beyond 16 bytes: the header sits in the alignment padding before the user pointer.
void* tagged_aligned(std::size_t align, std::size_t n) {
  if (align <= kHeader) return tagged_malloc(n);
  if (n > SIZE_MAX - align) return nullptr;
  return tag(mi_malloc_aligned(n + align, align), align);
}

bool is_power_of_two(std::size_t a) { return a != 0 && (a & (a - 1)) == 0; }

}  // namespace

extern "C" {
void* __wrap_malloc(std::size_t n) { return tagged_malloc(n); }

void* __wrap_calloc(std::size_t n, std::size_t s) {
  std::size_t total;
  if (__builtin_mul_overflow(n, s, &total) || total > SIZE_MAX - kHeader) return nullptr;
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
  if (p == nullptr) return tagged_malloc(n);
  void* base = base_of(p);
  if (base == nullptr) return __real_realloc(p, n);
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
  void* q = tagged_malloc(n);
  if (q == nullptr) return nullptr;
  const std::size_t old = mi_usable_size(base) - offset;
  std::memcpy(q, p, old < n ? old : n);
  __wrap_free(p);
  return q;
}

int __wrap_posix_memalign(void** out, std::size_t align, std::size_t n) {
  if (!is_power_of_two(align) || align % sizeof(void*) != 0) return EINVAL;
  void* p = tagged_aligned(align, n);
  if (p == nullptr) return ENOMEM;
  *out = p;
  return 0;
}
void* __wrap_aligned_alloc(std::size_t align, std::size_t n) {
  return is_power_of_two(align) ? tagged_aligned(align, n) : nullptr;
}
void* __wrap_memalign(std::size_t align, std::size_t n) {
  return is_power_of_two(align) ? tagged_aligned(align, n) : nullptr;
}
}

namespace {
[[noreturn]] void out_of_memory(std::size_t n) { throw tolvex::AllocationFailure(n); }
inline void* checked(void* p, std::size_t n) {
  if (p == nullptr) out_of_memory(n);
  return p;
}
inline void release(void* p) noexcept { mi_free(p); }

}  // namespace

// mimalloc's own new entry points abort on exhaustion when it is built as C; a failed allocation here
// throws AllocationFailure (a std::bad_alloc naming the size), which the entry-point frame reports as
// MemoryError.
void* operator new(std::size_t n) { return checked(mi_malloc(n), n); }
void* operator new[](std::size_t n) { return checked(mi_malloc(n), n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return mi_malloc(n); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return mi_malloc(n); }
void* operator new(std::size_t n, std::align_val_t a) {
  return checked(mi_malloc_aligned(n, static_cast<std::size_t>(a)), n);
}
void* operator new[](std::size_t n, std::align_val_t a) {
  return checked(mi_malloc_aligned(n, static_cast<std::size_t>(a)), n);
}
void* operator new(std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  return mi_malloc_aligned(n, static_cast<std::size_t>(a));
}
void* operator new[](std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  return mi_malloc_aligned(n, static_cast<std::size_t>(a));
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
