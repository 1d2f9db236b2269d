// SVD and SVD++ training: parallel stochastic gradient descent on the shared model.
//
// Concurrent chunks never race on a model element: a sample holds the locks of the rows it works on
// (the lock word inside an SVD training row, sgd::RowLocks for SVD++) and reads and writes them with
// plain vector loads and stores; the biases of a row go with its lock. Chunks still see one another's updates as they happen, in whatever interleaving
// the threads take. With one chunk nothing runs concurrently and no lock is taken, and the arithmetic
// is the same element by element.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>

#include "runtime/cancel.hpp"
#include "runtime/xorshift.hpp"
#include "runtime/errors.hpp"
#include "runtime/guard.hpp"
#include "runtime/format.hpp"
#include "runtime/pool.hpp"
#include "recommend/sgd/sgd.hpp"
#include "recommend/svd/svd.hpp"

namespace tolvex::svd {

namespace {

using sgd::dot8;
using sgd::load;
using sgd::store;

// A zero-filled rows x cols model array (MemoryError beyond the machine's memory).
std::vector<float> model_array(std::uint64_t rows, std::uint64_t cols) {
  return sgd::zeros(checked_mul(static_cast<std::size_t>(rows), static_cast<std::size_t>(cols)));
}

// Sum of all values in index order in double precision from -0.0, divided by n; 0 without values.
float global_mean(std::span<const float> data) {
  if (data.empty()) return 0.0f;
  double s = -0.0;
  for (float v : data) s += static_cast<double>(v);
  return static_cast<float>(s / static_cast<double>(data.size()));
}

// The epoch shuffle: state seed + 999 + epoch (zero replaced), i from the last index down to 1
// swapped with x mod (i + 1). Fewer than two entries are left alone.
template <class T>
void shuffle_epoch(std::vector<T>& order, std::uint64_t seed, std::uint64_t epoch) {
  if (order.size() < 2) return;
  const std::uint64_t s = seed + 999 + epoch;
  XorShift64 rng(sgd::nonzero_state(s));
  // The generator's values do not depend on the entries, so the partner of every swap is drawn
  // kAhead swaps early and its entry requested then: the random reads of the shuffle overlap
  // instead of waiting one after another. The swaps themselves run in the order above.
  constexpr std::size_t kAhead = 16;
  static_assert((kAhead & (kAhead - 1)) == 0);
  std::size_t ahead[kAhead];
  std::size_t next = order.size() - 1;  // the index whose partner is drawn next
  const auto draw = [&]() {
    const auto j = static_cast<std::size_t>(rng.next() % (static_cast<std::uint64_t>(next) + 1));
    __builtin_prefetch(&order[j], 1);
    --next;
    return j;
  };
  for (std::size_t q = 0; q < kAhead && next >= 1; ++q) ahead[q] = draw();
  std::size_t h = 0;
  for (std::size_t i = order.size() - 1; i >= 1; --i) {
    const std::size_t j = ahead[h];  // the partner of i, drawn kAhead swaps ago (or at the start)
    if (next >= 1) ahead[h] = draw();
    h = (h + 1) & (kAhead - 1);
    std::swap(order[i], order[j]);
  }
}

// Checks the model arrays (factors and biases, and for SVD++ the implicit item factors) and the
// per-chunk scratch rows against the memory budget before any of them is allocated. SVD++ prepares
// its rows with two tables over the item ids, freed before the model is allocated: its check comes
// before them and covers the larger of the two needs.
void ensure_model_fits(std::uint64_t n_users, std::uint64_t n_items, std::uint64_t factors, bool implicit) {
  const std::size_t f = static_cast<std::size_t>(factors);
  MemoryNeed need;
  need.add(checked_mul(checked_add(n_users, n_items), checked_add(f, 1)), sizeof(float));
  if (implicit) need.add(checked_mul(n_items, f), sizeof(float));
  need.add(checked_mul(pool::num_threads(), checked_mul(f, 3)), sizeof(float));
  // SVD trains on padded copies of the user and item rows
  if (!implicit) need.add(checked_mul(checked_add(n_users, n_items), sgd::PaddedRows::stride_for(f)), sizeof(float));
  MemoryNeed rows_need;  // implicit_rows: seen and where
  if (implicit) rows_need.add(static_cast<std::size_t>(n_items), sizeof(std::uint64_t) + sizeof(std::uint32_t));
  (rows_need.bytes() > need.bytes() ? rows_need : need).ensure(implicit ? "SVD++ model" : "SVD model");
}

void init_factors(SvdModel& m, std::uint64_t n_users, std::uint64_t n_items, std::uint64_t factors,
                  std::uint64_t seed) {
  const float scale = sgd::inv_sqrt_scale(factors);
  m.user_factors = model_array(n_users, factors);
  sgd::fill_uniform(m.user_factors, seed, scale);
  m.item_factors = model_array(n_items, factors);
  sgd::fill_uniform(m.item_factors, seed + 1, scale);
  m.user_biases = model_array(n_users, 1);
  m.item_biases = model_array(n_items, 1);
}

// Column id at position k, checked against n_items.
inline std::int32_t checked_item(std::span<const std::int32_t> indices, std::size_t k, std::uint64_t n_items) {
  const std::int32_t i = indices[k];
  if (i < 0 || static_cast<std::uint64_t>(i) >= n_items) [[unlikely]]
    panic_index(static_cast<std::size_t>(n_items), static_cast<std::size_t>(static_cast<std::int64_t>(i)));
  return i;
}

// The offsets of row u read as unsigned values (u, then u + 1, inside indptr).
inline std::pair<std::size_t, std::size_t> row_offsets(std::span<const std::int64_t> indptr, std::size_t u) {
  check_index(u, indptr.size());
  check_index(u + 1, indptr.size());
  return {static_cast<std::size_t>(static_cast<std::uint64_t>(indptr[u])),
          static_cast<std::size_t>(static_cast<std::uint64_t>(indptr[u + 1]))};
}

// The progress table of both trainers: RMSE, samples per second and the epoch time per row.
class ProgressTable {
 public:
  explicit ProgressTable(bool on) : on_(on) {}

