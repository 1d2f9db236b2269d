#include "embed/pca/symeig.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "runtime/xorshift.hpp"
#include "runtime/cancel.hpp"
#include "runtime/errors.hpp"
#include "runtime/guard.hpp"
#include "runtime/linalg.hpp"
#include "runtime/pool.hpp"

// Eigen's failed assertions raise the module's panic exception instead of aborting.
#define eigen_assert(x) \
  do {                  \
    if (!(x)) ::tolvex::panic("internal linear algebra assertion failed: " #x); \
  } while (0)
#include <Eigen/Dense>

namespace tolvex::pca {
TOLVEX_KERNELS {
namespace {

constexpr std::size_t kPanel = 32;          // columns reduced per blocked step
constexpr std::size_t kPartArea = 16384;    // matrix entries per task of the matrix-vector product, at least
constexpr std::size_t kMaxParts = 16;
constexpr std::size_t kRowBlock = 48;       // rows per task of the second pass, about
constexpr double kEps = std::numeric_limits<double>::epsilon();
constexpr std::size_t kLanes = 8;           // eigenvalues bisected together
// Divide and conquer from this many vectors on, when they are at least 1/kDcShare of the order
// (fewer: bisection and inverse iteration, whose cost follows the number of vectors)
constexpr std::size_t kDcMinVectors = 64;
constexpr std::size_t kDcShare = 8;

using ColMap = Eigen::Map<Eigen::MatrixXd, 0, Eigen::OuterStride<>>;
using ConstColMap = Eigen::Map<const Eigen::MatrixXd, 0, Eigen::OuterStride<>>;

ColMap cmap(double* p, std::size_t r, std::size_t c, std::size_t ld) {
  return ColMap(p, static_cast<Eigen::Index>(r), static_cast<Eigen::Index>(c), Eigen::OuterStride<>(static_cast<Eigen::Index>(ld)));
}
ConstColMap ccmap(const double* p, std::size_t r, std::size_t c, std::size_t ld) {
  return ConstColMap(p, static_cast<Eigen::Index>(r), static_cast<Eigen::Index>(c),
                     Eigen::OuterStride<>(static_cast<Eigen::Index>(ld)));
}

typedef double v4d __attribute__((vector_size(32)));
inline v4d ld4(const double* p) {
  v4d v;
  __builtin_memcpy(&v, p, sizeof(v));
  return v;
}
inline void st4(double* p, v4d v) { __builtin_memcpy(p, &v, sizeof(v)); }

// y[i] += col[i] * s for i in [0, n), returns sum col[i] * v[i] (fixed summation order).
double axpy_dot(const double* col, double s, const double* v, double* y, std::size_t n) {
  v4d acc0 = {0, 0, 0, 0}, acc1 = {0, 0, 0, 0};
  const v4d sv = {s, s, s, s};
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const v4d c0 = ld4(col + i), c1 = ld4(col + i + 4);
    st4(y + i, ld4(y + i) + c0 * sv);
    st4(y + i + 4, ld4(y + i + 4) + c1 * sv);
    acc0 += c0 * ld4(v + i);
    acc1 += c1 * ld4(v + i + 4);
  }
  const v4d acc = acc0 + acc1;
  double r = (acc[0] + acc[1]) + (acc[2] + acc[3]);
  for (; i < n; ++i) {
    y[i] += col[i] * s;
    r += col[i] * v[i];
  }
  return r;
}

// Householder reduction of the symmetric matrix (lower triangle, column-major) to tridiagonal form:
// diag (d) and off (d - 1); the reflectors' vectors are left in the columns below the subdiagonal
// (with their leading 1 stored), their factors in tau.
//
// Panels of kPanel columns (LAPACK's blocked scheme): within a panel the trailing matrix stays as it
// was at the panel's start and the panel's reflectors are carried as V and W, so that the current
// matrix is A - V W^T - W V^T; after the panel that rank-2k update is applied with tiled products.
// The whole reduction is one team run (few microseconds of work per step, so a pool loop per step
// would cost more than the step). Each column is four steps: (1) one member forms the reflector;
// (2) the symmetric product A v over fixed column parts, each part also forming its rows' share of
// W^T v and V^T v; (3) over fixed row blocks, the parts added in order, V (W^T v) and W (V^T v)
// taken off, and the next column of the panel brought up to date; (4) one member finishes w. The
// panel's update goes over column parts as well. The parts go by area, and the team hands part p to
// the same member at every step, so each member's share of the trailing matrix stays in its cache.
class Tridiagonaliser {
 public:
  Tridiagonaliser(double* a, std::size_t d) : a_(a), d_(d) {}

  void run(std::vector<double>& diag, std::vector<double>& off, std::vector<double>& tau) {
    const std::size_t d = d_;
    diag.assign(d, 0.0);
    off.assign(d > 0 ? d - 1 : 0, 0.0);
    tau.assign(d > 0 ? d - 1 : 0, 0.0);
    if (d == 0) return;
    nb_ = std::min(kPanel, d);
    vw_.assign(checked_mul(d, 2 * nb_), 0.0);
    partial_.assign(checked_mul(kMaxParts, d), 0.0);
    tpart_.assign(kMaxParts * 2 * kPanel, 0.0);
    bounds_.assign(kMaxParts + 1, 0);
    ubounds_.assign(kMaxParts + 1, 0);
    dots_.assign(kMaxParts, 0.0);
    const std::size_t max_items = std::max(kMaxParts, nb_);
    pool::run_team(max_items, [&](pool::Stage& stage) {
      for (std::size_t k0 = 0; k0 + 1 < d; k0 += nb_) {
        const std::size_t nbk = std::min(nb_, d - 1 - k0);
        for (std::size_t i = 0; i < nbk; ++i) {
          const std::size_t k = k0 + i, lv = d - k - 1;
          stage.step(1, [&](std::size_t) {
            double* colk = a_ + k * d + k;  // column k from the diagonal down, already up to date
            diag[k] = colk[0];
            auto [beta, tk] = householder(colk[1], colk + 2, lv - 1);
            off[k] = beta;
            tau[k] = tk;
            colk[1] = 1.0;
            split_columns(lv, bounds_);
          });
          column_steps(stage, k, i, tau[k], i + 1 < nbk);
        }
        const std::size_t r0 = k0 + nbk;
        stage.step(1, [&](std::size_t) { split_columns(d - r0, ubounds_); });
        stage.step(parts_for(d - r0), [&](std::size_t p) { update_strip(r0, nbk, p); });
      }
    });
    diag[d - 1] = a_[(d - 1) * d + (d - 1)];
  }

 private:
  static std::size_t parts_for(std::size_t lv) {
    return std::clamp<std::size_t>(lv * (lv + 1) / 2 / kPartArea, 1, kMaxParts);
  }
  static std::size_t blocks_for(std::size_t lv) { return std::clamp<std::size_t>(lv / kRowBlock, 1, kMaxParts); }

  // Column parts of about equal area of the lv x lv lower triangle, fixed by lv.
  static void split_columns(std::size_t lv, std::vector<std::size_t>& bounds) {
    const std::size_t area = lv * (lv + 1) / 2, parts = parts_for(lv);
    std::fill(bounds.begin(), bounds.begin() + static_cast<std::ptrdiff_t>(parts + 1), lv);
    bounds[0] = 0;
    std::size_t p = 1, acc = 0;
    for (std::size_t j = 0; j < lv && p < parts; ++j) {
      acc += lv - j;
      if (acc * parts >= p * area) bounds[p++] = j + 1;
    }
  }

  // Steps 2 to 4 of column k (panel position i): W column i for the reflector (tk, v = A(k+1:d, k));
  // with `next`, column k + 1 is brought up to date.
  void column_steps(pool::Stage& stage, std::size_t k, std::size_t i, const double& tk_ref, bool next) {
    const std::size_t d = d_, lv = d - k - 1, off0 = k + 1;
    const double* v = a_ + k * d + off0;
    double* vcol = vw_.data();
    double* wcol = vw_.data() + nb_ * d;
    double* w = wcol + i * d + off0;
    const double* m = a_ + off0 * d + off0;  // trailing matrix, leading dimension d
    const std::size_t parts = parts_for(lv);

    stage.step(parts, [&](std::size_t p) {
      const std::size_t c0 = bounds_[p], c1 = bounds_[p + 1];
      double* yp = partial_.data() + p * lv;
      std::fill(yp + c0, yp + lv, 0.0);
      for (std::size_t j = c0; j < c1; ++j) {
        const double* col = m + j * d;
        const double t = axpy_dot(col + j + 1, v[j], v + j + 1, yp + j + 1, lv - j - 1);
        yp[j] += col[j] * v[j] + t;
      }
      double* tp = tpart_.data() + p * 2 * kPanel;
      for (std::size_t q = 0; q < i; ++q) {
        tp[q] = dot(wcol + q * d + off0 + c0, v + c0, c1 - c0);
        tp[kPanel + q] = dot(vcol + q * d + off0 + c0, v + c0, c1 - c0);
      }
    });

    double* next_col = next ? a_ + (k + 1) * d + off0 : nullptr;  // rows k+1 .. d-1 of column k+1
    const std::size_t blocks = blocks_for(lv);
    stage.step(blocks, [&](std::size_t b) {
      const double tk = tk_ref;
      double t1[kPanel], t2[kPanel];
      for (std::size_t q = 0; q < i; ++q) {
        double x = 0, y = 0;
        for (std::size_t p = 0; p < parts; ++p) {
          x += tpart_[p * 2 * kPanel + q];
          y += tpart_[p * 2 * kPanel + kPanel + q];
        }
        t1[q] = x;
        t2[q] = y;
      }
      const std::size_t r0 = b * lv / blocks, r1 = (b + 1) * lv / blocks;
      for (std::size_t r = r0; r < r1; ++r) {
        double y = partial_[r];
        for (std::size_t p = 1; p < parts && bounds_[p] <= r; ++p) y += partial_[p * lv + r];
        w[r] = y;
      }
      for (std::size_t q = 0; q < i; ++q) {
        const double* vq = vcol + q * d + off0;
        const double* wq = wcol + q * d + off0;
        for (std::size_t r = r0; r < r1; ++r) w[r] -= vq[r] * t1[q] + wq[r] * t2[q];
        if (next) {
          const double wk1 = wcol[q * d + off0], vk1 = vcol[q * d + off0];
          for (std::size_t r = r0; r < r1; ++r) next_col[r] -= vq[r] * wk1 + wq[r] * vk1;
        }
      }
      for (std::size_t r = r0; r < r1; ++r) w[r] *= tk;
      dots_[b] = dot(w + r0, v + r0, r1 - r0);
    });

    stage.step(1, [&](std::size_t) {
      const double tk = tk_ref;
      double wv = 0;
      for (std::size_t b = 0; b < blocks; ++b) wv += dots_[b];
      axpy(-0.5 * tk * wv, v, w, lv);
      std::copy(v, v + lv, vcol + i * d + off0);
      if (next) {
        // the term of this reflector: column k+1 -= v w[0] + w v[0] (rows k+1 .. d-1)
        const double w0 = w[0], v0 = v[0];
        for (std::size_t r = 0; r < lv; ++r) next_col[r] -= v[r] * w0 + w[r] * v0;
      }
    });
  }

  // A(r0:d, r0:d) -= V W^T + W V^T on the columns of update part p, from the diagonal down (with the
  // upper triangle of the part's diagonal block, which is never read).
  void update_strip(std::size_t r0, std::size_t nbk, std::size_t p) {
    const std::size_t d = d_, len = d - r0;
    const std::size_t c0 = ubounds_[p], c1 = ubounds_[p + 1];
    if (c0 == c1) return;
    const std::size_t at = r0 + c0;
    const double* vcol = vw_.data();
    const double* wcol = vw_.data() + nb_ * d;
    auto c = cmap(a_ + at * d + at, len - c0, c1 - c0, d);
    c.noalias() -= ccmap(vcol + at, len - c0, nbk, d) * ccmap(wcol + at, c1 - c0, nbk, d).transpose();
    c.noalias() -= ccmap(wcol + at, len - c0, nbk, d) * ccmap(vcol + at, c1 - c0, nbk, d).transpose();
  }

  double* a_;
  std::size_t d_, nb_ = 0;
  std::vector<double> vw_;  // [V W], column-major d x 2 nb
  std::vector<std::size_t> bounds_, ubounds_;  // column parts of the matrix-vector product and of the update
  std::vector<double> partial_, tpart_, dots_;
};

void tridiagonalise(double* a, std::size_t d, std::vector<double>& diag, std::vector<double>& off,
                    std::vector<double>& tau) {
  Tridiagonaliser(a, d).run(diag, off, tau);
}

// LU factorisation with partial pivoting of the tridiagonal T - sigma I (n >= 1), small pivots
// replaced by +-pivmin, and solves with it.
struct TridiagLu {
  std::vector<double> dl, dd, du, du2;
  std::vector<unsigned char> swapped;

  void factor(const double* diag, const double* off, std::size_t n, double sigma, double pivmin) {
    dd.resize(n);
    dl.assign(off, off + (n - 1));
    du.assign(off, off + (n - 1));
    du2.assign(n >= 2 ? n - 2 : 0, 0.0);
    swapped.assign(n, 0);
    for (std::size_t i = 0; i < n; ++i) dd[i] = diag[i] - sigma;
    for (std::size_t i = 0; i + 1 < n; ++i) {
      if (std::fabs(dd[i]) >= std::fabs(dl[i])) {
        if (std::fabs(dd[i]) < pivmin) dd[i] = dd[i] < 0 ? -pivmin : pivmin;
        const double f = dl[i] / dd[i];
        dl[i] = f;
        dd[i + 1] -= f * du[i];
      } else {
        const double f = dd[i] / dl[i];
        dd[i] = dl[i];
        dl[i] = f;
        const double t = du[i];
        du[i] = dd[i + 1];
        dd[i + 1] = t - f * dd[i + 1];
        if (i + 2 < n) {
          du2[i] = du[i + 1];
          du[i + 1] = -f * du[i + 1];
        }
        swapped[i] = 1;
      }
    }
    if (std::fabs(dd[n - 1]) < pivmin) dd[n - 1] = dd[n - 1] < 0 ? -pivmin : pivmin;
  }

  void solve(double* b, std::size_t n) const {
    for (std::size_t i = 0; i + 1 < n; ++i) {
      if (swapped[i]) {
        const double t = b[i] - dl[i] * b[i + 1];
        b[i] = b[i + 1];
        b[i + 1] = t;
      } else {
        b[i + 1] -= dl[i] * b[i];
      }
    }
    b[n - 1] /= dd[n - 1];
    if (n >= 2) b[n - 2] = (b[n - 2] - du[n - 2] * b[n - 1]) / dd[n - 2];
    for (std::size_t i = n - 2; i-- > 0;) b[i] = (b[i] - du[i] * b[i + 1] - du2[i] * b[i + 2]) / dd[i];
  }
};

std::uint64_t mix(std::uint64_t x) {
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

// The count eigenvalues of the unreduced tridiagonal block (diag, off of length n) that are the
// first-th to (first + count - 1)-th largest, by bisection on Sturm counts (count <= kLanes), all lanes
// stepped together; to within about eps times the block's norm, like implicit QR.
void top_eigenvalues(const double* diag, const double* off, std::size_t n, std::size_t first, std::size_t count,
                     double* vals) {
  if (n == 1) {
    vals[0] = diag[0];
    return;
  }
  std::vector<double> e2(n - 1);
  double lo0 = diag[0], hi0 = diag[0], tnorm = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const double r = (i > 0 ? std::fabs(off[i - 1]) : 0.0) + (i + 1 < n ? std::fabs(off[i]) : 0.0);
    lo0 = std::min(lo0, diag[i] - r);
    hi0 = std::max(hi0, diag[i] + r);
    tnorm = std::max(tnorm, std::fabs(diag[i]) + r);
    if (i + 1 < n) e2[i] = off[i] * off[i];
  }
  // the smallest pivot magnitude of the Sturm recurrence: tiny, yet e2 / pivmin cannot overflow
  double e2max = 1;
  for (double e : e2) e2max = std::max(e2max, e);
  const double pivmin = std::numeric_limits<double>::min() * e2max;
  const double pad = 2 * kEps * tnorm * static_cast<double>(n) + pivmin;
  lo0 -= pad;
  hi0 += pad;
  const double atol = kEps * tnorm;
  // enough halvings to bring the interval below atol
  int steps = 2;
  for (double w = hi0 - lo0; w > atol && steps < 200; w *= 0.5) ++steps;
  alignas(64) double lo[kLanes], hi[kLanes], x[kLanes], q[kLanes];
  std::size_t idx[kLanes], cnt[kLanes];
  for (std::size_t l = 0; l < kLanes; ++l) {
    lo[l] = lo0;
    hi[l] = hi0;
    idx[l] = n - 1 - (first + std::min(l, count - 1));  // position in ascending order
  }
  for (int s = 0; s < steps; ++s) {
    for (std::size_t l = 0; l < kLanes; ++l) {
      x[l] = 0.5 * (lo[l] + hi[l]);
      q[l] = diag[0] - x[l];
      if (std::fabs(q[l]) <= pivmin) q[l] = -pivmin;
      cnt[l] = q[l] < 0;
    }
    for (std::size_t i = 1; i < n; ++i) {
      const double di = diag[i], ei = e2[i - 1];
      for (std::size_t l = 0; l < kLanes; ++l) {
        double t = (di - x[l]) - ei / q[l];
        t = std::fabs(t) <= pivmin ? -pivmin : t;
        q[l] = t;
        cnt[l] += t < 0;
      }
    }
    // count[l] = eigenvalues below x: the idx-th (ascending) lies below x when count > idx
    for (std::size_t l = 0; l < kLanes; ++l) {
      if (cnt[l] > idx[l]) hi[l] = x[l];
      else lo[l] = x[l];
    }
  }
  for (std::size_t l = 0; l < count; ++l) vals[l] = 0.5 * (lo[l] + hi[l]);
}

struct Wanted {
  double value;
  std::size_t block, rank;  // rank = position in the descending output order
};

// Largest absolute row sum of the tridiagonal block (diag, off of length n).
double tridiag_norm(const double* diag, const double* off, std::size_t n) {
  double tnorm = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const double row = std::fabs(diag[i]) + (i > 0 ? std::fabs(off[i - 1]) : 0.0) + (i + 1 < n ? std::fabs(off[i]) : 0.0);
    tnorm = std::max(tnorm, row);
  }
  return tnorm;
}

// Eigenvalues closer than this are one cluster, whose vectors are kept orthogonal to each other.
double cluster_gap(double tnorm) { return 1e-3 * tnorm; }

// Eigenvectors of the unreduced tridiagonal block (diag, off of length n) for the eigenvalues
// values[q0 .. q1) (non-increasing; q0 starts a cluster), by inverse iteration. out[q] receives n
// values. Clusters do not depend on each other, so ranges that start clusters can run apart.
void block_vectors(const double* diag, const double* off, std::size_t n, const std::vector<double>& values,
                   std::size_t q0, std::size_t q1, std::uint64_t seed, std::vector<double*>& out) {
  if (n == 1) {
    for (std::size_t q = q0; q < q1; ++q) out[q][0] = 1.0;
    return;
  }
  const double tnorm = tridiag_norm(diag, off, n);
  const double ortol = cluster_gap(tnorm);
  const double pivmin = std::max(kEps * tnorm, std::numeric_limits<double>::min() * 1e4);
  const double stop = std::sqrt(0.1 / static_cast<double>(n));
  TridiagLu lu;
  std::vector<double> x(n);
  std::size_t cluster = q0;
  double prev_shift = 0;
  for (std::size_t q = q0; q < q1; ++q) {
    cancel_point();  // a cluster of many close values takes seconds
    double shift = values[q];
    if (q > q0) {
      if (values[q - 1] - values[q] > ortol) cluster = q;
      const double pertol = 10 * kEps * std::max(std::fabs(shift), tnorm * kEps);
      if (shift > prev_shift - pertol) shift = prev_shift - pertol;
    }
    prev_shift = shift;
    lu.factor(diag, off, n, shift, pivmin);
    XorShift64 rng{mix(seed ^ (q * 0x2545F4914F6CDD1Dull)) | 1};
    auto uniform = [&rng] { return static_cast<double>(rng.next() >> 11) * 0x1p-52 - 1.0; };
    for (std::size_t i = 0; i < n; ++i) x[i] = uniform();
    int confirmed = 0;
    for (int it = 0; it < 8 && confirmed < 3; ++it) {
      double l1 = 0;
      for (double t : x) l1 += std::fabs(t);
      if (!(l1 > 0)) {
        for (std::size_t i = 0; i < n; ++i) x[i] = uniform();
        continue;
      }
      const double scl = static_cast<double>(n) * tnorm * std::max(kEps, std::fabs(lu.dd[n - 1])) / l1;
      for (double& t : x) t *= scl;
      lu.solve(x.data(), n);
      for (std::size_t r = cluster; r < q; ++r) {
        const double s = dot(x.data(), out[r], n);
        axpy(-s, out[r], x.data(), n);
      }
      double mx = 0;
      for (double t : x) mx = std::max(mx, std::fabs(t));
      if (!std::isfinite(mx)) {
        for (std::size_t i = 0; i < n; ++i) x[i] = uniform();
        continue;
      }
      if (mx >= stop) ++confirmed;
    }
    double n2 = 0;
    for (double t : x) n2 += t * t;
    const double inv = n2 > 0 && std::isfinite(n2) ? 1.0 / std::sqrt(n2) : 0.0;
    for (std::size_t i = 0; i < n; ++i) out[q][i] = x[i] * inv;
  }
}


// ---- all eigenpairs of an unreduced tridiagonal block by divide and conquer ----
//
// The block is cut in halves down to leaves of at most kLeaf rows (the cuts depend on the order
// only): T = diag(T1, T2) + |b| v v^T with v = [e_last; sign(b) e_first], where b is the
// off-diagonal entry at the cut and |b| is taken off the two diagonal entries beside it. A leaf is
// solved by implicit QL; two solved halves Q1 L1 Q1^T and Q2 L2 Q2^T merge through the eigenpairs
// of L + rho z z^T (z = [Q1^T e_last; sign(b) Q2^T e_first] / sqrt 2, rho = 2 |b|): entries of z
// that are negligible, and pairs of nearly equal values (a plane rotation puts all of the pair's
// weight on one), keep their old eigenpair; the others' eigenvalues are the roots of the secular
// equation 1/rho + sum z_j^2 / (d_j - x) = 0, one between each two poles, found relative to the
// nearer pole. The vector z is then computed again from the roots (so that it is the exact z of a
// matrix the roots belong to), which keeps the vectors orthogonal however close the values, and the
// merged vectors are Q times the secular problem's vectors: two matrix products (the halves' rows)
// on the pool. The levels of the tree run bottom-up, the merges of a level side by side; every split
// depends on the shapes only, so results do not depend on the thread count.

constexpr std::size_t kLeaf = 48;

struct DcNode {
  std::size_t begin, size, n1;  // n1 = 0 for a leaf
};

void dc_tree(std::size_t b, std::size_t n, std::size_t depth, std::vector<std::vector<DcNode>>& levels) {
  if (levels.size() <= depth) levels.resize(depth + 1);
  if (n <= kLeaf) {
    levels[depth].push_back({b, n, 0});
    return;
  }
  const std::size_t n1 = n / 2;
  levels[depth].push_back({b, n, n1});
  dc_tree(b, n1, depth + 1, levels);
  dc_tree(b + n1, n - n1, depth + 1, levels);
}

// Root i of 1/rho + sum_j w_j^2 / (dl_j - x) (dl strictly increasing, w non-zero, rho > 0, k >= 2):
// in (dl_i, dl_{i+1}), or above dl_{k-1} for the last one. delta[j] receives dl_j - root, computed
// from the nearer pole so that the small differences keep their relative accuracy; returns the root.
double secular_root(const double* dl, const double* w, std::size_t k, double rho, std::size_t i, double* delta) {
  const double rinv = 1.0 / rho;
  const bool last = i + 1 == k;
  std::size_t org;
  double lo, hi;
  if (!last) {
    const double gap = dl[i + 1] - dl[i];
    double g = rinv;
    for (std::size_t j = 0; j < k; ++j) g += w[j] * w[j] / ((dl[j] - dl[i]) - 0.5 * gap);
    if (g == 0) {
      for (std::size_t j = 0; j < k; ++j) delta[j] = (dl[j] - dl[i]) - 0.5 * gap;
      return dl[i] + 0.5 * gap;
    }
    if (g > 0) {
      org = i;
      lo = 0;
      hi = 0.5 * gap;
    } else {
      org = i + 1;
      lo = -0.5 * gap;
      hi = 0;
    }
  } else {
    org = k - 1;
    double ww = 0;
    for (std::size_t j = 0; j < k; ++j) ww += w[j] * w[j];
    lo = 0;
    hi = rho * ww;
  }
  const double dorg = dl[org];
  for (std::size_t j = 0; j < k; ++j) delta[j] = dl[j] - dorg;  // the poles relative to the origin
  const double di = delta[i], di1 = last ? 0.0 : delta[i + 1];
  double t = 0.5 * (lo + hi);
  for (int it = 0; it < 400; ++it) {
    double psi = 0, dpsi = 0, phi = 0, dphi = 0;
    for (std::size_t j = 0; j <= i; ++j) {
      const double q = w[j] / (delta[j] - t);
      psi += w[j] * q;
      dpsi += q * q;
    }
    for (std::size_t j = i + 1; j < k; ++j) {
      const double q = w[j] / (delta[j] - t);
      phi += w[j] * q;
      dphi += q * q;
    }
    const double g = rinv + psi + phi;
    if (!std::isfinite(g)) break;
    const double tol = kEps * (2 * rinv + 10 * (phi - psi) + std::fabs(t) * (dpsi + dphi));
    if (std::fabs(g) <= tol) break;
    if (g > 0) hi = t;
    else lo = t;
    if (hi - lo <= 2 * kEps * std::max(std::fabs(lo), std::fabs(hi))) break;
    // the next point from a model with the two nearest poles (derivatives of both sums matched)
    double next = std::numeric_limits<double>::quiet_NaN();
    if (it < 60) {
      const double ei = di - t, b = ei * ei * dpsi, a0 = rinv + (psi - b / ei);
      if (last) {
        if (a0 > 0) next = di + b / a0;  // the root of a0 + b / (di - x)
      } else {
        const double ei1 = di1 - t, e = ei1 * ei1 * dphi;
        const double a = a0 + (phi - e / ei1);
        const double qa = a, qb = -(a * (di + di1) + b + e), qc = a * di * di1 + b * di1 + e * di;
        if (qa == 0) {
          if (qb != 0) next = -qc / qb;
        } else {
          const double disc = std::max(0.0, qb * qb - 4 * qa * qc);
          const double q = -0.5 * (qb + std::copysign(std::sqrt(disc), qb));
          const double r1 = q / qa, r2 = q != 0 ? qc / q : r1;
          const bool in1 = r1 > lo && r1 < hi, in2 = r2 > lo && r2 < hi;
          if (in1 && in2) next = std::fabs(r1 - t) <= std::fabs(r2 - t) ? r1 : r2;
          else if (in1) next = r1;
          else if (in2) next = r2;
        }
      }
    }
    if (!(next > lo && next < hi)) next = 0.5 * (lo + hi);
    if (next == t) break;
    t = next;
  }
  for (std::size_t j = 0; j < k; ++j) delta[j] -= t;
  return dorg + t;
}

class TridiagDc {
 public:
  // diag, off of the unreduced block (n >= 1); `want` <= n: how many of the largest eigenpairs are
  // needed. q (n x n, column-major) receives eigenvectors in its first r columns (r is returned, at
  // least `want`, and they include the `want` largest), vals their values (in no particular order).
  TridiagDc(const double* diag, const double* off, std::size_t n) : off_(off), n_(n), dd_(diag, diag + n) {}

  std::size_t run(std::size_t want, std::vector<double>& vals, std::vector<double>& q) {
    const std::size_t n = n_;
    vals.assign(n, 0.0);
    cancel::resize_checked(q, checked_mul(n, n));
    vals_ = vals.data();
    q_ = q.data();
    std::vector<std::vector<DcNode>> levels;
    dc_tree(0, n, 0, levels);
    for (const auto& level : levels)
      for (const DcNode& node : level)
        if (node.n1 > 0) {
          const double b = std::fabs(off_[node.begin + node.n1 - 1]);
          dd_[node.begin + node.n1 - 1] -= b;
          dd_[node.begin + node.n1] -= b;
        }
    for (std::size_t l = levels.size(); l-- > 0;) {
      const auto& level = levels[l];
      pool::for_each_index(level.size(), [&](std::size_t i) {
        const DcNode& node = level[i];
        if (node.n1 == 0) leaf(node);
        else merge(node, l == 0 ? want : node.size);
      });
    }
    return levels[0][0].n1 == 0 ? n : want;
  }

 private:
  double& qat(std::size_t row, std::size_t col) { return q_[col * n_ + row]; }

  void leaf(const DcNode& node) {
    const std::size_t b = node.begin, m = node.size;
    cancel_point();
    if (m == 1) {
      vals_[b] = dd_[b];
      qat(b, b) = 1.0;
      return;
    }
    Eigen::VectorXd dg(static_cast<Eigen::Index>(m)), sub(static_cast<Eigen::Index>(m - 1));
    for (std::size_t i = 0; i < m; ++i) dg(static_cast<Eigen::Index>(i)) = dd_[b + i];
    for (std::size_t i = 0; i + 1 < m; ++i) sub(static_cast<Eigen::Index>(i)) = off_[b + i];
    Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> es;
    es.computeFromTridiagonal(dg, sub, Eigen::ComputeEigenvectors);
    if (es.info() != Eigen::Success) panic("the tridiagonal eigensolver did not converge");
    for (std::size_t j = 0; j < m; ++j) {
      vals_[b + j] = es.eigenvalues()(static_cast<Eigen::Index>(j));
      for (std::size_t i = 0; i < m; ++i)
        qat(b + i, b + j) = es.eigenvectors()(static_cast<Eigen::Index>(i), static_cast<Eigen::Index>(j));
    }
  }

  // Merges the solved halves of `node`; keeps the `keep` largest eigenpairs (all but at the root).
  void merge(const DcNode& node, std::size_t keep) {
    cancel_point();
    const std::size_t b = node.begin, m = node.size, n1 = node.n1;
    const double beta = off_[b + n1 - 1];
    const double sgn = beta < 0 ? -1.0 : 1.0;
    double rho = 2 * std::fabs(beta);
    const double r2 = 1.0 / std::sqrt(2.0);
    std::vector<double> z(m), dv(vals_ + b, vals_ + b + m);
    for (std::size_t j = 0; j < n1; ++j) z[j] = qat(b + n1 - 1, b + j) * r2;
    for (std::size_t j = n1; j < m; ++j) z[j] = sgn * qat(b + n1, b + j) * r2;
    std::vector<std::size_t> perm(m);
    for (std::size_t j = 0; j < m; ++j) perm[j] = j;
    std::stable_sort(perm.begin(), perm.end(), [&](std::size_t x, std::size_t y) { return dv[x] < dv[y]; });
    double dmax = 0, zmax = 0;
    for (std::size_t j = 0; j < m; ++j) {
      dmax = std::max(dmax, std::fabs(dv[j]));
      zmax = std::max(zmax, std::fabs(z[j]));
    }
    const double tol = 8 * kEps * std::max(dmax, zmax);
    // kind of each local column: 1 rows of the first half only, 3 of the second, 2 both (rotated)
    std::vector<unsigned char> kind(m);
    for (std::size_t j = 0; j < m; ++j) kind[j] = j < n1 ? 1 : 3;
    std::vector<std::size_t> live, gone;  // non-deflated local columns (ascending values), deflated ones
    constexpr std::size_t kNone = static_cast<std::size_t>(-1);
    std::size_t pj = kNone;
    for (std::size_t p = 0; p < m; ++p) {
      const std::size_t j = perm[p];
      if (rho * std::fabs(z[j]) <= tol) {
        gone.push_back(j);
        continue;
      }
      if (pj == kNone) {
        pj = j;
        continue;
      }
      double s = z[pj], c = z[j];
      const double tau = std::hypot(c, s), t = dv[j] - dv[pj];
      c /= tau;
      s = -s / tau;
      if (std::fabs(t * c * s) <= tol) {
        z[j] = tau;
        z[pj] = 0;
        double* x = &qat(b, b + pj);
        double* y = &qat(b, b + j);
        for (std::size_t r = 0; r < m; ++r) {
          const double xr = x[r], yr = y[r];
          x[r] = c * xr + s * yr;
          y[r] = c * yr - s * xr;
        }
        const double dp = dv[pj] * c * c + dv[j] * s * s;
        dv[j] = dv[pj] * s * s + dv[j] * c * c;
        dv[pj] = dp;
        if (kind[pj] != kind[j]) kind[pj] = kind[j] = 2;
        gone.push_back(pj);
      } else {
        live.push_back(pj);
      }
      pj = j;
    }
    if (pj != kNone) live.push_back(pj);
    const std::size_t k = live.size();
    std::vector<double> dl(k), w(k), lam(k), delta;
    for (std::size_t i = 0; i < k; ++i) {
      dl[i] = dv[live[i]];
      w[i] = z[live[i]];
    }
    if (k == 1) {
      lam[0] = dl[0] + rho * w[0] * w[0];
    } else if (k >= 2) {
      cancel::resize_checked(delta, checked_mul(k, k));
      pool::for_each_chunk(k, 8, [&](std::size_t, std::size_t i0, std::size_t i1) {
        for (std::size_t i = i0; i < i1; ++i) lam[i] = secular_root(dl.data(), w.data(), k, rho, i, delta.data() + i * k);
      });
    }
    // the `keep` largest of the roots and the deflated values: the top roots and some deflated ones
    std::size_t kw = k, gw = gone.size();
    if (keep < m) {
      std::vector<std::pair<double, std::size_t>> all;  // value, index (roots first, then deflated)
      all.reserve(m);
      for (std::size_t i = 0; i < k; ++i) all.push_back({lam[i], i});
      for (std::size_t g = 0; g < gone.size(); ++g) all.push_back({dv[gone[g]], k + g});
      std::stable_sort(all.begin(), all.end(), [](const auto& x, const auto& y) { return x.first > y.first; });
      std::vector<std::size_t> kept_gone;
      kw = 0;
      for (std::size_t r = 0; r < keep; ++r) {
        if (all[r].second < k) ++kw;
        else kept_gone.push_back(gone[all[r].second - k]);
      }
      std::sort(kept_gone.begin(), kept_gone.end());
      gone = std::move(kept_gone);
      gw = gone.size();
    }
    const std::size_t k0 = k - kw;  // the kept roots are k0 .. k-1
    // the secular problem's vectors (column i of u = delta's row i) for the kept roots
    if (k >= 2) {
      std::vector<double> zh(k);
      pool::for_each_chunk(k, 64, [&](std::size_t, std::size_t j0, std::size_t j1) {
        for (std::size_t j = j0; j < j1; ++j) zh[j] = delta[j * k + j];
        for (std::size_t i = 0; i < k; ++i) {
          const double* di = delta.data() + i * k;
          for (std::size_t j = j0; j < j1; ++j)
            if (j != i) zh[j] *= di[j] / (dl[j] - dl[i]);
        }
        for (std::size_t j = j0; j < j1; ++j) zh[j] = std::copysign(std::sqrt(std::max(-zh[j], 0.0)), w[j]);
      });
      pool::for_each_chunk(kw, 8, [&](std::size_t, std::size_t i0, std::size_t i1) {
        for (std::size_t i = k0 + i0; i < k0 + i1; ++i) {
          double* u = delta.data() + i * k;
          double ss = 0;
          for (std::size_t j = 0; j < k; ++j) {
            u[j] = zh[j] / u[j];
            ss += u[j] * u[j];
          }
          const double inv = 1.0 / std::sqrt(ss);
          for (std::size_t j = 0; j < k; ++j) u[j] *= inv;
        }
      });
    } else if (k == 1) {
      delta.assign(1, 1.0);
    }
    cancel_point();
    // the live columns grouped by kind (1, 2, 3), copied out with the kept deflated ones
    std::vector<std::size_t> order;
    order.reserve(k);
    std::size_t nk[4] = {0, 0, 0, 0};
    for (unsigned char kd = 1; kd <= 3; ++kd)
      for (std::size_t i = 0; i < k; ++i)
        if (kind[live[i]] == kd) {
          order.push_back(i);
          ++nk[kd];
        }
    std::vector<double> qg, ug, qd;
    cancel::resize_checked(qg, checked_mul(m, k));
    for (std::size_t p = 0; p < k; ++p) std::copy_n(&qat(b, b + live[order[p]]), m, qg.data() + p * m);
    cancel::resize_checked(qd, checked_mul(m, gw));
    for (std::size_t g = 0; g < gw; ++g) std::copy_n(&qat(b, b + gone[g]), m, qd.data() + g * m);
    cancel::resize_checked(ug, checked_mul(kw, k));
    for (std::size_t i = 0; i < kw; ++i) {
      const double* u = delta.data() + (k0 + i) * k;
      double* dst = ug.data() + i * k;
      for (std::size_t p = 0; p < k; ++p) dst[p] = u[order[p]];
    }
    delta = {};
    cancel_point();
    using linalg::ConstDMatRef;
    using linalg::DMatRef;
    using linalg::Trans;
    if (kw > 0) {
      // column i of the result: rows of the first half from kinds 1 and 2, of the second from 2 and 3
      const std::size_t top = nk[1] + nk[2];
      linalg::gemm(1.0, ConstDMatRef(ug.data(), kw, top, k), Trans::No, ConstDMatRef(qg.data(), top, n1, m), Trans::No,
                   0.0, DMatRef{q_ + b * n_ + b, kw, n1, n_});
      linalg::gemm(1.0, ConstDMatRef(ug.data() + nk[1], kw, k - nk[1], k), Trans::No,
                   ConstDMatRef(qg.data() + nk[1] * m + n1, k - nk[1], m - n1, m), Trans::No, 0.0,
                   DMatRef{q_ + b * n_ + b + n1, kw, m - n1, n_});
    }
    for (std::size_t i = 0; i < kw; ++i) vals_[b + i] = lam[k0 + i];
    for (std::size_t g = 0; g < gw; ++g) {
      vals_[b + kw + g] = dv[gone[g]];
      std::copy_n(qd.data() + g * m, m, &qat(b, b + kw + g));
    }
  }

  const double* off_;
  std::size_t n_;
  std::vector<double> dd_;
  double* vals_ = nullptr;
  double* q_ = nullptr;
};

// Back-transformation y_q := H_0 H_1 ... H_{d-2} y_q of the c rows of y (c x d, row-major), in
// panels of reflectors applied as I - V T V^T with matrix products on the pool (checked).
void back_transform_blocked(const double* a, const std::vector<double>& tau, std::size_t d, std::size_t c,
                            double* y) {
  using linalg::ConstDMatRef;
  using linalg::DMatRef;
  using linalg::Trans;
  constexpr std::size_t kNb = 64;
  if (d < 2 || c == 0) return;
  const std::size_t nref = d - 1;
  std::vector<double> vt, s, t, w1, w2;
  const std::size_t panels = (nref + kNb - 1) / kNb;
  for (std::size_t pi = panels; pi-- > 0;) {
    cancel_point();
    const std::size_t k0 = pi * kNb, nb = std::min(kNb, nref - k0), len = d - k0 - 1;
    vt.assign(nb * len, 0.0);
    for (std::size_t i = 0; i < nb; ++i) {
      const double* col = a + (k0 + i) * d + k0 + 1;  // rows k0+1 .. d-1 of reflector k0+i's column
      std::copy(col + i, col + len, vt.data() + i * len + i);
    }
    s.assign(nb * nb, 0.0);
    linalg::gemm(1.0, ConstDMatRef(vt.data(), nb, len, len), Trans::No, ConstDMatRef(vt.data(), nb, len, len), Trans::Yes,
                 0.0, DMatRef{s.data(), nb, nb, nb});
    t.assign(nb * nb, 0.0);
    for (std::size_t i = 0; i < nb; ++i) {
      t[i * nb + i] = tau[k0 + i];
      for (std::size_t r = 0; r < i; ++r) {
        double acc = 0.0;
        for (std::size_t q = r; q < i; ++q) acc += t[r * nb + q] * s[q * nb + i];
        t[r * nb + i] = -tau[k0 + i] * acc;
      }
    }
    w1.assign(c * nb, 0.0);
    w2.assign(c * nb, 0.0);
    const DMatRef ys{y + k0 + 1, c, len, d};
    linalg::gemm(1.0, ys, Trans::No, ConstDMatRef(vt.data(), nb, len, len), Trans::Yes, 0.0, DMatRef{w1.data(), c, nb, nb});
    linalg::gemm(1.0, ConstDMatRef(w1.data(), c, nb, nb), Trans::No, ConstDMatRef(t.data(), nb, nb, nb), Trans::Yes, 0.0,
                 DMatRef{w2.data(), c, nb, nb});
    linalg::gemm(-1.0, ConstDMatRef(w2.data(), c, nb, nb), Trans::No, ConstDMatRef(vt.data(), nb, len, len), Trans::No, 1.0,
                 ys);
  }
}

// Many vectors: every block by divide and conquer, then the blocked back-transformation.
std::optional<LeadingEigen> leading_eigen_dc(const double* a, std::size_t d, std::size_t c, const std::vector<double>& diag,
                                             const std::vector<double>& off, const std::vector<double>& tau,
                                             const std::vector<std::size_t>& starts, LeadingEigen out, std::string& why) {
  struct Found {
    double value;
    std::size_t block, col;
  };
  const std::size_t nb = starts.size() - 1;
  std::vector<std::vector<double>> bvals(nb), bvecs(nb);
  std::vector<Found> found;
  for (std::size_t b = 0; b < nb; ++b) {
    const std::size_t b0 = starts[b], n = starts[b + 1] - b0, keep = std::min(c, n);
    // the block's vectors, and the merge's copies of them and its secular problem's vectors
    ensure_fits(checked_mul(n, n), 4 * sizeof(double), str_cat(n, " x ", n, " tridiagonal eigenvectors"));
    // the block scaled to a largest entry of 1: the deflation's tolerances weigh the values against
    // the entries of z, which are of order 1
    double scale = 0;
    for (std::size_t i = 0; i < n; ++i) scale = std::max(scale, std::fabs(diag[b0 + i]));
    for (std::size_t i = 0; i + 1 < n; ++i) scale = std::max(scale, std::fabs(off[b0 + i]));
    if (!(scale > 0)) scale = 1;
    std::vector<double> sd(n), so(n > 0 ? n - 1 : 0);
    for (std::size_t i = 0; i < n; ++i) sd[i] = diag[b0 + i] / scale;
    for (std::size_t i = 0; i + 1 < n; ++i) so[i] = off[b0 + i] / scale;
    const std::size_t r = TridiagDc(sd.data(), so.data(), n).run(keep, bvals[b], bvecs[b]);
    for (std::size_t i = 0; i < r; ++i) bvals[b][i] *= scale;
    for (std::size_t i = 0; i < r; ++i) found.push_back({bvals[b][i], b, i});
  }
  std::vector<double> vals(found.size());
  for (std::size_t q = 0; q < found.size(); ++q) vals[q] = found[q].value;
  if (!finite_result(vals, why)) return std::nullopt;
  std::stable_sort(found.begin(), found.end(), [](const Found& x, const Found& y) { return x.value > y.value; });
  out.values.resize(c);
  cancel::resize_checked(out.vectors, checked_mul(c, d));
  for (std::size_t k = 0; k < c; ++k) {
    const Found& f = found[k];
    const std::size_t b0 = starts[f.block], n = starts[f.block + 1] - b0;
    out.values[k] = f.value;
    std::copy_n(bvecs[f.block].data() + f.col * n, n, out.vectors.data() + k * d + b0);
  }
  bvecs = {};
  back_transform_blocked(a, tau, d, c, out.vectors.data());
  if (!finite_result(out.vectors, why)) return std::nullopt;
  return out;
}

}  // namespace

double dot(const double* a, const double* b, std::size_t n) {
  v4d acc0 = {0, 0, 0, 0}, acc1 = {0, 0, 0, 0};
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    acc0 += ld4(a + i) * ld4(b + i);
    acc1 += ld4(a + i + 4) * ld4(b + i + 4);
  }
  const v4d acc = acc0 + acc1;
  double r = (acc[0] + acc[1]) + (acc[2] + acc[3]);
  for (; i < n; ++i) r += a[i] * b[i];
  return r;
}

