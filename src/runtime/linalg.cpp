#include "runtime/linalg.hpp"

#include <cmath>

#include "runtime/cancel.hpp"
#include "runtime/errors.hpp"
#include "runtime/pool.hpp"
#include "runtime/simd.hpp"

// Eigen's failed assertions raise the module's panic exception instead of aborting.
#define eigen_assert(x) \
  do {                  \
    if (!(x)) ::tolvex::panic("internal linear algebra assertion failed: " #x); \
  } while (0)
#include <Eigen/Dense>

namespace tolvex::linalg {
TOLVEX_KERNELS {
namespace {

template <class T>
using RowMatT = Eigen::Matrix<T, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
using RowMat = RowMatT<float>;
using Stride = Eigen::OuterStride<>;
template <class T>
using CMapT = Eigen::Map<const RowMatT<T>, 0, Stride>;
template <class T>
using MMapT = Eigen::Map<RowMatT<T>, 0, Stride>;
using CMap = CMapT<float>;

constexpr std::size_t kTile = 256;

template <class T>
CMapT<T> cmap(const T* d, std::size_t r, std::size_t c, std::size_t s) {
  return CMapT<T>(d, static_cast<Eigen::Index>(r), static_cast<Eigen::Index>(c), Stride(static_cast<Eigen::Index>(s)));
}

// A tile's product done by Eigen's own blocked kernel (what `C += alpha * A B` calls for a tile of at
// least two rows and two columns), over the shared dimension in runs of whole panels with a stop
// check between: Eigen adds the product of each panel of kc steps of k to C in turn, so calling its
// kernel on consecutive runs of those panels, with the blocking it computes for the whole product
// (the same kc, mc and nc), makes the same operations on every element in the same order. One run
// is about kPanelWork multiply-adds.
constexpr std::size_t kPanelWork = std::size_t{1} << 25;
// Steps of the shared dimension in one run, at most, however few multiply-adds a step makes: a step
// reads a row or a column of each operand (for an operand read across its rows, a cache line or
// more apart), and the first read of each page of a large input costs a page fault, which takes
// microseconds on a busy machine (a tile of one column of a Gram matrix of 4 million rows read 4 GB
// of unmapped zeros for seconds). A run of 2^16 steps takes tens of milliseconds at worst.
constexpr std::size_t kRunSteps = std::size_t{1} << 16;

template <class T, int LhsOrder, int RhsOrder>
void gemm_in_panels(T alpha, const T* a, std::size_t as, const T* b, std::size_t bs, T* c,
                    std::size_t cs, std::size_t m, std::size_t n, std::size_t k) {
  using Eigen::Index;
  using Blocking = Eigen::internal::gemm_blocking_space<Eigen::RowMajor, T, T, Eigen::Dynamic, Eigen::Dynamic,
                                                        Eigen::Dynamic>;
  using Kernel = Eigen::internal::general_matrix_matrix_product<Index, T, LhsOrder, false, T, RhsOrder, false,
                                                                Eigen::RowMajor, 1>;
  Blocking blocking(static_cast<Index>(m), static_cast<Index>(n), static_cast<Index>(k), 1, true);
  blocking.allocateAll();
  const auto kc = static_cast<std::size_t>(blocking.kc());
  const std::size_t panels = std::max<std::size_t>(
      1, std::min(kPanelWork / std::max<std::size_t>(1, m * n * kc), kRunSteps / std::max<std::size_t>(1, kc)));
  const std::size_t run = kc * panels;
  // step k0 of the shared dimension: a column of a row-major left operand, a row of a column-major one
  const std::size_t a_step = LhsOrder == Eigen::RowMajor ? 1 : as;
  const std::size_t b_step = RhsOrder == Eigen::RowMajor ? bs : 1;
  for (std::size_t k0 = 0; k0 < k; k0 += run) {
    if (k0 > 0) cancel_point();
    Kernel::run(static_cast<Index>(m), static_cast<Index>(n), static_cast<Index>(std::min(run, k - k0)),
                a + k0 * a_step, static_cast<Index>(as), b + k0 * b_step, static_cast<Index>(bs), c, 1,
                static_cast<Index>(cs), alpha, blocking);
  }
}

// A tile of one row or one column of C over a long shared dimension, in runs of it with a stop
// check between, where that makes the same operations as the whole tile's product; false (nothing
// done) where it would not.
// - One row and one column, one operand read across its rows: Eigen's inner product of two vectors
//   that are not both contiguous sums the products in order from the first (no packets), then adds
//   the sum to C; the same sum is made here, a run at a time.
// - One column of C with op(A) = A^T, or one row with op(B) = B (the matrix of the vector product
//   is column-major, the kernel Eigen runs for C's vector): the kernel adds to C the products of
//   blocks of 16 steps of k in turn (of all k steps where k < 128). Runs of whole blocks, each of at
//   least 128 steps, add the same blocks in the same order; each run is the tile's own product on
//   its slice of k.
// The other vector tiles (a row-major matrix, whose kernel sums each output over all of k in
// registers, or two contiguous vectors, whose sum Eigen makes in packets) run whole.
template <class T, class CR, class MR>
bool vector_tile_in_runs(T alpha, CR a, Trans ta, CR b, Trans tb, MR c, std::size_t r0, std::size_t c0,
                         std::size_t tm, std::size_t tn, std::size_t k) {
  if (tm == 1 && tn == 1) {
    if (ta == Trans::No && tb == Trans::Yes) return false;
    // op(A)(r0, i) and op(B)(i, c0)
    const T* x = ta == Trans::No ? a.data + r0 * a.stride : a.data + r0;
    const std::size_t xs = ta == Trans::No ? 1 : a.stride;
    const T* y = tb == Trans::No ? b.data + c0 : b.data + c0 * b.stride;
    const std::size_t ys = tb == Trans::No ? b.stride : 1;
    // Eigen folds alpha into the left operand: each product is (alpha x_i) y_i
    T sum = (alpha * x[0]) * y[0];
    for (std::size_t i0 = 1; i0 < k; i0 += kRunSteps) {
      cancel_point();
      const std::size_t i1 = std::min(k, i0 + kRunSteps);
      for (std::size_t i = i0; i < i1; ++i) sum = sum + (alpha * x[i * xs]) * y[i * ys];
    }
    T& out = c.data[r0 * c.stride + c0];
    out = out + sum;
    return true;
  }
  const bool column_major = tn == 1 ? ta == Trans::Yes : tb == Trans::No;
  if (!column_major) return false;
  static_assert(kRunSteps % 16 == 0 && kRunSteps >= 128, "runs of whole blocks of at least 128 steps");
  MMapT<T> cm(c.data + r0 * c.stride + c0, static_cast<Eigen::Index>(tm), static_cast<Eigen::Index>(tn),
          Stride(static_cast<Eigen::Index>(c.stride)));
  for (std::size_t k0 = 0; k0 < k;) {
    if (k0 > 0) cancel_point();
    // the last run takes what is left of 2 runs: none is shorter than kRunSteps
    const std::size_t k1 = k - k0 < 2 * kRunSteps ? k : k0 + kRunSteps;
    const CMapT<T> ab = ta == Trans::No ? cmap(a.data + r0 * a.stride + k0, tm, k1 - k0, a.stride)
                                    : cmap(a.data + k0 * a.stride + r0, k1 - k0, tm, a.stride);
    const CMapT<T> bb = tb == Trans::No ? cmap(b.data + k0 * b.stride + c0, k1 - k0, tn, b.stride)
                                    : cmap(b.data + c0 * b.stride + k0, tn, k1 - k0, b.stride);
    if (ta == Trans::No && tb == Trans::No) cm.noalias() += alpha * (ab * bb);
    else if (ta == Trans::No) cm.noalias() += alpha * (ab * bb.transpose());
    else if (tb == Trans::No) cm.noalias() += alpha * (ab.transpose() * bb);
    else cm.noalias() += alpha * (ab.transpose() * bb.transpose());
    k0 = k1;
  }
  return true;
}

// One output tile: rows [r0, r1), cols [c0, c1) of C.
template <class T, class CR, class MR>
void gemm_tile(T alpha, CR a, Trans ta, CR b, Trans tb, T beta, MR c, std::size_t r0,
               std::size_t r1, std::size_t c0, std::size_t c1) {
  const std::size_t k = ta == Trans::No ? a.cols : a.rows;
  MMapT<T> cm(c.data + r0 * c.stride + c0, static_cast<Eigen::Index>(r1 - r0), static_cast<Eigen::Index>(c1 - c0),
          Stride(static_cast<Eigen::Index>(c.stride)));
  if (beta == T(0)) cm.setZero();
  else if (beta != T(1)) cm *= beta;
  if (k == 0) return;
  auto block_a = [&]() {
    return ta == Trans::No ? cmap(a.data + r0 * a.stride, r1 - r0, k, a.stride)
                           : cmap(a.data + r0, k, r1 - r0, a.stride);
  };
  auto block_b = [&]() {
    return tb == Trans::No ? cmap(b.data + c0, k, c1 - c0, b.stride) : cmap(b.data + c0 * b.stride, c1 - c0, k, b.stride);
  };
  const std::size_t tm = r1 - r0, tn = c1 - c0;
  // (the double products, the eigensolver's, have no shared dimension long enough to need it)
  if constexpr (std::is_same_v<T, float>)
    if ((tm == 1 || tn == 1) && k > 2 * kRunSteps && vector_tile_in_runs<T>(alpha, a, ta, b, tb, c, r0, c0, tm, tn, k))
      return;
  if (tm >= 2 && tn >= 2 && (tm * tn * k > 2 * kPanelWork || k > 2 * kRunSteps)) {
    // long enough, in multiply-adds or in steps, to be stopped part-way
    const T* pa = ta == Trans::No ? a.data + r0 * a.stride : a.data + r0;
    const T* pb = tb == Trans::No ? b.data + c0 : b.data + c0 * b.stride;
    T* pc = c.data + r0 * c.stride + c0;
    constexpr int R = Eigen::RowMajor, C = Eigen::ColMajor;
    if (ta == Trans::No && tb == Trans::No) gemm_in_panels<T, R, R>(alpha, pa, a.stride, pb, b.stride, pc, c.stride, tm, tn, k);
    else if (ta == Trans::No) gemm_in_panels<T, R, C>(alpha, pa, a.stride, pb, b.stride, pc, c.stride, tm, tn, k);
    else if (tb == Trans::No) gemm_in_panels<T, C, R>(alpha, pa, a.stride, pb, b.stride, pc, c.stride, tm, tn, k);
    else gemm_in_panels<T, C, C>(alpha, pa, a.stride, pb, b.stride, pc, c.stride, tm, tn, k);
    return;
  }
  auto ab = block_a();
  auto bb = block_b();
  if (ta == Trans::No && tb == Trans::No) cm.noalias() += alpha * (ab * bb);
  else if (ta == Trans::No) cm.noalias() += alpha * (ab * bb.transpose());
  else if (tb == Trans::No) cm.noalias() += alpha * (ab.transpose() * bb);
  else cm.noalias() += alpha * (ab.transpose() * bb.transpose());
}

// Slice [k0, k1) of the shared dimension of op(X).
template <class CR>
CR k_slice(CR x, Trans t, bool left, std::size_t k0, std::size_t k1) {
  // left operand: op(A) is m x k, so A is m x k (No) or k x m (Yes); right: op(B) is k x n, B is k x n (No) or n x k (Yes)
  const bool k_is_rows = left ? t == Trans::Yes : t == Trans::No;
  if (k_is_rows) return CR(x.data + k0 * x.stride, k1 - k0, x.cols, x.stride);
  return CR(x.data + k0, x.rows, k1 - k0, x.stride);
}

constexpr std::size_t kSplitK = 4096;    // shared-dimension slice of a one-tile product
constexpr std::size_t kMaxSlices = 32;

template <class T, class CR, class MR>
void gemm_any(T alpha, CR a, Trans ta, CR b, Trans tb, T beta, MR c, bool parallel) {
  const std::size_t m = ta == Trans::No ? a.rows : a.cols;
  const std::size_t k = ta == Trans::No ? a.cols : a.rows;
  const std::size_t kb = tb == Trans::No ? b.rows : b.cols;
  const std::size_t n = tb == Trans::No ? b.cols : b.rows;
  if (k != kb || c.rows != m || c.cols != n) panic("matrix product: shapes do not agree");
  if (m == 0 || n == 0) return;
  const std::size_t tr = (m + kTile - 1) / kTile, tc = (n + kTile - 1) / kTile;
  auto run = [&](std::size_t t) {
    const std::size_t i = t / tc, j = t % tc;
    gemm_tile<T, CR, MR>(alpha, a, ta, b, tb, beta, c, i * kTile, std::min(m, (i + 1) * kTile), j * kTile,
              std::min(n, (j + 1) * kTile));
  };
  if (parallel && tr * tc == 1 && k >= 2 * kSplitK) {
    // One output tile but a long shared dimension (a Gram matrix YtY of a tall Y): split k into
    // slices fixed by the shape, one partial product each, summed in slice order.
    const std::size_t n_slices = std::min(kMaxSlices, (k + kSplitK - 1) / kSplitK);
    const std::size_t per = (k + n_slices - 1) / n_slices;
    std::vector<T> partial(checked_mul(checked_mul(n_slices, m), n));
    pool::for_each_index(n_slices, [&](std::size_t s) {
      const std::size_t k0 = std::min(k, s * per), k1 = std::min(k, (s + 1) * per);
      MR out{partial.data() + s * m * n, m, n, n};
      gemm_tile<T, CR, MR>(T(1), k_slice(a, ta, true, k0, k1), ta, k_slice(b, tb, false, k0, k1), tb, T(0), out, 0, m, 0, n);
    });
    for (std::size_t i = 0; i < m; ++i) {
      T* crow = c.data + i * c.stride;
      for (std::size_t j = 0; j < n; ++j) {
        T sum = partial[i * n + j];
        for (std::size_t s = 1; s < n_slices; ++s) sum += partial[(s * m + i) * n + j];
        const T v = alpha * sum;
        crow[j] = beta == T(0) ? v : (beta == T(1) ? crow[j] + v : beta * crow[j] + v);
      }
    }
    return;
  }
  if (!parallel || tr * tc == 1) {
    for (std::size_t t = 0; t < tr * tc; ++t) run(t);
  } else {
    pool::for_each_index(tr * tc, run);
  }
}

}  // namespace

void gemm(float alpha, ConstMatRef a, Trans ta, ConstMatRef b, Trans tb, float beta, MatRef c, bool parallel) {
  gemm_any<float, ConstMatRef, MatRef>(alpha, a, ta, b, tb, beta, c, parallel);
}

void gemm(double alpha, ConstDMatRef a, Trans ta, ConstDMatRef b, Trans tb, double beta, DMatRef c, bool parallel) {
  gemm_any<double, ConstDMatRef, DMatRef>(alpha, a, ta, b, tb, beta, c, parallel);
}

namespace {
constexpr std::size_t kSmallCholesky = 256;  // the vector kernel up to this order, blocked LLT above

// Eigen's blocked LLT of the lower triangle (LLT<Ref<ColMat>, Lower>: the same block size, the same
// steps on the same block types, so the same factor bit for bit), with a stop check before each
// step: one step updates the trailing (n - k)^2 block by a panel of at most 128 columns, where the
// whole factorisation of an order of thousands takes seconds. True on success.
template <class Ref>
bool blocked_llt_lower(Ref& m) {
  using Index = Eigen::Index;
  using Steps = Eigen::internal::llt_inplace<float, Eigen::Lower>;
  using Part = Eigen::Block<Ref, Eigen::Dynamic, Eigen::Dynamic>;
  const Index size = m.rows();
  if (size < 32) return Steps::unblocked(m) == -1;
  const Index block = std::min(std::max(size / 8 / 16 * 16, Index(8)), Index(128));
  for (Index k = 0; k < size; k += block) {
    cancel_point();
    const Index bs = std::min(block, size - k);
    const Index rs = size - k - bs;
    Part a11(m, k, k, bs, bs);
    Part a21(m, k + bs, k, rs, bs);
    Part a22(m, k + bs, k + bs, rs, rs);
    if (Steps::unblocked(a11) >= 0) return false;
    if (rs > 0) a11.adjoint().template triangularView<Eigen::Upper>().template solveInPlace<Eigen::OnTheRight>(a21);
    if (rs > 0) a22.template selfadjointView<Eigen::Lower>().rankUpdate(a21, -1.0f);
  }
  return true;
}
}  // namespace

bool cholesky_upper(float* a, std::size_t n) {
  if (n > kSmallCholesky) {
    // The row-major upper triangle is the column-major lower one: Eigen's blocked LLT leaves
    // L (column-major) = U (row-major) there.
    using ColMat = Eigen::Matrix<float, Eigen::Dynamic, Eigen::Dynamic>;
    Eigen::Map<ColMat> m(a, static_cast<Eigen::Index>(n), static_cast<Eigen::Index>(n));
    Eigen::Ref<ColMat> ref(m);
    if (!blocked_llt_lower(ref)) return false;
    // Eigen takes a NaN pivot for success: every pivot must be a positive number.
    for (std::size_t j = 0; j < n; ++j)
      if (!(a[j * n + j] > 0.0f)) return false;
    return true;
  }
  // Left-looking by rows of U, two rows at a time: rows j and j+1 take
  // sum over p < j of U[p][j] * U[p][c] and U[p][j+1] * U[p][c] from the same loads of row p; row j
  // is then finished and its own term taken out of row j+1. Every update runs over contiguous row
  // suffixes.
  using simd::v8;
  // r[k] -= sum over p < j of a[p][col_k] * a[p][c..] for the rows r of cols, over [c0, n)
  auto update2 = [&](std::size_t j, float* r0, float* r1, std::size_t c0) {
    std::size_t c = c0;
    for (; c + 32 <= n; c += 32) {
      v8 x0 = simd::load(r0 + c), x1 = simd::load(r0 + c + 8), x2 = simd::load(r0 + c + 16), x3 = simd::load(r0 + c + 24);
      v8 y0 = simd::load(r1 + c), y1 = simd::load(r1 + c + 8), y2 = simd::load(r1 + c + 16), y3 = simd::load(r1 + c + 24);
      for (std::size_t p = 0; p < j; ++p) {
        const float* rp = a + p * n;
        const v8 m0 = simd::splat(-rp[j]), m1 = simd::splat(-rp[j + 1]);
        const v8 v0 = simd::load(rp + c), v1 = simd::load(rp + c + 8), v2 = simd::load(rp + c + 16),
                 v3 = simd::load(rp + c + 24);
        x0 = simd::fma(m0, v0, x0); x1 = simd::fma(m0, v1, x1); x2 = simd::fma(m0, v2, x2); x3 = simd::fma(m0, v3, x3);
        y0 = simd::fma(m1, v0, y0); y1 = simd::fma(m1, v1, y1); y2 = simd::fma(m1, v2, y2); y3 = simd::fma(m1, v3, y3);
      }
      simd::store(r0 + c, x0); simd::store(r0 + c + 8, x1); simd::store(r0 + c + 16, x2); simd::store(r0 + c + 24, x3);
      simd::store(r1 + c, y0); simd::store(r1 + c + 8, y1); simd::store(r1 + c + 16, y2); simd::store(r1 + c + 24, y3);
    }
    for (; c + 8 <= n; c += 8) {
      v8 x = simd::load(r0 + c), y = simd::load(r1 + c);
      for (std::size_t p = 0; p < j; ++p) {
        const float* rp = a + p * n;
        const v8 v = simd::load(rp + c);
        x = simd::fma(simd::splat(-rp[j]), v, x);
        y = simd::fma(simd::splat(-rp[j + 1]), v, y);
      }
      simd::store(r0 + c, x);
      simd::store(r1 + c, y);
    }
    for (; c < n; ++c) {
      float x = r0[c], y = r1[c];
      for (std::size_t p = 0; p < j; ++p) {
        const float* rp = a + p * n;
        x = simd::fma1(-rp[j], rp[c], x);
        y = simd::fma1(-rp[j + 1], rp[c], y);
      }
      r0[c] = x;
      r1[c] = y;
    }
  };
  // finishes row j whose suffix [j, n) already holds A minus every earlier row's term
  auto finish = [&](float* rj, std::size_t j) {
    const float d = rj[j];
    if (!(d > 0.0f)) return false;  // a NaN pivot fails too
    const float l = std::sqrt(d);
    rj[j] = l;
    for (std::size_t k = j + 1; k < n; ++k) rj[k] /= l;
    return true;
  };
  std::size_t j = 0;
  for (; j + 2 <= n; j += 2) {
    float *r0 = a + j * n, *r1 = a + (j + 1) * n;
    float diag = r0[j];  // row j's own diagonal, outside the shared suffix [j+1, n)
    for (std::size_t p = 0; p < j; ++p) diag = simd::fma1(-a[p * n + j], a[p * n + j], diag);
    update2(j, r0, r1, j + 1);
    r0[j] = diag;
    if (!finish(r0, j)) return false;
    simd::axpy(-r0[j + 1], r0 + j + 1, r1 + j + 1, n - j - 1);
    if (!finish(r1, j + 1)) return false;
  }
  if (j < n) {
    float* rj = a + j * n;
    for (std::size_t p = 0; p < j; ++p) rj[j] = simd::fma1(-a[p * n + j], a[p * n + j], rj[j]);
    if (!finish(rj, j)) return false;
  }
  return true;
}

void cholesky_upper_solve(const float* u, std::size_t n, float* b) {
  // U^T z = b: z_p is final once every earlier row has been taken out of it
  for (std::size_t p = 0; p < n; ++p) {
    b[p] /= u[p * n + p];
    simd::axpy(-b[p], u + p * n + p + 1, b + p + 1, n - p - 1);
  }
  // U x = z
  for (std::size_t i = n; i-- > 0;) b[i] = (b[i] - simd::dot(u + i * n + i + 1, b + i + 1, n - i - 1)) / u[i * n + i];
}

void syrk_upper(float* a, std::size_t n, ConstMatRef y) {
  if (y.cols != n) panic("matrix product: shapes do not agree");
  if (y.rows == 0) return;
  // Row i of the upper triangle, 32 columns at a time, takes the terms of all rows of y while the
  // chunk stays in registers.
  using simd::v8;
  const std::size_t m = y.rows, ys = y.stride;
  for (std::size_t i = 0; i < n; ++i) {
    float* ai = a + i * n;
    std::size_t c = i;
    for (; c + 32 <= n; c += 32) {
      v8 x0 = simd::load(ai + c), x1 = simd::load(ai + c + 8), x2 = simd::load(ai + c + 16), x3 = simd::load(ai + c + 24);
      for (std::size_t k = 0; k < m; ++k) {
        const float* yk = y.data + k * ys;
        const v8 w = simd::splat(yk[i]);
        x0 = simd::fma(w, simd::load(yk + c), x0);
        x1 = simd::fma(w, simd::load(yk + c + 8), x1);
        x2 = simd::fma(w, simd::load(yk + c + 16), x2);
        x3 = simd::fma(w, simd::load(yk + c + 24), x3);
      }
      simd::store(ai + c, x0);
      simd::store(ai + c + 8, x1);
      simd::store(ai + c + 16, x2);
      simd::store(ai + c + 24, x3);
    }
    for (; c + 8 <= n; c += 8) {
      v8 x = simd::load(ai + c);
      for (std::size_t k = 0; k < m; ++k) x = simd::fma(simd::splat(y.data[k * ys + i]), simd::load(y.data + k * ys + c), x);
      simd::store(ai + c, x);
    }
    for (; c < n; ++c) {
      float x = ai[c];
      for (std::size_t k = 0; k < m; ++k) x = simd::fma1(y.data[k * ys + i], y.data[k * ys + c], x);
      ai[c] = x;
    }
  }
}

bool cholesky(float* a, std::size_t n) {
  // the lower triangle as the upper one, factored, and L = U^T written back
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = 0; j < i; ++j) a[j * n + i] = a[i * n + j];
  if (!cholesky_upper(a, n)) return false;
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = 0; j < i; ++j) a[i * n + j] = a[j * n + i];
  return true;
}

void cholesky_solve(const float* l, std::size_t n, float* b) {
  for (std::size_t i = 0; i < n; ++i) b[i] = (b[i] - simd::dot(l + i * n, b, i)) / l[i * n + i];
  // L^T x = z, column by column: x_i is final once every later x has been taken out of it
  for (std::size_t i = n; i-- > 0;) {
    b[i] /= l[i * n + i];
    simd::axpy(-b[i], l + i * n, b, i);
  }
}

std::optional<ThinSvd> thin_svd(ConstMatRef a, bool want_u, std::string* why) {
  auto fail = [&](const char* reason) -> std::optional<ThinSvd> {
    if (why) *why = reason;
    return std::nullopt;
  };
  RowMat m = cmap(a.data, a.rows, a.cols, a.stride);
  if (!m.allFinite()) return fail("the input contains non-finite values");
  unsigned opts = Eigen::ComputeThinV;
  if (want_u) opts |= Eigen::ComputeThinU;
  Eigen::BDCSVD<RowMat> svd(m, opts);
  if (svd.info() != Eigen::Success)
    return fail(svd.info() == Eigen::NoConvergence ? "the decomposition did not converge" : "the decomposition failed");
  ThinSvd out;
  out.r = static_cast<std::size_t>(svd.singularValues().size());
  out.s.assign(svd.singularValues().data(), svd.singularValues().data() + out.r);
  RowMat vt = svd.matrixV().transpose();
  out.vt.assign(vt.data(), vt.data() + vt.size());
  if (want_u) {
    RowMat u = svd.matrixU();
    out.u.assign(u.data(), u.data() + u.size());
  }
  for (const auto* v : {&out.s, &out.vt, &out.u})
    for (float x : *v)
      if (!std::isfinite(x)) return fail("the result contains non-finite values");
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

}  // TOLVEX_KERNELS

#if defined(TOLVEX_SINGLE_MARCH)
// one kernel set only
std::optional<ThinSvd> thin_svd_any_set(ConstMatRef a, bool want_u, std::string* why) { return thin_svd(a, want_u, why); }
#endif
}  // namespace tolvex::linalg
