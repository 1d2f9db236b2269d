#include "embed/pca/dense.hpp"

#include <algorithm>
#include <cmath>
#include <memory>
#include <type_traits>
#include <utility>

#include "runtime/cancel.hpp"
#include "runtime/errors.hpp"
#include "runtime/guard.hpp"
#include "runtime/linalg.hpp"
#include "runtime/pool.hpp"
#include "embed/pca/symeig.hpp"

// Eigen's failed assertions raise the module's panic exception instead of aborting.
#define eigen_assert(x) \
  do {                  \
    if (!(x)) ::tolvex::panic("internal linear algebra assertion failed: " #x); \
  } while (0)
#include <Eigen/Dense>

namespace tolvex::pca {
TOLVEX_KERNELS {
namespace {

constexpr std::size_t kRowChunk = 2048;            // rows per task of the column sums
constexpr std::size_t kTile = 256;                 // output tile of the A^T B kernels
constexpr std::size_t kBudgetBytes = 64u << 20;    // bound of the block buffer and of the slice partials
constexpr std::size_t kMaxChunkRows = 2048;        // rows of one Gram task, at most
constexpr std::size_t kMinSliceWork = 1u << 22;    // multiply-adds per slice task, at least
constexpr std::size_t kMinSliceRows = 256;
constexpr std::size_t kQrPanel = 32;              // columns of one step of the QR
constexpr std::size_t kQrRows = 16384;            // rows of one task of a QR panel step

template <class T>
using RowMap = Eigen::Map<const Eigen::Matrix<T, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>, 0,
                          Eigen::OuterStride<>>;
template <class T>
using RowMapMut = Eigen::Map<Eigen::Matrix<T, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>, 0,
                             Eigen::OuterStride<>>;

template <class T>
RowMap<T> rmap(const T* p, std::size_t r, std::size_t c, std::size_t stride) {
  return RowMap<T>(p, static_cast<Eigen::Index>(r), static_cast<Eigen::Index>(c),
                   Eigen::OuterStride<>(static_cast<Eigen::Index>(stride)));
}
template <class T>
RowMapMut<T> rmap_mut(T* p, std::size_t r, std::size_t c, std::size_t stride) {
  return RowMapMut<T>(p, static_cast<Eigen::Index>(r), static_cast<Eigen::Index>(c),
                      Eigen::OuterStride<>(static_cast<Eigen::Index>(stride)));
}

std::size_t ceil_div(std::size_t a, std::size_t b) { return (a + b - 1) / b; }

// C (ma x nb, row-major double) += A^T B, where A is rows x ma (row stride lda) and B rows x nb
// (row stride ldb). With `upper`, A and B are the same matrix and only tiles on or above the
// diagonal are computed (the diagonal ones as their upper triangle). The work is split over output tiles and over slices of rows; every slice
// writes its own partial tile and the partials are added to C in slice order, so the result depends
// on the shapes only. Partials take at most kBudgetBytes beyond one slice.
template <class T>
void accumulate_atb(const T* a, std::size_t lda, std::size_t ma, const T* b, std::size_t ldb, std::size_t nb,
                    std::size_t rows, bool upper, double* c) {
  if (rows == 0 || ma == 0 || nb == 0) return;
  const std::size_t ti = std::min(kTile, ma), tj = std::min(kTile, nb);
  const std::size_t nti = ceil_div(ma, ti), ntj = ceil_div(nb, tj);
  std::vector<std::pair<std::size_t, std::size_t>> tiles;
  for (std::size_t i = 0; i < nti; ++i)
    for (std::size_t j = upper ? i : 0; j < ntj; ++j) tiles.emplace_back(i, j);
  const std::size_t area = ti * tj, np = tiles.size();
  const std::size_t min_rows = std::max(kMinSliceRows, kMinSliceWork / area);
  const std::size_t by_budget = std::max<std::size_t>(1, kBudgetBytes / (np * area * sizeof(T)));
  const std::size_t slices = std::max<std::size_t>(1, std::min(rows / min_rows, by_budget));
  const std::size_t slice_rows = ceil_div(rows, slices);

  auto product = [&](std::size_t t, std::size_t r0, std::size_t r1, T* out) {
    const std::size_t i0 = tiles[t].first * ti, j0 = tiles[t].second * tj;
    const std::size_t ni = std::min(ti, ma - i0), nj = std::min(tj, nb - j0);
    auto am = rmap(a + r0 * lda + i0, r1 - r0, ni, lda);
    auto om = rmap_mut(out, ni, nj, tj);
    if (upper && i0 == j0) {
      // diagonal tile of A^T A: the upper triangle only (half the work); the rest stays zero
      om.setZero();
      om.template selfadjointView<Eigen::Upper>().rankUpdate(am.transpose());
      return;
    }
    auto bm = rmap(b + r0 * ldb + j0, r1 - r0, nj, ldb);
    om.noalias() = am.transpose() * bm;
  };
  auto add_tile = [&](std::size_t t, const T* part) {
    const std::size_t i0 = tiles[t].first * ti, j0 = tiles[t].second * tj;
    const std::size_t ni = std::min(ti, ma - i0), nj = std::min(tj, nb - j0);
    for (std::size_t r = 0; r < ni; ++r) {
      double* crow = c + (i0 + r) * nb + j0;
      const T* prow = part + r * tj;
      for (std::size_t q = 0; q < nj; ++q) crow[q] += static_cast<double>(prow[q]);
    }
  };

  if (slices == 1) {
    pool::for_each_index(np, [&](std::size_t t) {
      std::vector<T> part(area);
      product(t, 0, rows, part.data());
      add_tile(t, part.data());
    });
    return;
  }
  std::vector<T> partials(slices * np * area);
  pool::for_each_index(slices * np, [&](std::size_t task) {
    const std::size_t t = task / slices, s = task % slices;
    const std::size_t r0 = s * slice_rows, r1 = std::min(rows, r0 + slice_rows);
    T* out = partials.data() + task * area;
    if (r0 >= r1) {
      std::fill(out, out + area, T(0));
      return;
    }
    product(t, r0, r1, out);
  });
  pool::for_each_index(np, [&](std::size_t t) {
    for (std::size_t s = 0; s < slices; ++s) add_tile(t, partials.data() + (t * slices + s) * area);
  });
}

// G (dim x dim, double, row-major upper triangle) += B^T B over the len x dim matrix B, which is
// never held whole: fill(r0, r1, c0, c1, dst) writes rows [r0, r1) and columns [c0, c1) of B as a
// row-major (r1 - r0) x (c1 - c0) block of T. The upper triangle goes in tiles of about equal size
// and, when there are too few tiles to keep the pool busy, the rows in chunks; both are fixed by the
// shape. A task forms one chunk's product for one tile (the diagonal tiles as rank updates) from its
// own copy of the two column slices, in sub-blocks of rows summed in T and added up in double. With
// one chunk the tasks add straight into G; otherwise each writes a partial tile, and the partials are
// added to G chunk by chunk in order. With one chunk the rows go in bands of whole sub-blocks, band
// after band: the tiles of a band read its rows while they are in the shared cache, where every
// tile reading all rows took each value from memory once per tile of its column slice (eight times
// at 1,000 columns). The sums are the same either way: sub-block after sub-block, in row order.
template <class T, class Fill>
void gram_upper(std::size_t len, std::size_t dim, Fill&& fill, double* g) {
  if (len == 0 || dim == 0) return;
  // tiles: float products are quick enough for smaller tiles, which balance better
  constexpr std::size_t kTarget = std::is_same_v<T, float> ? 128 : kTile;
  std::size_t nt = ceil_div(dim, kTarget);
  const std::size_t tile = std::min(dim, ceil_div(ceil_div(dim, nt), 8) * 8);
  nt = ceil_div(dim, tile);
  // off-diagonal tiles first: the diagonal ones are half the work and fill the gaps at the end
  std::vector<std::pair<std::size_t, std::size_t>> tiles;
  for (std::size_t i = 0; i < nt; ++i)
    for (std::size_t j = i + 1; j < nt; ++j) tiles.emplace_back(i, j);
  for (std::size_t i = 0; i < nt; ++i) tiles.emplace_back(i, i);
  const std::size_t np = tiles.size(), area = tile * tile;
  // rows summed in the working precision before the double accumulator takes over: a float32 sum
  // over a few hundred rows keeps float32 accuracy
  constexpr std::size_t kSubRows = std::is_same_v<T, float> ? 128 : kMaxChunkRows;
  constexpr std::size_t kTasks = 32, kMinChunk = 1024;
  const std::size_t n_chunks = std::clamp<std::size_t>(ceil_div(kTasks, np), 1, std::max<std::size_t>(1, len / kMinChunk));
  const std::size_t chunk = ceil_div(len, n_chunks);
  // every task writes its whole slot first: no zero fill of the buffer
  std::unique_ptr<double[]> partials;
  if (n_chunks > 1) partials.reset(new double[checked_mul(checked_mul(n_chunks, np), area)]);
  // with one chunk: bands of about kBandBytes of the input's rows (as float), whole sub-blocks each
  constexpr std::size_t kBandBytes = std::size_t{4} << 20;
  const std::size_t band = n_chunks > 1 ? len : std::max<std::size_t>(1, kBandBytes / (dim * sizeof(float) * kSubRows)) * kSubRows;
  for (std::size_t b0 = 0; b0 < len; b0 += band) {
    const std::size_t b1 = std::min(len, b0 + band);
    if (b0 != 0) cancel_point();
    pool::for_each_index(n_chunks * np, [&](std::size_t task) {
      const std::size_t ch = task / np, t = task % np;
      const std::size_t r0 = n_chunks > 1 ? ch * chunk : b0, r1 = n_chunks > 1 ? std::min(len, r0 + chunk) : b1;
      const std::size_t i0 = tiles[t].first * tile, j0 = tiles[t].second * tile;
      const std::size_t ni = std::min(tile, dim - i0), nj = std::min(tile, dim - j0);
      double* const dst = n_chunks > 1 ? partials.get() + task * area : g + i0 * dim + j0;
      const std::size_t ld = n_chunks > 1 ? tile : dim;
      if (n_chunks > 1)
        for (std::size_t r = 0; r < ni; ++r) std::fill(dst + r * ld, dst + r * ld + nj, 0.0);
      if (r0 >= r1) return;
      // the band's sums go to a packed copy of the tile, which stays in the core's cache (a tile of G
      // is spread over rows a whole G row apart)
      std::vector<double> acc(ni * nj);
      for (std::size_t r = 0; r < ni; ++r) std::copy(dst + r * ld, dst + r * ld + nj, acc.data() + r * nj);
      const std::size_t sub = std::min(kSubRows, r1 - r0);
      std::vector<T> left(sub * ni), right(i0 == j0 ? 0 : sub * nj), prod(ni * nj);
      // a task runs over every row when the tiles alone keep the pool busy: checked between sub-blocks
      for (std::size_t s0 = r0; s0 < r1; s0 += sub) {
        if (s0 != r0) cancel_point();
        const std::size_t s1 = std::min(r1, s0 + sub), rows = s1 - s0;
        fill(s0, s1, i0, i0 + ni, left.data());
        auto om = rmap_mut(prod.data(), ni, nj, nj);
        auto am = rmap(left.data(), rows, ni, ni);
        if (i0 == j0) {
          // diagonal tile: the upper triangle only (half the work); the rest stays zero
          om.setZero();
          om.template selfadjointView<Eigen::Upper>().rankUpdate(am.transpose());
        } else {
          fill(s0, s1, j0, j0 + nj, right.data());
          om.noalias() = am.transpose() * rmap(right.data(), rows, nj, nj);
        }
        for (std::size_t q = 0; q < ni * nj; ++q) acc[q] += static_cast<double>(prod[q]);
      }
      for (std::size_t r = 0; r < ni; ++r) std::copy(acc.data() + r * nj, acc.data() + (r + 1) * nj, dst + r * ld);
    });
  }
  if (n_chunks == 1) return;
  constexpr std::size_t kRowGroup = 32;  // rows of a tile added per reduction task
  const std::size_t row_groups = ceil_div(tile, kRowGroup);
  pool::for_each_index(np * row_groups, [&](std::size_t task) {
    const std::size_t t = task / row_groups, q = task % row_groups;
    const std::size_t i0 = tiles[t].first * tile, j0 = tiles[t].second * tile;
    const std::size_t ni = std::min(tile, dim - i0), nj = std::min(tile, dim - j0);
    const std::size_t q0 = q * kRowGroup, q1 = std::min(ni, q0 + kRowGroup);
    for (std::size_t ch = 0; ch < n_chunks; ++ch) {
      const double* part = partials.get() + (ch * np + t) * area;
      for (std::size_t r = q0; r < q1; ++r) {
        double* grow = g + (i0 + r) * dim + j0;
        const double* prow = part + r * tile;
        for (std::size_t c = 0; c < nj; ++c) grow[c] += prow[c];
      }
    }
  });
}

// Orthonormalises w against the rows 0 .. k-1 of v (c x cols float) twice; returns the norm left.
double orthogonalise(std::vector<double>& w, const std::vector<float>& v, std::size_t k, std::size_t cols) {
  std::vector<double> dots(k);
  for (int pass = 0; pass < 2; ++pass) {
    pool::for_ranges(k, 8, [&](std::size_t b, std::size_t e) {
      for (std::size_t j = b; j < e; ++j) {
        const float* vj = v.data() + j * cols;
        double s = 0;
        for (std::size_t q = 0; q < cols; ++q) s += w[q] * static_cast<double>(vj[q]);
        dots[j] = s;
      }
    });
    pool::for_ranges(cols, 4096, [&](std::size_t b, std::size_t e) {
      for (std::size_t j = 0; j < k; ++j) {
        const float* vj = v.data() + j * cols;
        for (std::size_t q = b; q < e; ++q) w[q] -= dots[j] * static_cast<double>(vj[q]);
      }
    });
  }
  double n2 = 0;
  for (double x : w) n2 += x * x;
  return std::sqrt(n2);
}

// The reflector I - tau v v^T (v: rows [i, len) of column i of the column-major len x nb panel p,
// v[i] = 1) applied to the panel's columns right of i. Long columns go over fixed row chunks on the
// pool, their partial dot products added in chunk order; `dots` is scratch.
void reflect_panel(double* p, std::size_t len, std::size_t nb, std::size_t i, double tau, std::vector<double>& dots) {
  const std::size_t m = nb - i - 1, r0 = i + 1;
  if (m == 0) return;
  const double* v = p + i * len;
  const std::size_t chunks = std::max<std::size_t>(1, ceil_div(len - r0, kQrRows));
  auto rows = [&](std::size_t ch) {
    const std::size_t b = std::min(len, r0 + ch * kQrRows);
    return std::pair{b, std::min(len, b + kQrRows)};
  };
  dots.assign(chunks * m, 0.0);
  auto partial = [&](std::size_t ch) {
    const auto [b, e] = rows(ch);
    for (std::size_t c = 0; c < m; ++c) dots[ch * m + c] = dot(v + b, p + (i + 1 + c) * len + b, e - b);
  };
  auto update = [&](std::size_t ch) {
    const auto [b, e] = rows(ch);
    for (std::size_t c = 0; c < m; ++c) axpy(dots[c], v + b, p + (i + 1 + c) * len + b, e - b);
  };
  if (chunks == 1) partial(0);
  else pool::for_each_index(chunks, partial);
  for (std::size_t c = 0; c < m; ++c) {
    double* other = p + (i + 1 + c) * len;
    double s = other[i];
    for (std::size_t ch = 0; ch < chunks; ++ch) s += dots[ch * m + c];
    other[i] -= tau * s;
    dots[c] = -tau * s;  // the first chunk's partials are no longer needed
  }
  if (chunks == 1) update(0);
  else pool::for_each_index(chunks, update);
}

}  // namespace

std::vector<double> parallel_column_sums(const float* x, std::size_t n, std::size_t d) {
  if (d == 0) panic("chunk_size must not be zero");
  return pool::sum_per_worker<double>(n, kRowChunk, d, [&](std::vector<double>& acc, std::size_t b, std::size_t e) {
    for (std::size_t i = b; i < e; ++i) {
      const float* row = x + i * d;
      for (std::size_t j = 0; j < d; ++j) acc[j] += static_cast<double>(row[j]);
    }
  });
}

std::vector<float> column_means(const float* x, std::size_t n, std::size_t d) {
  std::vector<double> sums = parallel_column_sums(x, n, d);
  const double inv = 1.0 / static_cast<double>(n);
  std::vector<float> mean(d);
  for (std::size_t j = 0; j < d; ++j) mean[j] = static_cast<float>(sums[j] * inv);
  return mean;
}

void subtract_row_vector(float* rows, std::size_t n_rows, std::size_t width, const float* v) {
  if (width == 0) panic("chunk_size must not be zero");
  const std::size_t grain = std::max<std::size_t>(1, 16384 / width);
  pool::for_ranges(n_rows, grain, [&](std::size_t b, std::size_t e) {
    for (std::size_t i = b; i < e; ++i) {
      float* row = rows + i * width;
      for (std::size_t j = 0; j < width; ++j) row[j] = row[j] - v[j];
    }
  });
}

void matmul_row_major(bool trans_a, bool trans_b, std::size_t m, std::size_t n, std::size_t k,
                      std::span<const float> a, std::span<const float> b, std::vector<float>& c) {
  if (a.size() != checked_mul(m, k))
    panic(str_cat("matrix product: left operand holds ", a.size(), " values, expected ", m * k));
  if (b.size() != checked_mul(k, n))
    panic(str_cat("matrix product: right operand holds ", b.size(), " values, expected ", k * n));
  cancel::resize_checked(c, checked_mul(m, n));
  if (m == 0 || n == 0 || k == 0) return;
  // A long inner dimension with a small output (Y^T X, X^T Y, Y^T Y): split the rows as well.
  const bool small_out = ceil_div(m, kTile) * ceil_div(n, kTile) <= 4;
  if (trans_a && !trans_b && small_out && k >= 4 * kMinSliceRows) {
    std::vector<double> acc(m * n, 0.0);
    accumulate_atb<float>(a.data(), m, m, b.data(), n, n, k, false, acc.data());
    for (std::size_t i = 0; i < m * n; ++i) c[i] = static_cast<float>(acc[i]);
    return;
  }
  using linalg::Trans;
  linalg::ConstMatRef am = trans_a ? linalg::ConstMatRef(a.data(), k, m, m) : linalg::ConstMatRef(a.data(), m, k, k);
  linalg::ConstMatRef bm = trans_b ? linalg::ConstMatRef(b.data(), n, k, k) : linalg::ConstMatRef(b.data(), k, n, n);
  linalg::gemm(1.0f, am, trans_a ? Trans::Yes : Trans::No, bm, trans_b ? Trans::Yes : Trans::No, 0.0f,
               linalg::MatRef{c.data(), m, n, n});
}

std::vector<double> scatter_upper(const float* x, std::size_t n, std::size_t d, const float* mean) {
  // the double accumulator and the decomposition's vectors
  ensure_fits(checked_mul(d, d), 8 + 8, str_cat(d, " x ", d, " scatter matrix"));
  std::vector<double> acc(d * d, 0.0);
  gram_upper<float>(n, d, [&](std::size_t r0, std::size_t r1, std::size_t c0, std::size_t c1, float* dst) {
    const std::size_t w = c1 - c0;
    for (std::size_t i = r0; i < r1; ++i) {
      const float* row = x + i * d;
      float* out = dst + (i - r0) * w;
      for (std::size_t j = c0; j < c1; ++j) out[j - c0] = row[j] - mean[j];
    }
  }, acc.data());
  return acc;
}

bool orthonormalise_columns(std::vector<float>& y, std::size_t n, std::size_t l) {
  if (l > n) panic("orthonormalise_columns: more columns than rows");
  if (y.size() != checked_mul(n, l)) panic("orthonormalise_columns: the buffer does not hold n x l values");
  auto all_finite = [&] {
    bool finite = true;
    cancel::in_blocks(y.size(), cancel::Meter::kUnits, [&](std::size_t b, std::size_t e) {
      for (std::size_t i = b; i < e; ++i) finite = finite && std::isfinite(y[i]);
    });
    return finite;
  };
  if (!all_finite()) return false;
  if (l == 0) return true;
  using linalg::ConstMatRef;
  using linalg::MatRef;
  using linalg::Trans;
  // Blocked Householder: panels of kQrPanel columns. A panel is copied to a column-major double
  // buffer and reduced there column by column; its reflectors are rounded to float and written into
  // the panel's columns of y (unit diagonal, zeros above), and each factor is taken again from its
  // rounded vector (2 / v^T v), so every reflector is orthogonal to working precision whatever the
  // rank of y: directions that are only rounding noise come out orthonormal instead of scaled up.
  // The panel's reflectors act as I - V T V^T (T upper triangular); the columns to its right take
  // the transpose through two products. Then Q = H_1 ... H_p [I; 0] is formed backwards, each block
  // reflector touching only the rows and columns at or beyond its panel. The products run on the
  // pool and are checked there; the panel steps are checked between panels.
  struct Block {
    std::size_t j0, nb;
    std::vector<float> t;  // nb x nb, row-major, upper triangle
  };
  std::vector<Block> blocks;
  std::vector<double> p, dots;
  std::vector<float> vtv, w, w2;
  for (std::size_t j0 = 0; j0 < l; j0 += kQrPanel) {
    cancel_point();
    const std::size_t nb = std::min(kQrPanel, l - j0), len = n - j0;
    p.resize(nb * len);
    for (std::size_t r = 0; r < len; ++r) {
      const float* row = y.data() + (j0 + r) * l + j0;
      for (std::size_t c = 0; c < nb; ++c) p[c * len + r] = static_cast<double>(row[c]);
    }
    std::vector<double> tau(nb, 0.0);
    for (std::size_t i = 0; i < nb; ++i) {
      double* col = p.data() + i * len;
      tau[i] = householder(col[i], col + i + 1, len - i - 1).second;
      double ss = 1.0;
      for (std::size_t r = i + 1; r < len; ++r) {
        col[r] = static_cast<double>(static_cast<float>(col[r]));
        ss += col[r] * col[r];
      }
      if (tau[i] != 0.0) tau[i] = 2.0 / ss;
      for (std::size_t r = 0; r < i; ++r) col[r] = 0.0;
      col[i] = 1.0;
      if (tau[i] != 0.0) reflect_panel(p.data(), len, nb, i, tau[i], dots);
    }
    for (std::size_t r = 0; r < len; ++r) {
      float* row = y.data() + (j0 + r) * l + j0;
      for (std::size_t c = 0; c < nb; ++c) row[c] = static_cast<float>(p[c * len + r]);
    }
    const ConstMatRef v(y.data() + j0 * l + j0, len, nb, l);
    // T from V^T V: T[i][i] = tau_i, T[0:i, i] = -tau_i T[0:i, 0:i] (V^T v_i)[0:i]
    vtv.assign(nb * nb, 0.0f);
    linalg::gemm(1.0f, v, Trans::Yes, v, Trans::No, 0.0f, linalg::mat(vtv, nb, nb));
    std::vector<double> t(nb * nb, 0.0);
    for (std::size_t i = 0; i < nb; ++i) {
      t[i * nb + i] = tau[i];
      for (std::size_t k = 0; k < i; ++k) {
        double s = 0.0;
        for (std::size_t q = k; q < i; ++q) s += t[k * nb + q] * static_cast<double>(vtv[q * nb + i]);
        t[k * nb + i] = -tau[i] * s;
      }
    }
    Block blk{j0, nb, std::vector<float>(t.begin(), t.end())};
    const std::size_t right = l - j0 - nb;
    if (right > 0) {
      // A := (I - V T^T V^T) A for the columns right of the panel
      const MatRef a{y.data() + j0 * l + j0 + nb, len, right, l};
      w.assign(nb * right, 0.0f);
      w2.assign(nb * right, 0.0f);
      linalg::gemm(1.0f, v, Trans::Yes, a, Trans::No, 0.0f, linalg::mat(w, nb, right));
      linalg::gemm(1.0f, linalg::cmat(blk.t, nb, nb), Trans::Yes, linalg::cmat(w, nb, right), Trans::No, 0.0f,
                   linalg::mat(w2, nb, right));
      linalg::gemm(-1.0f, v, Trans::No, linalg::cmat(w2, nb, right), Trans::No, 1.0f, a);
    }
    blocks.push_back(std::move(blk));
  }
  p = {};
  std::vector<float> q;
  cancel::resize_checked(q, checked_mul(n, l));
  for (std::size_t i = 0; i < l; ++i) q[i * l + i] = 1.0f;
  for (std::size_t b = blocks.size(); b-- > 0;) {
    const auto& [j0, nb, t] = blocks[b];
    const std::size_t len = n - j0, width = l - j0;
    // Q := (I - V T V^T) Q on rows and columns from j0: the columns before j0 are still unit
    // vectors there, zero in those rows
    const ConstMatRef v(y.data() + j0 * l + j0, len, nb, l);
    const MatRef qs{q.data() + j0 * l + j0, len, width, l};
    w.assign(nb * width, 0.0f);
    w2.assign(nb * width, 0.0f);
    linalg::gemm(1.0f, v, Trans::Yes, qs, Trans::No, 0.0f, linalg::mat(w, nb, width));
    linalg::gemm(1.0f, linalg::cmat(t, nb, nb), Trans::No, linalg::cmat(w, nb, width), Trans::No, 0.0f,
                 linalg::mat(w2, nb, width));
    linalg::gemm(-1.0f, v, Trans::No, linalg::cmat(w2, nb, width), Trans::No, 1.0f, qs);
  }
  y = std::move(q);
  return all_finite();
}

std::optional<RightSvd> right_singular(const float* a, std::size_t rows, std::size_t cols, const float* shift,
                                       std::size_t c, std::string& why) {
  const std::size_t m = std::min(rows, cols);
  if (c > m) panic("right_singular: more vectors asked than the matrix has");
  RightSvd out;
  out.s.assign(c, 0.0f);
  out.v.assign(checked_mul(c, cols), 0.0f);
  if (m == 0) return out;
  const bool tall = rows >= cols;
  const std::size_t dim = m, len = tall ? rows : cols;
  ensure_fits(checked_mul(dim, dim), 8 * 4, str_cat(dim, " x ", dim, " Gram matrix"));

  auto value = [&](std::size_t i, std::size_t j) -> double {
    const float x = a[i * cols + j];
    return static_cast<double>(shift ? x - shift[j] : x);
  };
  // columns [j0, j1) of A as rows of A^T
  auto fill_cols = [&](std::size_t j0, std::size_t j1, double* dst) {
    for (std::size_t i = 0; i < rows; ++i)
      for (std::size_t j = j0; j < j1; ++j) dst[(j - j0) * rows + i] = value(i, j);
  };

  // blocks of B = A (tall) or A^T (wide): rows [r0, r1) and columns [c0, c1) of B
  auto gram_rows = [&](std::size_t r0, std::size_t r1, std::size_t c0, std::size_t c1, double* dst) {
    const std::size_t w = c1 - c0;
    for (std::size_t i = r0; i < r1; ++i)
      for (std::size_t j = c0; j < c1; ++j) dst[(i - r0) * w + (j - c0)] = value(i, j);
  };
  auto gram_cols = [&](std::size_t r0, std::size_t r1, std::size_t c0, std::size_t c1, double* dst) {
    const std::size_t w = c1 - c0;
    for (std::size_t i = c0; i < c1; ++i)
      for (std::size_t j = r0; j < r1; ++j) dst[(j - r0) * w + (i - c0)] = value(i, j);
  };
  // zeroed on the pool: the first touch of a large Gram matrix (a 6000-column batch: 288 MB) took
  // seconds on a busy machine, and no stop could come between
  auto g = std::make_unique_for_overwrite<double[]>(dim * dim);
  pool::for_ranges(dim, std::max<std::size_t>(1, 16384 / dim), [&](std::size_t b, std::size_t e) {
    std::fill(g.get() + b * dim, g.get() + e * dim, 0.0);
  });
  if (tall) gram_upper<double>(len, dim, gram_rows, g.get());
  else gram_upper<double>(len, dim, gram_cols, g.get());
  auto eig = leading_eigen(g.get(), dim, c, why);
  if (!eig) return std::nullopt;
  g.reset();
  std::vector<double> sd(c);
  for (std::size_t k = 0; k < c; ++k) {
    sd[k] = std::sqrt(std::max(eig->values[k], 0.0));
    out.s[k] = static_cast<float>(sd[k]);
  }
  out.sum_sq = std::max(eig->total, 0.0);
  const std::vector<double>& w = eig->vectors;  // c x dim
  if (tall) {
    for (std::size_t k = 0; k < c; ++k)
      for (std::size_t j = 0; j < cols; ++j)
        out.v[k * cols + j] = static_cast<float>(w[k * cols + j]);
  } else if (c > 0) {
    // v_k = A^T u_k / s_k, block by block of columns of A
    Eigen::MatrixXd uc(static_cast<Eigen::Index>(dim), static_cast<Eigen::Index>(c));
    for (std::size_t k = 0; k < c; ++k)
      for (std::size_t i = 0; i < dim; ++i) uc(static_cast<Eigen::Index>(i), static_cast<Eigen::Index>(k)) = w[k * dim + i];
    const double weak = sd[0] * 1e-3;
    constexpr std::size_t kCols = 64;
    pool::for_each_chunk(cols, kCols, [&](std::size_t, std::size_t j0, std::size_t j1) {
      std::vector<double> blk((j1 - j0) * rows);
      fill_cols(j0, j1, blk.data());
      Eigen::MatrixXd prod = rmap<double>(blk.data(), j1 - j0, rows, rows) * uc;
      for (std::size_t k = 0; k < c; ++k) {
        const double scale = sd[k] > weak && sd[k] > 0 ? 1.0 / sd[k] : 1.0;
        for (std::size_t j = j0; j < j1; ++j)
          out.v[k * cols + j] =
              static_cast<float>(prod(static_cast<Eigen::Index>(j - j0), static_cast<Eigen::Index>(k)) * scale);
      }
    });
    // Directions of (nearly) zero singular value are not fixed by u_k: make them orthonormal to the
    // earlier ones, falling back to unit vectors when nothing of w_k is left.
    std::size_t next_unit = 0;
    std::vector<double> wk(cols);
    for (std::size_t k = 0; k < c; ++k) {
      if (sd[k] > weak && sd[k] > 0) continue;
      for (std::size_t j = 0; j < cols; ++j) wk[j] = out.v[k * cols + j];
      double before = 0;
      for (double x : wk) before += x * x;
      before = std::sqrt(before);
      double left = before > 0 ? orthogonalise(wk, out.v, k, cols) : 0.0;
      while (!(before > 0 && left > 0.5 * before)) {
        if (next_unit >= cols) panic("right_singular: no direction left to complete the basis");
        std::fill(wk.begin(), wk.end(), 0.0);
        wk[next_unit++] = 1.0;
        before = 1.0;
        left = orthogonalise(wk, out.v, k, cols);
      }
      for (std::size_t j = 0; j < cols; ++j) out.v[k * cols + j] = static_cast<float>(wk[j] / left);
    }
  }
  if (!finite_result(out.v, why)) return std::nullopt;
  return out;
}

}  // TOLVEX_KERNELS
}  // namespace tolvex::pca
