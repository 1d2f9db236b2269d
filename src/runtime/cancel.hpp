// Stopping a call part-way. A call that can be stopped runs under a token; the pool's loops check it
// before every piece of work (and carry it to the threads that run the pieces), long sequential loops
// check it with cancel_point(), and a stopped call unwinds with Interrupted up to the frame.
//
// A stoppable call runs on its calling thread (cancel::Call). What only that thread can notice (on
// the main thread, the interpreter's signals) it notices itself: its cancellation points run the
// call's poll at most once per kPollSlice, and a poll that asks for the stop sets the token. Every
// other thread's check costs what it always did: a thread-local pointer that stays null.
//
// A call that must take something back when its work is over (the interpreter lock) registers from
// a thread other than the main one; once the process is exiting (stop_for_exit) such a call is
// stopped, and its thread parks for good instead of taking anything back.
#pragma once
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <functional>

namespace tolvex {

// Raised at a cancellation point of a call whose token was set.
struct Interrupted {};

namespace cancel {

class Token {
 public:
  void request() noexcept { stop_.store(true, std::memory_order_relaxed); }
  bool requested() const noexcept { return stop_.load(std::memory_order_relaxed); }

 private:
  std::atomic<bool> stop_{false};
};

// How often a polling caller polls, at most.
inline constexpr std::chrono::milliseconds kPollSlice{50};

class Call;

// Something a thread does at its own checks once a moment has come (a loop that its caller began
// alone hands pieces to helpers): fire(this) runs once, on the thread that added it, unless the
// thread drops it first.
struct Due {
  std::int64_t at_ns = 0;
  void (*fire)(Due*) = nullptr;
  Due* next = nullptr;
};

namespace detail {
struct ThreadState {
  Token* token = nullptr;  // the call the thread works for
  Call* poller = nullptr;  // set on the calling thread of a call that polls
  Due* due = nullptr;      // what the thread has yet to do at its checks
};
extern thread_local ThreadState t_state;

// A clock that costs a few nanoseconds (it moves in steps of a few milliseconds).
inline std::int64_t coarse_now_ns() noexcept {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}
inline std::int64_t now_ns() noexcept {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// The slow part of a check: fires what is due, then polls (which may throw Interrupted).
void attend();
}  // namespace detail

// Adds `due` to the current thread's (it fires at one of the thread's checks from due.at_ns on);
// drop_due takes it back if it has not fired. Dues are dropped in the reverse order of adding.
void add_due(Due& due) noexcept;
void drop_due(Due& due) noexcept;

// The token of the call the current thread works for (nullptr outside a stoppable call).
inline Token* current() noexcept { return detail::t_state.token; }

// True on the thread that runs the interpreter's signal handlers: the process's first thread (in a
// forked child, the thread that forked). Only there can a poll notice anything.
bool on_main_thread() noexcept;

// A stoppable call on the current thread, for the scope's lifetime: its token is the thread's token.
// With a poll, on the main thread: poll(arg) runs at the thread's cancellation points at most once per
// kPollSlice (never from inside itself); when it returns true the token is set and the call unwinds.
// `resumes`: when its work is over, the call takes something back that a thread may not take once the
// process is exiting; from a thread other than the main one such a call is registered until resumed().
class Call {
 public:
  Call(bool (*poll)(void*), void* arg, bool resumes);
  ~Call();
  Call(const Call&) = delete;
  Call& operator=(const Call&) = delete;

  Token& token() noexcept { return token_; }
  // A poll asked for the stop.
  bool stopped() const noexcept { return stopped_; }

  // Runs the poll when a slice has passed since the last one; true once a poll has asked for the stop.
  bool poll_due() noexcept {
    if (detail::coarse_now_ns() < next_poll_ns_) [[likely]]
      return stopped_;
    return poll_now();
  }

  // The work is over and the thread is about to take back what it gave up: returns at once, except
  // when the process is exiting, where the thread parks for good (it holds nothing of the call's then).
  void resume_or_park();
  // What was given up is held again.
  void resumed() noexcept;

 private:
  friend void stop_for_exit(std::chrono::milliseconds);
  bool poll_now() noexcept;
  void unregister() noexcept;

  Token token_;
  bool (*poll_)(void*);
  void* arg_;
  std::int64_t next_poll_ns_;
  bool stopped_ = false;
  bool registered_ = false;
  detail::ThreadState prev_;
  Call* prev_call_ = nullptr;  // the registry's list
  Call* next_call_ = nullptr;
  void* registry_ = nullptr;
};

// The process is exiting: calls that would take something back from other threads than the main one
// are stopped, and from now on park instead; waits up to `bound` for the running ones to park or to be
// resumed (they may need what the caller holds: release it around this call).
void stop_for_exit(std::chrono::milliseconds bound);

// Makes `token` the current thread's token (and leaves the thread without a poller or dues) for the
// scope's lifetime: the pool's threads run under the token of the call they work for.
class Scope {
 public:
  explicit Scope(Token* token) noexcept : prev_(detail::t_state) { detail::t_state = {token, nullptr, nullptr}; }
  ~Scope() { detail::t_state = prev_; }
  Scope(const Scope&) = delete;
  Scope& operator=(const Scope&) = delete;