  void open(const char* title, std::uint64_t n_users, std::uint64_t n_items, std::size_t n, std::uint64_t factors,
            float eta, float lambda, float mu) {
    if (!on_) return;
    table_.open(title, str_cat("Users: ", n_users, ", Items: ", n_items, ", Ratings: ", n), factors, eta, lambda,
                "ITER |     RMSE     | SAMPLES/s  | TIME", str_cat(", \xce\xbc=", fmt::fixed(mu, 4)));
    run_ = sgd::Stopwatch();
  }

  // The epoch's row; its time runs from the stopwatch started with the epoch.
  void row(std::uint64_t epoch, double rmse, std::size_t n, const sgd::Stopwatch& since) const {
    const double secs = since.seconds();
    table_.row(epoch, str_cat(fmt::fixed(rmse, 6, 12), " | "), static_cast<double>(n) / secs, secs);
  }

  void close() const {
    if (on_) table_.close(run_.seconds());
  }

  bool on() const { return on_; }

 private:
  bool on_;
  sgd::ProgressTable table_{sgd::dash_rule(48)};
  sgd::Stopwatch run_;
};

// ---------------------------------------------------------------------------------------------
// SVD

// (user, item, value) of every rating, in row order, one record per rating so a sample is one read.
// Only the first n triples can ever be sampled (sample positions run below n = |data|), so building
// stops there; every row is still checked.
struct Triple {
  std::uint32_t user;
  std::int32_t item;
  float value;
};

std::vector<Triple> build_triples(const Ratings& r, std::uint64_t n_users, std::uint64_t n_items) {
  const std::size_t n = r.data.size(), li = r.indices.size(), ld = r.data.size();
  if (n > UINT32_MAX) raise_overflow_error("more ratings than 32-bit sample positions can address");
  if (n_users > std::uint64_t{UINT32_MAX} + 1) raise_overflow_error("user ids do not fit 32 bits");
  std::vector<Triple> t;
  t.reserve(n);
  for (std::uint64_t u = 0; u < n_users; ++u) {
    const auto [s, e] = row_offsets(r.indptr, static_cast<std::size_t>(u));
    if (e <= s) continue;
    // positions read indices[k], then data[k]: the first one out of either array fails
    const std::size_t lim = li < ld ? li : ld;
    if (e > lim) {
      const std::size_t k0 = s > lim ? s : lim;
      panic_index(k0 >= li ? li : ld, k0);
    }
    const std::size_t take = std::min(e - s, n - t.size());
    for (std::size_t k = s; k < s + take; ++k)
      t.push_back({static_cast<std::uint32_t>(u), checked_item(r.indices, k, n_items), r.data[k]});
  }
  if (t.size() < n) panic_index(t.size(), t.size());
  return t;
}

struct SvdShared {
  const std::vector<Triple>& t;
  std::size_t k;
  float mu, eta, lambda, eta_lambda;
};

// The SGD steps for the sample positions `order`, in order; returns the sum of squared errors. The
// rows are the training copies: factors, then the bias. With Locked (several chunks at once) a sample
// holds the locks of its user row and item row (user first) while it reads and writes them; with one
// chunk nothing else runs and no lock is taken. Either way the arithmetic is the same, element by
// element.
template <bool Locked>
float svd_sgd_chunk(const SvdShared& sh, std::span<const std::uint32_t> order, sgd::PaddedRows& users,
                    sgd::PaddedRows& items) {
  const std::size_t k = sh.k;
  float sum = 0.0f;
  // samples are in random order: the record two steps ahead and the rows one step ahead are
  // requested early so their cache misses overlap the current sample's work
  constexpr std::size_t kAhead = 4;
  const std::size_t len = order.size();
  // rows another chunk may hold are asked for ready to be written
  const bool exclusive = Locked && sgd::has_prefetchw();
  // a chunk is an epoch's share of the ratings: it stops between runs of them, each about
  // kWorkPerCheck multiply-adds (the check stays out of the loop over a run's ratings)
  const std::size_t per_check = std::max<std::size_t>(1, sgd::kWorkPerCheck / (k + 16));
  for (std::size_t run = 0; run < len; run += per_check) {
    cancel_point();
    for (std::size_t p = run, run_end = std::min(len, run + per_check); p < run_end; ++p) {
      if (p + 2 * kAhead < len) __builtin_prefetch(&sh.t[order[p + 2 * kAhead]]);
      if (p + kAhead < len) {
        const Triple& a = sh.t[order[p + kAhead]];
        users.prefetch(a.user, exclusive);
        items.prefetch(static_cast<std::size_t>(a.item), exclusive);
      }
      const Triple& tr = sh.t[order[p]];
      const std::size_t u = tr.user;
      const auto i = static_cast<std::size_t>(tr.item);
      const float r = tr.value;
      float* p_row = users.row(u);
      float* q_row = items.row(i);
      if constexpr (Locked) {
        users.lock(u);
        items.lock(i);
      }
      float& ub = p_row[k];
      float& ib = q_row[k];
      const float dot = dot8(p_row, q_row, k);
      const float err = r - (((sh.mu + ub) + ib) + dot);
      const float bu = ub;
      ub = (err - sh.lambda * bu) * sh.eta + bu;
      const float bi = ib;
      ib = (err - sh.lambda * bi) * sh.eta + bi;
      const float g = sh.eta * err, h = sh.eta_lambda;
      const simd::v8 g8 = simd::splat(g), h8 = simd::splat(h);
      std::size_t f = 0;
      for (; f + 8 <= k; f += 8) {
        const simd::v8 pv = simd::load(p_row + f), qv = simd::load(q_row + f);
        simd::store(p_row + f, (g8 * qv + pv) - h8 * pv);
        simd::store(q_row + f, (g8 * pv + qv) - h8 * qv);
      }
      for (; f < k; ++f) {
        const float pv = p_row[f], qv = q_row[f];
        p_row[f] = (g * qv + pv) - h * pv;
        q_row[f] = (g * pv + qv) - h * qv;
      }
      if constexpr (Locked) {
        items.unlock(i);
        users.unlock(u);
      }
      sum += err * err;
    }
  }
  return sum;
}

}  // namespace

SvdModel svd_train(const Ratings& r, std::uint64_t n_users, std::uint64_t n_items, std::uint64_t factors,
                   float learning_rate, float regularization, std::uint64_t iterations, std::uint64_t seed,
                   bool verbose) {
  const std::size_t n = r.data.size();
  // rows are checked before the model is allocated, so a short indptr never costs a model's memory
  // (the triples are as many as the ratings given: nothing the counts size comes before the check)
  const std::vector<Triple> triples = build_triples(r, n_users, n_items);
  ensure_model_fits(n_users, n_items, factors, false);
  SvdModel m;
  m.global_mean = global_mean(r.data);
  init_factors(m, n_users, n_items, factors, seed);
  ProgressTable table(verbose);
  table.open("SVD (Funk SVD / Biased SGD Matrix Factorization)", n_users, n_items, n, factors, learning_rate,
             regularization, m.global_mean);

  std::vector<std::uint32_t> order(n);
  for (std::size_t t = 0; t < n; ++t) order[t] = static_cast<std::uint32_t>(t);
  const SvdShared sh{triples, static_cast<std::size_t>(factors), m.global_mean, learning_rate, regularization,
                     learning_rate * regularization};
  if (iterations > 0) {
    const std::size_t threads = pool::num_threads();
    const std::size_t chunk = (n + threads - 1) / threads;
    const bool locked = chunk != 0 && (n + chunk - 1) / chunk > 1;
    // the epochs work on training copies of the rows, each row's bias beside it (see PaddedRows)
    sgd::PaddedRows users(static_cast<std::size_t>(n_users), sh.k, locked);
    sgd::PaddedRows items(static_cast<std::size_t>(n_items), sh.k, locked);
    users.copy_in(m.user_factors, m.user_biases);
    items.copy_in(m.item_factors, m.item_biases);
    for (std::uint64_t e = 0; e < iterations; ++e) {
      const sgd::Stopwatch epoch;
      shuffle_epoch(order, seed, e);
      if (chunk == 0) panic("chunk_size must not be zero");
      const std::size_t n_chunks = (n + chunk - 1) / chunk;
      std::vector<float> sums(n_chunks, 0.0f);
      pool::for_each_chunk(n, chunk, [&](std::size_t c, std::size_t b, std::size_t end) {
        const auto part = std::span<const std::uint32_t>(order).subspan(b, end - b);
        sums[c] = locked ? svd_sgd_chunk<true>(sh, part, users, items) : svd_sgd_chunk<false>(sh, part, users, items);
      });
      if (table.on()) {
        float total = 0.0f;
        for (float s : sums) total += s;
        const double rmse = std::sqrt(static_cast<double>(total) / static_cast<double>(n));
        table.row(e + 1, rmse, n, epoch);
      }
    }
    users.copy_out(m.user_factors, m.user_biases);
    items.copy_out(m.item_factors, m.item_biases);
  }
  table.close();
  return m;
}

// ---------------------------------------------------------------------------------------------
// SVD++

namespace {

// The rows SVD++ trains on, in buffers of its own: training runs with the interpreter lock released,
// so the caller's arrays could change under it; every offset and id is checked once here and the
// copies are what the epochs read. Bounded by the input's size (overlapping rows share the copy).
struct ImplicitRows {
  std::vector<std::pair<std::size_t, std::size_t>> rows;  // per user: [start, end) of indices/data
  std::vector<std::int32_t> indices;
  std::vector<float> data;
  std::vector<float> norms;  // 1/sqrt|N(u)| in float32; 0 for an empty row
  // per user: the distinct ids of the row in first-occurrence order, and for every position of the
  // row the place of its id in that list (a repeated id shares its place)
  std::vector<std::size_t> distinct_start;  // n_users + 1 offsets into distinct
  std::vector<std::int32_t> distinct;
  std::vector<std::uint32_t> place;  // parallel to the rows' positions, from rows[u].first

