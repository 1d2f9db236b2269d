// ALS training: the sparse transpose, the three row solvers and the loop with Anderson acceleration.
#include "recommend/als/als.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <deque>

#include "runtime/simd.hpp"
#include "runtime/xorshift.hpp"
#include "runtime/errors.hpp"
#include "runtime/format.hpp"
#include "runtime/guard.hpp"
#include "runtime/linalg.hpp"
#include "runtime/pool.hpp"

namespace tolvex::als {
TOLVEX_KERNELS {
namespace {

// Row u of the interaction rows, checked against indptr, indices and data (slice messages; a
// negative offset reads as a huge unsigned one).
inline std::pair<std::size_t, std::size_t> row_span(const Rows& r, std::size_t u) {
  // Both u and u + 1 must index indptr, so asking for the row after the last offset panics instead
  // of reading past the offsets.
  check_index(u, r.indptr.size());
  check_index(u + 1, r.indptr.size());
  const auto s = static_cast<std::size_t>(static_cast<std::uint64_t>(r.indptr[u]));
  const auto e = static_cast<std::size_t>(static_cast<std::uint64_t>(r.indptr[u + 1]));
  // The row's span [s, e) is checked against both indices and data, so a row is usable only if
  // both arrays reach its end.
  check_range(s, e, r.indices.size());
  check_range(s, e, r.data.size());
  return {s, e};
}

// A column id as a row of the other side's factors.
inline std::size_t col_id(std::int32_t j, std::size_t n_other) {
  // A negative j also becomes a huge value through the int64 cast, so panic_index reports the
  // out-of-range id alongside n_other.
  const auto uj = static_cast<std::size_t>(static_cast<std::int64_t>(j));
  if (j < 0 || uj >= n_other) [[unlikely]]
    panic_index(n_other, uj);
  return uj;
}

// The grain handed to pool::for_ranges by every solver below when splitting the rows among
// workers.
constexpr std::size_t kRowGrain = 4;
constexpr std::size_t kCholeskyTile = 64;        // rows of the weighted gather per rank update
constexpr std::size_t kEalsGatherFloats = 1 << 17;  // factor-major gather up to this many floats

// Multiply-adds of a row's solver between two cancellation points (well under a millisecond): eALS
// sweeps, CG steps and the Cholesky system's rank updates, however many and however large.
constexpr std::size_t kWorkPerCheck = std::size_t{1} << 20;

// The read-only inputs shared by every row of one update: the interaction rows, the other side's
// factors (n_other rows of f floats, row-major), their f x f Gram matrix, the regularisation and
// the confidence scale alpha.
struct Problem {
  const Rows* rows;
  const float* other;
  std::size_t n_other;
  const float* gram;
  std::size_t f;
  float lambda;
  float alpha;
};

// ---------------------------------------------------------------------------------------------
// Conjugate gradient. The row's interactions are read straight from the other side's rows on every
// step (no gather), so the scratch is four vectors of f whatever the row's length.

struct CgScratch {
  std::vector<float> b, r, p, ap;
  cancel::Meter stops{kWorkPerCheck};  // multiply-adds between cancellation points
};

// Solves (G + lambda I + sum alpha d_q y_q y_q^T) x = sum (alpha d_q + 1) y_q for row u, where d_q
// is the row's data and y_q the other side's factor row. It never forms the matrix: each step
// applies it to p from G and the row's factor rows.
void cg_row(const Problem& pb, std::size_t u, std::uint64_t cg_iters, float* x, CgScratch& sc) {
  const std::size_t f = pb.f;
  const auto [s, e] = row_span(*pb.rows, u);
  // x starts from zero on every call, so the residual r and the first direction p both equal b.
  std::fill(x, x + f, 0.0f);
  sc.b.assign(f, 0.0f);
  float* b = sc.b.data();
  for (std::size_t q = s; q < e; ++q) {
    const std::size_t j = col_id(pb.rows->indices[q], pb.n_other);
    simd::axpy(pb.alpha * pb.rows->data[q] + 1.0f, pb.other + j * f, b, f);
  }
  sc.r.assign(b, b + f);
  sc.p.assign(b, b + f);
  sc.ap.assign(f, 0.0f);
  float *r = sc.r.data(), *p = sc.p.data(), *ap = sc.ap.data();
  float rs = simd::dot(r, r, f);
  // A zero right-hand side (for example an empty row) or cg_iters == 0 leaves x at zero.
  if (rs < 1e-20f || cg_iters == 0) return;
  // Per step: f^2 for G p, 2f per interaction (a dot and an axpy), and about 8f for the vector
  // updates. For example, f = 64 with 10 interactions gives 64 * (64 + 20 + 8) = 5888.
  const std::uint64_t step_work = static_cast<std::uint64_t>(f) * (f + 2 * (e - s) + 8);
  for (std::uint64_t it = 0; it < cg_iters; ++it) {
    sc.stops.add(step_work);
    for (std::size_t c = 0; c < f; ++c) ap[c] = pb.lambda * p[c];
    // Adding p[l] times row l of G builds G p because row l equals column l.
    for (std::size_t l = 0; l < f; ++l) simd::axpy(p[l], pb.gram + l * f, ap, f);  // G is symmetric
    for (std::size_t q = s; q < e; ++q) {
      const std::size_t j = col_id(pb.rows->indices[q], pb.n_other);
      const float* y = pb.other + j * f;
      const float t = simd::dot(y, p, f) * (pb.alpha * pb.rows->data[q]);
      simd::axpy(t, y, ap, f);
    }
    const float pap = simd::dot(p, ap, f);
    // Non-positive curvature along p ends the solve, keeping the x reached so far.
    if (pap <= 0.0f) break;
    const float a = rs / pap;
    simd::axpy(a, p, x, f);
    simd::axpy(-a, ap, r, f);
    const float rs_new = simd::dot(r, r, f);
    // The residual has vanished: x solves the system to float precision, and dividing by rs on a
    // later step is avoided.
    if (rs_new < 1e-20f) break;
    const float beta = rs_new / rs;
    for (std::size_t c = 0; c < f; ++c) p[c] = r[c] + beta * p[c];
    rs = rs_new;
  }
}

// ---------------------------------------------------------------------------------------------
// Cholesky: A = G + lambda I + sum (c_k - 1) y y^T built by rank updates of a bounded gather tile.

struct CholeskyScratch {
  std::vector<float> a, b, yw;
  cancel::Meter stops{kWorkPerCheck};  // multiply-adds between cancellation points
};

void cholesky_row(const Problem& pb, std::size_t u, float* x, CholeskyScratch& sc) {
  const std::size_t f = pb.f;
  const auto [s, e] = row_span(*pb.rows, u);
  std::fill(x, x + f, 0.0f);
  // An empty row yields a zero factor without copying the Gram matrix.
  if (s == e) return;
  sc.a.assign(pb.gram, pb.gram + f * f);
  for (std::size_t c = 0; c < f; ++c) sc.a[c * f + c] += pb.lambda;
  sc.b.assign(f, 0.0f);
  sc.yw.resize(kCholeskyTile * f);
  float *a = sc.a.data(), *b = sc.b.data();
  std::size_t filled = 0;
  auto flush = [&] {
    // Each flush costs about filled * f^2 multiply-adds, counted before the rank update runs.
    sc.stops.add(filled * f * f);
    linalg::syrk_upper(a, f, linalg::ConstMatRef(sc.yw.data(), filled, f, f));
    filled = 0;
  };
  for (std::size_t q = s; q < e; ++q) {
    const std::size_t j = col_id(pb.rows->indices[q], pb.n_other);
    const float* y = pb.other + j * f;
    const float c = pb.alpha * pb.rows->data[q] + 1.0f;
    simd::axpy(c, y, b, f);
    const float d = c - 1.0f;
    // Only a positive d can be written as the square of sqrt(d) y. Other interactions add c y to b
    // but leave A as it is.
    if (d > 0.0f) {
      const float sd = std::sqrt(d);
      float* dst = sc.yw.data() + filled * f;
      for (std::size_t l = 0; l < f; ++l) dst[l] = sd * y[l];
      // The tile holds at most kCholeskyTile rows, so scratch stays 64 f floats however long the
      // row is.
      if (++filled == kCholeskyTile) flush();
    }
  }
  if (filled > 0) flush();
  // A zero b has the zero solution, which x already holds, so the factorisation is skipped.
  bool all_zero = true;
  for (std::size_t c = 0; c < f; ++c) all_zero = all_zero && b[c] == 0.0f;
  if (all_zero) return;
  // cholesky_upper factors a in place, and the solve overwrites b with the solution.
  if (linalg::cholesky_upper(a, f)) linalg::cholesky_upper_solve(a, f, b);
  std::copy(b, b + f, x);  // a failed factorisation leaves b itself
}

// ---------------------------------------------------------------------------------------------
// eALS: coordinate descent on the row in place, with cached predictions. Rows whose gather fits
// the bound are copied factor-major; longer rows read the other side's rows in place.

struct EalsScratch {
  std::vector<float> pred, w, gx, yt;
  std::vector<std::size_t> ids;
  cancel::Meter stops{kWorkPerCheck};  // multiply-adds between cancellation points
};

// Coordinate descent that starts from the current x (the factors left by the previous update, or
// zeros from als_recalculate_user). pred[k] caches x . y_k for each interacted item, and gx caches
// G x, so one coordinate update costs O(nu + f) instead of a full recomputation.
void eals_row(const Problem& pb, std::size_t u, std::uint64_t sweeps, float* x, EalsScratch& sc) {
  const std::size_t f = pb.f;
  const auto [s, e] = row_span(*pb.rows, u);
  const std::size_t nu = e - s;
  if (nu == 0) {
    std::fill(x, x + f, 0.0f);
    return;
  }
  sc.ids.resize(nu);
  sc.w.resize(nu);
  sc.pred.resize(nu);
  sc.gx.assign(f, 0.0f);
  for (std::size_t k = 0; k < nu; ++k) {
    // ids holds offsets j * f, so coordinate l of item k's factors is other[ids[k] + l], which the
    // ungathered path reads as base[ids[k]].
    sc.ids[k] = col_id(pb.rows->indices[s + k], pb.n_other) * f;
    sc.w[k] = pb.alpha * pb.rows->data[s + k];
    sc.pred[k] = simd::dot(x, pb.other + sc.ids[k], f);
  }
  // For example, with f = 128 a row is gathered up to 1024 interactions (131072 floats). Beyond
  // that it reads the factors in place with stride f.
  const bool gathered = nu * f <= kEalsGatherFloats;
  if (gathered) {
    sc.yt.resize(nu * f);
    for (std::size_t k = 0; k < nu; ++k) {
      const float* y = pb.other + sc.ids[k];
      // yt is factor-major: row l holds coordinate l of every interacted item contiguously, which
      // is the order sweep_coordinate walks.
      for (std::size_t l = 0; l < f; ++l) sc.yt[l * nu + k] = y[l];
    }
  }
  // With no factors there are no coordinates to update. The callers shown panic on f == 0 before
  // reaching here.
  if (f == 0) return;
  const float* g = pb.gram;
  float* gx = sc.gx.data();
  float* pred = sc.pred.data();
  const float* w = sc.w.data();
  // num / den is the exact minimiser of the loss in x_l with the other coordinates fixed. gll * xl
  // - gx[l] removes coordinate l's own share of (G x)_l. The xl * v * pw term adds back v xl,
  // giving the prediction without coordinate l. (1 - pred) * pw + v pulls interacted items toward
  // 1 with total weight 1 + w, of which G already counts the 1.
  auto sweep_coordinate = [&](std::size_t l, auto&& comp) {
    const float gll = g[l * f + l];
    const float xl = x[l];
    float num = gll * xl - gx[l];
    float den = pb.lambda + gll;
    for (std::size_t k = 0; k < nu; ++k) {
      const float v = comp(k);
      const float pw = w[k] * v;
      num += xl * (v * pw) + ((1.0f - pred[k]) * pw + v);
      den += v * pw;
    }
    const float nv = num / den;
    const float delta = nv - xl;
    // Changes of at most 1e-9 leave x, pred and gx untouched, which saves the O(nu + f)
    // bookkeeping.
    if (std::fabs(delta) > 1e-9f) {
      // pred and gx are shifted by delta so they keep matching the updated x without being
      // recomputed.
      for (std::size_t k = 0; k < nu; ++k) pred[k] += delta * comp(k);
      simd::axpy(delta, g + l * f, gx, f);
      x[l] = nv;
    }
  };
  // a sweep costs about f (f + 2 nu): a row swept many times stops between sweeps
  const std::uint64_t sweep_work = static_cast<std::uint64_t>(f) * (f + 2 * nu);
  for (std::uint64_t it = 0; it < sweeps; ++it) {
    sc.stops.add(sweep_work);
    // gx is rebuilt from x at the start of each sweep, so float drift from the incremental updates
    // does not carry across sweeps.
    std::fill(gx, gx + f, 0.0f);
    for (std::size_t l = 0; l < f; ++l) simd::axpy(x[l], g + l * f, gx, f);
    for (std::size_t l = 0; l < f; ++l) {
      if (gathered) {
        const float* row = sc.yt.data() + l * nu;
        sweep_coordinate(l, [row](std::size_t k) { return row[k]; });
      } else {
        const float* base = pb.other + l;
        const std::size_t* ids = sc.ids.data();
        sweep_coordinate(l, [base, ids](std::size_t k) { return base[ids[k]]; });
      }
    }
  }
}

// Turns a flat factor buffer into a row count, panicking when f is zero or the length is not a
// multiple of f.
std::size_t checked_rows(std::size_t len, std::size_t f, const char* what) {
  if (f == 0) panic_div_zero();
  if (len % f != 0) panic(str_cat("factor buffer of ", what, " is not a whole number of rows"));
  return len / f;
}

}  // namespace

Transposed csr_transpose(std::span<const std::int64_t> indptr, std::span<const std::int32_t> indices,
                         std::span<const float> data, std::uint64_t n_rows, std::uint64_t n_cols) {
  // Counting-sort transpose: count each column, take prefix sums as column starts, then scatter
  // the rows in order. Each column therefore lists its row ids in the order their entries appear
  // when the rows are scanned.
  const std::size_t nc = static_cast<std::size_t>(n_cols);
  // the column counts and the transposed offsets, ids and values
  MemoryNeed()
      .add(checked_add(nc, 1), 2 * sizeof(std::int64_t))
      .add(indices.size(), sizeof(std::int32_t) + sizeof(float))
      .ensure("transposed interaction matrix");
  std::vector<std::int64_t> counts(nc, 0);
  // Column ids outside [0, n_cols) panic here, before anything is allocated for the output.
  for (std::int32_t id : indices) counts[col_id(id, nc)] += 1;
  Transposed t;
  t.indptr.resize(checked_add(nc, 1));
  t.indptr[0] = 0;
  // Exclusive prefix sum. For example, counts {2, 0, 3} give indptr {0, 2, 2, 5}.
  for (std::size_t c = 0; c < nc; ++c) t.indptr[c + 1] = t.indptr[c] + counts[c];
  t.indices.assign(indices.size(), 0);
  t.data.assign(indices.size(), 0.0f);
  std::vector<std::int64_t>& next = counts;  // reused as the write position of each column
  // From here on, next[c] is the slot where column c's next entry goes, starting at that column's
  // offset.
  std::copy(t.indptr.begin(), t.indptr.end() - 1, next.begin());
  // Only the first n_rows rows of indptr are visited, and each of their offsets is bounds-checked.
  for (std::uint64_t i = 0; i < n_rows; ++i) {
    check_index(i, indptr.size());
    check_index(i + 1, indptr.size());
    const auto s = static_cast<std::uint64_t>(indptr[i]);
    const auto e = static_cast<std::uint64_t>(indptr[i + 1]);
    for (std::uint64_t p = s; p < e; ++p) {
      check_index(p, indices.size());
      check_index(p, data.size());
      const std::size_t c = col_id(indices[p], nc);
      const auto q = static_cast<std::size_t>(next[c]);
      check_index(q, t.indices.size());
      // The transposed ids are int32, so a row numbered above INT32_MAX raises an overflow error
      // instead of being truncated.
      if (i > static_cast<std::uint64_t>(INT32_MAX)) raise_overflow_error("row id does not fit a 32-bit id");
      t.indices[q] = static_cast<std::int32_t>(i);
      t.data[q] = data[p];
      next[c] += 1;
    }
  }
  return t;
}

std::vector<float> gram_matrix(std::span<const float> y, std::size_t n_rows, std::size_t f) {
  // Computes Y^T Y for an n_rows x f factor buffer. The buffer length must equal n_rows * f
  // exactly.
  if (y.size() != checked_mul(n_rows, f)) panic("gram matrix: buffer length is not rows times factors");
  std::vector<float> g(checked_mul(f, f));
  if (f == 0) return g;
  linalg::gemm(1.0f, linalg::ConstMatRef(y.data(), n_rows, f, f), linalg::Trans::Yes,
               linalg::ConstMatRef(y.data(), n_rows, f, f), linalg::Trans::No, 0.0f, linalg::mat(g, f, f));
  // Copies the lower triangle over the upper one, so g is exactly symmetric. cg_row reads rows of
  // G as columns, which depends on this.
  for (std::size_t i = 0; i < f; ++i)
    for (std::size_t j = i + 1; j < f; ++j) g[i * f + j] = g[j * f + i];
  return g;
}

void als_update_factors(const AlsConfig& config, const Rows& rows, std::span<const float> other,
                        std::span<const float> gram, std::span<float> target) {
  // A zero factor count panics before any buffer is split into rows, with a solver-specific
  // message for eALS.
  const std::size_t f = static_cast<std::size_t>(config.factors);
  if (f == 0) {
    if (config.solver() == Solver::Eals) panic("chunk size must be non-zero");
    panic_div_zero();
  }
  const std::size_t n_rows = checked_rows(target.size(), f, "the solved side");
  const std::size_t n_other = checked_rows(other.size(), f, "the other side");
  if (gram.size() != checked_mul(f, f)) panic("gram matrix length is not factors squared");
  // All rows of this update share one Problem and read it only.
  const Problem pb{&rows, other.data(), n_other, gram.data(), f, config.effective_regularization(), config.alpha};
  float* out = target.data();
  switch (config.solver()) {
    case Solver::Cg:
      // Each worker range builds its own scratch, and row u writes only target[u * f, (u + 1) *
      // f), so workers never write the same memory.
      pool::for_ranges(n_rows, kRowGrain, [&](std::size_t b, std::size_t e) {
        CgScratch sc;
        for (std::size_t u = b; u < e; ++u) cg_row(pb, u, config.cg_iters, out + u * f, sc);
      });
      break;
    case Solver::Cholesky:
      pool::for_ranges(n_rows, kRowGrain, [&](std::size_t b, std::size_t e) {
        CholeskyScratch sc;
        for (std::size_t u = b; u < e; ++u) cholesky_row(pb, u, out + u * f, sc);
      });
      break;
    case Solver::Eals:
      pool::for_ranges(n_rows, kRowGrain, [&](std::size_t b, std::size_t e) {
        EalsScratch sc;
        for (std::size_t u = b; u < e; ++u) eals_row(pb, u, config.eals_iters, out + u * f, sc);
      });
      break;
  }
}

std::vector<float> als_recalculate_user(std::span<const float> item_factors, std::size_t n_items, std::size_t f,
                                        std::span<const std::int32_t> indices, std::span<const float> data,
                                        float regularization, float alpha, std::uint64_t cg_iters,
                                        bool use_cholesky, bool use_eals, std::uint64_t eals_iters) {
  // Builds the same configuration als_train uses, so solver selection and effective regularisation
  // match training.
  AlsConfig config{use_eals, f, regularization, alpha, eals_iters, use_cholesky, cg_iters};
  // the Gram matrix (and the Cholesky solver's copy of it) has f x f entries however few items there
  // are: checked before it is allocated
  MemoryNeed()
      .add(checked_mul(f, f), sizeof(float) * (config.solver() == Solver::Cholesky ? 2 : 1))
      .ensure("ALS Gram matrix");
  // The item Gram matrix is recomputed on every call, at a cost of n_items * f^2.
  const std::vector<float> gram = gram_matrix(item_factors, n_items, f);
  // A one-row CSR with offsets {0, nnz}, so row 0 covers all the given interactions.
  const std::int64_t indptr[2] = {0, static_cast<std::int64_t>(indices.size())};
  const Rows rows{indptr, indices, data};
  // The zero start is the initial state for eALS. The CG and Cholesky solvers overwrite x from
  // scratch anyway.
  std::vector<float> x(f, 0.0f);
  if (f == 0) {
    if (config.solver() == Solver::Eals) panic("chunk size must be non-zero");
    panic_div_zero();
  }
  const Problem pb{&rows, item_factors.data(), n_items, gram.data(), f, config.effective_regularization(), alpha};
  switch (config.solver()) {
    case Solver::Cg: {
      CgScratch sc;
      cg_row(pb, 0, cg_iters, x.data(), sc);
      break;
    }
    case Solver::Cholesky: {
      CholeskyScratch sc;
      cholesky_row(pb, 0, x.data(), sc);
      break;
    }
    case Solver::Eals: {
      EalsScratch sc;
      eals_row(pb, 0, eals_iters, x.data(), sc);
      break;
    }
  }
  return x;
}

// ---------------------------------------------------------------------------------------------
// The training loop

namespace {

using Clock = std::chrono::steady_clock;

std::uint64_t nanos_since(Clock::time_point t0) {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - t0).count());
}

// Each value is one of 65536 evenly spaced levels in [0, scale]. For example, a draw of 65535
// gives exactly scale, and with f = 100, scale = 0.1.
void fill_initial(std::vector<float>& v, std::uint64_t seed, float scale) {
  XorShift64 rng(seed);
  // hundreds of millions of values are drawn 2^20 at a time, with a stop check before each
  constexpr std::size_t kBlock = std::size_t{1} << 20;
  for (std::size_t b = 0; b < v.size(); b += kBlock) {
    cancel_point();
    const std::size_t e = std::min(v.size(), b + kBlock);
    for (std::size_t i = b; i < e; ++i) v[i] = static_cast<float>(rng.next() % 65536) / 65535.0f * scale;
  }
}

// Weights of the Anderson mixing: solves [[M, 1], [1^T, 0]] a = (0, ..., 0, 1) by Gaussian
// elimination with partial pivoting; nothing when a pivot is below 1e-12.
std::optional<std::vector<float>> anderson_weights(const std::deque<std::vector<float>>& residuals) {
  // Finds weights a that minimise the norm of sum a_h g_h subject to sum a_h = 1. M holds the
  // residuals' pairwise dot products, and the last unknown is the constraint's multiplier. For
  // example, k = 2 residuals give a 3 x 3 system.
  const std::size_t k = residuals.size();
  const std::size_t n = k + 1;
  std::vector<float> bm(n * n, 0.0f), rhs(n, 0.0f);
  for (std::size_t i = 0; i < k; ++i)
    for (std::size_t j = i; j < k; ++j) {
      const float d = simd::dot(residuals[i].data(), residuals[j].data(), residuals[i].size());
      bm[i * n + j] = d;
      bm[j * n + i] = d;
    }
  for (std::size_t i = 0; i < k; ++i) {
    bm[i * n + k] = 1.0f;
    bm[k * n + i] = 1.0f;
  }
  rhs[k] = 1.0f;
  for (std::size_t c = 0; c < n; ++c) {
    std::size_t piv = c;
    float best = std::fabs(bm[c * n + c]);
    for (std::size_t r = c + 1; r < n; ++r)
      if (std::fabs(bm[r * n + c]) > best) {
        best = std::fabs(bm[r * n + c]);
        piv = r;
      }
    // A near-zero pivot, as with two identical residuals, makes the system singular. The caller
    // then keeps the unmixed state.
    if (best < 1e-12f) return std::nullopt;
    if (piv != c) {
      for (std::size_t j = 0; j < n; ++j) std::swap(bm[c * n + j], bm[piv * n + j]);
      std::swap(rhs[c], rhs[piv]);
    }
    for (std::size_t r = c + 1; r < n; ++r) {
      const float m = bm[r * n + c] / bm[c * n + c];
      for (std::size_t j = c; j < n; ++j) bm[r * n + j] -= m * bm[c * n + j];
      rhs[r] -= m * rhs[c];
    }
  }
  // Back substitution by columns: once rhs[i] is solved, its term is subtracted from every row
  // above it.
  for (std::size_t i = n; i-- > 0;) {
    rhs[i] = rhs[i] / bm[i * n + i];
    for (std::size_t j = 0; j < i; ++j) rhs[j] -= bm[j * n + i] * rhs[i];
  }
  // Drops the multiplier, leaving one weight per stored residual.
  rhs.resize(k);
  return rhs;
}

// Keeps the last m_ states and their residuals (state after an iteration minus state before it) as
// a sliding window, and replaces each new state with an affine mix of the window.
class Anderson {
 public:
  explicit Anderson(std::size_t m) : m_(m) {}

