// LightGCN propagation, the BPR gradient pass and the Adam training loop.
#include "recommend/lightgcn/lightgcn.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>

#include "runtime/xorshift.hpp"
#include "runtime/errors.hpp"
#include "runtime/guard.hpp"
#include "runtime/format.hpp"
#include "runtime/pool.hpp"
#include "runtime/simd.hpp"

#if defined(__AVX__)
#include <immintrin.h>
#endif

namespace tolvex::lightgcn {
namespace {

using simd::v8;

constexpr std::uint64_t kZeroSeedState = 0x0BAD5EED;
constexpr std::size_t kTasksPerThread = 8;  // propagation tasks per pool thread
constexpr std::size_t kMinTaskCost = 256;    // entries plus rows of one propagation task, at least
constexpr std::size_t kElementGrain = 8192;  // elements per Adam task, at least
constexpr std::size_t kPrefetch = 4;         // neighbour rows fetched ahead of the one being added

// A float buffer of rows x cols values, checked for size ("capacity overflow" when the byte count
// cannot be represented); zero-filled.
std::vector<float> float_buffer(std::size_t rows, std::size_t cols) {
  const std::size_t n = checked_mul(rows, cols);
  if (n > static_cast<std::size_t>(std::numeric_limits<std::int64_t>::max()) / sizeof(float))
    panic_capacity_overflow();
  return std::vector<float>(n, 0.0f);
}

// The two offsets of row r (r + 1 read first), as unsigned values: a negative offset reads as a huge
// one and fails the range check of the caller.
inline std::pair<std::uint64_t, std::uint64_t> row_offsets(std::span<const std::int64_t> indptr, std::size_t r) {
  check_index(r + 1, indptr.size());
  const auto e = static_cast<std::uint64_t>(indptr[r + 1]);
  const auto s = static_cast<std::uint64_t>(indptr[r]);
  return {s, e};
}

// indptr must hold n_rows + 1 offsets; the first missing one is reported as a read would.
void check_offsets_len(std::span<const std::int64_t> indptr, std::uint64_t n_rows) {
  if (n_rows > 0 && n_rows >= indptr.size()) panic_index(indptr.size(), indptr.empty() ? 1 : indptr.size());
}

// Row degrees: indptr[r + 1] - indptr[r] in wrapping signed 64-bit arithmetic, as float32.
std::vector<float> degrees(std::span<const std::int64_t> indptr, std::uint64_t n_rows) {
  check_offsets_len(indptr, n_rows);
  std::vector<float> d(static_cast<std::size_t>(n_rows));
  for (std::size_t r = 0; r < d.size(); ++r) {
    const auto [s, e] = row_offsets(indptr, r);
    d[r] = static_cast<float>(static_cast<std::int64_t>(e - s));
  }
  return d;
}

std::vector<float> weights(std::span<const float> deg) {
  std::vector<float> w(deg.size());
  for (std::size_t i = 0; i < deg.size(); ++i) w[i] = deg[i] > 0.0f ? 1.0f / std::sqrt(deg[i]) : 0.0f;
  return w;
}

// A neighbour id as a row of the other side (negative ids read as huge unsigned ones).
inline std::size_t neighbour(std::int32_t id, std::uint64_t n_other) {
  const auto u = static_cast<std::uint64_t>(static_cast<std::int64_t>(id));
  if (u >= n_other) [[unlikely]]
    panic_index(static_cast<std::size_t>(n_other), static_cast<std::size_t>(u));
  return static_cast<std::size_t>(u);
}

struct Edge {
  std::size_t row;  // neighbour row of the other side
  float c;          // w_other[row] * w_self
};

// out[d0 .. d0 + 8*NV) = sum over the edges, in order, of cur[row][d] * c: each element starts at +0
// (or, resuming a row given in parts, at what out holds) and takes one multiply and one add per edge
// (never fused).
template <int NV>
inline void panel(const Edge* e, std::size_t n, const float* cur, std::size_t f, std::size_t d0, float* out,
                  bool resume) {
  v8 acc[NV];
  for (int k = 0; k < NV; ++k) acc[k] = resume ? simd::load(out + d0 + 8 * k) : simd::splat(0.0f);
  for (std::size_t q = 0; q < n; ++q) {
    if (q + kPrefetch < n) {
      const char* ahead = reinterpret_cast<const char*>(cur + e[q + kPrefetch].row * f + d0);
      for (int k = 0; k < NV; k += 2) __builtin_prefetch(ahead + 32 * k);
    }
    const float* x = cur + e[q].row * f + d0;
    const v8 c = simd::splat(e[q].c);
    for (int k = 0; k < NV; ++k) acc[k] = acc[k] + simd::load(x + 8 * k) * c;
  }
  for (int k = 0; k < NV; ++k) simd::store(out + d0 + 8 * k, acc[k]);
}

void combine_row(const Edge* e, std::size_t n, const float* cur, std::size_t f, float* out, bool resume) {
  std::size_t d0 = 0;
  for (; d0 + 64 <= f; d0 += 64) panel<8>(e, n, cur, f, d0, out, resume);
  switch ((f - d0) / 8) {
    case 7: panel<7>(e, n, cur, f, d0, out, resume); break;
    case 6: panel<6>(e, n, cur, f, d0, out, resume); break;
    case 5: panel<5>(e, n, cur, f, d0, out, resume); break;
    case 4: panel<4>(e, n, cur, f, d0, out, resume); break;
    case 3: panel<3>(e, n, cur, f, d0, out, resume); break;
    case 2: panel<2>(e, n, cur, f, d0, out, resume); break;
    case 1: panel<1>(e, n, cur, f, d0, out, resume); break;
    default: break;
  }
  d0 += (f - d0) / 8 * 8;
  if (d0 == f) return;
  float t[8] = {};
  const std::size_t r = f - d0;
  if (resume) std::copy(out + d0, out + f, t);
  for (std::size_t q = 0; q < n; ++q) {
    const float* x = cur + e[q].row * f + d0;
    for (std::size_t d = 0; d < r; ++d) t[d] = t[d] + x[d] * e[q].c;
  }
  std::copy(t, t + r, out + d0);
}

// One side of the propagation, as the loops see it.
struct Side {
  std::span<const std::int64_t> indptr;
  std::span<const std::int32_t> indices;
  const float* w_self;
  const float* w_other;
  std::uint64_t n_other;
  const float* cur_other;  // the other side's layer r - 1
  float* next;             // this side's layer r (nullptr on the last layer)
  const float* acc_in;     // the running sum of layers 0 .. r - 1 (layer 0 itself for r = 1)
  float* acc;              // this side's running sum of layers, written here
};

// Layer r of row i: its new row (into side.next, or scratch on the last layer), added to the
// accumulator and, on the last layer, scaled by s.
void layer_row(const Side& side, std::size_t i, std::size_t f, bool last, float s, std::vector<Edge>& edges,
               std::vector<float>& scratch, cancel::Meter& stops) {
  const auto [b, e] = row_offsets(side.indptr, i);
  check_range(static_cast<std::size_t>(b), static_cast<std::size_t>(e), side.indices.size());
  // a task's rows hold millions of entries at many factors: counted before the row (nothing written yet)
  stops.add((static_cast<std::size_t>(e - b) + 1) * (f + 1));
  const float w = side.w_self[i];
  float* out = last ? scratch.data() : side.next + i * f;
  // a row of millions of entries goes in parts of about a meter's work, checked between: each part
  // resumes the sums where the one before left them, so the additions are the same
  const std::size_t part = std::max<std::size_t>(1, cancel::Meter::kUnits / (f + 1));
  for (std::size_t q0 = static_cast<std::size_t>(b);; q0 += part) {
    const std::size_t q1 = std::min(static_cast<std::size_t>(e), q0 + part);
    if (q0 != static_cast<std::size_t>(b)) cancel_point();
    edges.clear();
    for (std::size_t q = q0; q < q1; ++q) {
      const std::size_t j = neighbour(side.indices[q], side.n_other);
      edges.push_back({j, side.w_other[j] * w});
    }
    combine_row(edges.data(), edges.size(), side.cur_other, f, out, q0 != static_cast<std::size_t>(b));
    if (q1 >= static_cast<std::size_t>(e)) break;
  }
  const float* prev = side.acc_in + i * f;
  float* acc = side.acc + i * f;
  for (std::size_t d = 0; d < f; ++d) acc[d] = prev[d] + out[d];
  if (last)
    for (std::size_t d = 0; d < f; ++d) acc[d] = acc[d] * s;
}

}  // namespace

Propagation::Propagation(const Graph& graph, std::uint64_t n_users, std::uint64_t n_items, std::size_t factors,
                         std::span<const float> user_degrees, std::span<const float> item_degrees,
                         std::uint64_t k_layers)
    : graph_(graph), n_users_(n_users), n_items_(n_items), f_(factors), k_(k_layers) {
  if (user_degrees.size() != n_users || item_degrees.size() != n_items) panic("assertion failed: one degree per row");
  if (k_ == 0) return;
  wu_ = weights(user_degrees);
  wi_ = weights(item_degrees);
  plan_tasks();
}

// Splits the rows of both sides (users, then items) into runs of about equal work, an entry or a
// row costing one unit, so a few very long rows do not end up in one task. Only the split depends on
// the offsets read here; every row is checked again when it is computed.
void Propagation::plan_tasks() {
  const std::size_t nu = static_cast<std::size_t>(n_users_), ni = static_cast<std::size_t>(n_items_);
  auto cost = [&](std::span<const std::int64_t> indptr, std::size_t n_indices, std::size_t r) -> std::size_t {
    if (r + 1 >= indptr.size()) return 1;
    const auto b = static_cast<std::uint64_t>(indptr[r]), e = static_cast<std::uint64_t>(indptr[r + 1]);
    return 1 + static_cast<std::size_t>(b <= e && e <= n_indices ? e - b : 0);
  };
  std::size_t total = 0;
  for (std::size_t r = 0; r < nu; ++r) total += cost(graph_.u_indptr, graph_.u_indices.size(), r);
  for (std::size_t r = 0; r < ni; ++r) total += cost(graph_.i_indptr, graph_.i_indices.size(), r);
  const std::size_t target = std::max<std::size_t>(kMinTaskCost, total / (kTasksPerThread * pool::num_threads()));
  task_starts_.clear();
  std::size_t acc = 0;
  for (std::size_t row = 0; row < nu + ni; ++row) {
    if (acc == 0) task_starts_.push_back(row);
    acc += row < nu ? cost(graph_.u_indptr, graph_.u_indices.size(), row)
                    : cost(graph_.i_indptr, graph_.i_indices.size(), row - nu);
    if (acc >= target) acc = 0;
  }
  task_starts_.push_back(nu + ni);
}

void Propagation::run(std::span<const float> user, std::span<const float> item, std::vector<float>& out_user,
                      std::vector<float>& out_item) {
  const std::size_t f = f_;
  if (user.size() != checked_mul(n_users_, f) || item.size() != checked_mul(n_items_, f))
    panic("assertion failed: embedding matrix sizes agree with their shapes");
  if (k_ == 0) {
    out_user.assign(user.begin(), user.end());
    out_item.assign(item.begin(), item.end());
    return;
  }
  if (f == 0) panic("chunk_size must not be zero");
  // the accumulators start as layer 0: the first layer adds to the inputs and writes the sums here
  out_user.resize(user.size());
  out_item.resize(item.size());
  check_offsets_len(graph_.u_indptr, n_users_);
  check_offsets_len(graph_.i_indptr, n_items_);
  const float s = 1.0f / (static_cast<float>(k_) + 1.0f);
  const std::size_t nu = static_cast<std::size_t>(n_users_), ni = static_cast<std::size_t>(n_items_);
  // layer r - 1 (the inputs for r = 1) and layer r of both sides
  const float* pu = user.data();
  const float* pi = item.data();
  for (std::uint64_t r = 1; r <= k_; ++r) {
    const bool last = r == k_;
    if (!last) {
      next_u_.resize(nu * f);
      next_i_.resize(ni * f);
    }
    const Side us{graph_.u_indptr, graph_.u_indices, wu_.data(), wi_.data(), n_items_, pi,
                  last ? nullptr : next_u_.data(), r == 1 ? user.data() : out_user.data(), out_user.data()};
    const Side is{graph_.i_indptr, graph_.i_indices, wi_.data(), wu_.data(), n_users_, pu,
                  last ? nullptr : next_i_.data(), r == 1 ? item.data() : out_item.data(), out_item.data()};
    // both sides read only layer r - 1, so one loop covers the rows of both
    pool::for_each_index(task_starts_.size() - 1, [&](std::size_t t) {
      std::vector<Edge> edges;
      std::vector<float> scratch(last ? f : 0);
      cancel::Meter stops;
      for (std::size_t row = task_starts_[t]; row < task_starts_[t + 1]; ++row) {
        if (row < nu) layer_row(us, row, f, last, s, edges, scratch, stops);
        else layer_row(is, row - nu, f, last, s, edges, scratch, stops);
      }
    });
    if (!last) {
      std::swap(cur_u_, next_u_);
      std::swap(cur_i_, next_i_);
      pu = cur_u_.data();
      pi = cur_i_.data();
    }
  }
}

Embeddings lightgcn_propagate(std::span<const float> user, std::span<const float> item, std::size_t factors,
                              std::uint64_t n_users, std::uint64_t n_items, const Graph& graph,
                              std::span<const float> user_degrees, std::span<const float> item_degrees,
                              std::uint64_t k_layers) {
  Propagation prop(graph, n_users, n_items, factors, user_degrees, item_degrees, k_layers);
  Embeddings out;
  prop.run(user, item, out.user, out.item);
  return out;
}

namespace {

struct Triple {
  std::size_t user, pos, neg;
  float g;
};

struct ChunkResult {
  float loss = 0.0f;
  std::vector<Triple> triples;  // in user order
};

// One item-gradient contribution: +P_u[user] * g for a positive, -P_u[user] * g for a negative.
struct Contribution {
  std::size_t user;
  float g;
  bool negative;
};

}  // namespace

float lightgcn_bpr_pass(std::uint64_t iteration, std::uint64_t seed, std::uint64_t n_users, std::uint64_t n_items,
                        std::size_t factors, std::size_t chunk, std::size_t n_chunks,
                        std::span<const std::int64_t> u_indptr, std::span<const std::int32_t> u_indices,
                        std::span<const float> p_user, std::span<const float> p_item, std::span<float> g_user,
                        std::vector<float>& g_item) {
  const std::size_t f = factors;
  if (p_user.size() != checked_mul(n_users, f) || g_user.size() != p_user.size() ||
      p_item.size() != checked_mul(n_items, f))
    panic("assertion failed: embedding matrix sizes agree with their shapes");
  if (chunk == 0) panic("chunk_size must not be zero");
  check_offsets_len(u_indptr, n_users);
  const std::size_t nu = static_cast<std::size_t>(n_users);

  std::vector<ChunkResult> chunks = pool::collect<ChunkResult>(n_chunks, [&](std::size_t c) {
    ChunkResult out;
    const std::size_t u0 = std::min(nu, c * chunk), u1 = std::min(nu, u0 + chunk);
    std::uint64_t state = seed + iteration + 997 * static_cast<std::uint64_t>(c);
    XorShift64 rng(state == 0 ? kZeroSeedState : state);
    out.triples.reserve(u1 - u0);
    float loss = 0.0f;
    for (std::size_t u = u0; u < u1; ++u) {
      const auto [r0, r1] = row_offsets(u_indptr, u);
      const auto deg = static_cast<std::int64_t>(r1 - r0);
      float* gu = g_user.data() + u * f;
      if (deg == 0) {
        std::fill(gu, gu + f, 0.0f);
        continue;
      }
      check_range(static_cast<std::size_t>(r0), static_cast<std::size_t>(r1), u_indices.size());
      const std::span<const std::int32_t> row = u_indices.subspan(r0, r1 - r0);
      const std::int32_t pos_id = row[rng.next() % row.size()];
      if (n_items == 0) panic_rem_zero();
      std::uint64_t cand = rng.next() % n_items;
      for (int tested = 1; tested < 10 && std::binary_search(row.begin(), row.end(),
                                                            static_cast<std::int32_t>(static_cast<std::uint32_t>(cand)));
           ++tested)
        cand = rng.next() % n_items;
      if (std::binary_search(row.begin(), row.end(), static_cast<std::int32_t>(static_cast<std::uint32_t>(cand))))
        cand = rng.next() % n_items;  // the eleventh draw is taken as it comes
      const std::size_t neg = static_cast<std::size_t>(cand);
      const std::size_t pos = neighbour(pos_id, n_items);

      const float* pu = p_user.data() + u * f;
      const float* pp = p_item.data() + pos * f;
      const float* pn = p_item.data() + neg * f;
      const float sc = simd::dot(pu, pp, f) - simd::dot(pu, pn, f);
      float sigma;
      if (sc >= 0.0f) {
        const float e = std::exp(-sc);
        loss = loss + std::log(1.0f + e);
        sigma = 1.0f / (1.0f + e);
      } else {
        const float e = std::exp(sc);
        loss = loss - (sc - std::log(1.0f + e));
        sigma = e / (1.0f + e);
      }
      const float g = sigma - 1.0f;
      for (std::size_t d = 0; d < f; ++d) gu[d] = 0.0f + (pp[d] - pn[d]) * g;
      out.triples.push_back({u, pos, neg, g});
    }
    out.loss = loss;
    return out;
  });

  float loss = 0.0f;
  for (const ChunkResult& c : chunks) loss = loss + c.loss;

  // Item gradients. Every item gathers its contributions in (chunk, user) order, positive before
  // negative within a triple; the contributions of one chunk are summed from zero, then the chunk
  // sums are added to the item's total in chunk order. This is one fixed grouping of the per-chunk
  // item buffers, computed without any n_items x factors buffer per chunk.
  const std::size_t ni = static_cast<std::size_t>(n_items);
  std::vector<std::size_t> start(ni + 1, 0);
  for (const ChunkResult& c : chunks)
    for (const Triple& t : c.triples) {
      ++start[t.pos + 1];
      ++start[t.neg + 1];
    }
  for (std::size_t i = 0; i < ni; ++i) start[i + 1] += start[i];
  std::vector<Contribution> contrib(start[ni]);
  {
    std::vector<std::size_t> fill(start.begin(), start.end() - 1);
    for (ChunkResult& c : chunks) {
      for (const Triple& t : c.triples) {
        contrib[fill[t.pos]++] = {t.user, t.g, false};
        contrib[fill[t.neg]++] = {t.user, t.g, true};
      }
      c.triples = {};
    }
  }
  g_item.resize(checked_mul(ni, f));
  float* gi = g_item.data();
  pool::for_ranges(ni, 1, [&](std::size_t b, std::size_t e) {
    std::vector<float> partial(f);
    cancel::Meter stops;  // an item of millions of contributions is stopped inside
    for (std::size_t i = b; i < e; ++i) {
      float* total = gi + i * f;
      std::fill(total, total + f, 0.0f);
      if (start[i] == start[i + 1]) continue;
      std::size_t current = std::numeric_limits<std::size_t>::max();
      for (std::size_t q = start[i]; q < start[i + 1]; ++q) {
        stops.add(f + 1);
        const Contribution& c = contrib[q];
        const std::size_t ch = c.user / chunk;
        if (ch != current) {
          if (current != std::numeric_limits<std::size_t>::max())
            for (std::size_t d = 0; d < f; ++d) total[d] = total[d] + partial[d];
          std::fill(partial.begin(), partial.end(), 0.0f);
          current = ch;
        }
        const float* pu = p_user.data() + c.user * f;
        if (c.negative)
          for (std::size_t d = 0; d < f; ++d) partial[d] = partial[d] - pu[d] * c.g;
        else
          for (std::size_t d = 0; d < f; ++d) partial[d] = partial[d] + pu[d] * c.g;
      }
      for (std::size_t d = 0; d < f; ++d) total[d] = total[d] + partial[d];
    }
  });
  return loss;
}

namespace {

// The starting embeddings: ((x & 0xFFFFFF) / 16777215 * 2 - 1) * scale per value, in row-major order.
std::vector<float> initial_embeddings(std::size_t rows, std::size_t f, std::uint64_t state, float scale) {
  std::vector<float> e = float_buffer(rows, f);
  XorShift64 rng(state == 0 ? kZeroSeedState : state);
  for (float& v : e) {
    const float x = static_cast<float>(rng.next() & 0xFFFFFF);
    v = (x / 16777215.0f * 2.0f + -1.0f) * scale;
  }
  return e;
}

// One Adam step on every element, with the L2 term on every parameter.
void adam_step(std::span<float> param, std::span<const float> grad, std::span<float> m, std::span<float> v,
               float lambda, float step) {
  constexpr float kOneMinusB1 = 1.0f - 0.9f;    // 0.100000024
  constexpr float kOneMinusB2 = 1.0f - 0.999f;  // 0.0009999871
  pool::for_ranges(param.size(), kElementGrain, [&](std::size_t b, std::size_t e) {
    float* p = param.data();
    const float* gr = grad.data();
    float* mm = m.data();
    float* vv = v.data();
    std::size_t i = b;
#if defined(__AVX__)
    // the same operations eight elements at a time (square root and division are exact in both)
    const v8 lam = simd::splat(lambda), st = simd::splat(step), b1 = simd::splat(0.9f), b2 = simd::splat(0.999f);
    const v8 c1 = simd::splat(kOneMinusB1), c2 = simd::splat(kOneMinusB2), eps = simd::splat(1e-8f);
    for (; i + 8 <= e; i += 8) {
      const v8 pv = simd::load(p + i);
      const v8 g = pv * lam + simd::load(gr + i);
      const v8 mv = simd::load(mm + i) * b1 + g * c1;
      const v8 vv8 = simd::load(vv + i) * b2 + (g * c2) * g;
      simd::store(mm + i, mv);
      simd::store(vv + i, vv8);
      simd::store(p + i, pv - (mv * st) / ((v8)_mm256_sqrt_ps((__m256)vv8) + eps));
    }
#endif
    for (; i < e; ++i) {
      const float g = p[i] * lambda + gr[i];
      mm[i] = mm[i] * 0.9f + g * kOneMinusB1;
      vv[i] = vv[i] * 0.999f + (g * kOneMinusB2) * g;
      p[i] = p[i] - (mm[i] * step) / (std::sqrt(vv[i]) + 1e-8f);
    }
  });
}

}  // namespace

Embeddings lightgcn_train(const Graph& graph, float learning_rate, float lambda, const LightGcnConfig& config) {
  const std::uint64_t n_users = config.n_users, n_items = config.n_items;
  const std::size_t f = static_cast<std::size_t>(config.factors);
  const std::vector<float> du = degrees(graph.u_indptr, n_users);
  const std::vector<float> di = degrees(graph.i_indptr, n_items);
  // the embeddings; training adds their two Adam moments, the propagated rows, the gradients, the
  // back-propagated gradients and the propagation's layer buffers (three more)
  MemoryNeed()
      .add(checked_mul(checked_add(du.size(), di.size()), f), sizeof(float) * (config.iterations == 0 ? 1 : 9))
      .ensure("LightGCN embeddings and their training buffers");

  if (graph.u_indptr.empty()) panic_unwrap_none();  // before the embeddings are drawn: nothing else can follow

  const float scale = std::sqrt(1.0f / static_cast<float>(config.factors)) * 0.1f;
  Embeddings emb{initial_embeddings(du.size(), f, config.seed, scale),
                 initial_embeddings(di.size(), f, config.seed + 1, scale)};

  const float divisor = static_cast<float>(static_cast<std::uint64_t>(graph.u_indptr.back()));

  if (config.verbose) {
    fmt::stdout_line(str_cat("LightGCN | users=", n_users, " items=", n_items, " k=", config.factors,
                             " layers=", config.k_layers, "\n"));
    fmt::stdout_line("ITER |    LOSS | TIME\n");
  }
  if (config.iterations == 0) return emb;

  std::vector<float> mu(emb.user.size(), 0.0f), vu(emb.user.size(), 0.0f);
  std::vector<float> mi(emb.item.size(), 0.0f), vi(emb.item.size(), 0.0f);
  const std::size_t n_chunks = pool::num_threads();
  const std::size_t nu = du.size();
  const std::size_t chunk = std::max<std::size_t>(1, (nu + n_chunks - 1) / n_chunks);

  // buffers of one iteration, kept for the next: propagated rows, gradients, back-propagated gradients
  Propagation prop(graph, n_users, n_items, f, du, di, config.k_layers);
  Embeddings p, h;
  std::vector<float> g_user, g_item;
  for (std::uint64_t it = 0; it < config.iterations; ++it) {
    const auto t0 = std::chrono::steady_clock::now();
    prop.run(emb.user, emb.item, p.user, p.item);
    g_user.resize(emb.user.size());
    const float loss = lightgcn_bpr_pass(it, config.seed, n_users, n_items, f, chunk, n_chunks, graph.u_indptr,
                                         graph.u_indices, p.user, p.item, g_user, g_item);
    prop.run(g_user, g_item, h.user, h.item);

    const float t = static_cast<float>(it + 1);
    const float b1 = std::pow(0.9f, t), b2 = std::pow(0.999f, t);
    const float step = std::sqrt(1.0f - b2) * learning_rate / (1.0f - b1);
    adam_step(emb.user, h.user, mu, vu, lambda, step);
    adam_step(emb.item, h.item, mi, vi, lambda, step);

    if (config.verbose) {
      const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - t0);
      fmt::stdout_line(str_cat(fmt::right(std::to_string(it + 1), 4), " | ", fmt::fixed(loss / divisor, 4, 7),
                               " | ", fmt::fixed(fmt::seconds_from_nanos(ns.count()), 2), "s\n"));
    }
  }
  return emb;
}

}  // namespace tolvex::lightgcn
