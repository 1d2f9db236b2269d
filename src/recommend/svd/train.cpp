// SVD and SVD++ training: lock-free parallel stochastic gradient descent on the shared model.
//
// Every shared model element is read and written through relaxed 32-bit atomics, so concurrent
// chunks may overwrite one another's updates but never tear a value. A sample first copies the rows
// it needs into task-local scratch, computes there (vectorisable), and stores the new values back.
#include <algorithm>
#include <cmath>
#include <utility>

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
  for (std::size_t i = order.size() - 1; i >= 1; --i) {
    const auto j = static_cast<std::size_t>(rng.next() % (static_cast<std::uint64_t>(i) + 1));
    std::swap(order[i], order[j]);
  }
}

// Checks the model arrays (factors and biases, and for SVD++ the implicit item factors) and the
// per-chunk scratch rows against the memory budget before any of them is allocated.
void ensure_model_fits(std::uint64_t n_users, std::uint64_t n_items, std::uint64_t factors, bool implicit) {
  const std::size_t f = static_cast<std::size_t>(factors);
  MemoryNeed need;
  need.add(checked_mul(checked_add(n_users, n_items), checked_add(f, 1)), sizeof(float));
  if (implicit) need.add(checked_mul(n_items, f), sizeof(float));
  need.add(checked_mul(pool::num_threads(), checked_mul(f, 3)), sizeof(float));
  need.ensure(implicit ? "SVD++ model" : "SVD model");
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

// Asks for the cache lines of a factor row ahead of its use (no access in the memory model's sense).
inline void prefetch_row(const float* row, std::size_t k) {
  for (std::size_t f = 0; f < k; f += 16) __builtin_prefetch(row + f, 1);
}

struct SvdShared {
  SvdModel& m;
  const std::vector<Triple>& t;
  std::size_t k;
  float mu, eta, lambda, eta_lambda;
};

// The SGD steps for the sample positions order[b, e), in order; returns the sum of squared errors.
// scratch holds 2k floats of this chunk.
float svd_sgd_chunk(const SvdShared& sh, std::span<const std::uint32_t> order, float* scratch) {
  const std::size_t k = sh.k;
  float* pu = scratch;
  float* qi = scratch + k;
  float* uf = sh.m.user_factors.data();
  float* itf = sh.m.item_factors.data();
  float* ub = sh.m.user_biases.data();
  float* ib = sh.m.item_biases.data();
  float sum = 0.0f;
  // samples are in random order: the record two steps ahead and the rows one step ahead are
  // requested early so their cache misses overlap the current sample's work
  constexpr std::size_t kAhead = 4;
  const std::size_t len = order.size();
  for (std::size_t p = 0; p < len; ++p) {
    if (p + 2 * kAhead < len) __builtin_prefetch(&sh.t[order[p + 2 * kAhead]]);
    if (p + kAhead < len) {
      const Triple& a = sh.t[order[p + kAhead]];
      prefetch_row(uf + std::size_t{a.user} * k, k);
      prefetch_row(itf + static_cast<std::size_t>(a.item) * k, k);
    }
    const Triple& tr = sh.t[order[p]];
    const std::size_t u = tr.user;
    const auto i = static_cast<std::size_t>(tr.item);
    const float r = tr.value;
    float* p_row = uf + u * k;
    float* q_row = itf + i * k;
    sgd::load_row(pu, p_row, k);
    sgd::load_row(qi, q_row, k);
    const float dot = dot8(pu, qi, k);
    const float err = r - (((sh.mu + load(ub[u])) + load(ib[i])) + dot);
    const float bu = load(ub[u]);
    store(ub[u], (err - sh.lambda * bu) * sh.eta + bu);
    const float bi = load(ib[i]);
    store(ib[i], (err - sh.lambda * bi) * sh.eta + bi);
    const float g = sh.eta * err, h = sh.eta_lambda;
    for (std::size_t f = 0; f < k; ++f) {
      const float p = pu[f], q = qi[f];
      pu[f] = (g * q + p) - h * p;
      qi[f] = (g * p + q) - h * q;
    }
    sgd::store_row(p_row, pu, k);
    sgd::store_row(q_row, qi, k);
    sum += err * err;
  }
  return sum;
}

}  // namespace

