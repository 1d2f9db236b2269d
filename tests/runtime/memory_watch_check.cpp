// Drives the memory watch's due points and its record of the large blocks let through
// (src/runtime/memory_watch.hpp) with readings, commits, pages and a clock of its own. Each scenario
// prints one line of JSON; test_memory_watch.py runs them and checks the lines.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "runtime/memory_watch.hpp"

using tolvex::alloc::MemoryWatch;
using tolvex::alloc::WatchSample;

namespace {

constexpr std::size_t MiB = std::size_t{1} << 20;
constexpr std::uintptr_t kMe = 1;  // the thread that allocates, in the scenarios with one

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

WatchSample world_read(void*) {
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
std::size_t all_resident(void*, std::uintptr_t, std::size_t size) { return size; }
void* grow(void* old, std::size_t bytes) { return std::realloc(old, bytes); }

struct Watch : MemoryWatch {
  Watch() : MemoryWatch(world_read, collect, clock_now, all_resident, grow, nullptr) {}
};

// A hand-on as alloc.cpp makes it for a request of `size` bytes (nothing left on its stripe), and the
// end of its allocation.
bool request(MemoryWatch& m, std::size_t size) {
  std::size_t left;
  const bool ok = m.hand_on(size, MemoryWatch::counted(size), left);
  if (ok) m.allocated(size, nullptr, 0, kMe);  // the block is of no matter here
  return ok;
}

// The room the due point leaves beyond the total: never more than the largest interval.
bool bounded(const MemoryWatch& m) { return m.due() <= m.total() + MemoryWatch::kMaxInterval; }

// A refused request of any size, while other threads hand on and wait for the lock meanwhile,
// leaves the due point within an interval of the total, and the watch refuses it again.
void refused_beside_hand_ons(std::size_t absurd, int threads) {
  Watch m;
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
  Watch m;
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
  Watch m;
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
  Watch m;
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
  Watch m;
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


// The process as the record's scenarios see it, in a cgroup of `limit` bytes: the module's live blocks
// at addresses of their own and how much of each is touched, the caller's own memory, what other
// processes hold, and what the allocator keeps of the blocks freed (resident as far as they were
// touched) until a collection.
struct Block {
  std::size_t size, touched;
};
struct Process {
  std::int64_t limit = 1000 * MiB;
  std::int64_t reserve = 32 * MiB;
  std::int64_t caller = 0, others = 0, kept = 0;
  std::map<std::uintptr_t, Block> blocks;
  std::uintptr_t next = std::uintptr_t{1} << 40;
  int readings = 0;
};
Process p;
std::mutex p_lock;  // the threads of a scenario change the process under it
std::atomic<bool> hold_reading{false}, in_reading{false}, other_started{false};

WatchSample process_read(void*) {
  if (hold_reading.exchange(false)) {
    // another thread asks while this reading is made
    in_reading = true;
    while (!other_started) std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::lock_guard<std::mutex> g(p_lock);
  ++p.readings;
  std::int64_t resident = p.caller + p.kept, commit = p.kept;
  for (const auto& [start, b] : p.blocks) {
    resident += static_cast<std::int64_t>(b.touched);
    commit += static_cast<std::int64_t>(b.size);
  }
  WatchSample s;
  s.room = static_cast<std::size_t>(std::max<std::int64_t>(p.limit - resident - p.others, 0));
  s.reserve = static_cast<std::size_t>(p.reserve);
  s.commit = static_cast<std::size_t>(commit);
  return s;
}
std::size_t process_resident(void*, std::uintptr_t start, std::size_t size) {
  std::lock_guard<std::mutex> g(p_lock);
  const auto it = p.blocks.find(start);
  return it == p.blocks.end() ? size : it->second.touched;
}
void process_collect(void*) {
  std::lock_guard<std::mutex> g(p_lock);
  p.kept = 0;
}

struct Fresh {
  Fresh(std::int64_t limit = 1000 * MiB) {
    p = Process{};
    p.limit = limit;
  }
  MemoryWatch m{process_read, process_collect, clock_now, process_resident, grow, nullptr};
};

// A request let through and its block allocated, untouched: the block's address (0: refused).
std::uintptr_t allocate(MemoryWatch& m, std::size_t size) {
  std::size_t left;
  if (!m.hand_on(size, MemoryWatch::counted(size), left)) return 0;
  std::uintptr_t a;
  {
    std::lock_guard<std::mutex> g(p_lock);
    a = p.next;
    p.next += size + MiB;
    p.blocks[a] = {size, 0};
  }
  m.allocated(size, reinterpret_cast<void*>(a), size, kMe);
  return a;
}
void touch(std::uintptr_t a, std::size_t n) {
  std::lock_guard<std::mutex> g(p_lock);
  Block& b = p.blocks.at(a);
  b.touched = std::min(b.size, b.touched + n);
}
// The caller's own memory grows (or shrinks) by n bytes.
void caller_takes(std::int64_t n) {
  std::lock_guard<std::mutex> g(p_lock);
  p.caller += n;
}
// A block freed: its touched pages given back to the system, or kept by the allocator until a
// collection.
void release(MemoryWatch& m, std::uintptr_t a, bool kept) {
  {
    std::lock_guard<std::mutex> g(p_lock);
    const auto it = p.blocks.find(a);
    if (kept) p.kept += static_cast<std::int64_t>(it->second.touched);
    p.blocks.erase(it);
  }
  m.freed(reinterpret_cast<void*>(a));
}
// A reading, and the memory available that it found.
std::size_t reading(MemoryWatch& m) {
  std::size_t left;
  m.lapse();
  m.hand_on(std::size_t{1} << 60, std::size_t{1} << 60, left);  // refused: reads, counts nothing
  return left;
}
std::size_t mib(std::size_t n) { return n / MiB; }

// Calls refused one after another, each after letting through half a gigabyte in blocks of 64 MiB,
// three quarters of each touched, half of them freed and kept by the allocator before the refusal, the
// rest freed as the call unwinds; then a request that fits with 60 MiB beyond the reserve.
void refusals_then_fit(int calls) {
  Fresh f;
  const std::size_t call_start = 120 * MiB;  // the interpreter, the call's arguments, the allocator's own
  caller_takes(static_cast<std::int64_t>(call_start));
  std::size_t first_left = 0, last_left = 0;
  int refused = 0;
  for (int c = 0; c < calls; ++c) {
    f.m.lapse();
    std::vector<std::uintptr_t> live;
    for (int b = 0; b < 8; ++b) {
      const std::uintptr_t a = allocate(f.m, 64 * MiB);
      if (a == 0) break;
      touch(a, 48 * MiB);
      if (b % 2 == 1) {
        release(f.m, a, true);
      } else {
        live.push_back(a);
      }
    }
    std::size_t left;
    refused += !f.m.hand_on(944 * MiB, 944 * MiB, left);
    (c == 0 ? first_left : last_left) = left;
    for (std::uintptr_t a : live) release(f.m, a, false);
  }
  f.m.lapse();
  const std::size_t fit = static_cast<std::size_t>(p.limit - p.reserve) - call_start - 60 * MiB;
  const bool fits = allocate(f.m, fit) != 0;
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
    seen.push_back(allocate(f.m, big) == 0 && a ? "refused" : "passed");
    const std::uintptr_t first = p.next;
    {
      std::lock_guard<std::mutex> g(p_lock);
      p.blocks[first] = {big, 0};
      p.next += big + MiB;
    }
    f.m.allocated(big, reinterpret_cast<void*>(first), big, kMe);
    f.m.lapse();
    seen.push_back(allocate(f.m, big) == 0 ? "refused" : "passed");
    touch(first, big / 2);
    f.m.lapse();
    seen.push_back(allocate(f.m, big) == 0 ? "refused" : "passed");
    release(f.m, first, false);
    f.m.lapse();
    seen.push_back(allocate(f.m, big) != 0 ? "passed" : "refused");
  }
  {
    // in a forked child, the thread whose request was in flight is not there
    Fresh f;
    std::size_t left;
    f.m.hand_on(big, big, left);
    f.m.before_fork();
    f.m.after_fork_in_child(kMe);
    f.m.lapse();
    seen.push_back(allocate(f.m, big) != 0 ? "passed" : "refused");
  }
  {
    Fresh f;
    allocate(f.m, 2 * MiB);  // a reading: the next one is due about 120 MiB later
    const bool below = allocate(f.m, 100 * MiB) != 0 && p.readings == 1;  // no reading
    seen.push_back(below && allocate(f.m, 900 * MiB) == 0 && p.readings > 1 ? "refused" : "passed");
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
        if (allocate(f.m, big) != 0) ++passed;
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
  const std::uintptr_t a = allocate(f.m, 500 * MiB);
  const std::size_t after_large = mib(f.m.due() - f.m.total());
  touch(a, 500 * MiB);
  int below = 0;
  for (int i = 0; i < 5; ++i) {
    const std::uintptr_t b = allocate(f.m, 10 * MiB);
    below += b != 0;
    if (b != 0) touch(b, 10 * MiB);
  }
  p.others = 150 * MiB;
  const int readings = p.readings;
  const bool refused = allocate(f.m, 900 * MiB) == 0;
  const std::size_t after_refusal = mib(f.m.due() - f.m.total());
  std::printf("{\"after_large\": %zu, \"below\": %d, \"refused\": %s, \"after_refusal\": %zu}\n", after_large,
              p.readings == readings + 2 ? below : -1, refused ? "true" : "false", after_refusal);
}

// Another process in the cgroup takes memory while this one's blocks are untouched: a request is judged
// against the room left and all that is untouched. Once the other process is gone, it passes again.
void beside_others() {
  Fresh f(1200 * MiB);
  const std::uintptr_t a = allocate(f.m, 600 * MiB);
  p.others = 500 * MiB;
  f.m.lapse();
  const bool refused = allocate(f.m, 300 * MiB) == 0;
  touch(a, 600 * MiB);
  f.m.lapse();
  const bool still_refused = allocate(f.m, 300 * MiB) == 0;
  p.others = 0;
  f.m.lapse();
  const bool passes = allocate(f.m, 300 * MiB) != 0;
  std::printf("{\"refused\": %s, \"refused_once_touched\": %s, \"passes_once_gone\": %s, \"unseen_mib\": %zu}\n",
              refused ? "true" : "false", still_refused ? "true" : "false", passes ? "true" : "false",
              mib(f.m.unseen()));
}

// What the caller does with its own memory while the module's block is filled moves the room alone.
// In 2000 MiB with a 300 MiB result of the module kept: a 400 MiB block filled in two halves while the
// caller frees a 400 MiB array, against the same with the array freed before; then a 1465 MiB block
// untouched while the caller touches 300 MiB, and a request of 500 MiB.
void caller_moves() {
  std::vector<std::size_t> unseen;
  std::size_t left[2];
  for (int race = 0; race < 2; ++race) {
    Fresh f(2000 * MiB);
    touch(allocate(f.m, 300 * MiB), 300 * MiB);
    caller_takes(400 * MiB);
    if (!race) caller_takes(-400 * static_cast<std::int64_t>(MiB));
    const std::uintptr_t a = allocate(f.m, 400 * MiB);
    if (race) caller_takes(-400 * static_cast<std::int64_t>(MiB));
    for (int half = 0; half < 2; ++half) {
      reading(f.m);
      if (race) unseen.push_back(mib(f.m.unseen()));
      touch(a, 200 * MiB);
    }
    left[race] = reading(f.m);
    if (race) unseen.push_back(mib(f.m.unseen()));
  }
  Fresh f(2000 * MiB);
  allocate(f.m, 1465 * MiB);
  caller_takes(300 * MiB);
  f.m.lapse();
  const bool refused = allocate(f.m, 500 * MiB) == 0;
  std::printf("{\"unseen_mib\": [%zu, %zu, %zu], \"left_mib\": [%zu, %zu], \"refused_beside_caller\": %s}\n",
              unseen[0], unseen[1], unseen[2], mib(left[0]), mib(left[1]), refused ? "true" : "false");
}

// A large request asked while another thread makes a reading waits for it: that reading or the next
// counts it. 300 MiB asked during a reading in 1000 MiB (32 MiB kept), then 700 MiB.
void asked_during_a_reading() {
  Fresh f;
  hold_reading = true;
  in_reading = other_started = false;
  std::atomic<bool> passed{false};
  std::thread other([&] {
    while (!in_reading) std::this_thread::yield();
    other_started = true;
    passed = allocate(f.m, 300 * MiB) != 0;
  });
  f.m.lapse();
  request(f.m, 16);  // the reading, held until the other thread asks
  other.join();
  f.m.lapse();
  const bool refused = allocate(f.m, 700 * MiB) == 0;
  std::printf("{\"passed\": %s, \"then_refused\": %s, \"unseen_mib\": %zu}\n", passed ? "true" : "false",
              refused ? "true" : "false", mib(f.m.unseen()));
}

// Threads asking what never fits beside one asking, again and again, what always fits (500 MiB of
// 1000 MiB, freed each time, a reading each time): the refused requests never make it fail.
void refused_beside_fits(int refusing, int rounds) {
  Fresh f;
  std::atomic<bool> done{false};
  std::vector<std::thread> ts;
  for (int i = 0; i < refusing; ++i) {
    ts.emplace_back([&] {
      std::size_t left;
      while (!done) f.m.hand_on(std::size_t{1} << 40, std::size_t{1} << 40, left);
    });
  }
  int failed = 0;
  for (int r = 0; r < rounds; ++r) {
    f.m.lapse();
    const std::uintptr_t a = allocate(f.m, 500 * MiB);
    if (a == 0) {
      ++failed;
    } else {
      release(f.m, a, false);
    }
  }
  done = true;
  for (auto& t : ts) t.join();
  std::printf("{\"failed\": %d}\n", failed);
}

// The record on its own: an address at which no block starts removes nothing; blocks found resident
// are asked about no more.
void record() {
  tolvex::alloc::LiveBlocks b(grow);
  static int asked = 0;
  auto none = [](void*, std::uintptr_t, std::size_t) -> std::size_t { return ++asked, 0; };
  auto all = [](void*, std::uintptr_t, std::size_t size) -> std::size_t { return ++asked, size; };
  const std::uintptr_t x = std::uintptr_t{1} << 40;
  b.add(x, 100 * MiB, kMe);
  b.remove(x + 10);  // inside the block, not its start
  const std::size_t outside = mib(b.untouched(none, nullptr));
  for (int i = 0; i < 1000; ++i) b.add(x + (static_cast<std::uintptr_t>(i) + 1) * 200 * MiB, MiB, kMe);
  b.untouched(all, nullptr);
  asked = 0;
  b.untouched(all, nullptr);
  const int asked_again = asked;
  b.remove(x);
  std::printf("{\"outside_mib\": %zu, \"asked_again\": %d, \"count\": %zu}\n", outside, asked_again, b.count());
}

// A block freed while its memory is handed out again before the free reaches the record: each free
// removes its own block, in whichever order the frees arrive. First the orders on their own (A of
// 4 MiB, then B of 2 MiB inside A's range, or at A's start); then an allocator's blocks at random
// addresses of a few GiB (none overlapping a live one), their frees reaching the record in a random
// order, checked against the live blocks: every live block is counted with its size, and once no
// free is on its way, the record holds the live blocks and nothing else.
std::vector<std::pair<std::uintptr_t, std::size_t>> seen_asked;
std::size_t note_asked(void*, std::uintptr_t start, std::size_t size) {
  seen_asked.emplace_back(start, size);
  return 0;
}
std::size_t all_of(void*, std::uintptr_t, std::size_t size) { return size; }

void interleavings(int steps) {
  using tolvex::alloc::LiveBlocks;
  const std::uintptr_t x = std::uintptr_t{1} << 40;
  std::vector<std::string> orders;
  auto state = [&](LiveBlocks& b) {
    const std::size_t untouched = b.untouched(note_asked, nullptr);
    orders.push_back(std::to_string(b.count()) + ":" + std::to_string(mib(untouched)));
  };
  {
    LiveBlocks b(grow);  // B inside A, B's free first (the order that left A's entry for good)
    b.add(x, 4 * MiB, kMe);
    b.add(x + MiB, 2 * MiB, kMe);
    b.remove(x + MiB);
    state(b);
    b.remove(x);
    state(b);
  }
  for (int b_first = 0; b_first < 2; ++b_first) {
    LiveBlocks b(grow);  // B at A's start
    b.add(x, 4 * MiB, kMe);
    b.add(x, 2 * MiB, kMe);
    b.remove(x);  // A's (B still lives) or B's (A's on its way)
    state(b);
    b.remove(x);
    state(b);
  }

  // the model: live blocks by start (value: size, and whether added since every block was last found
  // resident); the starts whose frees are on their way
  std::mt19937_64 rng(53);
  LiveBlocks b(grow);
  std::map<std::uintptr_t, std::pair<std::size_t, bool>> live;
  std::vector<std::uintptr_t> on_way;
  int wrong = 0, checks = 0;
  std::size_t most = 0;
  auto check = [&](bool quiet) {
    ++checks;
    seen_asked.clear();
    b.untouched(note_asked, nullptr);
    std::map<std::uintptr_t, std::size_t> asked;
    for (const auto& [start, size] : seen_asked) wrong += !asked.emplace(start, size).second;
    std::size_t fresh = 0;
    for (const auto& [start, v] : live) {
      if (!v.second) continue;
      ++fresh;
      const auto it = asked.find(start);
      wrong += it == asked.end() || it->second != v.first;
    }
    if (quiet) wrong += asked.size() != fresh || b.count() != live.size();
  };
  const std::uintptr_t slot = 64 << 10;
  for (int step = 0; step < steps; ++step) {
    const int op = static_cast<int>(rng() % 100);
    if (op < 45) {
      const std::uintptr_t start = x + (rng() % 65536) * slot;
      const std::size_t size = MiB + (rng() % 48) * slot;
      auto next = live.lower_bound(start);
      const bool clear = (next == live.end() || next->first >= start + size) &&
                         (next == live.begin() || std::prev(next)->first + std::prev(next)->second.first <= start);
      if (clear) {
        live[start] = {size, true};
        b.add(start, size, kMe);
      }
    } else if (op < 75 && !live.empty()) {
      auto it = live.lower_bound(x + (rng() % 65536) * slot);
      if (it == live.end()) it = live.begin();
      on_way.push_back(it->first);  // the allocator took it back; the record hears of it later
      live.erase(it);
    } else if (op < 99 && !on_way.empty()) {
      const std::size_t k = rng() % on_way.size();
      b.remove(on_way[k]);
      on_way[k] = on_way.back();
      on_way.pop_back();
    } else {
      b.untouched(all_of, nullptr);  // everything found resident
      for (auto& [start, v] : live) v.second = false;
    }
    most = std::max(most, live.size());
    if (step % 500 == 0) check(on_way.empty());
  }
  while (!on_way.empty()) {
    b.remove(on_way.back());
    on_way.pop_back();
  }
  check(true);
  std::printf("{\"orders\": [");
  for (std::size_t i = 0; i < orders.size(); ++i) std::printf("%s\"%s\"", i ? ", " : "", orders[i].c_str());
  std::printf("], \"wrong\": %d, \"checks\": %d, \"most_live\": %zu}\n", wrong, checks, most);
}

// A child forked while another thread's call holds untouched blocks: the child counts its own thread's
// blocks alone, as a child forked when that call was not there; a free in the child of another
// thread's block removes nothing, a block of the child's at the same start is recorded and removed as
// any other, and a block of its own whose start was handed out again while another thread's free of it
// was on its way leaves with its free.
void forked() {
  constexpr std::uintptr_t kOther = 2;
  auto blocks_of = [](MemoryWatch& m, std::uintptr_t owner, int n, std::size_t size) {
    std::vector<std::uintptr_t> v;
    for (int i = 0; i < n; ++i) {
      std::size_t left;
      m.hand_on(size, size, left);
      std::uintptr_t a;
      {
        std::lock_guard<std::mutex> g(p_lock);
        a = p.next;
        p.next += size + MiB;
        p.blocks[a] = {size, 0};
      }
      m.allocated(size, reinterpret_cast<void*>(a), size, owner);
      v.push_back(a);
    }
    return v;
  };
  std::size_t unseen[2], kept[2];
  std::uintptr_t other = 0, mine_again = 0;
  for (int mid_call = 0; mid_call < 2; ++mid_call) {
    Fresh f(8000 * MiB);
    const auto mine = blocks_of(f.m, kMe, 3, 100 * MiB);
    if (mid_call) {
      other = blocks_of(f.m, kOther, 2, 1000 * MiB)[0];
      // another thread frees one of this thread's blocks, and its start is handed out again before the
      // free reaches the record
      mine_again = mine[0];
      f.m.allocated(100 * MiB, reinterpret_cast<void*>(mine_again), 100 * MiB, kMe);
    }
    f.m.before_fork();
    f.m.after_fork_in_child(kMe);
    reading(f.m);
    unseen[mid_call] = mib(f.m.unseen());
    kept[mid_call] = f.m.blocks();
    if (mid_call) {
      f.m.freed(reinterpret_cast<void*>(other));  // (the child frees what the other thread left)
      const std::size_t after_other_freed = f.m.blocks();
      f.m.allocated(10 * MiB, reinterpret_cast<void*>(other), 10 * MiB, kMe);
      const std::size_t with_new = f.m.blocks();
      f.m.freed(reinterpret_cast<void*>(other));
      f.m.freed(reinterpret_cast<void*>(mine_again));
      std::printf("{\"kept\": [%zu, %zu], \"unseen_mib\": [%zu, %zu], \"after_other_freed\": %zu, "
                  "\"with_new\": %zu, \"at_end\": %zu}\n",
                  kept[0], kept[1], unseen[0], unseen[1], after_other_freed, with_new, f.m.blocks());
    }
  }
}

// The bytes of a range on resident pages, against a count byte by byte: ranges at page starts and
// inside pages, of one page and of more pages than are asked at a time, with their first, last or a
// middle page not resident, and where the kernel cannot tell.
void pages() {
  constexpr std::size_t page = 4096, kAsked = tolvex::alloc::kPagesAsked;
  static std::vector<bool> resident;  // by page, from address 0
  static bool fails = false;
  auto query = [](std::uintptr_t at, std::size_t n, unsigned char* vec) {
    if (fails) return false;
    for (std::size_t i = 0; i < n; ++i) vec[i] = resident[at / page + i] ? 1 : 0;
    return true;
  };
  int cases = 0, wrong = 0;
  const std::size_t sizes[] = {1, 200, page, page + 1, MiB, 4 * MiB + 4096, 40 * MiB + 12345};
  const std::uintptr_t offsets[] = {0, 16, 100, page - 16};
  for (std::size_t size : sizes) {
    for (std::uintptr_t off : offsets) {
      const std::uintptr_t start = 3 * page + off;
      const std::size_t last = (start + size - 1) / page;
      for (int holes = 0; holes < 6; ++holes) {
        resident.assign(last + 2, true);
        if (holes == 1) resident[start / page] = false;             // the first page
        if (holes == 2) resident[last] = false;                     // the last
        if (holes == 3) resident[(start / page + last) / 2] = false;  // one in the middle
        if (holes == 4) resident.assign(last + 2, false);
        if (holes == 5 && last >= start / page + kAsked) resident[start / page + kAsked] = false;  // the next query's first
        std::size_t expect = 0;
        for (std::uintptr_t a = start; a < start + size;) {
          const std::uintptr_t next = std::min<std::uintptr_t>((a / page + 1) * page, start + size);
          if (resident[a / page]) expect += next - a;
          a = next;
        }
        ++cases;
        wrong += tolvex::alloc::resident_in(start, size, page, query) != expect;
      }
      fails = true;
      ++cases;
      wrong += tolvex::alloc::resident_in(start, size, page, query) != size;
      fails = false;
    }
  }
  std::printf("{\"cases\": %d, \"wrong\": %d}\n", cases, wrong);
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
  else if (s == "caller-moves") caller_moves();
  else if (s == "asked-during-a-reading") asked_during_a_reading();
  else if (s == "refused-beside-fits") refused_beside_fits(3, 20000);
  else if (s == "record") record();
  else if (s == "interleavings") interleavings(300000);
  else if (s == "forked") forked();
  else if (s == "pages") pages();
  else return 2;
  return 0;
}
