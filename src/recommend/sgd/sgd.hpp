// Pieces shared by the parallel stochastic-gradient trainers (BPR, FPMC, factorization machines,
// SVD, SVD++): the seeded uniform start, per-chunk generator states, the fast sigmoid, the
// eight-lane dot product, row locks and relaxed atomic access to the shared model, the epoch
// progress table, and how much work passes between two stop checks.
#pragma once
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <cpuid.h>

#include "runtime/xorshift.hpp"
#include "runtime/errors.hpp"
#include "runtime/format.hpp"
#include "runtime/guard.hpp"
#include "runtime/pool.hpp"
#include "runtime/simd.hpp"

namespace tolvex::sgd {

// Multiply-adds between two stop checks of the trainers' loops whose steps the parameters can make
// long (a wide model, a long row) or very short: well under a millisecond. A trainer counts each
// step on a cancel::Meter of this bound before the step, where it holds no lock yet.
inline constexpr std::size_t kWorkPerCheck = std::size_t{1} << 20;

// Whether the processor has PREFETCHW (CPUID 0x80000001, ECX bit 8), read once.
inline bool has_prefetchw() {
  static const bool yes = [] {
    unsigned a = 0, b = 0, c = 0, d = 0;
    return __get_cpuid(0x80000001u, &a, &b, &c, &d) != 0 && ((c >> 8) & 1u) != 0;
  }();
  return yes;
}

// Asks for the cache line at p ahead of a write to it. With `exclusive` (the processor has
// PREFETCHW) the line is asked for in the exclusive state, so a row that another core wrote last
// arrives ready to be written instead of being shared first and taken over again at the write (on
// the critical path of a lock). Neither form is an access in the memory model's sense.
inline void prefetch_write(const void* p, bool exclusive) {
  if (exclusive) asm volatile("prefetchw (%0)" : : "r"(p));
  else __builtin_prefetch(p, 1, 3);
}

// A generator state of 0 would stay 0 forever; it is replaced by this constant.
inline constexpr std::uint64_t kZeroState = 0x0BAD5EED;

inline std::uint64_t nonzero_state(std::uint64_t s) { return s == 0 ? kZeroState : s; }

// The generator state of chunk c in epoch e (sums wrap).
inline std::uint64_t chunk_state(std::uint64_t seed, std::uint64_t chunk, std::uint64_t epoch) {
  return nonzero_state(seed + 100 * chunk + epoch);
}

// 1 / sqrt(f) in single precision (inf for f = 0, which then scales nothing).
inline float inv_sqrt_scale(std::uint64_t factors) { return 1.0f / std::sqrt(static_cast<float>(factors)); }

// Fills v in buffer order from a generator started at state (0 replaced): each value is
// ((m / 16777215) * 2 - 1) * scale in float32, m the low 24 bits of the freshly advanced state.
inline void fill_uniform(std::span<float> v, std::uint64_t state, float scale) {
  XorShift64 rng(nonzero_state(state));
  // a model of hundreds of millions of values is drawn 2^20 at a time, with a stop check before each
  constexpr std::size_t kBlock = std::size_t{1} << 20;
  for (std::size_t b = 0; b < v.size(); b += kBlock) {
    cancel_point();
    for (float& x : v.subspan(b, std::min(kBlock, v.size() - b))) {
      const auto m = static_cast<float>(rng.next() & 0xFFFFFFu);
      x = ((m / 16777215.0f) * 2.0f + (-1.0f)) * scale;
    }
  }
}

// A zero-filled model buffer of n floats; a size beyond what a vector can hold is a capacity
// overflow, a buffer beyond the memory budget is MemoryError naming `what`, raised before anything is
// allocated (the allocator only reserves address space, so an oversized buffer would otherwise fail
// while the zeros are written, the process killed instead of an exception). The zeros are written in
// blocks of 2^22 with a stop check before each: a model of gigabytes takes seconds to write.
inline std::vector<float> zeros(std::size_t n, std::string_view what = "model array") {
  if (n > std::vector<float>().max_size()) panic_capacity_overflow();
  ensure_fits(n, sizeof(float), what);
  std::vector<float> v;
  cancel::resize_checked(v, n);
  return v;
}

// ((x * 0.5) / (|x| + 1)) + 0.5: maps the reals into (0, 1).
inline float fast_sigmoid(float x) { return ((x * 0.5f) / (std::fabs(x) + 1.0f)) + 0.5f; }

// Relaxed atomic access to elements of the shared model: concurrent chunks may overwrite one
// another's updates, but a value is never torn.
inline float load(const float& x) {
  return std::atomic_ref<float>(const_cast<float&>(x)).load(std::memory_order_relaxed);
}
inline void store(float& x, float v) { std::atomic_ref<float>(x).store(v, std::memory_order_relaxed); }
inline void load_row(float* dst, const float* src, std::size_t n) {
#pragma GCC unroll 8
  for (std::size_t k = 0; k < n; ++k) dst[k] = load(src[k]);
}
inline void store_row(float* dst, const float* src, std::size_t n) {
#pragma GCC unroll 8
  for (std::size_t k = 0; k < n; ++k) store(dst[k], src[k]);
}
// dst[k] += inc[k], each element read and written again at the moment of the addition
inline void add_row(float* dst, const float* inc, std::size_t n) {
#pragma GCC unroll 8
  for (std::size_t k = 0; k < n; ++k) store(dst[k], load(dst[k]) + inc[k]);
}

// Mutual exclusion for the rows of a shared model, so that a sample can read and write its rows with
// plain (vectorised) loads and stores. A sample takes the locks of the rows it touches, works on them
// and releases them; the lock's acquire and release order every row access of one sample after the
// accesses of the samples that held the lock before, so no access races. Rows map onto a bounded
// number of locks (row mod a power of two), each on a cache line of its own; rows that share a lock
// merely exclude one another. A table built inactive (one chunk, nothing concurrent) takes no lock
// and holds no memory.
//
// Deadlock freedom: a sample takes the locks of one table in ascending slot order (lock_pair,
// lock_sorted), and when it holds locks of several tables it takes them table by table in one fixed
// order for every sample of a trainer.
class RowLocks {
 public:
  // A lock word is 0 (free), 1 (held) or 2 (held, and a thread may sleep on it). A waiter spins a
  // little (a holder keeps a lock for one sample's arithmetic), then sleeps until the release, so a
  // holder that lost its core to another process is not waited for by burning the cores it needs.
  static void acquire_word(std::atomic<std::uint32_t>& h) {
    std::uint32_t c = 0;
    if (h.compare_exchange_strong(c, 1, std::memory_order_acquire, std::memory_order_relaxed)) return;
    for (int spin = 0; spin < 64; ++spin) {
      __builtin_ia32_pause();
      c = h.load(std::memory_order_relaxed);
      if (c == 0 && h.compare_exchange_weak(c, 1, std::memory_order_acquire, std::memory_order_relaxed)) return;
    }
    while (h.exchange(2, std::memory_order_acquire) != 0) h.wait(2, std::memory_order_relaxed);
  }
  static void release_word(std::atomic<std::uint32_t>& h) {
    if (h.exchange(0, std::memory_order_release) == 2) h.notify_one();
  }

