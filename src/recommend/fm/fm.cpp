#include "recommend/fm/fm.hpp"

#include <algorithm>
#include <cmath>

#include "runtime/xorshift.hpp"
#include "runtime/errors.hpp"
#include "runtime/guard.hpp"
#include "runtime/pool.hpp"
#include "recommend/sgd/sgd.hpp"

namespace tolvex::fm {
namespace {

// A feature id read as unsigned (a negative id is huge), checked against len.
std::size_t feature(std::int32_t id, std::size_t len) {
  const auto j = static_cast<std::size_t>(static_cast<std::int64_t>(id));
  check_index(j, len);
  return j;
}

// Clamp for the loss only (NaN stays NaN).
float clamp_probability(float p) {
  if (p < 1e-7f) return 1e-7f;
  if (p > 0.9999999f) return 0.9999999f;
  return p;
}

float probability(float s) { return 1.0f / (std::exp(-s) + 1.0f); }

struct Problem {
  std::span<const std::int64_t> indptr;
  std::span<const std::int32_t> indices;
  std::span<const float> y;
  std::uint64_t n_samples;
  std::size_t n_features, f;
  float lr, reg;
  float* w0;
  float* w;
  float* v;
};

// K samples with the chunk's generator; returns the chunk's loss sum. scratch holds 3 f floats.
float run_chunk(const Problem& pb, std::uint64_t state, std::uint64_t k_samples, float* scratch) {
  XorShift64 rng(state);
  const std::size_t f = pb.f;
  float* sum = scratch;      // S_k
  float* sq = scratch + f;   // Q_k
  float* row_v = scratch + 2 * f;
  float loss = 0.0f;
  // a chunk is an epoch's share of the samples, and a sample costs its row's length times f: it
  // stops between samples and between the features of a long row (no lock is held: the model is
  // read and written by relaxed atomics)
  cancel::Meter stops{sgd::kWorkPerCheck};
  for (std::uint64_t n = 0; n < k_samples; ++n) {
    if (pb.n_samples == 0) panic_rem_zero();
    const std::uint64_t r = rng.next() % pb.n_samples;
    check_index(r, pb.y.size());
    const float label = pb.y[r];
    const auto [s, e] = checked_row_at(pb.indptr, pb.indices.size(), r);
    stops.add(16);

    std::fill(sum, sum + f, 0.0f);
    std::fill(sq, sq + f, 0.0f);
    float lin = sgd::load(*pb.w0);
    for (std::size_t t = s; t < e; ++t) {
      stops.add(f + 1);
      const std::size_t j = feature(pb.indices[t], pb.n_features);
      sgd::load_row(row_v, pb.v + j * f, f);
      for (std::size_t k = 0; k < f; ++k) {
        sum[k] = sum[k] + row_v[k];
        sq[k] = row_v[k] * row_v[k] + sq[k];
      }
      lin = lin + sgd::load(pb.w[j]);
    }
    float inter = 0.0f;
    for (std::size_t k = 0; k < f; ++k) inter = inter + (sum[k] * sum[k] - sq[k]);
    const float p = probability(lin + inter * 0.5f);
    const float pc = clamp_probability(p);
    loss = loss - ((1.0f - label) * std::log(1.0f - pc) + std::log(pc) * label);

    const float g = p - label;
    sgd::store(*pb.w0, sgd::load(*pb.w0) - pb.lr * g);
    for (std::size_t t = s; t < e; ++t) {
      stops.add(f + 1);
      const std::size_t j = feature(pb.indices[t], pb.n_features);
      const float wj = sgd::load(pb.w[j]);
      sgd::store(pb.w[j], wj - (pb.reg * wj + g) * pb.lr);
      float* const vj = pb.v + j * f;
      sgd::load_row(row_v, vj, f);
      for (std::size_t k = 0; k < f; ++k)
        row_v[k] = row_v[k] - (pb.reg * row_v[k] + (sum[k] - row_v[k]) * g) * pb.lr;
      sgd::store_row(vj, row_v, f);
    }
  }
  return loss;
}

}  // namespace

Model fm_train(std::span<const std::int64_t> indptr, std::span<const std::int32_t> indices, std::span<const float> y,
               std::uint64_t n_samples, std::uint64_t n_features, std::uint64_t factors, float learning_rate,
               float regularization, std::uint64_t iterations, std::uint64_t seed, bool verbose) {
  const auto f = static_cast<std::size_t>(factors);
  MemoryNeed()
      .add(checked_mul(n_features, checked_add(f, 1)), sizeof(float))
      .add(checked_mul(pool::num_threads(), checked_add(checked_mul(3, f), 16)), sizeof(float))
      .ensure("factorization machine model");
  Model m;
  m.w = sgd::zeros(static_cast<std::size_t>(n_features));
  m.v = sgd::zeros(checked_mul(n_features, f));
  sgd::fill_uniform(m.v, seed, 0.01f);

  const sgd::ProgressTable table{sgd::dash_rule(45)};
  if (verbose)
    table.open("FM (Factorization Machines - Binary Classification)",
               str_cat("Samples: ", n_samples, ", Features: ", n_features), factors, learning_rate, regularization,
               "ITER |    LOSS    |  SAMPLES/s | TIME");
  const sgd::Stopwatch total;
  const std::size_t n_chunks = pool::num_threads();
  const std::uint64_t k_samples = n_samples / n_chunks + 1;
  sgd::ChunkScratch scratch(n_chunks, 3, f);  // S, Q and one factor row
  std::vector<float> chunk_loss(n_chunks, 0.0f);
  // the bias is written by every sample: a cache line of its own, apart from what the chunks only read
  struct alignas(64) Bias {
    float value = 0.0f;
  } bias;
  const Problem pb{indptr, indices,      y,         n_samples, static_cast<std::size_t>(n_features), f,
                   learning_rate, regularization, &bias.value, m.w.data(), m.v.data()};
  sgd::run_epochs(
      iterations, seed, n_chunks, scratch,
      [&](std::size_t c, std::uint64_t state, float* rows) { chunk_loss[c] = run_chunk(pb, state, k_samples, rows); },
      [&](std::uint64_t e, double t) {
        float epoch_loss = 0.0f;
        for (float l : chunk_loss) epoch_loss += l;
        if (verbose) {
          const float mean = epoch_loss / static_cast<float>(static_cast<std::uint64_t>(n_chunks) * k_samples);
          table.row(e + 1, str_cat(fmt::fixed(mean, 4, 10), " | "), static_cast<double>(n_samples) / t, t);
        }
      });
  if (verbose) table.close(total.seconds());
  m.w0 = bias.value;
  return m;
}

namespace {

constexpr std::size_t kFactorBlock = 256;  // factor sums of one row kept for this many factors at a time
constexpr std::size_t kRowGrain = 256;

// Start of feature j's factors in v, checked like reading v[base + k] for k = 0 .. factors - 1 in order.
std::size_t factor_base(std::size_t j, std::uint64_t factors, std::size_t v_len) {
  std::uint64_t base;
  if (__builtin_mul_overflow(static_cast<std::uint64_t>(j), factors, &base)) panic_index(v_len, SIZE_MAX);
  if (factors > 0) {
    check_index(base, v_len);
    if (factors > v_len - base) panic_index(v_len, v_len);
  }
  return base;
}

}  // namespace

std::vector<float> fm_predict_rows(std::span<const std::int64_t> indptr, std::span<const std::int32_t> indices,
                                   float w0, std::span<const float> w, std::span<const float> v,
                                   std::uint64_t factors, std::uint64_t n_samples) {
  // every row reads indptr[r + 1]: a count beyond indptr fails at its first missing row
  if (n_samples > 0 && n_samples >= indptr.size()) panic_index(indptr.size(), indptr.size());
  std::vector<float> out;
  cancel::resize_checked(out, static_cast<std::size_t>(n_samples));
  pool::for_ranges(out.size(), kRowGrain, [&](std::size_t b, std::size_t e) {
    float sum[kFactorBlock], sq[kFactorBlock];
    // up to kRowGrain rows are one piece, and a row costs its length times the factors: the work is
    // counted by block of factors and by run of a row's features, with a check between
    cancel::Meter stops;
    for (std::size_t r = b; r < e; ++r) {
      stops.add(1);
      const auto [s, t_end] = checked_row_at(indptr, indices.size(), r);
      float lin = w0;
      float inter = 0.0f;
      if (s == t_end) {  // no features: the factor blocks would add nothing however many there are
        out[r] = probability(lin + inter * 0.5f);
        continue;
      }
      std::uint64_t k0 = 0;
      do {  // one pass per block of factors; the first also sums the linear part
        const auto kb = static_cast<std::size_t>(std::min<std::uint64_t>(kFactorBlock, factors - k0));
        std::fill(sum, sum + kb, 0.0f);
        std::fill(sq, sq + kb, 0.0f);
        for (std::size_t t = s; t < t_end; ++t) {
          stops.add(kb + 1);
          const std::size_t j = feature(indices[t], w.size());
          const float* vj = v.data() + factor_base(j, factors, v.size()) + k0;
          for (std::size_t k = 0; k < kb; ++k) {
            sum[k] = sum[k] + vj[k];
            sq[k] = vj[k] * vj[k] + sq[k];
          }
          if (k0 == 0) lin = lin + w[j];
        }
        for (std::size_t k = 0; k < kb; ++k) inter = inter + (sum[k] * sum[k] - sq[k]);
        k0 += kb;
      } while (k0 < factors);
      out[r] = probability(lin + inter * 0.5f);
    }
  });
  return out;
}

}  // namespace tolvex::fm
