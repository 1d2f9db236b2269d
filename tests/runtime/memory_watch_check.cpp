// Drives the memory watch's due points (src/runtime/memory_watch.hpp) with readings and a clock of its
// own. Each scenario prints one line of JSON; test_memory_watch.py runs them and checks the lines.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "runtime/memory_watch.hpp"

using tolvex::alloc::MemoryWatch;
using tolvex::alloc::WatchRoom;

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
  std::atomic<std::size_t> grown{SIZE_MAX};  // what a reading says the allocator took since the one before
};
World w;

WatchRoom read(void*) {
  const int k = w.readings.fetch_add(1);
  if (k == 0 && w.hold_first) {
    while (!w.release) std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the others are at the lock by now
  }
  if (const int d = w.delay_us) std::this_thread::sleep_for(std::chrono::microseconds(d));
  return {w.left.load(), w.reserve, w.grown.load()};
}
void collect(void*) {}
std::int64_t clock_now() { return w.now.load(); }

// A hand-on as alloc.cpp makes it for a request of `size` bytes (nothing left on its stripe).
bool request(MemoryWatch& m, std::size_t size) {
  std::size_t left;
  return m.hand_on(size, MemoryWatch::counted(size), left);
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
// pass with 40 MiB left, one that would eat into the reserve does not.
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
  std::printf("{\"small_refused\": %d, \"fits\": %s, \"too_big_refused\": %s}\n", small_refused,
              fits ? "true" : "false", too_big ? "true" : "false");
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
  std::size_t ahead[3];
  for (std::size_t& a : ahead) {
    const int before = w.readings;
    while (w.readings == before) request(m, 2 * MiB);
    a = (m.due() - m.total()) / MiB;
    w.grown = 0;
    if (&a == &ahead[1]) w.grown = std::size_t{1} << 30;
  }
  std::printf("{\"first\": %zu, \"churning\": %zu, \"growing\": %zu}\n", ahead[0], ahead[1], ahead[2]);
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
  else return 2;
  return 0;
}