void axpy(double s, const double* x, double* y, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) y[i] += s * x[i];
}

std::pair<double, double> householder(double alpha, double* x, std::size_t n) {
  double scale = 0;
  for (std::size_t i = 0; i < n; ++i) scale = std::max(scale, std::fabs(x[i]));
  if (scale == 0) return {alpha, 0.0};
  scale = std::max(scale, std::fabs(alpha));
  double ss = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const double t = x[i] / scale;
    ss += t * t;
  }
  const double a = alpha / scale;
  const double norm = scale * std::sqrt(a * a + ss);
  const double beta = alpha >= 0 ? -norm : norm;
  const double tau = (beta - alpha) / beta;
  const double inv = 1.0 / (alpha - beta);
  for (std::size_t i = 0; i < n; ++i) x[i] *= inv;
  return {beta, tau};
}

std::optional<LeadingEigen> leading_eigen(double* a, std::size_t d, std::size_t c, std::string& why) {
  if (c > d) panic("leading_eigen: more vectors asked than the matrix has");
  LeadingEigen out;
  if (d == 0) return out;
  for (std::size_t j = 0; j < d; ++j)
    for (std::size_t i = j; i < d; ++i)
      if (!std::isfinite(a[j * d + i])) {
        why = "the input contains non-finite values";
        return std::nullopt;
      }
  for (std::size_t i = 0; i < d; ++i) out.total += a[i * d + i];
  std::vector<double> diag, off, tau;
  tridiagonalise(a, d, diag, off, tau);

  // unreduced blocks
  std::vector<std::size_t> starts{0};
  for (std::size_t i = 0; i + 1 < d; ++i) {
    const double e = std::fabs(off[i]);
    if (e <= kEps * std::sqrt(std::fabs(diag[i])) * std::sqrt(std::fabs(diag[i + 1])) ||
        e <= std::numeric_limits<double>::min()) {
      off[i] = 0;
      starts.push_back(i + 1);
    }
  }
  starts.push_back(d);
  if (c >= kDcMinVectors && c * kDcShare >= d) return leading_eigen_dc(a, d, c, diag, off, tau, starts, std::move(out), why);
  // the min(c, n) largest eigenvalues of every block, by bisection in groups of kLanes
  struct Group {
    std::size_t block, first, count;  // indices first .. first + count - 1 from the block's top
  };
  std::vector<Group> groups;
  std::vector<std::size_t> cand_at(starts.size(), 0);  // first candidate of each block
  std::size_t n_cand = 0;
  for (std::size_t b = 0; b + 1 < starts.size(); ++b) {
    const std::size_t kb = std::min(c, starts[b + 1] - starts[b]);
    cand_at[b] = n_cand;
    for (std::size_t f = 0; f < kb; f += kLanes) groups.push_back({b, f, std::min(kLanes, kb - f)});
    n_cand += kb;
  }
  std::vector<Wanted> all(n_cand);
  pool::for_each_index(groups.size(), [&](std::size_t gi) {
    const Group& g = groups[gi];
    const std::size_t b0 = starts[g.block], n = starts[g.block + 1] - b0;
    double vals[kLanes];
    top_eigenvalues(diag.data() + b0, off.data() + b0, n, g.first, g.count, vals);
    for (std::size_t q = 0; q < g.count; ++q) all[cand_at[g.block] + g.first + q] = {vals[q], g.block, 0};
  });
  std::vector<double> found(all.size());
  for (std::size_t q = 0; q < all.size(); ++q) found[q] = all[q].value;
  if (!finite_result(found, why)) return std::nullopt;
  // non-increasing values; equal values by block, so the order is fixed
  std::stable_sort(all.begin(), all.end(), [](const Wanted& x, const Wanted& y) { return x.value > y.value; });
  out.values.resize(c);
  for (std::size_t k = 0; k < c; ++k) {
    out.values[k] = all[k].value;
    all[k].rank = k;
  }
  if (c == 0) return out;

  // eigenvectors of the tridiagonal matrix for the c largest, block by block
  out.vectors.assign(checked_mul(c, d), 0.0);
  std::vector<std::vector<std::size_t>> per_block(starts.size() - 1);
  for (std::size_t k = 0; k < c; ++k) per_block[all[k].block].push_back(k);
  struct VecTask {
    std::size_t block, q0, q1;  // a run of whole clusters of the block's wanted values
  };
  std::vector<std::vector<double>> vals(per_block.size());
  std::vector<std::vector<double*>> dst(per_block.size());
  std::vector<VecTask> vec_tasks;
  for (std::size_t b = 0; b < per_block.size(); ++b) {
    if (per_block[b].empty()) continue;
    const std::size_t b0 = starts[b], n = starts[b + 1] - b0;
    for (std::size_t k : per_block[b]) {
      vals[b].push_back(all[k].value);
      dst[b].push_back(out.vectors.data() + k * d + b0);
    }
    const double gap = cluster_gap(tridiag_norm(diag.data() + b0, off.data() + b0, n));
    std::size_t q0 = 0;
    for (std::size_t q = 1; q <= vals[b].size(); ++q)
      if (q == vals[b].size() || vals[b][q - 1] - vals[b][q] > gap) {
        vec_tasks.push_back({b, q0, q});
        q0 = q;
      }
  }
  pool::for_each_index(vec_tasks.size(), [&](std::size_t t) {
    const VecTask& v = vec_tasks[t];
    const std::size_t b0 = starts[v.block], n = starts[v.block + 1] - b0;
    block_vectors(diag.data() + b0, off.data() + b0, n, vals[v.block], v.q0, v.q1, v.block, dst[v.block]);
  });

  // back-transformation x = H_0 H_1 ... H_{d-2} z, a few vectors per task
  constexpr std::size_t kGroup = 4;
  // (a group applies all d - 1 reflectors: d^2 work for each vector, metered)
  pool::for_each_chunk(c, kGroup, [&](std::size_t, std::size_t q0, std::size_t q1) {
    cancel::Meter meter;
    for (std::size_t k = d - 1; k-- > 0;) {
      const double t = tau[k];
      if (t == 0) continue;
      const double* v = a + k * d + k + 1;
      const std::size_t lv = d - k - 1;
      meter.add((q1 - q0) * 2 * lv + 1);
      for (std::size_t q = q0; q < q1; ++q) {
        double* z = out.vectors.data() + q * d + k + 1;
        const double s = t * dot(v, z, lv);
        axpy(-s, v, z, lv);
      }
    }
  });
  if (!finite_result(out.vectors, why)) return std::nullopt;
  return out;
}

}  // TOLVEX_KERNELS
}  // namespace tolvex::pca
