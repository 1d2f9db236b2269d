#include "recommend/bpr/bpr.hpp"

#include "runtime/xorshift.hpp"
#include "runtime/errors.hpp"
#include "runtime/guard.hpp"
#include "runtime/pool.hpp"
#include "recommend/sgd/sgd.hpp"

namespace tolvex::bpr {
namespace {

struct Problem {
  std::span<const std::int64_t> indptr;
  std::span<const std::int32_t> indices;
  std::uint64_t n_users, n_items;
  std::size_t f;
  float lr, reg;
  float* p;  // user factors
  float* q;  // item factors
};

// Is id in the sorted row?
bool row_contains(const std::int32_t* row, std::size_t len, std::int32_t id) {
  std::size_t lo = 0, hi = len;
  while (lo < hi) {
    const std::size_t mid = lo + (hi - lo) / 2;
    if (row[mid] < id) lo = mid + 1;
    else hi = mid;
  }
  return lo < len && row[lo] == id;
}

// One sampled triple: user, positive item, negative item.
struct Triple {
  std::uint64_t u, i, j;
};

// Draws the next sample from rng; false when the drawn user has no interactions (one draw only).
// Reads only the interaction arrays, never the factors, so samples can be drawn ahead of their updates.
template <class Rng>
bool draw(const Problem& pb, Rng& rng, Triple& t, cancel::Meter& stops) {
  if (pb.n_users == 0) panic_rem_zero();
  const std::uint64_t u = rng.next() % pb.n_users;
  check_index(u, pb.indptr.size());
  check_index(u + 1, pb.indptr.size());
  const auto start = static_cast<std::uint64_t>(pb.indptr[u]);
  const auto end = static_cast<std::uint64_t>(pb.indptr[u + 1]);
  if (start == end) return false;
  const std::uint64_t pos = start + rng.next() % (end - start);
  check_index(pos, pb.indices.size());
  const std::int32_t pos_id = pb.indices[pos];
  if (pb.n_items == 0) panic_rem_zero();
  std::uint64_t j = rng.next() % pb.n_items;
  check_range(start, end, pb.indices.size());
  const std::int32_t* row = pb.indices.data() + start;
  const std::size_t len = end - start;
  // each draw scans the row, counted before the scan: a user of a hundred thousand items stops
  // between the scans of one sample
  for (int redraw = 0; redraw < 10 && (stops.add(len), row_contains(row, len, static_cast<std::int32_t>(j)));
       ++redraw)
    j = rng.next() % pb.n_items;
  const auto i = static_cast<std::uint64_t>(static_cast<std::int64_t>(pos_id));
  if (pos_id < 0 || i >= pb.n_items) panic_index(pb.n_items, i);
  t = {u, i, j};
  return true;
}

// Asks for the cache lines of a row of f floats ahead of its update (for writing).
void prefetch_row(const float* row, std::size_t f) {
  const auto first = reinterpret_cast<std::uintptr_t>(row) & ~std::uintptr_t{63};
  const auto last = reinterpret_cast<std::uintptr_t>(row + f);
  for (std::uintptr_t a = first; a < last; a += 64) __builtin_prefetch(reinterpret_cast<const void*>(a), 1, 3);
}

// One gradient step on the factors for triple t, read and written in place. With Locked (several
// chunks at once) the step holds the user row's lock, then the item rows' locks; with one chunk
// nothing else runs and no lock is taken. Every new value comes from the values read before any
// write; user, positive, negative are written in that order, so when the negative is the positive
// its value is the one that remains.
template <bool Locked>
void update(const Problem& pb, const Triple& t, sgd::RowLocks& users, sgd::RowLocks& items) {
  const std::size_t f = pb.f;
  float* const pu = pb.p + t.u * f;
  float* const qi = pb.q + t.i * f;
  float* const qj = pb.q + t.j * f;
  if constexpr (Locked) {
    users.lock(t.u);
    items.lock_pair(t.i, t.j);
  }
  const float x = sgd::dot8(pu, qi, f) - sgd::dot8(pu, qj, f);
  const float g = 1.0f - sgd::fast_sigmoid(x);
  const float a = g * pb.lr;
  const float b = pb.reg * pb.lr;
  const simd::v8 a8 = simd::splat(a), b8 = simd::splat(b);
  std::size_t k = 0;
  for (; k + 8 <= f; k += 8) {  // rows are the same row or apart, so blocks of 8 keep that order
    const simd::v8 p = simd::load(pu + k), vi = simd::load(qi + k), vj = simd::load(qj + k);
    simd::store(pu + k, (p + (vi - vj) * a8) - b8 * p);
    simd::store(qi + k, (vi + a8 * p) - b8 * vi);
    simd::store(qj + k, (vj - a8 * p) - b8 * vj);
  }
  for (; k < f; ++k) {
    const float p = pu[k], vi = qi[k], vj = qj[k];
    pu[k] = (p + (vi - vj) * a) - b * p;
    qi[k] = (vi + a * p) - b * vi;
    qj[k] = (vj - a * p) - b * vj;
  }
  if constexpr (Locked) {
    items.unlock_pair(t.i, t.j);
    users.unlock(t.u);
  }
}

// Samples drawn ahead of the update in progress. The updates are random row reads bound by memory
// latency; drawing a few samples ahead lets their rows arrive while earlier samples are updated.
constexpr std::size_t kAhead = 8;

// The draws themselves wait on random reads of the offsets and the ids. The generator's values do
// not depend on the data, only how many a sample takes does (three, unless the user has no
// interactions or a negative is redrawn). The next values of the stream are therefore kept in a
// ring, and the values that sample s + k would take if every sample took three name its user and
// positive: their offsets are fetched kFar samples ahead, their ids kNear samples ahead. A wrong
// guess only costs a fetch and is right again as soon as the samples take three values again.
// The guesses only prefetch, they never decide anything.
constexpr std::size_t kNear = 8, kFar = 16;

// The generator with its next kRing values computed ahead: next() returns exactly the values of
// the generator, in order.
class LookaheadRng {
 public:
  static constexpr std::size_t kRing = 64;  // a power of two above 3 * kFar + 1
  static_assert(3 * kFar + 1 < kRing && (kRing & (kRing - 1)) == 0);

