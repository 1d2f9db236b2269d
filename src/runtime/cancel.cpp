#include "runtime/cancel.hpp"

#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>

namespace tolvex::cancel {
namespace detail {
thread_local ThreadState t_state;
}  // namespace detail

namespace {

// -1 not known yet, else whether this thread is the main one
thread_local signed char t_main = -1;

// The calls registered by threads other than the main one, and whether the process is exiting.
struct Registry {
  std::mutex mu;
  std::condition_variable cv;
  Call* head = nullptr;
  std::size_t running = 0;  // registered calls
  std::size_t parked = 0;   // of which parked
};

std::atomic<bool> g_exiting{false};
// Replaced (never freed) in a forked child: the threads of the parent's calls do not exist there, and
// the mutex may have been held by one of them.
std::atomic<Registry*> g_registry{nullptr};

void after_fork_in_child() {
  g_registry.store(nullptr, std::memory_order_relaxed);
  t_main = -1;  // the thread that forked is the child's main thread
}

[[maybe_unused]] const int g_atfork = pthread_atfork(nullptr, nullptr, after_fork_in_child);

Registry& registry() {
  Registry* r = g_registry.load(std::memory_order_acquire);
  if (!r) {
    auto* fresh = new Registry;
    if (g_registry.compare_exchange_strong(r, fresh, std::memory_order_acq_rel)) r = fresh;
    else delete fresh;
  }
  return *r;
}

[[noreturn]] void park() {
  // signals go to the other threads; the thread holds no lock and touches nothing from here on
  sigset_t all;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, nullptr);
  for (;;) pause();
}

}  // namespace

namespace detail {
void attend() {
  ThreadState& s = t_state;
  if (s.due) {
    const std::int64_t now = now_ns();
    for (Due** at = &s.due; *at;) {
      Due* d = *at;
      if (now < d->at_ns) {
        at = &d->next;
        continue;
      }
      *at = d->next;
      d->next = nullptr;
      d->fire(d);
    }
  }
  if (s.poller && s.poller->poll_due()) throw Interrupted{};
}
}  // namespace detail

void add_due(Due& due) noexcept {
  due.next = detail::t_state.due;
  detail::t_state.due = &due;
}

void drop_due(Due& due) noexcept {
  for (Due** at = &detail::t_state.due; *at; at = &(*at)->next) {
    if (*at == &due) {
      *at = due.next;
      due.next = nullptr;
      return;
    }
  }
}

bool on_main_thread() noexcept {
  if (t_main < 0) t_main = static_cast<pid_t>(syscall(SYS_gettid)) == getpid() ? 1 : 0;
  return t_main == 1;
}

Call::Call(bool (*poll)(void*), void* arg, bool resumes)
    : poll_(poll), arg_(arg), next_poll_ns_(0), prev_(detail::t_state) {
  const bool main = on_main_thread();
  if (!main) poll_ = nullptr;
  next_poll_ns_ = poll_ ? detail::coarse_now_ns() + std::chrono::nanoseconds(kPollSlice).count() : INT64_MAX;
  if (resumes && !main) {
    Registry& r = registry();
    std::lock_guard<std::mutex> g(r.mu);
    next_call_ = r.head;
    if (r.head) r.head->prev_call_ = this;
    r.head = this;
    ++r.running;
    registry_ = &r;
    registered_ = true;
    if (g_exiting.load(std::memory_order_relaxed)) token_.request();
  }
  detail::t_state = {&token_, poll_ ? this : nullptr, nullptr};
}

Call::~Call() {
  unregister();
  detail::t_state = prev_;
}

void Call::unregister() noexcept {
  if (!registered_) return;
  auto& r = *static_cast<Registry*>(registry_);
  std::lock_guard<std::mutex> g(r.mu);
  if (prev_call_) prev_call_->next_call_ = next_call_;
  else r.head = next_call_;
  if (next_call_) next_call_->prev_call_ = prev_call_;
  --r.running;
  registered_ = false;
  if (g_exiting.load(std::memory_order_relaxed)) r.cv.notify_all();
}

void Call::resume_or_park() {
  if (!registered_) return;
  auto& r = *static_cast<Registry*>(registry_);
  std::unique_lock<std::mutex> lk(r.mu);
  if (!g_exiting.load(std::memory_order_relaxed)) return;
  ++r.parked;
  r.cv.notify_all();
  lk.unlock();
  park();
}

void Call::resumed() noexcept { unregister(); }

bool Call::poll_now() noexcept {
  if (stopped_ || !poll_) return stopped_;
  // what the poll runs (the signal handlers) is not part of this call: no token, no poller meanwhile
  const detail::ThreadState inside = detail::t_state;
  detail::t_state = {};
  const bool stop = poll_(arg_);
  detail::t_state = inside;
  next_poll_ns_ = detail::coarse_now_ns() + std::chrono::nanoseconds(kPollSlice).count();
  if (stop) {
    stopped_ = true;
    token_.request();
  }
  return stopped_;
}

void stop_for_exit(std::chrono::milliseconds bound) {
  Registry& r = registry();
  std::unique_lock<std::mutex> lk(r.mu);
  g_exiting.store(true, std::memory_order_relaxed);
  for (Call* c = r.head; c; c = c->next_call_) c->token_.request();
  r.cv.wait_for(lk, bound, [&] { return r.parked == r.running; });
}

}  // namespace tolvex::cancel