  static constexpr std::size_t kMaxSlots = std::size_t{1} << 15;

  RowLocks(std::size_t rows, bool active) {
    if (!active || rows == 0) return;
    std::size_t n = 1;
    while (n < rows && n < kMaxSlots) n <<= 1;
    slots_ = std::unique_ptr<Slot[]>(new Slot[n]);
    mask_ = n - 1;
  }
  bool active() const { return slots_ != nullptr; }
  std::size_t slot(std::size_t row) const { return row & mask_; }

  void lock(std::size_t row) { acquire(slot(row)); }
  void unlock(std::size_t row) { release(slot(row)); }
  // Two rows of this table (possibly the same, possibly sharing a slot).
  void lock_pair(std::size_t a, std::size_t b) {
    std::size_t sa = slot(a), sb = slot(b);
    if (sa > sb) std::swap(sa, sb);
    acquire(sa);
    if (sb != sa) acquire(sb);
  }
  void unlock_pair(std::size_t a, std::size_t b) {
    const std::size_t sa = slot(a), sb = slot(b);
    release(sa);
    if (sb != sa) release(sb);
  }
  // Three rows of this table (any of them possibly the same, or sharing a slot).
  void lock_triple(std::size_t a, std::size_t b, std::size_t c) {
    std::size_t s[3];
    const std::size_t n = distinct_slots(a, b, c, s);
    for (std::size_t k = 0; k < n; ++k) acquire(s[k]);
  }
  void unlock_triple(std::size_t a, std::size_t b, std::size_t c) {
    std::size_t s[3];
    const std::size_t n = distinct_slots(a, b, c, s);
    for (std::size_t k = 0; k < n; ++k) release(s[k]);
  }
  // Asks for the lock's cache line ahead of taking it.
  void prefetch(std::size_t row) const {
    if (slots_) __builtin_prefetch(&slots_[slot(row)], 1, 3);
  }

