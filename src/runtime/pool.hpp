// The process-wide work-stealing pool (oneTBB) and the only ways algorithm code runs in parallel:
// index loops, chunk loops, ordered collect and per-worker accumulators. No exception crosses the
// pool: a piece's exception stops the loop and is rethrown on the calling thread after the wait.
// Every loop carries the calling thread's cancellation token to its pieces and checks it before each
// one, so a stopped call leaves the loop at the next piece with Interrupted; a range loop's pieces
// are run in paced runs of about kPieceNs with a check before each (Pacer), so that wait is short
// whatever the size of the piece.
//
// A loop started outside the pool runs on its calling thread, which takes pieces of it like the
// helpers it asks the pool for (at most T - 1, each leaving once no piece is left): the caller never
// waits in the pool, so on a polling caller (cancel.hpp) its checks keep polling, and a helper that
// has not started when the caller runs out of pieces is not waited for. Loops nested in a piece that
// a pool thread runs are TBB loops, isolated.
#pragma once
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstddef>
#include <exception>
#include <mutex>
#include <optional>
#include <span>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include <tbb/blocked_range.h>
#include <tbb/enumerable_thread_specific.h>
#include <tbb/parallel_for.h>
#include <iterator>
#include <tbb/partitioner.h>
#include <tbb/task_arena.h>
#include <tbb/task_group.h>

#include "runtime/cancel.hpp"

namespace tolvex::pool {

class Stage;

// Number of worker threads of the pool (T): TOLVEX_NUM_THREADS when positive, else the CPUs of the
// affinity mask lowered to the cgroup CPU quota. No parallel call runs on more threads than this.
std::size_t num_threads();
tbb::task_arena& arena();

// True when loops may run on the pool's threads: T > 1, and this is not a process forked after the
// pool had started (its threads do not exist there, and the pool's state may have been caught
// half-way through a call: such a child runs every loop on its calling thread, with the same chunks).
bool parallel();

// Raised on a task whose loop was cancelled because a sibling failed; never reaches the caller
// (the sibling's own exception is rethrown instead).
struct Cancelled {};

namespace detail {
// True while the thread runs a piece of a loop as one of the pool's threads: loops it starts then are
// nested loops.
extern thread_local bool t_in_task;

class InTask {
 public:
  InTask() noexcept : prev_(t_in_task) { t_in_task = true; }
  ~InTask() { t_in_task = prev_; }
  InTask(const InTask&) = delete;
  InTask& operator=(const InTask&) = delete;

 private:
  bool prev_;
};

// How long one run of a range loop's body lasts, about: a thread checks for a stop (and, on a polling
// caller, polls) between runs, so this bounds how long a stop waits for the runs under way. Long
// enough that a body's setup per range costs nothing next to it.
inline constexpr std::int64_t kPieceNs = 20'000'000;

// Cuts the ranges a thread takes into runs of about kPieceNs: the first run has one index, each later
// one as many as the previous run's pace fits in kPieceNs, but at most 8 times the size before (a
// cheap start does not make one run take the whole range). A loop's grain is what it hands out at
// least, not a run's size: where `grain` indices take longer than kPieceNs, a run has fewer. Checks
// the token before every run.
class Pacer {
 public:

  template <class F>
  void run(std::size_t b, std::size_t e, const cancel::Token* token, F& body) {
    while (b < e) {
      cancel::check(token);
      const std::size_t s = std::min(size_, e - b);
      const std::int64_t start = cancel::detail::now_ns();
      body(b, b + s);
      pace(s, cancel::detail::now_ns() - start);
      b += s;
    }
  }

 private:
  void pace(std::size_t s, std::int64_t ns) noexcept {
    constexpr double kLargest = static_cast<double>(std::size_t{1} << 48);
    const double most = std::min(static_cast<double>(size_) * 8, kLargest);
    double want = ns > 0 ? static_cast<double>(s) * static_cast<double>(kPieceNs) / static_cast<double>(ns) : most;
    want = std::min(want, most);
    size_ = want <= 1 ? 1 : static_cast<std::size_t>(want);
  }