SvdModel svd_train(const Ratings& r, std::uint64_t n_users, std::uint64_t n_items, std::uint64_t factors,
                   float learning_rate, float regularization, std::uint64_t iterations, std::uint64_t seed,
                   bool verbose) {
  const std::size_t n = r.data.size();
  // rows are checked before the model is allocated, so a short indptr never costs a model's memory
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
  const SvdShared sh{m, triples, static_cast<std::size_t>(factors), m.global_mean, learning_rate, regularization,
                     learning_rate * regularization};
  if (iterations > 0) {
    const std::size_t threads = pool::num_threads();
    const std::size_t chunk = (n + threads - 1) / threads;
    std::vector<float> scratch;
    if (chunk != 0) scratch.resize(checked_mul(checked_mul((n + chunk - 1) / chunk, sh.k), 2));
    for (std::uint64_t e = 0; e < iterations; ++e) {
      const sgd::Stopwatch epoch;
      shuffle_epoch(order, seed, e);
      if (chunk == 0) panic("chunk_size must not be zero");
      const std::size_t n_chunks = (n + chunk - 1) / chunk;
      std::vector<float> sums(n_chunks, 0.0f);
      pool::for_each_chunk(n, chunk, [&](std::size_t c, std::size_t b, std::size_t end) {
        sums[c] = svd_sgd_chunk(sh, std::span<const std::uint32_t>(order).subspan(b, end - b),
                                scratch.data() + c * 2 * sh.k);
      });
      if (table.on()) {
        float total = 0.0f;
        for (float s : sums) total += s;
        const double rmse = std::sqrt(static_cast<double>(total) / static_cast<double>(n));
        table.row(e + 1, rmse, n, epoch);
      }
    }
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

  std::span<const std::int32_t> items(std::size_t u) const {
    return std::span<const std::int32_t>(indices).subspan(rows[u].first, rows[u].second - rows[u].first);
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

// All ratings of user u in row order. The user's row and bias belong to this task for the epoch;
// item rows, item biases and y rows are shared. scratch holds 4k floats.
void svdpp_sgd_user(const SvdppShared& sh, std::size_t u, float* scratch) {
  const std::size_t k = sh.k;
  float* s = scratch;
  float* qi = scratch + k;
  float* ps = scratch + 2 * k;
  const auto [b, e] = sh.r.rows[u];
  const std::span<const std::int32_t> items = sh.r.items(u);
  const float norm = sh.r.norms[u];
  float* y = sh.m.y_factors.data();
  float* p_row = sh.m.user_factors.data() + u * k;
  float* itf = sh.m.item_factors.data();
  float* ib = sh.m.item_biases.data();
  float& bu = sh.m.user_biases[u];
  const float h = sh.eta_lambda;
  implicit_sum(y, items, k, norm, s);
  for (std::size_t l = b; l < e; ++l) {
    const auto i = static_cast<std::size_t>(sh.r.indices[l]);
    const float r = sh.r.data[l];
    float* q_row = itf + i * k;
    for (std::size_t f = 0; f < k; ++f) {
      qi[f] = load(q_row[f]);
      ps[f] = p_row[f] + s[f];
    }
    const float dot = dot8(qi, ps, k);
    const float err = r - (dot + ((sh.mu + bu) + load(ib[i])));
    const float g = err * sh.eta;
    bu = (err - sh.lambda * bu) * sh.eta + bu;
    const float bi = load(ib[i]);
    store(ib[i], (err - sh.lambda * bi) * sh.eta + bi);
    for (std::size_t f = 0; f < k; ++f) {
      const float p = p_row[f], q = qi[f];
      qi[f] = (q + (s[f] + p) * g) - q * h;
      p_row[f] = (p + q * g) - p * h;
    }
    sgd::store_row(q_row, qi, k);
    if (norm > 0.0f && !items.empty()) {
      const float c = norm * g;
      for (const std::int32_t j : items) {
        float* yj = y + static_cast<std::size_t>(j) * k;
        for (std::size_t f = 0; f < k; ++f) {
          const float yv = load(yj[f]);
          const float d = qi[f] * c - h * yv;
          store(yj[f], yv + d);
          s[f] = d * norm + s[f];
        }
      }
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
  const ImplicitRows rows = implicit_rows(r, n_users, n_items, iterations > 0);
  ensure_model_fits(n_users, n_items, factors, true);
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
  for (std::uint64_t e = 0; e < iterations; ++e) {
    const sgd::Stopwatch epoch;
    shuffle_epoch(work, seed, e);
    pool::for_ranges(work.size(), 1, [&](std::size_t b, std::size_t end) {
      std::vector<float> scratch(3 * sh.k);
      for (std::size_t w = b; w < end; ++w) svdpp_sgd_user(sh, static_cast<std::size_t>(work[w]), scratch.data());
    });
    if (table.on()) {
      const double rmse = svdpp_rmse(sh, n_users);
      table.row(e + 1, rmse, n, epoch);
    }
  }
  table.close();
  return m;
}

}  // namespace tolvex::svd
