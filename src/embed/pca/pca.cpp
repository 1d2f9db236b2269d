#include "embed/pca/pca.hpp"

#include <algorithm>
#include <cmath>
#include <ctime>
#include <random>

#include "embed/pca/dense.hpp"
#include "embed/pca/symeig.hpp"
#include "runtime/cancel.hpp"
#include "runtime/errors.hpp"
#include "runtime/linalg.hpp"

namespace tolvex::pca {
TOLVEX_KERNELS {
namespace {

// Per-thread generator for the randomized test matrix, seeded from the operating system.
std::mt19937& thread_generator() {
  thread_local std::mt19937 gen = [] {
    std::uint32_t seed;
    try {
      std::random_device rd;
      seed = rd() ^ (rd() << 1);
    } catch (...) {
      seed = static_cast<std::uint32_t>(std::time(nullptr)) ^ static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(&seed));
    }
    return std::mt19937(seed);
  }();
  return gen;
}

float uniform24(std::mt19937& g) { return static_cast<float>(g() >> 8) * 0x1p-24f; }

// Gaussian values by the Box-Muller pairs (2t, 2t + 1), in single precision.
std::vector<float> gaussian_matrix(std::size_t count) {
  std::vector<float> out(count);
  auto& g = thread_generator();
  cancel::in_blocks((count + 1) / 2, cancel::Meter::kUnits / 64, [&](std::size_t tb, std::size_t te) {
    for (std::size_t t = tb; t < te; ++t) {
      float u1;
      do {
        u1 = uniform24(g);
      } while (u1 == 0.0f);
      const float u2 = uniform24(g);
      const float rho = std::sqrt(-2.0f * std::log(u1));
      const float theta = u2 * 6.2831855f;
      out[2 * t] = std::cos(theta) * rho;
      if (2 * t + 1 < count) out[2 * t + 1] = rho * std::sin(theta);
    }
  });
  return out;
}

// Column sums of an r x w row-major buffer, accumulated in double in row order.
std::vector<float> column_sums_f(const std::vector<float>& y, std::size_t r, std::size_t w) {
  std::vector<double> acc(w, 0.0);
  cancel::in_blocks(r, cancel::block_for(w), [&](std::size_t b, std::size_t e) {
    for (std::size_t i = b; i < e; ++i)
      for (std::size_t j = 0; j < w; ++j) acc[j] += static_cast<double>(y[i * w + j]);
  });
  return std::vector<float>(acc.begin(), acc.end());
}

// v^T M for M r x w row-major (out_j = sum_i v_i M[i][j], in increasing i).
std::vector<float> vec_times_mat(const float* v, const std::vector<float>& m, std::size_t r, std::size_t w) {
  std::vector<double> acc(w, 0.0);
  cancel::in_blocks(r, cancel::block_for(w), [&](std::size_t b, std::size_t e) {
    for (std::size_t i = b; i < e; ++i)
      for (std::size_t j = 0; j < w; ++j) acc[j] += static_cast<double>(v[i]) * static_cast<double>(m[i * w + j]);
  });
  return std::vector<float>(acc.begin(), acc.end());
}

struct RouteOut {
  std::vector<float> components;  // c x d
  std::vector<float> s;           // at least c values
  double sum_sq = -1;             // the sum of all squared singular values when the route knows it
};

std::span<const float> whole(const DenseMatrix& x) { return {x.data, x.rows * x.cols}; }

RouteOut covariance_route(const DenseMatrix& x, const std::vector<float>& mean, std::size_t c) {
  const std::size_t d = x.cols;
  std::vector<double> s = scatter_upper(x.data, x.rows, d, mean.data());
  std::string why;
  // S is symmetric positive semi-definite: its eigenvectors are its singular vectors and its
  // eigenvalues (clamped at 0 against rounding) its singular values
  auto eig = leading_eigen(s.data(), d, c, why);
  if (!eig) panic(str_cat("SVD failed on covariance matrix: ", why));
  RouteOut out;
  out.components.assign(eig->vectors.begin(), eig->vectors.end());
  out.s.resize(c);
  for (std::size_t e = 0; e < c; ++e) out.s[e] = static_cast<float>(std::sqrt(std::max(eig->values[e], 0.0)));
  out.sum_sq = std::max(eig->total, 0.0);
  return out;
}

RouteOut randomized_route(const DenseMatrix& x, const std::vector<float>& mu, std::size_t c, std::size_t m) {
  const std::size_t n = x.rows, d = x.cols;
  const std::size_t l = std::max<std::size_t>(1, std::min({c + 10, d, n}));
  if (2 * l >= m) {
    // The sketch would span at least half of the centred data's directions: the data's own
    // decomposition (as the full route finds it) costs less than the sketch's five products and two
    // decompositions, and gives what the sketch approximates, exactly: the l leading singular values
    // (the variance total is theirs, as for a sketch) and the c leading vectors. At l = m that is what
    // the sketch itself would give, with the total of all m values.
    std::string why;
    auto r = right_singular(x.data, n, d, mu.data(), l == m ? c : l, why);
    if (!r) {
      if (why == "the input contains non-finite values") panic(str_cat("SVD failed on Y^T Y: ", why));
      panic(str_cat("SVD failed on randomized B matrix: ", why));
    }
    if (l < m) {
      double sum_sq = 0;
      for (const float v : r->s) sum_sq += static_cast<double>(v) * static_cast<double>(v);
      r->sum_sq = sum_sq;
      r->v.resize(c * d);
    }
    r->s.resize(m, 0.0f);
    return RouteOut{std::move(r->v), std::move(r->s), r->sum_sq};
  }
  const std::vector<float> omega = gaussian_matrix(checked_mul(d, l));
  // Y = Xc Omega
  std::vector<float> y;
  matmul_row_major(false, false, n, l, d, whole(x), omega, y);
  subtract_row_vector(y.data(), n, l, vec_times_mat(mu.data(), omega, d, l).data());
  // Z = Xc^T Y
  std::vector<float> z;
  matmul_row_major(true, false, d, l, n, whole(x), y, z);
  {
    const std::vector<float> b = column_sums_f(y, n, l);
    for (std::size_t i = 0; i < d; ++i)
      for (std::size_t j = 0; j < l; ++j) z[i * l + j] -= mu[i] * b[j];
  }
  // Y = Xc Z (one power step)
  matmul_row_major(false, false, n, l, d, whole(x), z, y);
  subtract_row_vector(y.data(), n, l, vec_times_mat(mu.data(), z, d, l).data());
  // Q: an orthonormal basis of the range of Y (Householder, so directions of Y that are only rounding
  // noise stay orthogonal instead of being scaled up); then B = Q^T Xc
  if (!orthonormalise_columns(y, n, l)) panic("SVD failed on Y^T Y: the input contains non-finite values");
  std::vector<float> bm;
  matmul_row_major(true, false, l, d, n, y, whole(x), bm);
  {
    const std::vector<float> qs = column_sums_f(y, n, l);
    for (std::size_t j = 0; j < l; ++j)
      for (std::size_t k = 0; k < d; ++k) bm[j * d + k] -= qs[j] * mu[k];
  }
  // B's right singular vectors through its double-precision Gram matrix, as the full route finds
  // them (checked and parallel, where a one-piece SVD of B could not be stopped)
  std::string why;
  auto r = right_singular(bm.data(), l, d, nullptr, c, why);
  if (!r) panic(str_cat("SVD failed on randomized B matrix: ", why));
  r->s.resize(m, 0.0f);
  return RouteOut{std::move(r->v), std::move(r->s), r->sum_sq};
}

RouteOut full_route(const DenseMatrix& x, const std::vector<float>& mean, std::size_t c) {
  std::string why;
  auto r = right_singular(x.data, x.rows, x.cols, mean.data(), c, why);
  if (!r) panic(str_cat("SVD failed (data may contain NaNs or Infs).: ", why));
  return RouteOut{std::move(r->v), std::move(r->s), r->sum_sq};
}

}  // namespace

SvdSolver choose_solver(const std::string& name, std::size_t n, std::size_t d, std::size_t c) {
  const std::size_t m = std::min(n, d);
  if (name == "auto") {
    if (d <= 2048 && n > 2 * d) return SvdSolver::Covariance;
    if (c < m && std::max(n, d) > 500) return SvdSolver::Randomized;
    return SvdSolver::Full;
  }
  if (name == "exact") return SvdSolver::Covariance;
  if (name == "randomized") return SvdSolver::Randomized;
  return SvdSolver::Full;
}

void flip_component_signs(float* buf, std::size_t len, std::size_t d) {
  if (d == 0) return;
  for (std::size_t r = 0; r + d <= len; r += d) {
    float* row = buf + r;
    if (d == 1) {
      if (row[0] < 0.0f) row[0] = -row[0];
      continue;
    }
    std::size_t best = 0;
    for (std::size_t i = 0; i < d; ++i) {
      const float a = std::fabs(row[i]), b = std::fabs(row[best]);
      if (std::isnan(a) || std::isnan(b))
        panic("unordered comparison of component values: the component contains NaN");
      if (a >= b) best = i;
    }
    if (row[best] < 0.0f)
      for (std::size_t i = 0; i < d; ++i) row[i] = -row[i];
  }
}

PcaFitResult pca_fit_impl(const DenseMatrix& x, std::uint64_t n_components, const std::string& svd_solver) {
  const std::size_t n = x.rows, d = x.cols;
  const std::size_t m = std::min(n, d);
  const std::size_t c = static_cast<std::size_t>(std::min<std::uint64_t>(n_components, m));
  const SvdSolver route = choose_solver(svd_solver, n, d, c);

  PcaFitResult res;
  res.c = c;
  res.d = d;
  res.mean = column_means(x.data, n, d);
  RouteOut r = route == SvdSolver::Covariance   ? covariance_route(x, res.mean, c)
               : route == SvdSolver::Randomized ? randomized_route(x, res.mean, c, m)
                                                : full_route(x, res.mean, c);
  flip_component_signs(r.components.data(), c * d, d);

  const float denom = n >= 2 ? static_cast<float>(n - 1) : 1.0f;
  float total = 0.0f;
  if (r.sum_sq >= 0) total = static_cast<float>(r.sum_sq / static_cast<double>(denom));
  else
    for (std::size_t k = 0; k < m; ++k) total += r.s[k] * r.s[k] / denom;
  const float factor = total > 0.0f ? 1.0f / total : 0.0f;
  res.explained_variance.resize(c);
  res.explained_variance_ratio.resize(c);
  for (std::size_t k = 0; k < c; ++k) {
    res.explained_variance[k] = r.s[k] * r.s[k] / denom;
    res.explained_variance_ratio[k] = res.explained_variance[k] * factor;
  }
  res.singular_values.assign(r.s.begin(), r.s.begin() + static_cast<std::ptrdiff_t>(c));
  res.components = std::move(r.components);
  return res;
}

std::vector<float> pca_transform_impl(const DenseMatrix& x, std::span<const float> mean, const DenseMatrix& comps) {
  const std::size_t n = x.rows, d = x.cols, k = comps.rows;
  std::vector<float> y;
  matmul_row_major(false, true, n, k, d, whole(x), whole(comps), y);
  if (k == 0) panic("chunk_size must not be zero");
  if (d > 0 && mean.size() < d) panic_index(mean.size(), mean.size());
  // offset o = C mean, one per component
  // (k x d values: checked between blocks of components)
  std::vector<float> o(k, 0.0f);
  cancel::in_blocks(k, cancel::block_for(d), [&](std::size_t b, std::size_t e) {
    for (std::size_t w = b; w < e; ++w) {
      const float* cw = comps.row(w);
      float s = 0.0f;
      for (std::size_t j = 0; j < d; ++j) s += mean[j] * cw[j];
      o[w] = s;
    }
  });
  subtract_row_vector(y.data(), n, k, o.data());
  return y;
}

}  // TOLVEX_KERNELS
}  // namespace tolvex::pca
