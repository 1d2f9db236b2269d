#include "runtime/cancel.hpp"

#include <pthread.h>

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace tolvex::cancel {
namespace detail {

thread_local Token* t_token = nullptr;

namespace {

struct Job {
  void (*work)(void*);
  void* arg;
  Token token;
  std::exception_ptr error;
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;

  void work_out() noexcept {
    Scope scope(&token);
    try {
      work(arg);
    } catch (...) {
      error = std::current_exception();
    }
  }

  // the caller may destroy the job as soon as it sees `done`: nothing touches it afterwards
  void finish() noexcept {
    std::lock_guard<std::mutex> g(mu);
    done = true;
    cv.notify_all();
  }
};

// A helper thread: waits for a job, runs it, offers itself again. Helpers are kept for later calls
// (as many as calls ever ran at once) and never end.
struct Helper {
  std::mutex mu;
  std::condition_variable cv;
  Job* job = nullptr;
};

struct Helpers {
  std::mutex mu;
  std::vector<Helper*> idle;
};

// Replaced (never freed) in a forked child, where the parent's helper threads do not exist and the
// mutex may have been held by one of them.
std::atomic<Helpers*> g_helpers{nullptr};
std::once_flag g_fork_once;

Helpers& helpers() {
  std::call_once(g_fork_once, [] {
    pthread_atfork(nullptr, nullptr, [] { g_helpers.store(nullptr, std::memory_order_relaxed); });
  });
  Helpers* h = g_helpers.load(std::memory_order_acquire);
  if (!h) {
    auto* fresh = new Helpers;
    if (g_helpers.compare_exchange_strong(h, fresh, std::memory_order_acq_rel)) h = fresh;
    else delete fresh;
  }
  return *h;
}

void helper_loop(Helpers* owner, Helper* self) {
  for (;;) {
    Job* job;
    {
      std::unique_lock<std::mutex> lk(self->mu);
      self->cv.wait(lk, [&] { return self->job != nullptr; });
      job = self->job;
      self->job = nullptr;
    }
    job->work_out();
    // offered again once the work is over but before the caller learns that it is done, so a caller
    // that starts its next call at once finds this helper, and a call from another thread meanwhile
    // gets a helper of its own instead of queueing behind this one
    {
      std::lock_guard<std::mutex> g(owner->mu);
      owner->idle.push_back(self);
    }
    job->finish();
  }
}

// Hands the job to an idle helper or a new one; false when no thread could be started.
bool dispatch(Job& job) {
  Helpers& hs = helpers();
  Helper* h = nullptr;
  {
    std::lock_guard<std::mutex> g(hs.mu);
    if (!hs.idle.empty()) {
      h = hs.idle.back();
      hs.idle.pop_back();
    }
  }
  if (!h) {
    h = new Helper;
    try {
      std::thread(helper_loop, &hs, h).detach();
    } catch (...) {
      delete h;
      return false;
    }
  }
  {
    std::lock_guard<std::mutex> g(h->mu);
    h->job = &job;
  }
  h->cv.notify_one();
  return true;
}

}  // namespace

void run_watched(void (*work)(void*), void* work_arg, bool (*poll)(void*), void* poll_arg, bool& stopped) {
  stopped = false;
  Job job{work, work_arg};
  std::exception_ptr poll_error;
  if (!dispatch(job)) {
    job.work_out();
  } else {
    // the job reads the caller's frame: whatever happens here, wait until it is done
    std::unique_lock<std::mutex> lk(job.mu);
    while (!job.done) {
      if (stopped) {
        job.cv.wait(lk);
        continue;
      }
      if (job.cv.wait_for(lk, kPollSlice, [&] { return job.done; })) break;
      lk.unlock();
      try {
        stopped = poll(poll_arg);
      } catch (...) {
        poll_error = std::current_exception();
        stopped = true;
      }
      if (stopped) job.token.request();
      lk.lock();
    }
  }
  if (poll_error) std::rethrow_exception(poll_error);
  if (job.error) std::rethrow_exception(job.error);
}

}  // namespace detail
}  // namespace tolvex::cancel
