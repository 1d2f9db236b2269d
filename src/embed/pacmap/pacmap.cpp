#include "embed/pacmap/pacmap.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "runtime/xorshift.hpp"
#include "embed/nn_descent/distance.hpp"
#include "embed/nn_descent/nn_descent.hpp"
#include "runtime/errors.hpp"
#include "runtime/guard.hpp"
#include "runtime/linalg.hpp"
#include "runtime/pool.hpp"

namespace tolvex::pacmap {
TOLVEX_KERNELS {
namespace {

using nn_descent::KnnGraph;

struct Pair {
  std::uint32_t i, j;
};

// The pair lists, concatenated in processing order: neighbour pairs, then mid-near, then further.
struct Pairs {
  std::vector<Pair> all;
  std::size_t n_nb = 0, n_mn = 0, n_fp = 0;
};

// A pair buffer of `count` entries: "capacity overflow" when its size in bytes is not representable.
void check_pair_capacity(std::size_t count) {
  if (checked_mul(count, sizeof(Pair)) > static_cast<std::size_t>(std::numeric_limits<std::ptrdiff_t>::max()))
    panic_capacity_overflow();
}

XorShift64 generator(std::uint64_t state) { return XorShift64(state == 0 ? 0xcafebabedeadbeefULL : state); }

void neighbour_pairs(const KnnGraph& g, std::size_t n, std::size_t k, Pairs& out) {
  cancel::in_blocks(n, cancel::block_for(k + 1), [&](std::size_t b, std::size_t e) {
    for (std::size_t i = b; i < e; ++i)
      for (std::size_t s = 0; s < k; ++s) {
        const std::uint32_t j = g.indices[i * k + s];
        if (j != nn_descent::kMissing) out.all.push_back({static_cast<std::uint32_t>(i), j});
      }
  });
  out.n_nb = out.all.size();
}

// Exactly per_point pairs for every point: first from random draws whose distance lies within
// [2L, 20L] (L the point's last neighbour distance), at most 30 draws per wanted pair, then from
// unconditional random draws.
void mid_near_pairs(const float* x, std::size_t n, std::size_t d, const KnnGraph& g, std::size_t k,
                    std::uint64_t per_point, std::uint64_t seed, Pairs& out) {
  if (k == 0) panic_index(0, std::numeric_limits<std::size_t>::max());
  const std::size_t base = out.all.size();
  const std::size_t total = checked_mul(n, per_point);
  check_pair_capacity(checked_add(base, total));
  out.all.resize(base + total);
  const std::uint64_t window_draws = per_point > std::numeric_limits<std::uint64_t>::max() / 30
                                         ? std::numeric_limits<std::uint64_t>::max()
                                         : per_point * 30;
  // a point's draws (up to 30 per_point, per_point growing with k and the ratio) are metered
  const std::uint64_t block = cancel::block_for(d + 8);
  pool::for_ranges(n, 16, [&](std::size_t b, std::size_t e) {
    for (std::size_t i = b; i < e; ++i) {
      XorShift64 rng = generator((seed + 1) + static_cast<std::uint64_t>(i) * 0x9e3779b1ULL);
      float l = g.distances[i * k + k - 1];
      l = l > 1e-10f ? l : 1e-10f;
      const float lo = 2.0f * l, hi = 20.0f * l;
      Pair* dst = out.all.data() + base + i * per_point;
      const auto me = static_cast<std::uint32_t>(i);
      std::uint64_t got = 0;
      for (std::uint64_t draw = 0; draw < window_draws && got < per_point;) {
        if (draw != 0) cancel_point();
        for (const std::uint64_t stop = draw + std::min(window_draws - draw, block); draw < stop && got < per_point;
             ++draw) {
          const std::uint64_t t = rng.next() % n;
          if (t == i) continue;
          const float s = neigh::sqdist_blocked(x + i * d, x + t * d, d);
          if (s >= lo && s <= hi) dst[got++] = {me, static_cast<std::uint32_t>(t)};
        }
      }
      for (std::uint64_t run = 0; got < per_point; ++run) {
        if (run % cancel::Meter::kUnits == cancel::Meter::kUnits - 1) cancel_point();
        const std::uint64_t t = rng.next() % n;
        if (t != i) dst[got++] = {me, static_cast<std::uint32_t>(t)};
      }
    }
  });
  out.n_mn = total;
}

// per_point random draws for every point; a draw of the point itself is dropped.
void further_pairs(std::size_t n, std::uint64_t per_point, std::uint64_t seed, Pairs& out) {
  const std::size_t cap = checked_mul(n, per_point);
  check_pair_capacity(checked_add(out.all.size(), cap));
  std::vector<Pair> slots(cap);
  std::vector<std::uint64_t> kept(n);
  pool::for_ranges(n, 16, [&](std::size_t b, std::size_t e) {
    for (std::size_t i = b; i < e; ++i) {
      XorShift64 rng = generator((seed + 2) + static_cast<std::uint64_t>(i) * 0x5851f42d4c957f2dULL + 1);
      Pair* dst = slots.data() + i * per_point;
      std::uint64_t got = 0;
      cancel::in_blocks(per_point, cancel::Meter::kUnits, [&](std::uint64_t db, std::uint64_t de) {
        for (std::uint64_t draw = db; draw < de; ++draw) {
          const std::uint64_t t = rng.next() % n;
          if (t != i) dst[got++] = {static_cast<std::uint32_t>(i), static_cast<std::uint32_t>(t)};
        }
      });
      kept[i] = got;
    }
  });
  cancel::in_blocks(n, cancel::block_for(per_point + 1), [&](std::size_t b, std::size_t e) {
    for (std::size_t i = b; i < e; ++i)
      out.all.insert(out.all.end(), slots.begin() + i * per_point, slots.begin() + i * per_point + kept[i]);
  });
  out.n_fp = out.all.size() - out.n_nb - out.n_mn;
}

std::vector<float> column_means(const float* x, std::size_t n, std::size_t d) {
  if (d == 0) panic("chunk size must be non-zero");
  std::vector<double> sum(d, 0.0);
  cancel::in_blocks(n, cancel::block_for(d), [&](std::size_t b, std::size_t e) {
    for (std::size_t r = b; r < e; ++r)
      for (std::size_t c = 0; c < d; ++c) sum[c] += static_cast<double>(x[r * d + c]);
  });
  std::vector<float> mean(d);
  const double inv = 1.0 / static_cast<double>(n);
  for (std::size_t c = 0; c < d; ++c) mean[c] = static_cast<float>(sum[c] * inv);
  return mean;
}

// Initial embedding from the centred data's principal axes (the right singular vectors of the
// unnormalised scatter matrix), each column scaled to a root mean square of 1e-4.
std::vector<float> pca_init(const float* x, std::size_t n, std::size_t d, std::size_t b) {
  const std::vector<float> mean = column_means(x, n, d);
  std::vector<float> xc(checked_mul(n, d));
  pool::for_ranges(n, 256, [&](std::size_t lo, std::size_t hi) {
    for (std::size_t r = lo; r < hi; ++r)
      for (std::size_t c = 0; c < d; ++c) xc[r * d + c] = x[r * d + c] - mean[c];
  });
  // S[i][j] for j >= i accumulates over the rows in order; rows of S are independent, so they are
  // split over the pool in small groups (the upper triangle makes early rows longer)
  std::vector<float> s(d * d, 0.0f);
  constexpr std::size_t kGroup = 4;
  // (a group runs over every row: checked between blocks of rows)
  pool::for_each_chunk(d, kGroup, [&](std::size_t, std::size_t i0, std::size_t i1) {
    cancel::in_blocks(n, cancel::block_for(kGroup * (d - i0)), [&](std::size_t rb, std::size_t re) {
      for (std::size_t r = rb; r < re; ++r) {
        const float* row = xc.data() + r * d;
        for (std::size_t i = i0; i < i1; ++i) {
          const float ci = row[i];
          if (ci == 0.0f) continue;
          float* si = s.data() + i * d;
          for (std::size_t j = i; j < d; ++j) si[j] += row[j] * ci;
        }
      }
    });
  });
  for (std::size_t i = 0; i < d; ++i)
    for (std::size_t j = 0; j < i; ++j) s[i * d + j] = s[j * d + i];
  std::string why;
  // the same decomposition in every kernel set, so the embedding does not depend on the set
  auto svd = linalg::thin_svd_any_set(linalg::ConstMatRef(s.data(), d, d, d), false, &why);
  if (!svd) panic("PCA init SVD failed: " + why);
  const std::vector<float>& vt = svd->vt;  // row j = j-th right singular vector
  std::vector<float> y(checked_mul(n, b));
  pool::for_ranges(n, 64, [&](std::size_t lo, std::size_t hi) {
    for (std::size_t r = lo; r < hi; ++r)
      for (std::size_t j = 0; j < b; ++j) {
        float acc = 0.0f;
        for (std::size_t q = 0; q < d; ++q) acc += xc[r * d + q] * vt[j * d + q];
        y[r * b + j] = acc;
      }
  });
  for (std::size_t j = 0; j < b; ++j) {
    double sq = 0.0;
    cancel::in_blocks(n, cancel::Meter::kUnits, [&](std::size_t rb, std::size_t re) {
      for (std::size_t r = rb; r < re; ++r) {
        const double v = static_cast<double>(y[r * b + j]);
        sq += v * v;
      }
    });
    const auto rms = static_cast<float>(std::sqrt(sq / static_cast<double>(n)));
    if (rms > 1e-10f) {
      const float f = 1e-4f / rms;
      cancel::in_blocks(n, cancel::Meter::kUnits, [&](std::size_t rb, std::size_t re) {
        for (std::size_t r = rb; r < re; ++r) y[r * b + j] *= f;
      });
    }
  }
  return y;
}

// Wide data: uniform values in [-1e-4, 1e-4] from the fixed generator state 42.
std::vector<float> random_init(std::size_t n, std::size_t b) {
  std::vector<float> y(checked_mul(n, b));
  XorShift64 rng(42);
  cancel::in_blocks(y.size(), cancel::Meter::kUnits, [&](std::size_t vb, std::size_t ve) {
    for (std::size_t i = vb; i < ve; ++i) {
      const std::uint64_t s = rng.next();
      y[i] = (static_cast<float>(s & 0xFFFFFF) / 16777215.0f - 0.5f) * 0.0002f;
    }
  });
  return y;
}

// With fewer initial columns b than n_components the optimiser reads the embedding with the wider
// row stride and runs off its end at the first pair that reaches beyond it.
[[noreturn]] void panic_first_read_beyond(const Pairs& pairs, std::size_t nc, std::size_t len) {
  const auto at = [&](std::uint32_t row, std::size_t c) {
    std::size_t v;
    if (__builtin_mul_overflow(static_cast<std::size_t>(row), nc, &v) || __builtin_add_overflow(v, c, &v))
      return std::numeric_limits<std::size_t>::max();
    return v;
  };
  cancel::Meter meter;
  for (const Pair& p : pairs.all) {
    meter.add(nc + 1);
    for (std::size_t c = 0; c < nc; ++c) {
      if (at(p.i, c) >= len) panic_index(len, at(p.i, c));
      if (at(p.j, c) >= len) panic_index(len, at(p.j, c));
    }
  }
  panic_index(len, len);  // not reached: every point has mid-near pairs
}

// The gradient of one iteration is, for every element G[p][c], the sum of the contributions of the
// pairs holding p, in pair order. Each point's list of its pairs in that order is fixed, so the sums
// run in parallel over points with the additions in the sequential order. A contribution is
// recomputed from the pair's two rows where it is needed (the same operations give the same bits),
// which keeps every read but the other point's row sequential.
class Optimiser {
 public:
  Optimiser(const Pairs& pairs, std::size_t n, std::size_t nc, float lr)
      : n_(n), nc_(nc), lr_(lr), g_(checked_mul(n, nc)), m_(n * nc, 0.0f), v_(n * nc, 0.0f) {
    // the pair lists run to n (k + the mid-near and further counts) pairs: both passes over them
    // are checked between blocks
    const std::size_t n_pairs = pairs.all.size();
    start_.assign(n + 1, 0);
    cancel::in_blocks(n_pairs, cancel::Meter::kUnits, [&](std::size_t b, std::size_t e) {
      for (std::size_t q = b; q < e; ++q) {
        const Pair& p = pairs.all[q];
        ++start_[p.i + 1];
        ++start_[p.j + 1];
      }
    });
    for (std::size_t i = 0; i < n; ++i) start_[i + 1] += start_[i];
    other_.resize(start_[n]);
    flags_.resize(start_[n]);
    std::vector<std::size_t> pos(start_.begin(), start_.end() - 1);
    const std::size_t nb_end = pairs.n_nb, mn_end = nb_end + pairs.n_mn;
    cancel::in_blocks(n_pairs, cancel::Meter::kUnits, [&](std::size_t b, std::size_t eb) {
      for (std::size_t e = b; e < eb; ++e) {
        const Pair& p = pairs.all[e];
        const std::uint8_t kind = e < nb_end ? kNeighbour : e < mn_end ? kMidNear : kFurther;
        other_[pos[p.i]] = p.j;
        flags_[pos[p.i]++] = kind;
        other_[pos[p.j]] = p.i;
        flags_[pos[p.j]++] = kind | kSecond;
      }
    });
    const auto count = [](std::size_t c) { return static_cast<float>(c); };
    a_nb_ = 1.0f / count(pairs.n_nb);
    a_mn_ = 1.0f / count(pairs.n_mn);
    c_fp_ = pairs.n_fp == 0 ? -0.0f : (1.0f / count(pairs.n_fp)) * -2.0f;
  }

  void run(std::vector<float>& y, std::uint64_t num_iters) {
    const std::uint64_t t1 = nn_descent::saturating_u64(0.22f * static_cast<float>(num_iters));
    const std::uint64_t t2 = nn_descent::saturating_u64(static_cast<float>(num_iters) * 0.5f);
    for (std::uint64_t it = 0; it < num_iters; ++it) {
      float w_mn, w_nb;
      if (it < t1) {
        const float r = static_cast<float>(it) / static_cast<float>(t1);
        w_mn = r * 3.0f + (1.0f - r) * 1000.0f;
        w_nb = 2.0f;
      } else if (it < t2) {
        w_mn = 3.0f;
        w_nb = 3.0f;
      } else {
        w_mn = 3.0f;
        w_nb = 1.0f;
      }
      gradient(y, w_nb * a_nb_ * 20.0f, w_mn * a_mn_ * 20000.0f);
      adam(y, it + 1);
    }
  }

 private:
  static constexpr std::uint8_t kNeighbour = 0, kMidNear = 1, kFurther = 2, kSecond = 4;

  // A pair's coefficient is its kind's numerator over (d2 + offset)^2; the sign says whether the
  // contribution is added (first point of the pair) or subtracted (second point).
  void gradient(const std::vector<float>& y, float f_nb, float f_mn) {
    const float numer[3] = {f_nb, f_mn, c_fp_};
    static constexpr float kOffset[3] = {10.0f, 10000.0f, 1.0f};
    pool::for_ranges(n_, 256, [&](std::size_t b, std::size_t e) {
      cancel::Meter meter;  // a point's pairs: about 3.5 k of its own, and up to n that name it
      for (std::size_t p = b; p < e; ++p) {
        meter.add((start_[p + 1] - start_[p] + 1) * nc_);
        float* gp = g_.data() + p * nc_;
        std::fill(gp, gp + nc_, 0.0f);
        const float* yp = y.data() + p * nc_;
        for (std::size_t l = start_[p]; l < start_[p + 1]; ++l) {
          const std::uint8_t flags = flags_[l];
          const float* yo = y.data() + static_cast<std::size_t>(other_[l]) * nc_;
          const bool second = flags & kSecond;
          const float* yi = second ? yo : yp;
          const float* yj = second ? yp : yo;
          float d2 = 0.0f;
          for (std::size_t c = 0; c < nc_; ++c) {
            const float t = yi[c] - yj[c];
            d2 += t * t;
          }
          const unsigned kind = flags & 3;
          const float off = d2 + kOffset[kind];
          // x * -1 is an exact negation and a - x equals a + (-x), so the subtraction of the
          // second point is the same operation as in the pair-by-pair order
          const float cf = (numer[kind] / (off * off)) * (second ? -1.0f : 1.0f);
          for (std::size_t c = 0; c < nc_; ++c) gp[c] += (yi[c] - yj[c]) * cf;
        }
      }
    });
  }

  void adam(std::vector<float>& y, std::uint64_t t) {
    const float ft = static_cast<float>(t);
    const float b1 = std::pow(0.9f, ft), b2 = std::pow(0.999f, ft);
    const float step = std::sqrt(1.0f - b2) * lr_ / (1.0f - b1);
    const float k1 = 1.0f - 0.9f, k2 = 1.0f - 0.999f;
    pool::for_ranges(y.size(), 8192, [&](std::size_t b, std::size_t e) {
      for (std::size_t i = b; i < e; ++i) {
        const float g = g_[i];
        m_[i] = g * k1 + m_[i] * 0.9f;
        v_[i] = (g * k2) * g + v_[i] * 0.999f;
        y[i] -= (m_[i] * step) / (std::sqrt(v_[i]) + 1e-7f);
      }
    });
  }

  std::size_t n_, nc_;
  float lr_;
  float a_nb_ = 0, a_mn_ = 0, c_fp_ = 0;
  std::vector<std::size_t> start_;  // n + 1
  // every point's pairs, in pair order: the other point, and the pair kind plus kSecond when the
  // point is the pair's second
  std::vector<std::uint32_t> other_;
  std::vector<std::uint8_t> flags_;
  std::vector<float> g_, m_, v_;
};

}  // namespace

std::vector<float> pacmap_fit(const float* x, std::size_t n, std::size_t d, const PacmapParams& p) {
  const std::size_t nc = p.n_components;
  const std::size_t k = std::min<std::uint64_t>(n - 1, p.n_neighbors);
  const KnnGraph graph = nn_descent::nn_descent_graph(x, n, d, k, 0.001f, 12, p.seed);

  const auto per_point = [&](float ratio) {
    const std::uint64_t c = nn_descent::saturating_u64(ratio * static_cast<float>(k));
    return c == 0 ? std::uint64_t{1} : c;
  };
  // the pairs, the further pairs' draw slots, and each pair listed from both of its points
  {
    const std::size_t fp = checked_mul(n, per_point(p.fp_ratio));
    const std::size_t all = checked_add(checked_add(checked_mul(n, k), checked_mul(n, per_point(p.mn_ratio))), fp);
    MemoryNeed()
        .add(all, sizeof(Pair) + 2 * (sizeof(std::uint32_t) + 1))
        .add(fp, sizeof(Pair))
        .ensure("PaCMAP pair lists");
  }
  Pairs pairs;
  neighbour_pairs(graph, n, k, pairs);
  mid_near_pairs(x, n, d, graph, k, per_point(p.mn_ratio), p.seed, pairs);
  further_pairs(n, per_point(p.fp_ratio), p.seed, pairs);

  const std::size_t b = std::min({n, nc, d});
  std::vector<float> y;
  if (d <= 500) {
    y = pca_init(x, n, d, b);
  } else {
    y = random_init(n, b);
  }
  if (p.num_iters == 0) return y;
  if (b < nc) panic_first_read_beyond(pairs, nc, y.size());
  Optimiser opt(pairs, n, nc, p.lr);
  opt.run(y, p.num_iters);
  return y;
}

}  // TOLVEX_KERNELS
}  // namespace tolvex::pacmap
