// The costs of the memory watch's record of live large blocks (LiveBlocks in
// src/runtime/memory_watch.hpp): a reading (the bytes of the live blocks not resident, asked of the
// kernel as the module asks) and a free (a block removed, and one added in its place), with N live
// blocks. bench_live_blocks.py compiles it against the record of a checkout and runs it.
//
// Blocks: "half" are 1 MiB, their first half touched; "results" are 1 MiB + 4 KiB asked of a 1.25 MiB
// block (what mimalloc hands out for it), the asked bytes all touched; "exact" are 1 MiB, all
// touched. A page is touched by reading it, which maps the kernel's zero page: resident to mincore,
// without taking memory. Each case prints one line of JSON.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "runtime/memory_watch.hpp"

using tolvex::alloc::LiveBlocks;

namespace {

constexpr std::size_t MiB = std::size_t{1} << 20;
const std::size_t kPage = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));

// (the record of a build before blocks had an owner recorded the block's usable size)
template <class B>
constexpr bool kWithOwner = requires(B& b) { b.add(std::uintptr_t{0}, std::size_t{0}, std::uintptr_t{0}); };
constexpr bool kAsked = kWithOwner<LiveBlocks>;

template <class B>
void add(B& b, std::uintptr_t start, std::size_t size) {
  if constexpr (kWithOwner<B>) {
    b.add(start, size, 1);
  } else {
    b.add(start, size);
  }
}

std::size_t resident(void*, std::uintptr_t start, std::size_t size) {
  static unsigned char vec[4096];
  const std::uintptr_t lo = start & ~(kPage - 1);
  const std::uintptr_t hi = (start + size + kPage - 1) & ~(kPage - 1);
  std::size_t pages = 0;
  for (std::uintptr_t a = lo; a < hi;) {
    const std::size_t n = std::min<std::size_t>((hi - a) / kPage, 4096);
    if (mincore(reinterpret_cast<void*>(a), n * kPage, vec) != 0) return size;
    for (std::size_t i = 0; i < n; ++i) pages += vec[i] & 1;
    a += n * kPage;
  }
  return std::min(pages * kPage, size);
}

void* grow(void* old, std::size_t bytes) { return std::realloc(old, bytes); }

double now_us() {
  return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

void run(const std::string& kind, std::size_t n, int readings, int frees) {
  const std::size_t asked = kind == "results" ? MiB + 4096 : MiB;
  const std::size_t mapped = kind == "results" ? MiB + MiB / 4 : MiB;
  const std::size_t touched = kind == "half" ? MiB / 2 : asked;
  const std::size_t recorded = kAsked ? asked : mapped;
  std::vector<std::uintptr_t> starts(n);
  for (auto& s : starts) {
    void* p = mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p == MAP_FAILED) std::exit(3);
    s = reinterpret_cast<std::uintptr_t>(p);
    for (std::size_t o = 0; o < touched; o += kPage) (void)*static_cast<volatile char*>(static_cast<char*>(p) + o);
  }
  LiveBlocks b(grow);
  for (auto s : starts) add(b, s, recorded);
  std::size_t untouched = b.untouched(resident, nullptr);  // the first reading finds the resident blocks
  std::vector<double> t;
  for (int r = 0; r < readings; ++r) {
    const double t0 = now_us();
    untouched = b.untouched(resident, nullptr);
    t.push_back(now_us() - t0);
  }
  std::sort(t.begin(), t.end());
  const double reading_us = t[t.size() / 2];
  // a free: a block at random removed, and one added at its start (the count stays N)
  std::mt19937_64 rng(1);
  std::vector<std::size_t> pick(static_cast<std::size_t>(frees));
  for (auto& k : pick) k = rng() % n;
  const double f0 = now_us();
  for (std::size_t k : pick) {
    b.remove(starts[k]);
    add(b, starts[k], recorded);
  }
  const double free_us = (now_us() - f0) / frees;
  std::printf("{\"kind\": \"%s\", \"blocks\": %zu, \"reading_us\": %.1f, \"free_us\": %.3f, \"untouched_mib\": %zu}\n",
              kind.c_str(), n, reading_us, free_us, untouched / MiB);
  for (auto s : starts) munmap(reinterpret_cast<void*>(s), mapped);
}

}  // namespace

int main(int argc, char** argv) {
  const int readings = argc > 1 ? std::atoi(argv[1]) : 21;
  const int frees = argc > 2 ? std::atoi(argv[2]) : 100000;
  for (const char* kind : {"half", "results", "exact"}) {
    for (std::size_t n : {100, 1000, 3000}) run(kind, n, readings, frees);
  }
  return 0;
}