  std::size_t size_ = 1;
};

// How a shared loop hands out [0, n): guided pieces that shrink towards the end, of at least `grain`
// indices (Ranges), or one index at a time in increasing order (InOrder: uneven work, where a run of
// several indices could leave one thread with the heavy ones).
enum class Split : std::uint8_t { Ranges, InOrder };

// A loop shared by its calling thread and up to T - 1 helpers from the pool: each takes pieces of
// [0, n) until none is left and runs piece(ctx, begin, end). Returns once every piece has run or the
// loop failed; the first failure of any piece is rethrown. Helpers that start after the caller has
// run out of pieces leave at once without touching the caller's frame. The caller asks for helpers
// once the loop has run for a moment (a short loop wakes no pool thread), or at once when `eager`
// (kept by run_shared) says that a recent run of the same loop needed them, or, with `warm`, when
// the pool's threads have just left a long loop (they are still awake).
using PieceFn = void (*)(void* ctx, std::size_t begin, std::size_t end);
void run_shared(std::size_t n, std::size_t grain, Split split, bool warm, PieceFn piece, void* ctx,
                std::atomic<std::uint8_t>& eager);

template <class F>
void run_shared(std::size_t n, std::size_t grain, Split split, bool warm, F& body) {
  static constinit std::atomic<std::uint8_t> eager{0};  // one for each loop of the code (each body type)
  run_shared(n, grain, split, warm, [](void* ctx, std::size_t b, std::size_t e) { (*static_cast<F*>(ctx))(b, e); },
             &body, eager);
}

class ErrorSlot {
 public:
  void capture(tbb::task_group_context& ctx) {
    std::lock_guard<std::mutex> g(mu_);
    if (!err_) err_ = std::current_exception();
    ctx.cancel_group_execution();
  }
  void rethrow_if_failed(tbb::task_group_context& ctx) {
    if (err_) std::rethrow_exception(err_);
    if (ctx.is_group_execution_cancelled()) throw Cancelled{};
  }

