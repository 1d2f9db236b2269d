#include "runtime/pool.hpp"

#include <linux/futex.h>
#include <pthread.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <new>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <string>

#include <tbb/global_control.h>

#include "runtime/errors.hpp"

namespace tolvex::pool {
namespace detail {
thread_local bool t_in_task = false;
}  // namespace detail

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
// touches TBB: the parent's workers are gone and their state was copied mid-flight. A start-up that
// fails puts 0 back: the next call starts the pool again.
std::atomic<int> g_state{0};
std::atomic<bool> g_lost{false};
std::size_t g_threads = 1;
tbb::task_arena* g_arena = nullptr;
tbb::global_control* g_control = nullptr;  // kept for the life of the process

void after_fork_in_child() {
  if (g_state.load(std::memory_order_relaxed) != 0) g_lost.store(true, std::memory_order_relaxed);
}

[[maybe_unused]] const int g_atfork = pthread_atfork(nullptr, nullptr, after_fork_in_child);

// Where the module links the unwinder statically (-static-libgcc), its copy sets itself up on the
// first exception the module throws. An exception thrown inside libtbb (a refused allocation, a
// worker thread that could not be created) is raised by the shared unwinder, and the module's frames
// it passes are unwound with the module's copy: not set up yet, that copy ends the process. One
// exception thrown and caught before the first call into TBB sets it up.
void ready_unwinder() noexcept {
  static const bool ready = [] {
    try {
      throw 0;
    } catch (int) {
    }
    return true;
  }();
  (void)ready;
}

// Makes the pool. Anything it made is undone when a step throws (a refused allocation, in TBB or here).
void start() {
  ready_unwinder();
  const std::size_t threads = decide_threads();
  // TBB's workers are shared by every arena of the process and, by default, as many as the
  // machine has CPUs: workers beyond the pool's size would still wake up and spin looking for
  // work. Capping the process-wide worker count keeps every thread TBB runs within the size
  // (the calling thread takes the arena's reserved slot, hence T - 1 workers).
  std::unique_ptr<tbb::global_control> control(
      new tbb::global_control(tbb::global_control::max_allowed_parallelism, threads));
  std::unique_ptr<tbb::task_arena> arena(new tbb::task_arena(static_cast<int>(threads), 1));
  arena->initialize();
  // for the tests: while this is set, every start-up fails here, at its end, as if its last
  // allocation had been refused (read by the start-up only, never once the pool is up)
  if (std::getenv("TOLVEX_TEST_REFUSE_POOL_START")) throw std::bad_alloc();
  g_threads = threads;
  g_control = control.release();
  g_arena = arena.release();
}

void init() {
  for (;;) {
    int s = g_state.load(std::memory_order_acquire);
    if (s == 2) return;
    if (g_lost.load(std::memory_order_relaxed)) return;
    if (s == 1) {
      // another thread is starting the pool: sleep until it is ready or its start-up failed
      g_state.wait(1, std::memory_order_acquire);
      continue;
    }
    if (!g_state.compare_exchange_strong(s, 1, std::memory_order_acq_rel)) continue;
    try {
      start();
    } catch (...) {
      g_state.store(0, std::memory_order_release);
      g_state.notify_all();
      throw;
    }
    g_state.store(2, std::memory_order_release);
    g_state.notify_all();
    return;
  }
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

namespace tolvex::pool::detail {
namespace {

// A loop the caller runs alone this long finishes without helpers: waking a sleeping pool thread
// takes about as long on a busy machine, so a shorter loop would not end sooner with one.
constexpr std::int64_t kAloneNs = 50'000;
// A loop that needed helpers asks for them at once in this many later runs, then starts alone again
// once (its size may have changed, and an eager run cannot tell whether it would have needed them).
constexpr std::uint8_t kEagerRuns = 16;
// For this long after a long loop with helpers ended, the pool's threads are taken to be awake: a
// loop that starts then asks for them at once.
constexpr std::int64_t kWarmNs = 1'000'000;
std::atomic<std::int64_t> g_warm_until{0};

// The state of a shared loop, on the heap: the caller and each helper hold a reference, and a helper
// that starts late may outlive the caller's frame. `ctx` (in the caller's frame) is touched only by a
// thread that entered the loop before the caller closed it.
struct Loop {
  static constexpr std::uint32_t kClosed = 1u << 31;   // no helper enters any more
  static constexpr std::uint32_t kWaiting = 1u << 30;  // the caller sleeps until the last helper leaves
  static constexpr std::uint32_t kInside = kWaiting - 1;

  std::size_t n, grain, parts;
  Split split;
  PieceFn piece;
  void* ctx;
  cancel::Token* token;
  std::size_t helpers = 0;  // to ask the pool for
  std::size_t sent = 0;     // asked for
  std::atomic<std::size_t> next{0};
  std::atomic<std::uint32_t> state{0};  // helpers inside, kClosed, kWaiting
  std::atomic<std::uint32_t> refs{1};
  std::atomic<bool> failed{false};
  std::mutex mu;
  std::exception_ptr error;

  void release() {
    if (refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
  }

  // The next piece [b, e); false when none is left or the loop failed.
  bool claim(std::size_t& b, std::size_t& e) {
    if (failed.load(std::memory_order_relaxed)) return false;
    std::size_t size = 1;
    if (split == Split::Ranges) {
      const std::size_t seen = next.load(std::memory_order_relaxed);
      if (seen >= n) return false;
      size = std::max(grain, (n - seen) / parts);
    }
    b = next.fetch_add(size, std::memory_order_relaxed);
    if (b >= n) return false;
    e = n - b < size ? n : b + size;
    return true;
  }

  void fail(std::exception_ptr e) {
    {
      std::lock_guard<std::mutex> g(mu);
      if (!error) error = std::move(e);
    }
    failed.store(true, std::memory_order_relaxed);
  }

  // Runs pieces until none is left, each in paced runs; a failure stops the loop (the first one is kept).
  void work() {
    try {
      std::size_t b, e;
      if (split == Split::InOrder) {  // pieces of one index
        while (claim(b, e)) {
          cancel::check(token);
          piece(ctx, b, e);
        }
        return;
      }
      Pacer pacer;
      auto body = [this](std::size_t rb, std::size_t re) { piece(ctx, rb, re); };
      while (claim(b, e)) pacer.run(b, e, token, body);
    } catch (...) {
      fail(std::current_exception());
    }
  }

  // Asks the pool for the helpers (on the caller's thread, once).
  void spread() noexcept;
};

// A loop's moment to spread, among its caller's dues.
struct SpreadDue : cancel::Due {
  Loop* loop;
};

void futex_wait(std::atomic<std::uint32_t>& word, std::uint32_t seen, std::chrono::nanoseconds timeout) {
  timespec ts{static_cast<time_t>(timeout.count() / 1000000000), static_cast<long>(timeout.count() % 1000000000)};
  syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAIT_PRIVATE, seen, &ts, nullptr, 0);
}

void futex_wake(std::atomic<std::uint32_t>& word) {
  syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

// A helper: enters unless the loop is closed, takes pieces, leaves.
void help(Loop* loop) {
  std::uint32_t s = loop->state.load(std::memory_order_relaxed);
  while (!(s & Loop::kClosed)) {
    if (!loop->state.compare_exchange_weak(s, s + 1, std::memory_order_acquire, std::memory_order_relaxed)) continue;
    {
      cancel::Scope scope(loop->token);
      InTask in;
      loop->work();
    }
    const std::uint32_t left = loop->state.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if ((left & Loop::kInside) == 0 && (left & Loop::kWaiting)) futex_wake(loop->state);
    break;
  }
  loop->release();
}

void Loop::spread() noexcept {
  if (sent == helpers || next.load(std::memory_order_relaxed) >= n) return;
  const std::size_t want = helpers;
  refs.fetch_add(static_cast<std::uint32_t>(want - sent), std::memory_order_relaxed);
  const std::size_t before = sent;
  try {
    tbb::task_arena& a = arena();
    Loop* self = this;
    for (; sent < want; ++sent) a.enqueue([self] { help(self); });
  } catch (...) {
    // fewer helpers (the pool could not take more): the caller runs what they would have
  }
  if (sent < want) refs.fetch_sub(static_cast<std::uint32_t>(want - sent), std::memory_order_relaxed);
  if (sent == before) helpers = sent;  // none could be had: do not ask again
}

// Closes the loop and waits until no helper is inside: spins a moment (the last pieces are short),
// then sleeps in slices, polling between them.
void close_and_wait(Loop& loop) {
  std::uint32_t s = loop.state.fetch_or(Loop::kClosed, std::memory_order_acq_rel) | Loop::kClosed;
  for (int spins = 0; (s & Loop::kInside) && spins < 4096; ++spins) {
    if (spins < 2048) spin_pause();
    else std::this_thread::yield();
    s = loop.state.load(std::memory_order_acquire);
  }
  while (s & Loop::kInside) {
    if (!(s & Loop::kWaiting) &&
        !loop.state.compare_exchange_weak(s, s | Loop::kWaiting, std::memory_order_acq_rel, std::memory_order_acquire))
      continue;
    futex_wait(loop.state, s | Loop::kWaiting, cancel::kPollSlice);
    // a stop sets the token: the helpers leave at their next piece
    cancel::poll_if_due();
    s = loop.state.load(std::memory_order_acquire);
    if ((s & Loop::kInside) && !parallel()) {
      // a child forked from inside the loop (by a signal handler the poll ran): the helpers that
      // were inside do not exist here, and their pieces never end
      loop.fail(std::make_exception_ptr(Panic{"a parallel loop lost its threads to a fork"}));
      return;
    }
  }
}

}  // namespace

void run_shared(std::size_t n, std::size_t grain, Split split, bool warm, PieceFn piece, void* ctx,
                std::atomic<std::uint8_t>& eager) {
  const std::size_t threads = num_threads();
  const std::size_t pieces = n / grain + (n % grain != 0);
  auto* loop = new Loop;
  loop->n = n;
  loop->grain = grain;
  // ranges are few and large (their bodies set up per range)
  loop->parts = 2 * threads;
  loop->split = split;
  loop->piece = piece;
  loop->ctx = ctx;
  loop->token = cancel::current();
  loop->helpers = std::min(threads - 1, pieces - 1);
  // A loop that needed helpers in a recent run of the same code asks for them at once, and so does
  // a loop that starts while the pool is warm; any other starts alone and asks once it has run for
  // kAloneNs (checked between pieces and at the caller's checks).
  SpreadDue due;
  const std::int64_t start = cancel::detail::now_ns();
  const std::uint8_t eager_runs = eager.load(std::memory_order_relaxed);
  if (eager_runs > 0 || (warm && start < g_warm_until.load(std::memory_order_relaxed))) {
    loop->spread();
  } else {
    due.at_ns = start + kAloneNs;
    due.fire = [](cancel::Due* d) { static_cast<SpreadDue*>(d)->loop->spread(); };
    due.loop = loop;
    cancel::add_due(due);
  }
  loop->work();
  cancel::drop_due(due);
  if (loop->sent > 0) close_and_wait(*loop);
  const std::int64_t end = cancel::detail::now_ns();
  const bool long_run = end - start >= kAloneNs;
  eager.store(eager_runs > 0 ? eager_runs - 1 : (long_run ? kEagerRuns : 0), std::memory_order_relaxed);
  if (long_run && loop->sent > 0) g_warm_until.store(end + kWarmNs, std::memory_order_relaxed);
  std::exception_ptr error;
  {
    std::lock_guard<std::mutex> g(loop->mu);
    error = loop->error;
  }
  loop->release();
  if (error) std::rethrow_exception(error);
}

}  // namespace tolvex::pool::detail