 private:
  detail::ThreadState prev_;
};

// Throws Interrupted when `token` is set or, on a polling caller, when its poll asks for the stop;
// fires what is due on the thread.
inline void check(const Token* token) {
  if (token && token->requested()) [[unlikely]]
    throw Interrupted{};
  const detail::ThreadState& s = detail::t_state;
  if (s.poller || s.due) [[unlikely]]
    detail::attend();
}

// On a polling caller, runs the poll if it is due (a stop sets the token); never throws. For waits.
inline void poll_if_due() noexcept {
  if (Call* c = detail::t_state.poller) c->poll_due();
}

}  // namespace cancel

// A cancellation point: throws Interrupted when the current call is being stopped.
inline void cancel_point() { cancel::check(cancel::current()); }

namespace cancel {

// For a loop whose steps vary in size with the parameters (a list sized by k, a point's pairs, a
// node's slice, a long row): the loop counts the work of each step (about one unit per element
// touched, coordinate measured or multiply-add) and the meter is a cancellation point once `units`
// (kUnits unless said) have been counted since the last one. A step of a few units costs a
// subtraction, and however large the steps grow, a stop waits for about `units` of work plus one
// step. Counted before a step, the check comes before it (where the caller holds no lock yet).
class Meter {
 public:
  static constexpr std::size_t kUnits = std::size_t{1} << 18;

  explicit Meter(std::size_t units = kUnits) : units_(units), left_(units) {}

  void add(std::size_t units) {
    if (units < left_) [[likely]] {
      left_ -= units;
      return;
    }
    left_ = units_;
    cancel_point();
  }

 private:
  std::size_t units_;
  std::size_t left_;
};

// body(begin, end) over [0, n) in consecutive blocks of `block` indices (at least one), in order,
// with a cancellation point before each: a long sequential loop of cheap steps, split where its
// order is kept.
template <class F>
void in_blocks(std::size_t n, std::size_t block, F&& body) {
  if (block == 0) block = 1;
  for (std::size_t b = 0; b < n;) {
    cancel_point();
    const std::size_t e = n - b < block ? n : b + block;
    body(b, e);
    b = e;
  }
}

// v made n value-initialised elements long (zeros for numbers), grown in blocks of `block` with a
// cancellation point before each: the first touch of a buffer of gigabytes takes seconds, more on a
// busy machine. Whatever v held is dropped.
template <class V>
void resize_checked(V& v, std::size_t n, std::size_t block = std::size_t{1} << 22) {
  v.clear();
  v.reserve(n);
  in_blocks(n, block, [&](std::size_t, std::size_t e) { v.resize(e); });
}

namespace detail {
// sort(first, last, less) with a cancellation point every 2^16 comparisons, where the range is long.
template <class Sort, class It, class Less>
void sort_with_checks(Sort sort, It first, It last, Less less) {
  constexpr std::size_t kShort = std::size_t{1} << 16;
  if (static_cast<std::size_t>(last - first) <= kShort) {
    sort(first, last, less);
    return;
  }
  std::uint32_t compared = 0;
  sort(first, last, [&](const auto& a, const auto& b) {
    if ((++compared & 0xFFFF) == 0) [[unlikely]]
      cancel_point();
    return less(a, b);
  });
}
}  // namespace detail

// std::sort(first, last, less) for a range the parameters can make long (a row, a top-n or a
// candidate list of millions): a cancellation point every 2^16 comparisons. The comparisons, and so
// the order, are std::sort's.
template <class It, class Less = std::less<>>
void sort_checked(It first, It last, Less less = {}) {
  detail::sort_with_checks([](It f, It l, auto c) { std::sort(f, l, c); }, first, last, less);
}

// std::stable_sort(first, last, less) with the same checks as sort_checked: a run of equal keys
// keeps its order, so the result is std::stable_sort's. The merge buffer is freed on the way out.
template <class It, class Less = std::less<>>
void stable_sort_checked(It first, It last, Less less = {}) {
  detail::sort_with_checks([](It f, It l, auto c) { std::stable_sort(f, l, c); }, first, last, less);
}

// A block of cheap steps that costs about Meter::kUnits when a step costs `units_per_step`.
inline std::size_t block_for(std::size_t units_per_step) {
  return units_per_step == 0 ? Meter::kUnits : std::max<std::size_t>(1, Meter::kUnits / units_per_step);
}

}  // namespace cancel

}  // namespace tolvex