 private:
  std::mutex mu_;
  std::exception_ptr err_;
};

// Runs f in the pool's arena, isolated: on a pool thread in place, elsewhere by joining the arena.
template <class F>
void run_in_arena(F&& f) {
  if (t_in_task) {
    tbb::this_task_arena::isolate(f);
  } else {
    arena().execute([&] { tbb::this_task_arena::isolate(f); });
  }
}

// A nested loop: a TBB loop over [0, n) on the pool threads, body(begin, end) under the token.
template <class Partitioner, class F>
void nested_loop(std::size_t n, std::size_t grain, cancel::Token* token, const Partitioner& part, F& body) {
  tbb::task_group_context ctx;
  ErrorSlot slot;
  tbb::this_task_arena::isolate([&] {
    tbb::parallel_for(
        tbb::blocked_range<std::size_t>(0, n, grain),
        [&](const tbb::blocked_range<std::size_t>& r) {
          cancel::Scope scope(token);
          InTask in;
          try {
            body(r.begin(), r.end());
          } catch (...) {
            slot.capture(ctx);
          }
        },
        part, ctx);
  });
  slot.rethrow_if_failed(ctx);
}

template <class F>
void for_ranges(std::size_t n, std::size_t grain, F&& body) {
  if (n == 0) return;
  if (grain == 0) grain = 1;
  cancel::Token* const token = cancel::current();
  if (n <= grain) {  // a short loop: one piece
    cancel::check(token);
    body(std::size_t{0}, n);
    return;
  }
  if (!parallel()) {
    Pacer().run(0, n, token, body);
    return;
  }
  if (!t_in_task) return run_shared(n, grain, Split::Ranges, true, body);
  auto paced = [&](std::size_t b, std::size_t e) { Pacer().run(b, e, token, body); };
  nested_loop(n, grain, token, tbb::auto_partitioner(), paced);
}
}  // namespace detail

// body(begin, end) over sub-ranges of [0, n); a loop of at most `grain` indices runs as one, a longer
// one is handed out in pieces of at least `grain` indices. The split is not fixed: on the pool it
// follows the load, and every thread cuts what it takes into runs of about kPieceNs, sized from the
// time its previous runs took (so a long loop can be stopped between them, whatever its size).
template <class F>
void for_ranges(std::size_t n, std::size_t grain, F&& body) {
  detail::for_ranges(n, grain, std::forward<F>(body));
}

// body(i) for every i in [0, n), each index a task of its own (fine-grained, uneven work).
template <class F>
void for_each_index(std::size_t n, F&& body) {
  if (n == 0) return;
  cancel::Token* const token = cancel::current();
  if (n == 1 || !parallel()) {
    for (std::size_t i = 0; i < n; ++i) {
      cancel::check(token);
      body(i);
    }
    return;
  }
  auto each = [&](std::size_t b, std::size_t e) {
    for (std::size_t i = b; i < e; ++i) {
      cancel::check(token);
      body(i);
    }
  };
  if (!detail::t_in_task) return detail::run_shared(n, 1, detail::Split::InOrder, true, each);
  detail::nested_loop(n, 1, token, tbb::simple_partitioner(), each);
}

// body(order[i]) for every i in [0, n), the indices started in the given order: the pool's threads
// take them one at a time from a shared counter, so with the heaviest work listed first the last
// ones to start are the light ones (a split loop would start some of the heavy ones last).
template <class F>
void for_each_in_order(std::span<const std::size_t> order, F&& body) {
  const std::size_t n = order.size();
  if (n <= 1 || !parallel()) {
    for_each_index(n, [&](std::size_t i) { body(order[i]); });
    return;
  }
  if (!detail::t_in_task) {
    cancel::Token* const token = cancel::current();
    auto each = [&](std::size_t i, std::size_t) {
      cancel::check(token);
      body(order[i]);
    };
    return detail::run_shared(n, 1, detail::Split::InOrder, true, each);
  }
  std::atomic<std::size_t> next{0};
  for_each_index(std::min(n, num_threads()), [&](std::size_t) {
    for (std::size_t i; (i = next.fetch_add(1, std::memory_order_relaxed)) < n;) {
      if (tbb::is_current_task_group_canceling()) return;  // a sibling failed
      cancel::check(cancel::current());
      body(order[i]);
    }
  });
}

// body(chunk_index, begin, end) for the fixed chunks [c*chunk, min(n, (c+1)*chunk)).
// The split depends only on n and chunk, never on the thread count.
template <class F>
void for_each_chunk(std::size_t n, std::size_t chunk, F&& body) {
  if (n == 0) return;
  if (chunk == 0) chunk = 1;
  const std::size_t n_chunks = (n + chunk - 1) / chunk;
  for_each_index(n_chunks, [&](std::size_t c) {
    const std::size_t b = c * chunk;
    const std::size_t e = (n - b < chunk) ? n : b + chunk;
    body(c, b, e);
  });
}

// Ordered collect: out[i] = f(i), in index order. The calling thread makes the slots, and moves the
// results out of them, in blocks with a stop check before each: with millions of tasks each of the
// two passes takes a moment of its own.
template <class T, class F>
std::vector<T> collect(std::size_t n, F&& f) {
  constexpr std::size_t kBlock = std::size_t{1} << 16;
  std::vector<std::optional<T>> tmp;
  cancel::resize_checked(tmp, n, kBlock);
  for_each_index(n, [&](std::size_t i) { tmp[i].emplace(f(i)); });
  std::vector<T> out;
  out.reserve(n);
  cancel::in_blocks(n, kBlock, [&](std::size_t b, std::size_t e) {
    for (std::size_t i = b; i < e; ++i) out.push_back(std::move(*tmp[i]));
  });
  return out;
}

// Per-worker accumulators: every worker gets its own accumulator made by make(), body(acc, begin, end)
// runs over sub-ranges of [0, n); returns all accumulators (in no defined order) for the caller to merge.
template <class Acc, class Make, class F>
std::vector<Acc> per_worker(std::size_t n, std::size_t grain, Make&& make, F&& body) {
  if (grain == 0) grain = 1;
  if (n <= grain || !parallel()) {  // one accumulator on the calling thread (no TBB state in a forked child)
    std::vector<Acc> out;
    out.push_back(make());
    detail::for_ranges(n, grain, [&](std::size_t b, std::size_t e) { body(out[0], b, e); });
    return out;
  }
  tbb::enumerable_thread_specific<Acc> ets([&] { return make(); });
  for_ranges(n, grain, [&](std::size_t b, std::size_t e) { body(ets.local(), b, e); });
  std::vector<Acc> out;
  for (auto& a : ets) out.push_back(std::move(a));
  if (out.empty()) out.push_back(make());
  return out;
}

// Per-worker accumulators summed element-wise into one vector of length len.
template <class T, class F>
std::vector<T> sum_per_worker(std::size_t n, std::size_t grain, std::size_t len, F&& body) {
  // an accumulator of tens of millions of zeros, and the merge of one per worker on the calling
  // thread, run in blocks with a stop check between (the sums are added in the same order)
  auto accs = per_worker<std::vector<T>>(
      n, grain,
      [&] {
        std::vector<T> acc;
        cancel::resize_checked(acc, len);
        return acc;
      },
      std::forward<F>(body));
  std::vector<T> out = std::move(accs[0]);
  for (std::size_t w = 1; w < accs.size(); ++w) {
    const T* a = accs[w].data();
    cancel::in_blocks(len, cancel::Meter::kUnits, [&](std::size_t b, std::size_t e) {
      for (std::size_t j = b; j < e; ++j) out[j] += a[j];
    });
  }
  return out;
}

// A team run, for long chains of short parallel steps, where a pool loop per step would cost more in
// dispatch than the step itself. Every member of the team runs program(stage); the program walks one
// fixed sequence of steps, and stage.step(n, body) returns on each member once body(i) has run for
// every i in [0, n), each item on exactly one member. A member may lag any number of steps behind
// the others, so the item counts must be the same on every member without reading data that steps
// write (take them from the shapes), and the program must not write shared data outside the bodies.
// Members wait for each other by spinning. Of T members, member m owns the items [m n / T,
// (m + 1) n / T) of every step, so a split that repeats from step to step keeps its data in the same
// thread's cache; the items of a member that has not reached the step before are taken by the others
// at once, and those of any member after a wait, so the run completes with however many members the
// pool gives it and without waiting long on a member that lost its CPU. Which member runs an item never changes what the item computes.
namespace detail {
struct TeamAbort {};

struct alignas(64) TeamSlot {
  std::atomic<std::uint64_t> value{0};
};

class TeamState {
 public:
  TeamState(std::size_t max_items, std::size_t members) : claims_(max_items), arrived_(members) {}

