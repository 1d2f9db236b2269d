#include "runtime/pool.hpp"

#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <string>

#include <tbb/global_control.h>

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

// 0: not started, 1: being started, 2: ready. A forked child whose parent had got past 0 never
// touches TBB: the parent's workers are gone and their state was copied mid-flight.
std::atomic<int> g_state{0};
std::atomic<bool> g_lost{false};
std::size_t g_threads = 1;
tbb::task_arena* g_arena = nullptr;
tbb::global_control* g_control = nullptr;  // kept for the life of the process

void after_fork_in_child() {
  if (g_state.load(std::memory_order_relaxed) != 0) g_lost.store(true, std::memory_order_relaxed);
}

[[maybe_unused]] const int g_atfork = pthread_atfork(nullptr, nullptr, after_fork_in_child);

void init() {
  if (g_state.load(std::memory_order_acquire) == 2) return;
  if (g_lost.load(std::memory_order_relaxed)) return;
  int expected = 0;
  if (g_state.compare_exchange_strong(expected, 1, std::memory_order_acq_rel)) {
    g_threads = decide_threads();
    // TBB's workers are shared by every arena of the process and, by default, as many as the
    // machine has CPUs: workers beyond the pool's size would still wake up and spin looking for
    // work. Capping the process-wide worker count keeps every thread TBB runs within the size
    // (the calling thread takes the arena's reserved slot, hence T - 1 workers).
    g_control = new tbb::global_control(tbb::global_control::max_allowed_parallelism, g_threads);
    g_arena = new tbb::task_arena(static_cast<int>(g_threads), 1);
    g_arena->initialize();
    g_state.store(2, std::memory_order_release);
    return;
  }
  while (g_state.load(std::memory_order_acquire) != 2) std::this_thread::yield();
}

// The size a child forked while the pool was being started works with.
std::size_t lost_threads() {
  static const std::size_t n = decide_threads();
  return n;
}

}  // namespace

std::size_t num_threads() {
  init();
  if (g_state.load(std::memory_order_acquire) != 2) return lost_threads();
  return g_threads;
}

bool parallel() {
  init();
  return !g_lost.load(std::memory_order_relaxed) && g_threads > 1;
}

tbb::task_arena& arena() {
  init();
  if (g_lost.load(std::memory_order_relaxed)) throw std::logic_error("the pool is not usable in a forked process");
  return *g_arena;
}

}  // namespace tolvex::pool