 private:
  struct alignas(64) Slot {
    std::atomic<std::uint32_t> held{0};
  };

  // the distinct slots of three rows, ascending; returns their count
  std::size_t distinct_slots(std::size_t a, std::size_t b, std::size_t c, std::size_t* out) const {
    std::size_t x = slot(a), y = slot(b), z = slot(c);
    if (x > y) std::swap(x, y);
    if (y > z) std::swap(y, z);
    if (x > y) std::swap(x, y);
    std::size_t n = 0;
    out[n++] = x;
    if (y != x) out[n++] = y;
    if (z != y) out[n++] = z;
    return n;
  }

  void acquire(std::size_t s) { acquire_word(slots_[s].held); }
  void release(std::size_t s) { release_word(slots_[s].held); }

  std::unique_ptr<Slot[]> slots_;
  std::size_t mask_ = 0;
};

// A training copy of a row-major table of f-float rows, each followed by one more float (the row's
// bias) and, when concurrent chunks share the rows, the row's lock word: a row, its bias and its lock
// sit on cache lines of their own, so a sample fetches one block per row and concurrent chunks
// contend only for the rows they really share (separate bias arrays or lock tables would put
// several rows' biases or locks on one line, and every write there would take the line from the
// other cores). Lock words are only touched through RowLocks::acquire_word / release_word; the
// floats are plain, read and written under the lock (or by one chunk alone).
class PaddedRows {
 public:
  PaddedRows(std::size_t rows, std::size_t f, bool locked)
      : rows_(rows), f_(f), stride_(stride_for(f)), locked_(locked) {
    const std::size_t bytes = checked_mul(checked_mul(rows, stride_), sizeof(float));
    ensure_memory(bytes, "training rows");
    if (bytes == 0) return;
    storage_.reset(static_cast<std::byte*>(::operator new(bytes, std::align_val_t{64})));
    // the floats (implicitly created) start at 0; gigabytes are written in blocks with a check between
    cancel::in_blocks(bytes, kCopyFloats * sizeof(float),
                      [&](std::size_t b, std::size_t e) { std::memset(storage_.get() + b, 0, e - b); });
    if (locked_)
      cancel::in_blocks(rows_, cancel::Meter::kUnits, [&](std::size_t b, std::size_t e) {
        for (std::size_t r = b; r < e; ++r) new (lock_at(r)) std::atomic<std::uint32_t>(0);
      });
  }
  // Floats per row: f, the extra float and the lock word, rounded up to whole cache lines.
  static std::size_t stride_for(std::size_t f) { return checked_add(f, 2 + 15) & ~std::size_t{15}; }