  explicit LookaheadRng(std::uint64_t state) : gen_(state) {
    for (auto& v : ring_) v = gen_.next();
  }
  std::uint64_t next() {
    const std::uint64_t v = ring_[head_];
    ring_[head_] = gen_.next();
    head_ = (head_ + 1) & (kRing - 1);
    return v;
  }
  // The value that the (k+1)-th call of next() from now will return, k < kRing.
  std::uint64_t peek(std::size_t k) const { return ring_[(head_ + k) & (kRing - 1)]; }

 private:
  XorShift64 gen_;
  std::uint64_t ring_[kRing];
  std::size_t head_ = 0;
};

// Prefetches the offsets of the sample kFar ahead and the ids of the sample kNear ahead.
void scout(const Problem& pb, const LookaheadRng& rng) {
  const std::uint64_t uf = rng.peek(3 * kFar) % pb.n_users;
  if (uf < pb.indptr.size()) __builtin_prefetch(pb.indptr.data() + uf, 0, 3);
  const std::uint64_t un = rng.peek(3 * kNear) % pb.n_users;
  if (un + 1 >= pb.indptr.size()) return;
  const auto start = static_cast<std::uint64_t>(pb.indptr[un]);
  const auto end = static_cast<std::uint64_t>(pb.indptr[un + 1]);
  if (start >= end || end > pb.indices.size()) return;
  const std::int32_t* ids = pb.indices.data();
  __builtin_prefetch(ids + start + rng.peek(3 * kNear + 1) % (end - start), 0, 3);  // the positive
  __builtin_prefetch(ids + start + (end - start) / 2, 0, 3);  // the first probe of the negative test
}

// K samples with the chunk's generator, updating the shared factors in place. Samples are drawn in
// generator order and updated in the same order, each update reading the factors as the earlier
// updates left them.
template <bool Locked>
void run_chunk(const Problem& pb, std::uint64_t state, std::uint64_t k_samples, sgd::RowLocks& users,
               sgd::RowLocks& items) {
  LookaheadRng rng(state);
  Triple ring[kAhead];
  std::size_t head = 0, queued = 0;
  cancel::Meter stops{sgd::kWorkPerCheck};  // a chunk is an epoch's share of the samples: it stops between them
  for (std::uint64_t s = 0; s < k_samples; ++s) {
    stops.add(pb.f + 16);
    Triple t;
    const bool drawn = draw(pb, rng, t, stops);
    if (pb.n_users > 0) scout(pb, rng);
    if (!drawn) continue;
    prefetch_row(pb.p + t.u * pb.f, pb.f);
    prefetch_row(pb.q + t.i * pb.f, pb.f);
    prefetch_row(pb.q + t.j * pb.f, pb.f);
    if constexpr (Locked) {
      users.prefetch(t.u);
      items.prefetch(t.i);
      items.prefetch(t.j);
    }
    if (queued == kAhead) {
      update<Locked>(pb, ring[head], users, items);
      ring[head] = t;
      head = (head + 1) % kAhead;
    } else {
      ring[(head + queued++) % kAhead] = t;
    }
  }
  for (; queued > 0; --queued, head = (head + 1) % kAhead) update<Locked>(pb, ring[head], users, items);
}

}  // namespace

Factors bpr_train(std::span<const std::int64_t> indptr, std::span<const std::int32_t> indices, std::uint64_t n_users,
                  std::uint64_t n_items, std::uint64_t factors, float learning_rate, float regularization,
                  std::uint64_t iterations, std::uint64_t seed, bool verbose) {
  const auto f = static_cast<std::size_t>(factors);
  const std::size_t n_chunks = pool::num_threads();
  // Input that is certain to fail, or to sample for an unbounded time, is refused before the model
  // is allocated: when samples are drawn, every user must have a row, and the samples an epoch asks
  // for (the last offset) must be interactions that exist.
  if (indptr.empty()) panic_unwrap_none();
  const auto nnz = static_cast<std::uint64_t>(indptr.back());
  if (iterations > 0 && nnz / n_chunks > 0) {
    if (n_users == 0) panic_rem_zero();
    check_index(n_users, indptr.size());
    if (nnz > indices.size()) panic_range(0, nnz, indices.size());
  }
  MemoryNeed()
      .add(checked_add(checked_mul(n_users, f), checked_mul(n_items, f)), sizeof(float))
      .add(checked_mul(n_chunks, checked_add(checked_mul(3, f), 16)), sizeof(float))
      .ensure("BPR factor matrices");
  Factors m;
  m.user = sgd::zeros(checked_mul(n_users, f));
  m.item = sgd::zeros(checked_mul(n_items, f));
  const float scale = sgd::inv_sqrt_scale(factors);
  sgd::fill_uniform(m.user, seed, scale);
  sgd::fill_uniform(m.item, seed + 1, scale);

  const sgd::ProgressTable table{sgd::dash_rule(38)};
  if (verbose)
    table.open("BPR (Bayesian Personalized Ranking)",
               str_cat("Users: ", n_users, ", Items: ", n_items, ", Interactions: ", nnz), factors, learning_rate,
               regularization, "ITER |  SAMPLES/s | TIME");
  const sgd::Stopwatch total;
  const std::uint64_t k_samples = nnz / n_chunks;
  const bool locked = n_chunks > 1;
  sgd::RowLocks user_locks(static_cast<std::size_t>(n_users), locked);
  sgd::RowLocks item_locks(static_cast<std::size_t>(n_items), locked);
  const Problem pb{indptr, indices, n_users, n_items, f, learning_rate, regularization, m.user.data(), m.item.data()};
  // A draw that lands on an empty row does nothing. When every row that can be drawn is empty, an
  // epoch changes nothing however many samples the last offset asks for, so it is not run (a
  // malformed last offset would otherwise keep the pool busy for an unbounded time).
  bool any_row = n_users == 0 || n_users >= indptr.size();  // such draws panic
  for (std::uint64_t u = 0; !any_row && u < n_users; ++u) any_row = indptr[u] != indptr[u + 1];
  sgd::run_epochs(
      iterations, seed, n_chunks,
      [&](std::size_t, std::uint64_t state) {
        if (k_samples == 0 || !any_row) return;
        if (locked) run_chunk<true>(pb, state, k_samples, user_locks, item_locks);
        else run_chunk<false>(pb, state, k_samples, user_locks, item_locks);
      },
      [&](std::uint64_t e, double t) {
        if (verbose) table.row(e + 1, "", static_cast<double>(nnz) / t, t);
      });
  if (verbose) table.close(total.seconds());
  return m;
}

}  // namespace tolvex::bpr
