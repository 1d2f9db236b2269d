// Drives the memory watch's due points and its estimate of memory let through but not touched
// (src/runtime/memory_watch.hpp) with readings, commits and a clock of its own. Each scenario prints
// one line of JSON; test_memory_watch.py runs them and checks the lines.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "runtime/memory_watch.hpp"

using tolvex::alloc::MemoryWatch;
using tolvex::alloc::UntouchedEstimate;
using tolvex::alloc::WatchRoom;
using tolvex::alloc::WatchSample;

namespace {

constexpr std::size_t MiB = std::size_t{1} << 20;

struct World {
  std::atomic<std::size_t> left{std::size_t{1} << 30};  // what a reading finds
  std::size_t reserve = 8 * MiB;
  std::atomic<int> readings{0};
  std::atomic<int> delay_us{0};        // how long a reading takes
  std::atomic<bool> hold_first{false};  // the first reading waits for `release`
  std::atomic<bool> release{false};
  std::atomic<std::int64_t> now{1};
  std::atomic<std::size_t> held{SIZE_MAX};  // what a reading says the allocator holds
};
World w;

WatchRoom read(void*, std::size_t, std::size_t) {
  const int k = w.readings.fetch_add(1);
  if (k == 0 && w.hold_first) {
    while (!w.release) std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the others are at the lock by now
  }
  if (const int d = w.delay_us) std::this_thread::sleep_for(std::chrono::microseconds(d));
  return {w.left.load(), w.reserve, w.held.load()};
}
void collect(void*) {}
std::int64_t clock_now() { return w.now.load(); }

// A hand-on as alloc.cpp makes it for a request of `size` bytes (nothing left on its stripe), and the
// end of its allocation.
bool request(MemoryWatch& m, std::size_t size) {
  std::size_t left;
  const bool ok = m.hand_on(size, MemoryWatch::counted(size), left);
  if (ok) m.allocated(size);
  return ok;
}

// The room the due point leaves beyond the total: never more than the largest interval.
bool bounded(const MemoryWatch& m) { return m.due() <= m.total() + MemoryWatch::kMaxInterval; }

// A refused request of any size, while other threads hand on and wait for the lock meanwhile,
// leaves the due point within an interval of the total, and the watch refuses it again.
void refused_beside_hand_ons(std::size_t absurd, int threads) {
  MemoryWatch m(read, collect, clock_now, nullptr);
  w.left = std::size_t{1} << 30;
  w.hold_first = true;
  std::atomic<bool> refused{true};
  std::thread big([&] { refused = !request(m, absurd); });
  while (w.readings == 0) std::this_thread::yield();
  std::vector<std::thread> others;
  std::atomic<int> passed{0};
  for (int i = 0; i < threads; ++i) others.emplace_back([&] { passed += request(m, 2 * MiB); });
  w.release = true;
  big.join();
  for (auto& t : others) t.join();
  const bool again = !request(m, absurd);
  std::printf("{\"refused\": %s, \"passed\": %d, \"bounded\": %s, \"refused_again\": %s, \"due_ahead_mib\": %zu}\n",
              refused ? "true" : "false", passed.load(), bounded(m) ? "true" : "false", again ? "true" : "false",
              (m.due() - m.total()) / MiB);
}

// Many threads, absurd requests among many small hand-ons: every absurd one refused, every small one
// let through, and the due point stays within an interval.
void refusals_under_load(int threads, int rounds) {
  MemoryWatch m(read, collect, clock_now, nullptr);
  w.left = std::size_t{1} << 30;
  std::atomic<int> wrong{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < threads; ++i) {
    ts.emplace_back([&, i] {
      for (int r = 0; r < rounds; ++r) {
        if ((r + i) % 7 == 0) {
          if (request(m, (std::size_t{1} << 62) + r)) ++wrong;
        } else if (!request(m, 2 * MiB)) {
          ++wrong;
        }
        if (r % 50 == 0) m.lapse();
      }
    });
  }
  for (auto& t : ts) t.join();
  std::printf("{\"wrong\": %d, \"bounded\": %s}\n", wrong.load(), bounded(m) ? "true" : "false");
}

// What fits passes, what does not is refused: small requests and a request that leaves the reserve
// pass with 40 MiB left, one that would eat into the reserve does not. A small request is decided as the
// page it opens: it passes with that page beside the reserve, not with a byte less.
void fits_and_refuses() {
  MemoryWatch m(read, collect, clock_now, nullptr);
  w.left = 40 * MiB;
  int small_refused = 0;
  for (int i = 0; i < 1000; ++i) {
    m.lapse();
    small_refused += !request(m, 16 + i % 1000);
  }
  m.lapse();
  const bool fits = request(m, 31 * MiB);
  m.lapse();
  const bool too_big = !request(m, 33 * MiB);
  int page_passed = 0, below_page_refused = 0;
  for (std::size_t size : {std::size_t{16}, std::size_t{1000}, MemoryWatch::kSmallMax}) {
    w.left = w.reserve + MemoryWatch::kSmallPage;
    m.lapse();
    page_passed += request(m, size);
    w.left = w.reserve + MemoryWatch::kSmallPage - 1;
    m.lapse();
    below_page_refused += !request(m, size);
  }
  std::printf("{\"small_refused\": %d, \"fits\": %s, \"too_big_refused\": %s, \"page_passed\": %d, "
              "\"below_page_refused\": %d}\n",
              small_refused, fits ? "true" : "false", too_big ? "true" : "false", page_passed, below_page_refused);
}

// One reading serves the threads that waited for it; hand-ons below the due point read nothing; a
// reading lapses with time and with lapse().
void readings() {
  MemoryWatch m(read, collect, clock_now, nullptr);
  w.left = std::size_t{8} << 30;
  w.delay_us = 20000;
  std::vector<std::thread> ts;
  for (int i = 0; i < 8; ++i) ts.emplace_back([&] { request(m, 2 * MiB); });
  for (auto& t : ts) t.join();
  const int piled = w.readings;
  w.delay_us = 0;
  for (int i = 0; i < 100; ++i) request(m, 2 * MiB);
  const int below = w.readings - piled;
  w.now += MemoryWatch::kReadingLife;
  request(m, 2 * MiB);
  const int lapsed = w.readings - piled - below;
  m.lapse();
  request(m, 2 * MiB);
  const int called = w.readings - piled - below - lapsed;
  std::printf("{\"piled\": %d, \"below\": %d, \"lapsed\": %d, \"called\": %d}\n", piled, below, lapsed, called);
}

// Memory handed out again and again (the allocator took nothing more meanwhile) spaces the readings
// out, up to four times: at most half of what was left above the reserve between two readings. Once
// the allocator's memory grows with the total, the intervals are an eighth again.
void churn() {
  MemoryWatch m(read, collect, clock_now, nullptr);
  w.left = std::size_t{1} << 30;
  w.held = 0;
  std::size_t ahead[3];
  for (std::size_t& a : ahead) {
    const int before = w.readings;
    while (w.readings == before) request(m, 2 * MiB);
    a = (m.due() - m.total()) / MiB;
    if (&a == &ahead[1]) w.held = std::size_t{1} << 30;  // the allocator took a gigabyte before the third
  }
  std::printf("{\"first\": %zu, \"churning\": %zu, \"growing\": %zu}\n", ahead[0], ahead[1], ahead[2]);
}


// The process as the estimate's scenarios see it, in a cgroup of `limit` bytes: what the allocator
// has committed, what the process has touched, what other processes hold, and what the allocator
// keeps of the blocks freed (committed, and resident as far as they were touched) until a collection.
struct Process {
  std::int64_t limit = 1000 * MiB;
  std::int64_t reserve = 32 * MiB;
  std::int64_t commit = 0, resident = 0, others = 0, kept_commit = 0, kept_resident = 0;
  UntouchedEstimate estimate;
  int readings = 0;
};
Process p;
std::mutex p_lock;  // the threads of a scenario change the process under it

WatchRoom process_read(void*, std::size_t let_through, std::size_t in_flight) {
  std::lock_guard<std::mutex> g(p_lock);
  ++p.readings;
  WatchSample s;
  s.commit = static_cast<std::size_t>(p.commit);
  s.resident = static_cast<std::size_t>(p.resident);
  const std::int64_t room = p.limit - p.resident - p.others;
  s.room = static_cast<std::size_t>(std::max<std::int64_t>(room, 0));
  s.reserve = static_cast<std::size_t>(p.reserve);
  return p.estimate.update(s, let_through, in_flight);
}
void process_collect(void*) {
  std::lock_guard<std::mutex> g(p_lock);
  p.commit -= p.kept_commit;
  p.resident -= p.kept_resident;
  p.kept_commit = p.kept_resident = 0;
}

struct Fresh {
  Fresh(std::int64_t limit = 1000 * MiB) {
    p = Process{};
    p.limit = limit;
  }
  MemoryWatch m{process_read, process_collect, clock_now, nullptr};
};

// A request let through and allocated (committed, not touched), or refused.
bool allocate(MemoryWatch& m, std::size_t size) {
  std::size_t left;
  if (!m.hand_on(size, MemoryWatch::counted(size), left)) return false;
  {
    std::lock_guard<std::mutex> g(p_lock);
    p.commit += static_cast<std::int64_t>(size);
  }
  m.allocated(size);
  return true;
}
void touch(std::size_t n) {
  std::lock_guard<std::mutex> g(p_lock);
  p.resident += static_cast<std::int64_t>(n);
}
// A block freed: given back to the system, or kept by the allocator until a collection.
void release(std::size_t size, std::size_t touched, bool kept) {
  std::lock_guard<std::mutex> g(p_lock);
  if (kept) {
    p.kept_commit += static_cast<std::int64_t>(size);
    p.kept_resident += static_cast<std::int64_t>(touched);
  } else {
    p.commit -= static_cast<std::int64_t>(size);
    p.resident -= static_cast<std::int64_t>(touched);
  }
}
std::size_t mib(std::size_t n) { return n / MiB; }

// Calls refused one after another, each after letting through half a gigabyte in blocks of 64 MiB,
// three quarters of each touched, half of them freed and kept by the allocator before the refusal, the
// rest freed as the call unwinds; then a request that fits with 60 MiB beyond the reserve. The
// allocator holds 100 MiB throughout, all touched.
void refusals_then_fit(int calls) {
  Fresh f;
  const std::size_t call_start = 120 * MiB;  // the interpreter, the call's arguments, the allocator's own
  p.commit = 100 * MiB;
  touch(call_start);
  std::size_t first_left = 0, last_left = 0;
  int refused = 0;
  for (int c = 0; c < calls; ++c) {
    f.m.lapse();
    int blocks = 0;
    for (; blocks < 8 && allocate(f.m, 64 * MiB); ++blocks) {
      touch(48 * MiB);
      if (blocks % 2 == 1) release(64 * MiB, 48 * MiB, true);
    }
    std::size_t left;
    refused += !f.m.hand_on(944 * MiB, 944 * MiB, left);
    (c == 0 ? first_left : last_left) = left;
    for (int b = 0; b < blocks; b += 2) release(64 * MiB, 48 * MiB, false);
  }
  f.m.lapse();
  const std::size_t fit = static_cast<std::size_t>(p.limit - p.reserve) - call_start - 60 * MiB;
  const bool fits = allocate(f.m, fit);
  std::printf("{\"refused\": %d, \"first_left_mib\": %zu, \"last_left_mib\": %zu, \"fits\": %s}\n", refused,
              mib(first_left), mib(last_left ? last_left : first_left), fits ? "true" : "false");
}

// Two requests that fit alone but not together: the second is refused while the first is in flight,
// allocated but untouched, half touched; it passes once the first is freed. Also when the first passed
// below the due point without a reading; not in a forked child, where the first is not in flight. Then
// threads racing, each with such a request: one passes.
void together() {
  const std::size_t big = 600 * MiB;
  std::vector<std::string> seen;
  {
    Fresh f;
    std::size_t left;
    const bool a = f.m.hand_on(big, big, left);  // let through, its allocation not returned yet
    seen.push_back(!request(f.m, big) && a ? "refused" : "passed");
    { std::lock_guard<std::mutex> g(p_lock); p.commit += big; }
    f.m.allocated(big);
    f.m.lapse();
    seen.push_back(!request(f.m, big) ? "refused" : "passed");
    touch(big / 2);
    f.m.lapse();
    seen.push_back(!request(f.m, big) ? "refused" : "passed");
    release(big, big / 2, false);
    f.m.lapse();
    seen.push_back(allocate(f.m, big) ? "passed" : "refused");
  }
  {
    // in a forked child, the thread whose request was in flight is not there
    Fresh f;
    std::size_t left;
    f.m.hand_on(big, big, left);
    f.m.after_fork_in_child();
    f.m.lapse();
    seen.push_back(allocate(f.m, big) ? "passed" : "refused");
  }
  {
    Fresh f;
    allocate(f.m, 2 * MiB);  // a reading: the next one is due about 120 MiB later
    std::size_t left;
    const bool below = f.m.hand_on(100 * MiB, 100 * MiB, left) && p.readings == 1;  // no reading
    seen.push_back(below && !allocate(f.m, 900 * MiB) && p.readings > 1 ? "refused" : "passed");
  }
  int both = 0, none = 0;
  for (int trial = 0; trial < 200; ++trial) {
    Fresh f;
    std::atomic<int> ready{0}, passed{0};
    std::vector<std::thread> ts;
    for (int i = 0; i < 2; ++i) {
      ts.emplace_back([&] {
        ++ready;
        while (ready < 2) std::this_thread::yield();
        if (allocate(f.m, big)) ++passed;
      });
    }
    for (auto& t : ts) t.join();
    both += passed == 2;
    none += passed == 0;
  }
  std::printf("{\"second\": [");
  for (std::size_t i = 0; i < seen.size(); ++i) std::printf("%s\"%s\"", i ? ", " : "", seen[i].c_str());
  std::printf("], \"racing_both\": %d, \"racing_none\": %d}\n", both, none);
}

// The interval a reading leaves after a large request, and after a refusal that follows requests let
// through below the due point, while the allocator takes what is let through: an eighth of what is
// left above the reserve, not more.
void intervals() {
  Fresh f;
  p.reserve = 8 * MiB;
  allocate(f.m, 2 * MiB);
  f.m.lapse();
  allocate(f.m, 500 * MiB);
  const std::size_t after_large = mib(f.m.due() - f.m.total());
  touch(500 * MiB);
  int below = 0;
  for (int i = 0; i < 5; ++i) {
    below += allocate(f.m, 10 * MiB);
    touch(10 * MiB);
  }
  p.others = 150 * MiB;
  const int readings = p.readings;
  const bool refused = !allocate(f.m, 900 * MiB);
  const std::size_t after_refusal = mib(f.m.due() - f.m.total());
  std::printf("{\"after_large\": %zu, \"below\": %d, \"refused\": %s, \"after_refusal\": %zu}\n", after_large,
              p.readings == readings + 2 ? below : -1, refused ? "true" : "false", after_refusal);
}

// Another process in the cgroup takes memory while this one's blocks are untouched: a request is judged
// against the room left and all that is untouched. Once the other process is gone, it passes again.
void beside_others() {
  Fresh f(1200 * MiB);
  allocate(f.m, 600 * MiB);
  p.others = 500 * MiB;
  f.m.lapse();
  const bool refused = !allocate(f.m, 300 * MiB);
  touch(600 * MiB);
  f.m.lapse();
  const bool still_refused = !allocate(f.m, 300 * MiB);
  p.others = 0;
  f.m.lapse();
  const bool passes = allocate(f.m, 300 * MiB);
  std::printf("{\"refused\": %s, \"refused_once_touched\": %s, \"passes_once_gone\": %s, \"untouched_mib\": %zu}\n",
              refused ? "true" : "false", still_refused ? "true" : "false", passes ? "true" : "false",
              mib(p.estimate.untouched()));
}

// Ways the estimate could keep what is gone: a block freed untouched; memory the caller frees while the
// allocator commits; memory touched and freed between two readings. What stays is what is untouched of
// the large blocks; pages of small blocks committed ahead of use are not in it.
void stale() {
  Fresh f;
  std::vector<std::size_t> left;
  auto reading = [&] {
    f.m.lapse();
    request(f.m, 16);
    left.push_back(mib(p.estimate.untouched()));
  };
  reading();
  allocate(f.m, 400 * MiB);
  release(400 * MiB, 0, false);  // freed untouched
  reading();
  touch(300 * MiB);  // the caller's array
  reading();
  allocate(f.m, 100 * MiB);  // committed, untouched
  release(0, 300 * MiB, false);  // the caller frees its array meanwhile
  reading();
  touch(100 * MiB);
  allocate(f.m, 200 * MiB);
  touch(200 * MiB);
  release(200 * MiB, 200 * MiB, true);  // touched, freed and kept between two readings
  reading();
  process_collect(nullptr);
  reading();
  { std::lock_guard<std::mutex> g(p_lock); p.commit += 50 * MiB; }  // pages of small blocks, ahead of use
  touch(10 * MiB);
  reading();
  std::printf("{\"untouched_mib\": [");
  for (std::size_t i = 0; i < left.size(); ++i) std::printf("%s%zu", i ? ", " : "", left[i]);
  std::printf("]}\n");
}

}  // namespace

int main(int argc, char** argv) {
  const std::string s = argc > 1 ? argv[1] : "";
  if (s == "refused-absurd") refused_beside_hand_ons(std::size_t{1} << 62, 7);
  else if (s == "refused-large") refused_beside_hand_ons(std::size_t{8} << 30, 7);
  else if (s == "load") refusals_under_load(8, 2000);
  else if (s == "fits") fits_and_refuses();
  else if (s == "readings") readings();
  else if (s == "churn") churn();
  else if (s == "refusals-then-fit") refusals_then_fit(20);
  else if (s == "together") together();
  else if (s == "intervals") intervals();
  else if (s == "beside-others") beside_others();
  else if (s == "stale") stale();
  else return 2;
  return 0;
}
