/* Built into a module made for an older glibc (TOLVEX_GLIBC_FLOOR): what the statically linked C++
 * runtime, compiled against this machine's newer glibc, asks of the C library beyond the floor. Local
 * to the module like everything else in it (the version script exports only the init function).
 * scripts/check_glibc.py, run after the link, fails the build if anything else is missing. */
#include <stdint.h>
#include <time.h>
#include <unistd.h>

struct stat64;

/* libstdc++ reads this flag (glibc 2.32) to skip atomic reference counts while a process runs one
 * thread. Zero: the counts are always atomic, which is right whatever the process does. */
__attribute__((visibility("hidden"))) char __libc_single_threaded = 0;

/* std::filebuf's fstat64 became a function of the C library in glibc 2.33; before, the headers sent
 * it to __fxstat64 with the kernel's stat layout (version 1 on x86-64), as here. */
extern int __fxstat64(int ver, int fd, struct stat64* buf);
__attribute__((visibility("hidden"))) int fstat64(int fd, struct stat64* buf) { return __fxstat64(1, fd, buf); }

/* std::random_device draws from arc4random (glibc 2.36) where the C++ runtime was built beside it.
 * The same: the kernel's random source through getentropy (glibc 2.25). Should that fail (a kernel
 * without getrandom), the time and an address mixed, rather than ending the process. */
__attribute__((visibility("hidden"))) uint32_t arc4random(void) {
  uint32_t v;
  if (getentropy(&v, sizeof v) == 0) return v;
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  uint64_t x = (uint64_t)ts.tv_nsec * 0x9E3779B97F4A7C15u ^ (uint64_t)ts.tv_sec ^ (uint64_t)(uintptr_t)&v;
  return (uint32_t)(x ^ (x >> 32));
}
