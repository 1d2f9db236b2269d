// Every heap allocation of the module goes through mimalloc: C++ new/delete (all forms) and, via the
// linker's --wrap, the C allocation calls made inside the module (Eigen, the static libstdc++).
// A free of a block that mimalloc does not own (allocated by the C library before the module was
// loaded, or by another library) falls back to the C library. Nothing here is exported.
#ifndef TOLVEX_SYSTEM_ALLOCATOR
#include <mimalloc.h>

#include <cstddef>
#include <cstdlib>
#include <new>

extern "C" {
void* __real_malloc(std::size_t);
void __real_free(void*);
void* __real_calloc(std::size_t, std::size_t);
void* __real_realloc(void*, std::size_t);

void* __wrap_malloc(std::size_t n) { return mi_malloc(n); }
void* __wrap_calloc(std::size_t n, std::size_t s) { return mi_calloc(n, s); }
void __wrap_free(void* p) {
  if (p == nullptr) return;
  if (mi_is_in_heap_region(p)) mi_free(p);
  else __real_free(p);
}
}

namespace {
inline void release(void* p) noexcept { __wrap_free(p); }
}

extern "C" {
void* __wrap_realloc(void* p, std::size_t n) {
  if (p == nullptr || mi_is_in_heap_region(p)) return mi_realloc(p, n);
  return __real_realloc(p, n);
}
int __wrap_posix_memalign(void** out, std::size_t align, std::size_t n) { return mi_posix_memalign(out, align, n); }
void* __wrap_aligned_alloc(std::size_t align, std::size_t n) { return mi_aligned_alloc(align, n); }
void* __wrap_memalign(std::size_t align, std::size_t n) { return mi_memalign(align, n); }
}

namespace {
[[noreturn]] void out_of_memory() { throw std::bad_alloc(); }
inline void* checked(void* p) {
  if (p == nullptr) out_of_memory();
  return p;
}
}  // namespace

void* operator new(std::size_t n) { return checked(mi_new(n)); }
void* operator new[](std::size_t n) { return checked(mi_new(n)); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return mi_new_nothrow(n); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return mi_new_nothrow(n); }
void* operator new(std::size_t n, std::align_val_t a) { return checked(mi_new_aligned(n, static_cast<std::size_t>(a))); }
void* operator new[](std::size_t n, std::align_val_t a) { return checked(mi_new_aligned(n, static_cast<std::size_t>(a))); }
void* operator new(std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  return mi_new_aligned_nothrow(n, static_cast<std::size_t>(a));
}
void* operator new[](std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  return mi_new_aligned_nothrow(n, static_cast<std::size_t>(a));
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