  std::size_t stride() const { return stride_; }
  float* row(std::size_t r) { return reinterpret_cast<float*>(storage_.get()) + r * stride_; }
  const float* row(std::size_t r) const { return reinterpret_cast<const float*>(storage_.get()) + r * stride_; }
  void lock(std::size_t r) { RowLocks::acquire_word(*lock_at(r)); }
  void unlock(std::size_t r) { RowLocks::release_word(*lock_at(r)); }
  // Asks for the cache lines of row r (factors, extra float and lock) ahead of its use
  // (`exclusive`: see prefetch_write).
  void prefetch(std::size_t r, bool exclusive) const {
    const float* p = row(r);
    for (std::size_t k = 0; k < stride_; k += 16) prefetch_write(p + k, exclusive);
  }

  // Copies rows x f factors and one extra value per row in (copy_in) or out (copy_out). With f = 0
  // the factors are an empty buffer (no address at all), which memcpy may not be given even for
  // zero bytes: nothing is copied then.
  // A model of gigabytes (millions of factors) is copied in runs of about kCopyFloats with a check
  // between.
  void copy_in(std::span<const float> factors, std::span<const float> extra) {
    cancel::Meter stops{kCopyFloats};
    for (std::size_t r = 0; r < rows_; ++r) {
      if (f_ != 0) copy_checked(row(r), factors.data() + r * f_, stops);
      row(r)[f_] = extra[r];
    }
  }
  void copy_out(std::span<float> factors, std::span<float> extra) const {
    cancel::Meter stops{kCopyFloats};
    for (std::size_t r = 0; r < rows_; ++r) {
      if (f_ != 0) copy_checked(factors.data() + r * f_, row(r), stops);
      extra[r] = row(r)[f_];
    }
  }

 private:
  static constexpr std::size_t kCopyFloats = std::size_t{1} << 20;

  // f_ floats from src to dst, counted on stops before each run of at most kCopyFloats.
  void copy_checked(float* dst, const float* src, cancel::Meter& stops) const {
    for (std::size_t k = 0; k < f_; k += kCopyFloats) {
      const std::size_t len = std::min(kCopyFloats, f_ - k);
      stops.add(len + 1);
      std::memcpy(dst + k, src + k, len * sizeof(float));
    }
  }

  struct Free {
    void operator()(std::byte* p) const { ::operator delete(p, std::align_val_t{64}); }
  };
  std::atomic<std::uint32_t>* lock_at(std::size_t r) {
    return std::launder(
        reinterpret_cast<std::atomic<std::uint32_t>*>(storage_.get() + (r * stride_ + f_ + 1) * sizeof(float)));
  }

  std::size_t rows_, f_, stride_;
  bool locked_;
  std::unique_ptr<std::byte, Free> storage_;
};

// Holds the lock of one row of a table while in scope (nothing when the table is inactive).
class RowGuard {
 public:
  RowGuard(RowLocks& t, std::size_t row) : t_(t.active() ? &t : nullptr), row_(row) {
    if (t_) t_->lock(row_);
  }
  ~RowGuard() {
    if (t_) t_->unlock(row_);
  }
  RowGuard(const RowGuard&) = delete;
  RowGuard& operator=(const RowGuard&) = delete;

 private:
  RowLocks* t_;
  std::size_t row_;
};

// Dot product with eight partial sums: position 8c + j of every full block of eight adds its
// product to s_j, the tail adds to s0 in order, and the result is
// (((s0 + s1) + s2) + s3) + (((s4 + s5) + s6) + s7). Products are rounded before they are added.
inline float dot8(const float* a, const float* b, std::size_t k) {
  simd::v8 s{};
  std::size_t c = 0;
  for (; c + 8 <= k; c += 8) s = s + simd::load(a + c) * simd::load(b + c);
  float s0 = s[0];
  for (; c < k; ++c) s0 = s0 + a[c] * b[c];
  return (((s0 + s[1]) + s[2]) + s[3]) + (((s[4] + s[5]) + s[6]) + s[7]);
}

// A monotonic stopwatch reporting whole seconds plus nanoseconds / 1e9.
class Stopwatch {
 public:
  Stopwatch() : t0_(std::chrono::steady_clock::now()) {}
  double seconds() const {
    const auto d = std::chrono::steady_clock::now() - t0_;
    return fmt::seconds_from_nanos(
        static_cast<unsigned long long>(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count()));
  }

