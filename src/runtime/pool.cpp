#include "runtime/pool.hpp"

#include <sched.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>

namespace tolvex::pool {
namespace {

std::size_t affinity_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<std::size_t>(n);
  }
  long n = sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? static_cast<std::size_t>(n) : 1;
}

// CPU quota of the cgroup (v2 cpu.max, else v1 cfs quota/period), rounded down, at least 1; 0 = none.
std::size_t cgroup_quota() {
  {
    std::ifstream f("/sys/fs/cgroup/cpu.max");
    std::string quota, period;
    if (f >> quota >> period && quota != "max") {
      double q = std::strtod(quota.c_str(), nullptr), p = std::strtod(period.c_str(), nullptr);
      if (q > 0 && p > 0) return std::max<std::size_t>(1, static_cast<std::size_t>(q / p));
    }
  }
  std::ifstream fq("/sys/fs/cgroup/cpu/cpu.cfs_quota_us"), fp("/sys/fs/cgroup/cpu/cpu.cfs_period_us");
  long long q = -1, p = -1;
  if (fq >> q && fp >> p && q > 0 && p > 0) return std::max<std::size_t>(1, static_cast<std::size_t>(q / p));
  return 0;
}

std::size_t decide_threads() {
  if (const char* env = std::getenv("TOLVEX_NUM_THREADS")) {
    char* end = nullptr;
    long long v = std::strtoll(env, &end, 10);
    if (end != env && *end == '\0' && v > 0) return static_cast<std::size_t>(std::min<long long>(v, 4096));
  }
  std::size_t n = affinity_cpus();
  std::size_t q = cgroup_quota();
  if (q > 0 && q < n) n = q;
  return std::max<std::size_t>(n, 1);
}

std::once_flag g_once;
std::size_t g_threads = 1;
tbb::task_arena* g_arena = nullptr;

void init() {
  std::call_once(g_once, [] {
    g_threads = decide_threads();
    g_arena = new tbb::task_arena(static_cast<int>(g_threads), 1);
    g_arena->initialize();
  });
}

}  // namespace

std::size_t num_threads() {
  init();
  return g_threads;
}

tbb::task_arena& arena() {
  init();
  return *g_arena;
}

}  // namespace tolvex::pool