  // Records the first failure; every member leaves at its next wait.
  void fail(std::exception_ptr e) {
    {
      std::lock_guard<std::mutex> g(mu_);
      if (!err_) err_ = std::move(e);
    }
    failed_.store(true, std::memory_order_release);
  }
  void rethrow_if_failed() {
    if (err_) std::rethrow_exception(err_);
  }

 private:
  friend class tolvex::pool::Stage;
  std::vector<std::atomic<std::uint64_t>> claims_;  // the last step (counted from 1) that took item i
  std::vector<TeamSlot> arrived_;                   // the last step member m has reached
  alignas(64) std::atomic<std::uint64_t> completed_{0};
  alignas(64) std::atomic<bool> failed_{false};
  std::mutex mu_;
  std::exception_ptr err_;
};

inline void spin_pause() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}
}  // namespace detail

class Stage {
 public:
  Stage(detail::TeamState& st, std::size_t member, std::size_t members)
      : st_(st), member_(member), members_(members) {}

  template <class F>
  void step(std::size_t n, F&& body) {
    cancel_point();
    const std::uint64_t g = ++step_;
    target_ += n;
    if (n > st_.claims_.size()) throw std::logic_error("team step with more items than the team was made for");
    st_.arrived_[member_].value.store(g, std::memory_order_relaxed);
    for (std::size_t i = member_ * n / members_, e = (member_ + 1) * n / members_; i < e; ++i) take(g, i, body);
    // pauses before the items of a member one step behind are taken, and before those of a member
    // that reached the step but has not taken them (it may have lost its CPU)
    constexpr unsigned kPatience = 256, kLongPatience = 4096;
    for (unsigned spins = 0; st_.completed_.load(std::memory_order_acquire) < target_; ++spins) {
      if (st_.failed_.load(std::memory_order_acquire)) throw detail::TeamAbort{};
      if (spins % 16 == 0) {
        for (std::size_t o = 0; o < members_; ++o) {
          if (o == member_) continue;
          const std::uint64_t at = st_.arrived_[o].value.load(std::memory_order_relaxed);
          if ((at >= g && spins < kLongPatience) || (at + 1 == g && spins < kPatience)) continue;
          for (std::size_t i = o * n / members_, e = (o + 1) * n / members_; i < e; ++i) take(g, i, body);
        }
      }
      if (spins < 4096) detail::spin_pause();
      else std::this_thread::yield();
    }
  }