  // x_prev: the state at the start of the iteration; u, v: the state after it (overwritten with
  // the mixed state).
  void step(std::vector<float>& x_prev, std::span<float> u, std::span<float> v) {
    const std::size_t nu = u.size(), n = nu + v.size();
    std::vector<float> g;
    // When the window is full, the oldest state and residual are evicted. Their buffers are reused
    // rather than freed.
    if (states_.size() == m_) {
      recycled_ = std::move(states_.front());
      g = std::move(residuals_.front());
      states_.pop_front();
      residuals_.pop_front();
    }
    g.resize(n);
    for (std::size_t i = 0; i < nu; ++i) g[i] = u[i] - x_prev[i];
    for (std::size_t i = nu; i < n; ++i) g[i] = v[i - nu] - x_prev[i];
    states_.push_back(std::move(x_prev));
    residuals_.push_back(std::move(g));
    // x_prev gets the evicted state's buffer, which stays empty until the window fills. als_train
    // resizes it before copying into it.
    x_prev = std::move(recycled_);  // hands a spare buffer back for the next copy
    const std::size_t k = states_.size();
    std::optional<std::vector<float>> a;
    if (k > 1) a = anderson_weights(residuals_);
    auto put = [&](std::size_t i, float val) {
      if (i < nu) u[i] = val;
      else v[i - nu] = val;
    };
    // With a single pair, or a singular system, x + g equals the new state itself, so u and v are
    // written back unchanged.
    if (!a) {
      const auto& xs = states_.back();
      const auto& gs = residuals_.back();
      for (std::size_t i = 0; i < n; ++i) put(i, xs[i] + gs[i]);
      return;
    }
    std::vector<float> x_new(n, 0.0f);
    for (std::size_t h = 0; h < k; ++h) {
      const float w = (*a)[h];
      const float* xs = states_[h].data();
      const float* gs = residuals_[h].data();
      // The mix is sum a_h (x_h + g_h): the weighted states reached after each stored iteration.
      for (std::size_t i = 0; i < n; ++i) x_new[i] = (xs[i] + gs[i]) * w + x_new[i];
    }
    for (std::size_t i = 0; i < n; ++i) put(i, x_new[i]);
  }