  std::span<const std::int32_t> items(std::size_t u) const {
    return std::span<const std::int32_t>(indices).subspan(rows[u].first, rows[u].second - rows[u].first);
  }
  std::span<const std::int32_t> distinct_items(std::size_t u) const {
    return std::span<const std::int32_t>(distinct).subspan(distinct_start[u], distinct_start[u + 1] - distinct_start[u]);
  }
  std::span<const std::uint32_t> places(std::size_t u) const {
    return std::span<const std::uint32_t>(place).subspan(rows[u].first, rows[u].second - rows[u].first);
  }
};

// Every row must lie within indices (and, when the ratings will be read, within data) and every id
// below n_items.
ImplicitRows implicit_rows(const Ratings& r, std::uint64_t n_users, std::uint64_t n_items, bool reads_data) {
  const std::size_t li = r.indices.size(), ld = r.data.size();
  ImplicitRows out;
  for (std::uint64_t u = 0; u < n_users; ++u) {
    const auto [s, e] = row_offsets(r.indptr, static_cast<std::size_t>(u));
    check_range(s, e, li);
    if (reads_data && e > ld && e > s) panic_index(ld, s > ld ? s : ld);
    out.rows.emplace_back(s, e);
  }
  out.indices.assign(r.indices.begin(), r.indices.end());
  out.data.assign(r.data.begin(), r.data.end());
  out.norms.reserve(out.rows.size());
  for (const auto& [s, e] : out.rows) {
    for (std::size_t k = s; k < e; ++k) checked_item(out.indices, k, n_items);
    out.norms.push_back(e > s ? 1.0f / std::sqrt(static_cast<float>(e - s)) : 0.0f);
  }
  // distinct ids per row: seen[j] holds the row (plus one) that last met j and where[j] its place
  out.place.assign(li, 0);
  out.distinct_start.reserve(out.rows.size() + 1);
  out.distinct_start.push_back(0);
  std::vector<std::uint64_t> seen(static_cast<std::size_t>(n_items), 0);
  std::vector<std::uint32_t> where(static_cast<std::size_t>(n_items), 0);
  for (std::size_t u = 0; u < out.rows.size(); ++u) {
    const auto [s, e] = out.rows[u];
    const std::size_t first = out.distinct.size();
    for (std::size_t k = s; k < e; ++k) {
      const auto j = static_cast<std::size_t>(out.indices[k]);
      if (seen[j] != u + 1) {
        seen[j] = u + 1;
        where[j] = static_cast<std::uint32_t>(out.distinct.size() - first);
        out.distinct.push_back(out.indices[k]);
      }
      out.place[k] = where[j];
    }
    out.distinct_start.push_back(out.distinct.size());
  }
  return out;
}

struct SvdppShared {
  SvdppModel& m;
  const ImplicitRows& r;
  std::size_t k;
  float mu, eta, lambda, eta_lambda;
};

// s = norm * sum of the y rows of the user's items (zero when norm is 0).
void implicit_sum(float* y, std::span<const std::int32_t> items, std::size_t k, float norm, float* s) {
  for (std::size_t f = 0; f < k; ++f) s[f] = 0.0f;
  if (!(norm > 0.0f)) return;
  for (const std::int32_t j : items) {
    float* yj = y + static_cast<std::size_t>(j) * k;
    for (std::size_t f = 0; f < k; ++f) s[f] = s[f] + load(yj[f]);
  }
  for (std::size_t f = 0; f < k; ++f) s[f] = s[f] * norm;
}

// s = s + row, element by element
inline void add_into(float* s, const float* row, std::size_t k) {
  std::size_t f = 0;
  for (; f + 8 <= k; f += 8) simd::store(s + f, simd::load(s + f) + simd::load(row + f));
  for (; f < k; ++f) s[f] = s[f] + row[f];
}

// One y step on one row: d = q * c - h * y; y = y + d; s = d * norm + s.
inline void y_step(float* yj, const float* q, float* s, float c, float h, float norm, std::size_t k) {
  const simd::v8 c8 = simd::splat(c), h8 = simd::splat(h), n8 = simd::splat(norm);
  std::size_t f = 0;
  for (; f + 8 <= k; f += 8) {
    const simd::v8 yv = simd::load(yj + f);
    const simd::v8 d = simd::load(q + f) * c8 - h8 * yv;
    simd::store(yj + f, yv + d);
    simd::store(s + f, d * n8 + simd::load(s + f));
  }
  for (; f < k; ++f) {
    const float yv = yj[f];
    const float d = q[f] * c - h * yv;
    yj[f] = yv + d;
    s[f] = d * norm + s[f];
  }
}

// The y steps of one rating over every position t < nt (row_at(t) its y row) for the factors
// [f0, f0 + 8 NB + tail), tail < 8. Each factor's steps run in position order exactly as in y_step;
// only the loops are exchanged (factors outside, positions inside), so the s values of the block stay
// in registers across the positions.
template <int NB, class RowAt>
void y_steps_block(RowAt&& row_at, std::size_t nt, std::size_t f0, std::size_t tail, const float* q, float* s,
                   float c, float h, float norm) {
  typedef float v4 __attribute__((vector_size(16)));
  const simd::v8 c8 = simd::splat(c), h8 = simd::splat(h), n8 = simd::splat(norm);
  const v4 c4 = {c, c, c, c}, h4 = {h, h, h, h}, n4 = {norm, norm, norm, norm};
  simd::v8 sv[NB > 0 ? NB : 1], qv[NB > 0 ? NB : 1];
  for (int b = 0; b < NB; ++b) {
    sv[b] = simd::load(s + f0 + 8 * b);
    qv[b] = simd::load(q + f0 + 8 * b);
  }
  const std::size_t ft = f0 + 8 * NB;  // first tail factor
  const bool quad = tail >= 4;
  v4 s4{}, q4{};
  if (quad) {
    std::memcpy(&s4, s + ft, sizeof s4);
    std::memcpy(&q4, q + ft, sizeof q4);
  }
  const std::size_t f1 = ft + (quad ? 4 : 0), fe = ft + tail;
  for (std::size_t t = 0; t < nt; ++t) {
    float* y = row_at(t);
    for (int b = 0; b < NB; ++b) {
      const simd::v8 yv = simd::load(y + f0 + 8 * b);
      const simd::v8 d = qv[b] * c8 - h8 * yv;
      simd::store(y + f0 + 8 * b, yv + d);
      sv[b] = d * n8 + sv[b];
    }
    if (quad) {
      v4 yv;
      std::memcpy(&yv, y + ft, sizeof yv);
      const v4 d = q4 * c4 - h4 * yv;
      const v4 yn = yv + d;
      std::memcpy(y + ft, &yn, sizeof yn);
      s4 = d * n4 + s4;
    }
    for (std::size_t f = f1; f < fe; ++f) {
      const float yv = y[f];
      const float d = q[f] * c - h * yv;
      y[f] = yv + d;
      s[f] = d * norm + s[f];
    }
  }
  for (int b = 0; b < NB; ++b) simd::store(s + f0 + 8 * b, sv[b]);
  if (quad) std::memcpy(s + ft, &s4, sizeof s4);
}

// The y steps of one rating over every position, factor blocks of up to 32 at a time.
template <class RowAt>
void y_steps(RowAt&& row_at, std::size_t nt, const float* q, float* s, float c, float h, float norm, std::size_t k) {
  std::size_t f = 0;
  for (; k - f > 32; f += 32) y_steps_block<4>(row_at, nt, f, 0, q, s, c, h, norm);
  const std::size_t rest = k - f;
  switch (rest / 8) {
    case 0: y_steps_block<0>(row_at, nt, f, rest, q, s, c, h, norm); break;
    case 1: y_steps_block<1>(row_at, nt, f, rest - 8, q, s, c, h, norm); break;
    case 2: y_steps_block<2>(row_at, nt, f, rest - 16, q, s, c, h, norm); break;
    case 3: y_steps_block<3>(row_at, nt, f, rest - 24, q, s, c, h, norm); break;
    default: y_steps_block<4>(row_at, nt, f, 0, q, s, c, h, norm); break;
  }
}

// A user task's buffers: s, the item row, p + s, and the task's copies of the user's y rows (their
// values at the start of the task too when chunks run concurrently).
struct UserScratch {
  std::vector<float> s, qi, ps, y, y0;
  explicit UserScratch(std::size_t k) : s(k), qi(k), ps(k) {}
};

// The y rows of a user up to this many floats are copied for the task; longer lists work on the
// shared rows, so a task never holds a copy the size of the model.
constexpr std::size_t kMaxYCopy = std::size_t{1} << 20;

// All ratings of user u in row order. The user's row and bias belong to this task for the epoch.
// The task works on its own copies of the y rows of N(u) (one per distinct item, so a repeated item
// sees its own earlier updates) and merges them back at the end: with one chunk the copies are
// stored back, which is exactly the result of updating the shared rows in place since nothing else
// runs; with concurrent chunks (Locked) each row gets the task's change added under the row's lock,
// so no update of another task is overwritten. Item rows and biases are taken under the item lock
// for each rating.
template <bool Locked>
void svdpp_sgd_user(const SvdppShared& sh, std::size_t u, UserScratch& w, sgd::RowLocks& item_locks,
                    sgd::RowLocks& y_locks) {
  const std::size_t k = sh.k;
  float* s = w.s.data();
  float* qi = w.qi.data();
  float* ps = w.ps.data();
  const auto [b, e] = sh.r.rows[u];
  const std::span<const std::int32_t> items = sh.r.items(u);
  const std::span<const std::int32_t> distinct = sh.r.distinct_items(u);
  const std::span<const std::uint32_t> places = sh.r.places(u);
  const float norm = sh.r.norms[u];
  float* y = sh.m.y_factors.data();
  float* p_row = sh.m.user_factors.data() + u * k;
  float* itf = sh.m.item_factors.data();
  float* ib = sh.m.item_biases.data();
  float& bu = sh.m.user_biases[u];
  const float h = sh.eta_lambda;

  const bool copy = distinct.size() <= kMaxYCopy / (k > 0 ? k : 1);
  if (copy) {
    w.y.resize(distinct.size() * k);
    if (Locked) w.y0.resize(distinct.size() * k);
    for (std::size_t d = 0; d < distinct.size(); ++d) {
      const float* src = y + static_cast<std::size_t>(distinct[d]) * k;
      const sgd::RowGuard g(y_locks, static_cast<std::size_t>(distinct[d]));
      std::copy(src, src + k, w.y.data() + d * k);
      if (Locked) std::copy(src, src + k, w.y0.data() + d * k);
    }
  }
  // the y row of position t of the row, and whether it is the shared one (locked when Locked)
  auto row_at = [&](std::size_t t) -> float* {
    return copy ? w.y.data() + std::size_t{places[t]} * k : y + static_cast<std::size_t>(items[t]) * k;
  };
  const bool shared_rows = Locked && !copy;

  std::fill(s, s + k, 0.0f);
  if (norm > 0.0f) {
    for (std::size_t t = 0; t < items.size(); ++t) {
      if (shared_rows) y_locks.lock(static_cast<std::size_t>(items[t]));
      add_into(s, row_at(t), k);
      if (shared_rows) y_locks.unlock(static_cast<std::size_t>(items[t]));
    }
    for (std::size_t f = 0; f < k; ++f) s[f] = s[f] * norm;
  }
  // every rating of the row steps the y rows of the whole row: a long row stops between ratings
  // (where no lock is held)
  cancel::Meter stops{sgd::kWorkPerCheck};
  for (std::size_t l = b; l < e; ++l) {
    stops.add((items.size() + 1) * k + 16);
    const auto i = static_cast<std::size_t>(sh.r.indices[l]);
    const float r = sh.r.data[l];
    float* q_row = itf + i * k;
    if constexpr (Locked) item_locks.lock(i);
    for (std::size_t f = 0; f < k; ++f) ps[f] = p_row[f] + s[f];
    const float dot = dot8(q_row, ps, k);
    const float err = r - (dot + ((sh.mu + bu) + ib[i]));
    const float g = err * sh.eta;
    bu = (err - sh.lambda * bu) * sh.eta + bu;
    const float bi = ib[i];
    ib[i] = (err - sh.lambda * bi) * sh.eta + bi;
    const simd::v8 g8 = simd::splat(g), h8 = simd::splat(h);
    std::size_t f = 0;
    for (; f + 8 <= k; f += 8) {
      const simd::v8 p = simd::load(p_row + f), q = simd::load(q_row + f);
      const simd::v8 qn = (q + (simd::load(s + f) + p) * g8) - q * h8;
      simd::store(q_row + f, qn);
      simd::store(qi + f, qn);
      simd::store(p_row + f, (p + q * g8) - p * h8);
    }
    for (; f < k; ++f) {
      const float p = p_row[f], q = q_row[f];
      q_row[f] = qi[f] = (q + (s[f] + p) * g) - q * h;
      p_row[f] = (p + q * g) - p * h;
    }
    if constexpr (Locked) item_locks.unlock(i);
    if (norm > 0.0f && !items.empty()) {
      const float c = norm * g;
      if (shared_rows) {  // row by row, each under its lock
        for (std::size_t t = 0; t < items.size(); ++t) {
          const sgd::RowGuard guard(y_locks, static_cast<std::size_t>(items[t]));
          y_step(row_at(t), qi, s, c, h, norm, k);
        }
      } else {
        y_steps(row_at, items.size(), qi, s, c, h, norm, k);
      }
    }
  }
  if (!copy) return;
  for (std::size_t d = 0; d < distinct.size(); ++d) {
    float* dst = y + static_cast<std::size_t>(distinct[d]) * k;
    const float* mine = w.y.data() + d * k;
    if constexpr (Locked) {
      const float* start = w.y0.data() + d * k;
      const sgd::RowGuard g(y_locks, static_cast<std::size_t>(distinct[d]));
      for (std::size_t f = 0; f < k; ++f) dst[f] = dst[f] + (mine[f] - start[f]);
    } else {
      std::copy(mine, mine + k, dst);
    }
  }
}

// The model's RMSE over every rating as it stands (calling thread; changes nothing).
double svdpp_rmse(const SvdppShared& sh, std::uint64_t n_users) {
  const std::size_t k = sh.k;
  std::vector<float> scratch(2 * k);
  float* s = scratch.data();
  float* ps = s + k;
  double acc = 0.0;
  for (std::size_t u = 0; u < n_users; ++u) {
    const auto [b, e] = sh.r.rows[u];
    if (e <= b) continue;
    implicit_sum(sh.m.y_factors.data(), sh.r.items(u), k, sh.r.norms[u], s);
    const float* p_row = sh.m.user_factors.data() + u * k;
    for (std::size_t f = 0; f < k; ++f) ps[f] = s[f] + p_row[f];
    const float bu = sh.m.user_biases[u];
    for (std::size_t l = b; l < e; ++l) {
      const auto i = static_cast<std::size_t>(sh.r.indices[l]);
      const float dot = dot8(sh.m.item_factors.data() + i * k, ps, k);
      const float err = sh.r.data[l] - (dot + ((bu + sh.mu) + sh.m.item_biases[i]));
      acc += static_cast<double>(err) * static_cast<double>(err);
    }
  }
  return std::sqrt(acc / static_cast<double>(sh.r.data.size()));
}

}  // namespace

SvdppModel svdpp_train(const Ratings& r, std::uint64_t n_users, std::uint64_t n_items, std::uint64_t factors,
                       float learning_rate, float regularization, std::uint64_t iterations, std::uint64_t seed,
                       bool verbose) {
  const std::size_t n = r.data.size();
  // the memory check first: the rows' tables over the item ids are sized by n_items
  ensure_model_fits(n_users, n_items, factors, true);
  const ImplicitRows rows = implicit_rows(r, n_users, n_items, iterations > 0);
  SvdppModel m;
  m.global_mean = global_mean(rows.data);
  init_factors(m, n_users, n_items, factors, seed);
  m.y_factors = model_array(n_items, factors);
  sgd::fill_uniform(m.y_factors, seed + 2, sgd::inv_sqrt_scale(factors));
  ProgressTable table(verbose);
  table.open("SVD++ (Varle 2008)", n_users, n_items, n, factors, learning_rate, regularization, m.global_mean);

  std::vector<std::uint64_t> work;
  for (std::size_t u = 0; u < rows.norms.size(); ++u)
    if (rows.norms[u] > 0.0f) work.push_back(u);
  const SvdppShared sh{m, rows, static_cast<std::size_t>(factors), m.global_mean, learning_rate, regularization,
                       learning_rate * regularization};
  // with one thread the users run one after another on the calling thread, without locks
  const bool locked = pool::num_threads() > 1 && work.size() > 1;
  sgd::RowLocks item_locks(static_cast<std::size_t>(n_items), locked);
  sgd::RowLocks y_locks(static_cast<std::size_t>(n_items), locked);
  for (std::uint64_t e = 0; e < iterations; ++e) {
    const sgd::Stopwatch epoch;
    shuffle_epoch(work, seed, e);
    if (locked) {
      pool::for_ranges(work.size(), 1, [&](std::size_t b, std::size_t end) {
        UserScratch w(sh.k);
        for (std::size_t t = b; t < end; ++t) {
          cancel_point();  // between users: no lock is held
          svdpp_sgd_user<true>(sh, static_cast<std::size_t>(work[t]), w, item_locks, y_locks);
        }
      });
    } else {
      UserScratch w(sh.k);
      for (const std::uint64_t u : work) {
        cancel_point();
        svdpp_sgd_user<false>(sh, static_cast<std::size_t>(u), w, item_locks, y_locks);
      }
    }
    if (table.on()) {
      const double rmse = svdpp_rmse(sh, n_users);
      table.row(e + 1, rmse, n, epoch);
    }
  }
  table.close();
  return m;
}

}  // namespace tolvex::svd