 private:
  template <class F>
  void take(std::uint64_t g, std::size_t i, F& body) {
    std::uint64_t seen = st_.claims_[i].load(std::memory_order_relaxed);
    // an item can only be taken for a later step once this step is complete
    if (seen >= g || !st_.claims_[i].compare_exchange_strong(seen, g, std::memory_order_acq_rel)) return;
    try {
      body(i);
    } catch (...) {
      st_.fail(std::current_exception());
      throw detail::TeamAbort{};
    }
    st_.completed_.fetch_add(1, std::memory_order_release);
  }

  detail::TeamState& st_;
  std::size_t member_, members_;
  std::uint64_t step_ = 0, target_ = 0;
};

// Runs program(stage) on a team of the pool's threads; no step may have more than max_items items.
template <class Program>
void run_team(std::size_t max_items, Program&& program) {
  // no more members than the machine runs at once: a member without a CPU only delays the others
  const std::size_t cpus = std::max<std::size_t>(1, std::thread::hardware_concurrency());
  const std::size_t members = parallel() ? std::min(num_threads(), cpus) : 1;
  detail::TeamState st(max_items, members);
  // once one member has walked the whole program every step is complete: a member that has not
  // started by then has nothing left to take
  std::atomic<bool> complete{false};
  auto member = [&](std::size_t m) {
    if (complete.load(std::memory_order_acquire)) return;
    Stage stage(st, m, members);
    try {
      program(stage);
      complete.store(true, std::memory_order_release);
    } catch (detail::TeamAbort&) {
    } catch (...) {
      st.fail(std::current_exception());
    }
  };
  if (members <= 1) {
    member(0);
  } else if (!detail::t_in_task) {
    // started alone whatever the pool did before: a short program runs faster on one member
    auto each = [&](std::size_t m, std::size_t) { member(m); };
    detail::run_shared(members, 1, detail::Split::InOrder, false, each);
  } else {
    for_each_index(members, member);
  }
  st.rethrow_if_failed();
}

namespace detail {
// The count of a's elements among the first k of the merge of the sorted runs a (na long) and b (nb
// long), where an element of a goes before an equal one of b.
template <class It, class Comp>
std::size_t co_rank(std::size_t k, It a, std::size_t na, It b, std::size_t nb, Comp& comp) {
  std::size_t lo = k > nb ? k - nb : 0, hi = std::min(k, na);
  while (lo < hi) {
    const std::size_t mid = lo + (hi - lo) / 2;
    // a[mid] is among the first k when b[k - mid - 1] does not go before it
    if (!comp(b[k - mid - 1], a[mid])) lo = mid + 1;
    else hi = mid;
  }
  return lo;
}
}  // namespace detail