 private:
  std::chrono::steady_clock::time_point t0_;
};

// The trainers' progress table: the title, one count line, the factors line, the column header and
// the rule open it; one row per epoch "  {:>4} | <middle>{:>10.0} | {:>6.2}s"; the rule and the total
// time close it.
struct ProgressTable {
  std::string rule;  // the whole rule line, newline included

  // factors_extra: more of the factors line after "reg={}" (for example ", mu=...")
  void open(std::string_view title, const std::string& counts, std::uint64_t factors, float lr, float reg,
            std::string_view header, std::string_view factors_extra = {}) const {
    fmt::stdout_line(str_cat("  ", title, "\n"));
    fmt::stdout_line(str_cat("  ", counts, "\n"));
    fmt::stdout_line(str_cat("  Factors: ", factors, ", lr=", fmt::shortest(lr), ", reg=", fmt::shortest(reg),
                             factors_extra, "\n"));
    fmt::stdout_line(str_cat("  ", header, "\n"));
    fmt::stdout_line(rule);
  }
  // middle: the columns between the epoch number and the rate, each with its " | " separator
  void row(std::uint64_t epoch, std::string_view middle, double per_second, double seconds) const {
    fmt::stdout_line(str_cat("  ", fmt::right(std::to_string(epoch), 4), " | ", middle, fmt::fixed(per_second, 0, 10),
                             " | ", fmt::fixed(seconds, 2, 6), "s\n"));
  }
  void close(double total_seconds) const {
    fmt::stdout_line(rule);
    fmt::stdout_line(str_cat("  Total time: ", fmt::fixed(total_seconds, 1), "s\n"));
  }
};

inline std::string dash_rule(std::size_t n) { return "  " + std::string(n, '-') + "\n"; }

// Scratch rows of the chunks of an epoch: `rows` rows of f floats per chunk, each chunk's block on
// cache lines of its own.
class ChunkScratch {
 public:
  ChunkScratch(std::size_t n_chunks, std::size_t rows, std::size_t f)
      : stride_(checked_add(checked_mul(rows, f), 16) & ~std::size_t{15}),
        buf_(zeros(checked_mul(n_chunks, stride_), "per-chunk scratch rows")) {}
  float* operator[](std::size_t c) { return buf_.data() + c * stride_; }

 private:
  std::size_t stride_;
  std::vector<float> buf_;
};

// The epochs of a trainer that gives every pool worker one chunk of samples: epoch e runs
// chunk(c, state) for c = 0 .. n_chunks - 1 on the pool, state being chunk_state(seed, c, e), then
// after_epoch(e, seconds taken).
template <class Chunk, class After>
void run_epochs(std::uint64_t iterations, std::uint64_t seed, std::size_t n_chunks, Chunk&& chunk,
                After&& after_epoch) {
  for (std::uint64_t e = 0; e < iterations; ++e) {
    const Stopwatch epoch;
    pool::for_each_index(n_chunks, [&](std::size_t c) { chunk(c, chunk_state(seed, c, e)); });
    after_epoch(e, epoch.seconds());
  }
}

// The same with chunk c's scratch rows passed as a third argument.
template <class Chunk, class After>
void run_epochs(std::uint64_t iterations, std::uint64_t seed, std::size_t n_chunks, ChunkScratch& scratch,
                Chunk&& chunk, After&& after_epoch) {
  run_epochs(
      iterations, seed, n_chunks, [&](std::size_t c, std::uint64_t state) { chunk(c, state, scratch[c]); },
      after_epoch);
}

}  // namespace tolvex::sgd
