// Stopping a call part-way. A call that can be stopped runs under a token; the pool's loops check it
// before every chunk (and carry it to the threads that run the chunks), long sequential loops check
// it with cancel_point(), and a stopped call unwinds with Interrupted up to the frame.
//
// watched(work, poll) runs work() on a helper thread while the calling thread waits, running poll()
// every slice: the caller stays free to notice what only it can notice (the interpreter's signals)
// and to stop the work by setting its token.
#pragma once
#include <atomic>
#include <chrono>
#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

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

namespace detail {
extern thread_local Token* t_token;
}

// The token of the call the current thread works for (nullptr outside a stoppable call).
inline Token* current() noexcept { return detail::t_token; }

// Makes `token` the current thread's token for the scope's lifetime.
class Scope {
 public:
  explicit Scope(Token* token) noexcept : prev_(detail::t_token) { detail::t_token = token; }
  ~Scope() { detail::t_token = prev_; }
  Scope(const Scope&) = delete;
  Scope& operator=(const Scope&) = delete;

 private:
  Token* prev_;
};

inline void check(const Token* token) {
  if (token && token->requested()) [[unlikely]]
    throw Interrupted{};
}

// How often the waiting caller polls.
inline constexpr std::chrono::milliseconds kPollSlice{50};

namespace detail {
// Runs work(work_arg) on a helper thread under a fresh token (inline when no helper thread can be
// had) and waits; poll(poll_arg) runs every slice until it returns true, which sets the token.
// `stopped` tells whether poll asked for the stop (set before the work's exception is rethrown).
void run_watched(void (*work)(void*), void* work_arg, bool (*poll)(void*), void* poll_arg, bool& stopped);
}  // namespace detail

// Runs work() on a helper thread while the calling thread polls; see detail::run_watched. When poll
// stopped the call, `stopped` is set and the result is whatever work() returned or threw.
template <class F, class P>
auto watched(F&& work, P&& poll, bool& stopped) -> decltype(work()) {
  using R = decltype(work());
  struct State {
    F& work;
    std::conditional_t<std::is_void_v<R>, bool, std::optional<R>> out{};
  } st{work};
  auto run = [](void* p) {
    auto* s = static_cast<State*>(p);
    if constexpr (std::is_void_v<R>) {
      s->work();
      s->out = true;
    } else {
      s->out.emplace(s->work());
    }
  };
  auto check_poll = [](void* p) -> bool { return (*static_cast<std::remove_reference_t<P>*>(p))(); };
  detail::run_watched(run, &st, check_poll, &poll, stopped);
  if constexpr (!std::is_void_v<R>) return std::move(*st.out);
}

}  // namespace cancel

// A cancellation point: throws Interrupted when the current call is being stopped.
inline void cancel_point() { cancel::check(cancel::current()); }

}  // namespace tolvex