 private:
  std::size_t m_;
  std::deque<std::vector<float>> states_, residuals_;
  std::vector<float> recycled_;
};

}  // namespace

Factors als_train(const Rows& user_rows, const Rows& item_rows, std::uint64_t n_users, std::uint64_t n_items,
                  std::uint64_t factors, float regularization, float alpha, std::uint64_t iterations,
                  std::uint64_t seed, bool verbose, std::uint64_t cg_iters, bool use_cholesky,
                  std::uint64_t anderson_m, bool use_eals, std::uint64_t eals_iters) {
  const auto f = static_cast<std::size_t>(factors);
  const auto nu = static_cast<std::size_t>(n_users), ni = static_cast<std::size_t>(n_items);
  // the two factor matrices; training adds the Gram matrix, a Cholesky system per worker, and for
  // Anderson acceleration up to 2 min(m, iterations) + 2 copies of the whole state
  const std::size_t state = checked_add(checked_mul(nu, f), checked_mul(ni, f));
  MemoryNeed need;
  need.add(state, sizeof(float));
  if (iterations > 0) {
    // The Gram matrix, plus one f x f copy per pool thread when Cholesky is used.
    need.add(checked_mul(f, f), sizeof(float) * (use_cholesky ? 1 + pool::num_threads() : 1));
    if (anderson_m > 0)
      need.add(state, checked_mul(sizeof(float), checked_add(checked_mul(2, std::min(anderson_m, iterations)), 2)));
  }
  need.ensure("ALS factor matrices and their training buffers");
  Factors out;
  cancel::resize_checked(out.user, checked_mul(nu, f));
  cancel::resize_checked(out.item, checked_mul(ni, f));
  const float scale = 1.0f / std::sqrt(static_cast<float>(f));
  fill_initial(out.user, seed, scale);
  // Items use seed + 1 so their starting values differ from the users'.
  fill_initial(out.item, seed + 1, scale);

  const AlsConfig config{use_eals, factors, regularization, alpha, eals_iters, use_cholesky, cg_iters};
  const char* rule = "  ------------------------------------------------\n";
  if (verbose) {
    fmt::stdout_line(str_cat("  Solver: ", config.solver_name(), "  factors=", factors, "\n"));
    fmt::stdout_line("  ITER | USER FACTORS | ITEM FACTORS | TOTAL TIME \n");
    fmt::stdout_line(rule);
  }
  const bool accelerate = anderson_m > 0;
  // Without acceleration the object is built with a window of 1 but never stepped.
  Anderson anderson(accelerate ? static_cast<std::size_t>(anderson_m) : 1);
  std::vector<float> x_prev;
  std::uint64_t total_ns = 0;
  for (std::uint64_t it = 1; it <= iterations; ++it) {
    const auto t_iter = Clock::now();
    // The snapshot holds the user factors followed by the item factors, the same order step uses
    // for u and v.
    if (accelerate) {
      x_prev.resize(out.user.size() + out.item.size());
      std::copy(out.user.begin(), out.user.end(), x_prev.begin());
      std::copy(out.item.begin(), out.item.end(), x_prev.begin() + static_cast<std::ptrdiff_t>(out.user.size()));
    }
    auto t = Clock::now();
    {
      // Users are solved against the current items first. Items are then solved against the
      // freshly updated users, using a Gram matrix recomputed from them.
      const std::vector<float> g = gram_matrix(out.item, ni, f);
      als_update_factors(config, user_rows, out.item, g, out.user);
    }
    const std::uint64_t user_ns = nanos_since(t);
    t = Clock::now();
    {
      const std::vector<float> g = gram_matrix(out.user, nu, f);
      als_update_factors(config, item_rows, out.user, g, out.item);
    }
    const std::uint64_t item_ns = nanos_since(t);
    // Mixing overwrites both factor matrices, so the next iteration starts from the mixed state.
    if (accelerate) anderson.step(x_prev, out.user, out.item);
    const std::uint64_t iter_ns = nanos_since(t_iter);
    // Overflow of the summed nanoseconds panics instead of wrapping.
    if (__builtin_add_overflow(total_ns, iter_ns, &total_ns)) panic("overflow when adding durations");
    if (verbose) {
      fmt::stdout_line(str_cat("  ", fmt::right(std::to_string(it), 4), accelerate ? " AA" : "   ", " | ",
                               fmt::fixed(fmt::seconds_from_nanos(user_ns), 1, 10), "s | ",
                               fmt::fixed(fmt::seconds_from_nanos(item_ns), 1, 10), "s | ",
                               fmt::fixed(fmt::seconds_from_nanos(iter_ns), 1, 9), "s \n"));
    }
  }
  if (verbose) {
    fmt::stdout_line(rule);
    fmt::stdout_line(str_cat("  Done in ", fmt::fixed(fmt::seconds_from_nanos(total_ns), 1), "s\n"));
  }
  return out;
}

}  // TOLVEX_KERNELS
}  // namespace tolvex::als