// Unstable sort of [first, last) by comp (a strict weak order), with a stop check every 2^16
// comparisons or moves wherever it runs. Short ranges, and every range where the pool has no
// threads, are sorted on the calling thread (cancel::sort_checked: std::sort's order). Longer ones
// are cut into one piece per thread, the pieces sorted on the pool, then merged pairwise, round
// after round, through a buffer of the range's length; each merge is cut at fixed output positions
// (found by a binary search in both runs) so that the pool shares it. The order among equal
// elements is not std::sort's; elements must be default-constructible and movable.
template <class It, class Comp>
void sort(It first, It last, Comp comp) {
  using V = typename std::iterator_traits<It>::value_type;
  cancel_point();
  const std::size_t n = static_cast<std::size_t>(last - first);
  constexpr std::size_t kMinPiece = 8192;
  if (n < 2 * kMinPiece || !parallel()) {
    cancel::sort_checked(first, last, comp);
    return;
  }
  std::size_t pieces = 1;
  while (pieces < num_threads() && n / (2 * pieces) >= kMinPiece) pieces *= 2;
  const std::size_t piece = (n + pieces - 1) / pieces;
  for_each_index(pieces, [&](std::size_t p) {
    const std::size_t b = std::min(n, p * piece), e = std::min(n, b + piece);
    cancel::sort_checked(first + static_cast<std::ptrdiff_t>(b), first + static_cast<std::ptrdiff_t>(e), comp);
  });
  if (pieces == 1) return;

  std::vector<V> buf;
  cancel::resize_checked(buf, n);
  // the merges of one round, cut into parts of about `part` outputs
  const std::size_t part = std::max<std::size_t>(std::size_t{1} << 16, n / (4 * num_threads()));
  struct Part {
    std::size_t lo, mid, hi, k0, k1;  // runs [lo, mid) and [mid, hi); outputs [lo + k0, lo + k1)
  };
  auto round = [&](auto src, auto dst, std::size_t width) {
    std::vector<Part> parts;
    for (std::size_t lo = 0; lo < n; lo += 2 * width) {
      const std::size_t mid = std::min(n, lo + width), hi = std::min(n, lo + 2 * width);
      for (std::size_t k0 = 0; k0 < hi - lo; k0 += part) parts.push_back({lo, mid, hi, k0, std::min(hi - lo, k0 + part)});
    }
    for_each_index(parts.size(), [&](std::size_t q) {
      const Part& p = parts[q];
      const auto a = src + static_cast<std::ptrdiff_t>(p.lo), b = src + static_cast<std::ptrdiff_t>(p.mid);
      const std::size_t na = p.mid - p.lo, nb = p.hi - p.mid;
      std::size_t i = detail::co_rank(p.k0, a, na, b, nb, comp), j = p.k0 - i;
      const std::size_t i_end = detail::co_rank(p.k1, a, na, b, nb, comp), j_end = p.k1 - i_end;
      auto out = dst + static_cast<std::ptrdiff_t>(p.lo + p.k0);
      std::uint32_t moved = 0;
      while (i < i_end || j < j_end) {
        if ((++moved & 0xFFFF) == 0) [[unlikely]]
          cancel_point();
        if (j < j_end && (i == i_end || comp(b[j], a[i]))) *out++ = std::move(b[j++]);
        else *out++ = std::move(a[i++]);
      }
    });
  };
  bool in_buf = false;
  for (std::size_t width = piece; width < n; width *= 2) {
    if (in_buf) round(buf.begin(), first, width);
    else round(first, buf.begin(), width);
    in_buf = !in_buf;
  }
  if (in_buf)
    for_ranges(n, std::size_t{1} << 16, [&](std::size_t b, std::size_t e) {
      std::move(buf.begin() + static_cast<std::ptrdiff_t>(b), buf.begin() + static_cast<std::ptrdiff_t>(e),
                first + static_cast<std::ptrdiff_t>(b));
    });
  cancel_point();
}

}  // namespace tolvex::pool
