#include "pca/symeig.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "module/xorshift.hpp"
#include "runtime/errors.hpp"
#include "runtime/pool.hpp"

// Eigen's failed assertions raise the module's panic exception instead of aborting.
#define eigen_assert(x) \
  do {                  \
    if (!(x)) ::tolvex::panic("internal linear algebra assertion failed: " #x); \
  } while (0)
#include <Eigen/Dense>

namespace tolvex::pca {
namespace {

constexpr std::size_t kPanel = 32;          // columns reduced per blocked step
constexpr std::size_t kUpdateTile = 128;    // output tile of the trailing rank-2k update
constexpr std::size_t kPartArea = 16384;    // matrix entries per task of the matrix-vector product, at least
constexpr std::size_t kMaxParts = 16;
constexpr std::size_t kRowBlock = 256;      // rows per task of the second pass
constexpr double kEps = std::numeric_limits<double>::epsilon();

using ColMap = Eigen::Map<Eigen::MatrixXd, 0, Eigen::OuterStride<>>;
using ConstColMap = Eigen::Map<const Eigen::MatrixXd, 0, Eigen::OuterStride<>>;
using VecMap = Eigen::Map<Eigen::VectorXd>;
using ConstVecMap = Eigen::Map<const Eigen::VectorXd>;

ColMap cmap(double* p, std::size_t r, std::size_t c, std::size_t ld) {
  return ColMap(p, static_cast<Eigen::Index>(r), static_cast<Eigen::Index>(c), Eigen::OuterStride<>(static_cast<Eigen::Index>(ld)));
}
ConstColMap ccmap(const double* p, std::size_t r, std::size_t c, std::size_t ld) {
  return ConstColMap(p, static_cast<Eigen::Index>(r), static_cast<Eigen::Index>(c),
                     Eigen::OuterStride<>(static_cast<Eigen::Index>(ld)));
}
VecMap vmap(double* p, std::size_t n) { return VecMap(p, static_cast<Eigen::Index>(n)); }
ConstVecMap cvmap(const double* p, std::size_t n) { return ConstVecMap(p, static_cast<Eigen::Index>(n)); }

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

// Reflector H = I - tau v v^T (v[0] = 1) with H [alpha; x] = [beta; 0]; x is overwritten by v[1..].
// Returns {beta, tau}.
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

// Lower-triangle tiles of A(r0:d, r0:d) -= V W^T + W V^T, with V and W the first `cols` columns of
// the d-row buffers (rows indexed like A). Tiles fixed by the shape.
void trailing_update(double* a, std::size_t d, std::size_t r0, const double* vw, const double* wv, std::size_t cols2) {
  const std::size_t len = d - r0;
  const std::size_t nt = (len + kUpdateTile - 1) / kUpdateTile;
  std::vector<std::pair<std::size_t, std::size_t>> tiles;
  for (std::size_t j = 0; j < nt; ++j)
    for (std::size_t i = j; i < nt; ++i) tiles.emplace_back(i, j);
  auto run = [&](std::size_t t) {
    const std::size_t i0 = r0 + tiles[t].first * kUpdateTile, j0 = r0 + tiles[t].second * kUpdateTile;
    const std::size_t ni = std::min(kUpdateTile, d - i0), nj = std::min(kUpdateTile, d - j0);
    auto c = cmap(a + j0 * d + i0, ni, nj, d);
    c.noalias() -= ccmap(vw + i0, ni, cols2, d) * ccmap(wv + j0, nj, cols2, d).transpose();
  };
  if (tiles.size() == 1) run(0);
  else pool::for_each_index(tiles.size(), run);
}

// Householder reduction of the symmetric matrix (lower triangle, column-major) to tridiagonal form:
// diag (d) and off (d - 1); the reflectors' vectors are left in the columns below the subdiagonal
// (with their leading 1 stored), their factors in tau.
//
// Panels of kPanel columns (LAPACK's blocked scheme): within a panel the trailing matrix stays as it
// was at the panel's start and the panel's reflectors are carried as V and W, so that the current
// matrix is A - V W^T - W V^T; after the panel that rank-2k update is applied with tiled products.
// Each column costs two parallel passes: (1) the symmetric product A v over fixed column parts, each
// part also forming its rows' share of W^T v and V^T v; (2) over fixed row blocks, the parts added
// in order, V (W^T v) and W (V^T v) taken off, and the next column of the panel brought up to date.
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
    wv_.assign(checked_mul(d, 2 * nb_), 0.0);
    for (std::size_t k0 = 0; k0 + 1 < d; k0 += nb_) {
      const std::size_t nbk = std::min(nb_, d - 1 - k0);
      for (std::size_t i = 0; i < nbk; ++i) {
        const std::size_t k = k0 + i, lv = d - k - 1;
        double* colk = a_ + k * d + k;  // column k from the diagonal down, already up to date
        diag[k] = colk[0];
        auto [beta, tk] = householder(colk[1], colk + 2, lv - 1);
        off[k] = beta;
        tau[k] = tk;
        colk[1] = 1.0;
        reflect(k, i, tk, i + 1 < nbk);
      }
      const std::size_t r0 = k0 + nbk;
      double* vcol = vw_.data();
      double* wcol = vw_.data() + nb_ * d;
      for (std::size_t p = 0; p < nbk; ++p) {
        std::copy(wcol + p * d + r0, wcol + p * d + d, wv_.data() + p * d + r0);
        std::copy(vcol + p * d + r0, vcol + p * d + d, wv_.data() + (nbk + p) * d + r0);
      }
      // the last, narrower panel: W next to V without a gap (increasing p never overwrites a
      // column still to be moved)
      if (nbk < nb_)
        for (std::size_t p = 0; p < nbk; ++p) std::copy(wcol + p * d + r0, wcol + p * d + d, vw_.data() + (nbk + p) * d + r0);
      trailing_update(a_, d, r0, vw_.data(), wv_.data(), 2 * nbk);
    }
    diag[d - 1] = a_[(d - 1) * d + (d - 1)];
  }

 private:
  // W column i for the reflector (tk, v = A(k+1:d, k)); with `next`, column k + 1 is brought up to date.
  void reflect(std::size_t k, std::size_t i, double tk, bool next) {
    const std::size_t d = d_, lv = d - k - 1, off0 = k + 1;
    const double* v = a_ + k * d + off0;
    double* vcol = vw_.data();
    double* wcol = vw_.data() + nb_ * d;
    double* w = wcol + i * d + off0;
    const double* m = a_ + off0 * d + off0;  // trailing matrix, leading dimension d

    // pass 1: column parts of about equal area
    const std::size_t area = lv * (lv + 1) / 2;
    const std::size_t parts = std::clamp<std::size_t>(area / kPartArea, 1, kMaxParts);
    bounds_.assign(parts + 1, lv);
    bounds_[0] = 0;
    {
      std::size_t p = 1, acc = 0;
      for (std::size_t j = 0; j < lv && p < parts; ++j) {
        acc += lv - j;
        if (acc * parts >= p * area) bounds_[p++] = j + 1;
      }
    }
    partial_.resize(parts * lv);
    tpart_.assign(parts * 2 * kPanel, 0.0);
    pool::for_each_index(parts, [&](std::size_t p) {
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
    // pass 2: row blocks
    const std::size_t blocks = (lv + kRowBlock - 1) / kRowBlock;
    dots_.assign(blocks, 0.0);
    double* next_col = next ? a_ + (k + 1) * d + off0 : nullptr;  // rows k+1 .. d-1 of column k+1
    double wk1[kPanel], vk1[kPanel];
    if (next)
      for (std::size_t q = 0; q < i; ++q) {
        wk1[q] = wcol[q * d + off0];
        vk1[q] = vcol[q * d + off0];
      }
    pool::for_each_index(blocks, [&](std::size_t b) {
      const std::size_t r0 = b * kRowBlock, r1 = std::min(lv, r0 + kRowBlock);
      for (std::size_t r = r0; r < r1; ++r) {
        double y = partial_[r];
        for (std::size_t p = 1; p < parts && bounds_[p] <= r; ++p) y += partial_[p * lv + r];
        w[r] = y;
      }
      for (std::size_t q = 0; q < i; ++q) {
        const double* vq = vcol + q * d + off0;
        const double* wq = wcol + q * d + off0;
        for (std::size_t r = r0; r < r1; ++r) w[r] -= vq[r] * t1[q] + wq[r] * t2[q];
        if (next)
          for (std::size_t r = r0; r < r1; ++r) next_col[r] -= vq[r] * wk1[q] + wq[r] * vk1[q];
      }
      for (std::size_t r = r0; r < r1; ++r) w[r] *= tk;
      dots_[b] = dot(w + r0, v + r0, r1 - r0);
    });
    double wv = 0;
    for (double x : dots_) wv += x;
    axpy(-0.5 * tk * wv, v, w, lv);
    std::copy(v, v + lv, vcol + i * d + off0);
    if (next) {
      // the term of this reflector: column k+1 -= v w[0] + w v[0] (rows k+1 .. d-1)
      const double w0 = w[0], v0 = v[0];
      for (std::size_t r = 0; r < lv; ++r) next_col[r] -= v[r] * w0 + w[r] * v0;
    }
  }

  double* a_;
  std::size_t d_, nb_ = 0;
  std::vector<double> vw_, wv_;  // [V W] and [W V], column-major d x 2 nb each
  std::vector<std::size_t> bounds_;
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

struct Wanted {
  double value;
  std::size_t block, rank;  // rank = position in the descending output order
};

// Eigenvectors of the unreduced tridiagonal block (diag, off of length n) for the given eigenvalues
// (non-increasing), by inverse iteration; vectors of eigenvalues closer than a thousandth of the
// block's norm are kept orthogonal to each other. out[q] receives n values.
void block_vectors(const double* diag, const double* off, std::size_t n, const std::vector<double>& values,
                   std::uint64_t seed, std::vector<double*>& out) {
  if (n == 1) {
    for (double* o : out) o[0] = 1.0;
    return;
  }
  double tnorm = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const double row = std::fabs(diag[i]) + (i > 0 ? std::fabs(off[i - 1]) : 0.0) + (i + 1 < n ? std::fabs(off[i]) : 0.0);
    tnorm = std::max(tnorm, row);
  }
  const double ortol = 1e-3 * tnorm;
  const double pivmin = std::max(kEps * tnorm, std::numeric_limits<double>::min() * 1e4);
  const double stop = std::sqrt(0.1 / static_cast<double>(n));
  TridiagLu lu;
  std::vector<double> x(n);
  std::size_t cluster = 0;
  double prev_shift = 0;
  for (std::size_t q = 0; q < values.size(); ++q) {
    double shift = values[q];
    if (q > 0) {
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

}  // namespace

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
  std::vector<double> diag, off, tau;
  tridiagonalise(a, d, diag, off, tau);

  // unreduced blocks and their eigenvalues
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
  std::vector<Wanted> all;
  all.reserve(d);
  for (std::size_t b = 0; b + 1 < starts.size(); ++b) {
    const std::size_t b0 = starts[b], n = starts[b + 1] - b0;
    if (n == 1) {
      all.push_back({diag[b0], b, 0});
      continue;
    }
    Eigen::VectorXd dg = cvmap(diag.data() + b0, n);
    Eigen::VectorXd sd = cvmap(off.data() + b0, n - 1);
    Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> es;
    es.computeFromTridiagonal(dg, sd, Eigen::EigenvaluesOnly);
    if (es.info() != Eigen::Success) {
      why = "the decomposition did not converge";
      return std::nullopt;
    }
    for (Eigen::Index q = 0; q < es.eigenvalues().size(); ++q) all.push_back({es.eigenvalues()(q), b, 0});
  }
  for (const Wanted& w : all)
    if (!std::isfinite(w.value)) {
      why = "the result contains non-finite values";
      return std::nullopt;
    }
  // non-increasing values; equal values by block, so the order is fixed
  std::stable_sort(all.begin(), all.end(), [](const Wanted& x, const Wanted& y) { return x.value > y.value; });
  out.values.resize(d);
  for (std::size_t k = 0; k < d; ++k) {
    out.values[k] = all[k].value;
    all[k].rank = k;
  }
  if (c == 0) return out;

  // eigenvectors of the tridiagonal matrix for the c largest, block by block
  out.vectors.assign(checked_mul(c, d), 0.0);
  std::vector<std::vector<std::size_t>> per_block(starts.size() - 1);
  for (std::size_t k = 0; k < c; ++k) per_block[all[k].block].push_back(k);
  std::vector<std::size_t> busy;
  for (std::size_t b = 0; b < per_block.size(); ++b)
    if (!per_block[b].empty()) busy.push_back(b);
  pool::for_each_index(busy.size(), [&](std::size_t t) {
    const std::size_t b = busy[t], b0 = starts[b], n = starts[b + 1] - b0;
    std::vector<double> vals;
    std::vector<double*> dst;
    for (std::size_t k : per_block[b]) {
      vals.push_back(all[k].value);
      dst.push_back(out.vectors.data() + k * d + b0);
    }
    block_vectors(diag.data() + b0, off.data() + b0, n, vals, b, dst);
  });

  // back-transformation x = H_0 H_1 ... H_{d-2} z, a few vectors per task
  constexpr std::size_t kGroup = 4;
  pool::for_each_chunk(c, kGroup, [&](std::size_t, std::size_t q0, std::size_t q1) {
    for (std::size_t k = d - 1; k-- > 0;) {
      const double t = tau[k];
      if (t == 0) continue;
      const double* v = a + k * d + k + 1;
      const std::size_t lv = d - k - 1;
      for (std::size_t q = q0; q < q1; ++q) {
        double* z = out.vectors.data() + q * d + k + 1;
        const double s = t * dot(v, z, lv);
        axpy(-s, v, z, lv);
      }
    }
  });
  for (double x : out.vectors)
    if (!std::isfinite(x)) {
      why = "the result contains non-finite values";
      return std::nullopt;
    }
  return out;
}

}  // namespace tolvex::pca
