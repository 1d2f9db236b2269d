#include "runtime/linalg.hpp"

#include <cmath>

#include "runtime/errors.hpp"
#include "runtime/pool.hpp"

// Eigen's failed assertions raise the module's panic exception instead of aborting.
#define eigen_assert(x) \
  do {                  \
    if (!(x)) ::tolvex::panic("internal linear algebra assertion failed: " #x); \
  } while (0)
#include <Eigen/Dense>

namespace tolvex::linalg {
namespace {

using RowMat = Eigen::Matrix<float, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
using Stride = Eigen::OuterStride<>;
using CMap = Eigen::Map<const RowMat, 0, Stride>;
using MMap = Eigen::Map<RowMat, 0, Stride>;

constexpr std::size_t kTile = 256;

CMap cmap(const float* d, std::size_t r, std::size_t c, std::size_t s) {
  return CMap(d, static_cast<Eigen::Index>(r), static_cast<Eigen::Index>(c), Stride(static_cast<Eigen::Index>(s)));
}

// One output tile: rows [r0, r1), cols [c0, c1) of C.
void gemm_tile(float alpha, ConstMatRef a, Trans ta, ConstMatRef b, Trans tb, float beta, MatRef c, std::size_t r0,
               std::size_t r1, std::size_t c0, std::size_t c1) {
  const std::size_t k = ta == Trans::No ? a.cols : a.rows;
  MMap cm(c.data + r0 * c.stride + c0, static_cast<Eigen::Index>(r1 - r0), static_cast<Eigen::Index>(c1 - c0),
          Stride(static_cast<Eigen::Index>(c.stride)));
  if (beta == 0.0f) cm.setZero();
  else if (beta != 1.0f) cm *= beta;
  if (k == 0) return;
  auto block_a = [&]() {
    return ta == Trans::No ? cmap(a.data + r0 * a.stride, r1 - r0, k, a.stride)
                           : cmap(a.data + r0, k, r1 - r0, a.stride);
  };
  auto block_b = [&]() {
    return tb == Trans::No ? cmap(b.data + c0, k, c1 - c0, b.stride) : cmap(b.data + c0 * b.stride, c1 - c0, k, b.stride);
  };
  auto ab = block_a();
  auto bb = block_b();
  if (ta == Trans::No && tb == Trans::No) cm.noalias() += alpha * (ab * bb);
  else if (ta == Trans::No) cm.noalias() += alpha * (ab * bb.transpose());
  else if (tb == Trans::No) cm.noalias() += alpha * (ab.transpose() * bb);
  else cm.noalias() += alpha * (ab.transpose() * bb.transpose());
}

}  // namespace

void gemm(float alpha, ConstMatRef a, Trans ta, ConstMatRef b, Trans tb, float beta, MatRef c, bool parallel) {
  const std::size_t m = ta == Trans::No ? a.rows : a.cols;
  const std::size_t k = ta == Trans::No ? a.cols : a.rows;
  const std::size_t kb = tb == Trans::No ? b.rows : b.cols;
  const std::size_t n = tb == Trans::No ? b.cols : b.rows;
  if (k != kb || c.rows != m || c.cols != n) panic("matrix product: shapes do not agree");
  if (m == 0 || n == 0) return;
  const std::size_t tr = (m + kTile - 1) / kTile, tc = (n + kTile - 1) / kTile;
  auto run = [&](std::size_t t) {
    const std::size_t i = t / tc, j = t % tc;
    gemm_tile(alpha, a, ta, b, tb, beta, c, i * kTile, std::min(m, (i + 1) * kTile), j * kTile,
              std::min(n, (j + 1) * kTile));
  };
  if (!parallel || tr * tc == 1) {
    for (std::size_t t = 0; t < tr * tc; ++t) run(t);
  } else {
    pool::for_each_index(tr * tc, run);
  }
}

bool cholesky(float* a, std::size_t n) {
  // plain right-looking factorisation on the lower triangle, rows contiguous
  for (std::size_t j = 0; j < n; ++j) {
    float d = a[j * n + j];
    for (std::size_t p = 0; p < j; ++p) d -= a[j * n + p] * a[j * n + p];
    if (!(d > 0.0f)) return false;
    const float l = std::sqrt(d);
    a[j * n + j] = l;
    for (std::size_t i = j + 1; i < n; ++i) {
      float s = a[i * n + j];
      for (std::size_t p = 0; p < j; ++p) s -= a[i * n + p] * a[j * n + p];
      a[i * n + j] = s / l;
    }
  }
  return true;
}

void cholesky_solve(const float* l, std::size_t n, float* b) {
  for (std::size_t i = 0; i < n; ++i) {
    float s = b[i];
    for (std::size_t p = 0; p < i; ++p) s -= l[i * n + p] * b[p];
    b[i] = s / l[i * n + i];
  }
  for (std::size_t i = n; i-- > 0;) {
    float s = b[i];
    for (std::size_t p = i + 1; p < n; ++p) s -= l[p * n + i] * b[p];
    b[i] = s / l[i * n + i];
  }
}

std::optional<ThinSvd> thin_svd(ConstMatRef a, bool want_u) {
  RowMat m = cmap(a.data, a.rows, a.cols, a.stride);
  if (!m.allFinite()) return std::nullopt;
  unsigned opts = Eigen::ComputeThinV | (want_u ? Eigen::ComputeThinU : 0u);
  Eigen::BDCSVD<RowMat> svd(m, opts);
  if (svd.info() != Eigen::Success) return std::nullopt;
  ThinSvd out;
  out.r = static_cast<std::size_t>(svd.singularValues().size());
  out.s.assign(svd.singularValues().data(), svd.singularValues().data() + out.r);
  RowMat vt = svd.matrixV().transpose();
  out.vt.assign(vt.data(), vt.data() + vt.size());
  if (want_u) {
    RowMat u = svd.matrixU();
    out.u.assign(u.data(), u.data() + u.size());
  }
  for (float v : out.s)
    if (!std::isfinite(v)) return std::nullopt;
  for (float v : out.vt)
    if (!std::isfinite(v)) return std::nullopt;
  for (float v : out.u)
    if (!std::isfinite(v)) return std::nullopt;
  return out;
}

std::optional<std::pair<std::vector<float>, std::vector<float>>> symmetric_eigen(const float* a, std::size_t n) {
  RowMat m = cmap(a, n, n, n);
  if (!m.allFinite()) return std::nullopt;
  Eigen::SelfAdjointEigenSolver<RowMat> es(m);
  if (es.info() != Eigen::Success) return std::nullopt;
  std::vector<float> vals(es.eigenvalues().data(), es.eigenvalues().data() + n);
  RowMat vecs = es.eigenvectors();
  std::vector<float> v(vecs.data(), vecs.data() + vecs.size());
  return std::make_pair(std::move(vals), std::move(v));
}

}  // namespace tolvex::linalg
