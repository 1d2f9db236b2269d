/*
 * Builds and trains the SASRec model. gaussian_fill draws every initial weight, and Offsets fixes
 * where each matrix of a layer sits in the one buffer that Blocks owns and hands out through
 * layer(). sasrec_train embeds a prefix of each sequence with embed_window and runs it through
 * every block with block_forward. It then scores the target and one sampled negative against the
 * last output row, and updates only those two item rows and one positional row; the block weights
 * keep their drawn values. sasrec_encode runs no block at all: it adds positional row 0 to the
 * latest item's row.
 */
#include "recommend/sasrec/sasrec.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <utility>

#include "runtime/xorshift.hpp"
#include "runtime/errors.hpp"
#include "runtime/guard.hpp"
#include "runtime/format.hpp"
#include "runtime/pool.hpp"
#include "recommend/sgd/sgd.hpp"

namespace tolvex::sasrec {
namespace {

// Replaces a seed of 0, which would leave the XorShift64 state at zero.
constexpr std::uint64_t kZeroSeed = 0xDEADBEEF;

// Returns SIZE_MAX on overflow, so an overflowing start offset still compares as outside any
// buffer.
std::size_t saturating_mul(std::size_t a, std::size_t b) {
  std::size_t r;
  return __builtin_mul_overflow(a, b, &r) ? std::numeric_limits<std::size_t>::max() : r;
}

// Row `row` of d values of a buffer of len values: panics with the first element outside it.
void check_row(std::size_t len, std::uint64_t row, std::size_t d) {
  const std::size_t start = saturating_mul(static_cast<std::size_t>(row), d);
  // Example with len 10 and d 4: row 2 starts at 8, inside, but only 2 values remain, so the
  // second test panics with index 10. Row 3 starts at 12 and panics here with 12.
  if (start >= len) [[unlikely]]
    panic_index(len, start);
  if (len - start < d) [[unlikely]]
    panic_index(len, len);
}

// out[j] += sum over k < rows of in[k] * w[k][j] for j < cols (w is rows x cols), each element adding
// its products in increasing k. Columns go in blocks of 32 whose sums stay in registers over k.
void accumulate(const float* in, std::size_t rows, const float* w, std::size_t cols, float* out) {
  constexpr std::size_t kBlock = 32;
  std::size_t j0 = 0;
  for (; j0 + kBlock <= cols; j0 += kBlock) {
    float acc[kBlock];
    for (std::size_t j = 0; j < kBlock; ++j) acc[j] = out[j0 + j];
    const float* wk = w + j0;
    for (std::size_t k = 0; k < rows; ++k, wk += cols) {
      const float v = in[k];
#pragma GCC unroll 32
      for (std::size_t j = 0; j < kBlock; ++j) acc[j] += v * wk[j];
    }
    for (std::size_t j = 0; j < kBlock; ++j) out[j0 + j] = acc[j];
  }
  // The acc block starts from out's current values, so affine_row can seed out with the bias.
  // Fewer than 32 leftover columns walk w row by row instead; each element still adds its products
  // in increasing k, so both paths give the same sum.
  if (j0 == cols) return;
  for (std::size_t k = 0; k < rows; ++k) {
    const float v = in[k];
    const float* wk = w + k * cols;
    for (std::size_t j = j0; j < cols; ++j) out[j] += v * wk[j];
  }
}

// out[i][j] = sum over k of x[i][k] * w[k][j] (from 0, increasing k) for rows i in [from, t).
void matmul_rows(const float* x, std::size_t from, std::size_t t, std::size_t d, const float* w, float* out,
                 cancel::Meter& stops) {
  for (std::size_t i = from; i < t; ++i) {
    stops.add(d * d);
    float* o = out + i * d;
    std::fill(o, o + d, 0.0f);
    accumulate(x + i * d, d, w, d, o);
  }
}

// out[j] = bias[j] + sum over k < rows of in[k] * w[k][j] (w is rows x cols), increasing k.
void affine_row(const float* in, std::size_t rows, const float* w, const float* bias, std::size_t cols, float* out) {
  std::copy(bias, bias + cols, out);
  accumulate(in, rows, w, cols, out);
}

}  // namespace

void gaussian_fill(std::span<float> out, std::uint64_t seed, float std) {
  XorShift64 rng(seed == 0 ? kZeroSeed : seed);
  // a wide model's blocks hold hundreds of millions of values: checks between them
  cancel::Meter stops{sgd::kWorkPerCheck};
  for (float& value : out) {
    // 16 units per value on a meter of 2^20 gives a stop check about every 65536 values.
    stops.add(16);
    const auto a = static_cast<float>(rng.next() & 0xFFFFFFu);
    // u1 lies in [1e-7, about 1] and is never 0, so the logarithm stays finite. For a = 0, log(u1)
    // is about -16.1, which bounds a draw at about 5.7 standard deviations.
    const float u1 = (a / 16777215.0f) * 0.9999999f + 1e-7f;
    const auto b = static_cast<float>(rng.next() & 0xFFFFFFu);
    const float u2 = (b / 16777215.0f) * 6.2831855f + 0.0f;
    value = std::sqrt(std::log(u1) * -2.0f) * std::cos(u2) * std;
  }
}

std::vector<float> gaussian_vector(std::uint64_t count, std::uint64_t seed, float std) {
  std::vector<float> v = sgd::zeros(static_cast<std::size_t>(count));
  gaussian_fill(v, seed, std);
  return v;
}

// Layout of one layer in the shared buffer.
namespace {
// Per layer: query, key and value of d x d each; ff1 of d x 4d with a 4d bias; ff2 of 4d x d with
// a d bias; four d-vectors for the norms. That is 11d² + 9d floats. For d = 2 the offsets are 0,
// 4, 8, 12, 28, 36, 52, 54, 56, 58, 60 and the total is 62.
struct Offsets {
  std::size_t query, key, value, ff1, ff1_bias, ff2, ff2_bias, norm1_gain, norm1_bias, norm2_gain, norm2_bias, total;
  explicit Offsets(std::size_t d) {
    const std::size_t dd = checked_mul(d, d), ff = checked_mul(4, dd), h = checked_mul(4, d);
    std::size_t at = 0;
    auto take = [&](std::size_t n) {
      const std::size_t here = at;
      at = checked_add(at, n);
      return here;
    };
    query = take(dd);
    key = take(dd);
    value = take(dd);
    ff1 = take(ff);
    ff1_bias = take(h);
    ff2 = take(ff);
    ff2_bias = take(d);
    norm1_gain = take(d);
    norm1_bias = take(d);
    norm2_gain = take(d);
    norm2_bias = take(d);
    total = at;
  }
};
}  // namespace

Blocks::Blocks(std::uint64_t n_layers, std::size_t d, std::uint64_t seed) : n_layers_(n_layers), d_(d) {
  const Offsets o(d);
  per_layer_ = o.total;
  // With d = 0 every block is empty; nothing to draw.
  if (per_layer_ == 0) return;
  // The biases and norm biases keep these zeros; only the five matrices are drawn and the two
  // gains set to one.
  data_ = sgd::zeros(checked_mul(static_cast<std::size_t>(n_layers), per_layer_));
  const float std = std::sqrt(1.0f / static_cast<float>(d));
  const std::size_t dd = d * d;
  // Per layer l, query uses base+10l+13, key base+20l+27, value base+30l+42 and ff1 base+40l+58.
  // ff2 uses the new base, base+50l+75, which also carries into the next layer. With seed 0, layer
  // 0 uses 16, 30, 45, 61 and 78, and layer 1 uses 101 for query and 203 for ff2.
  std::uint64_t base = seed + 3;
  for (std::uint64_t l = 0; l < n_layers; ++l) {
    cancel_point();  // a layer is 11 d^2 draws, and the layers may be thousands
    float* p = data_.data() + l * per_layer_;
    gaussian_fill({p + o.query, dd}, base + 10 * l + 13, std);
    gaussian_fill({p + o.key, dd}, base + 20 * l + 27, std);
    gaussian_fill({p + o.value, dd}, base + 30 * l + 42, std);
    gaussian_fill({p + o.ff1, 4 * dd}, base + 40 * l + 58, std);
    base = base + 50 * l + 75;
    gaussian_fill({p + o.ff2, 4 * dd}, base, std);
    std::fill(p + o.norm1_gain, p + o.norm1_gain + d, 1.0f);
    std::fill(p + o.norm2_gain, p + o.norm2_gain + d, 1.0f);
  }
}

Blocks::View Blocks::layer(std::uint64_t l) const {
  const Offsets o(d_);
  const float* p = data_.data() + l * per_layer_;
  return View{p + o.query,      p + o.key,        p + o.value,      p + o.ff1,
              p + o.ff1_bias,   p + o.ff2,        p + o.ff2_bias,   p + o.norm1_gain,
              p + o.norm1_bias, p + o.norm2_gain, p + o.norm2_bias, 4 * d_ * d_};
}

void check_window(std::span<const std::uint64_t> items, std::size_t item_len, std::size_t pos_len, std::size_t d) {
  if (d == 0) return;
  const std::size_t t = items.size();
  // a window of millions of items: checked between blocks (a short window is one block)
  constexpr std::size_t kBlock = std::size_t{1} << 16;
  for (std::size_t b = 0; b < t; b += kBlock) {
    if (b != 0) cancel_point();
    for (std::size_t p = b, e = std::min(t, b + kBlock); p < e; ++p) {
      // p walks back from the most recent item and pairs it with positional row p, the row
      // embed_window adds to that item.
      check_row(item_len, items[t - 1 - p], d);
      check_row(pos_len, p, d);
    }
  }
}

void embed_window(std::span<const std::uint64_t> items, std::span<const float> item_matrix,
                  std::span<const float> pos_matrix, std::size_t d, std::vector<float>& x) {
  check_window(items, item_matrix.size(), pos_matrix.size(), d);
  const std::size_t t = items.size();
  x.resize(t * d);
  for (std::size_t r = 0; r < t; ++r) {
    const float* e = item_matrix.data() + items[r] * d;
    const float* p = pos_matrix.data() + (t - 1 - r) * d;
    float* o = x.data() + r * d;
    for (std::size_t k = 0; k < d; ++k) o[k] = e[k] + p[k];
  }
}

// For r = (1, 3): mean 2, variance 1, so the outputs are about -1 and 1 before gain and bias.
void layer_norm(const float* r, const float* gain, const float* bias, std::size_t d, float* out) {
  const auto df = static_cast<float>(d);
  float sum = 0.0f;
  for (std::size_t k = 0; k < d; ++k) sum += r[k];
  const float mu = sum / df;
  float var = 0.0f;
  for (std::size_t k = 0; k < d; ++k) {
    const float c = r[k] - mu;
    var += c * c;
  }
  var = var / df;
  const float inv = 1.0f / std::sqrt(var + 1e-8f);
  for (std::size_t k = 0; k < d; ++k) out[k] = ((r[k] - mu) * inv) * gain[k] + bias[k];
}

void block_forward(const std::vector<float>& x, std::size_t t, std::size_t d, const Blocks::View& block,
                   float scale, std::size_t first_out, Workspace& ws, std::vector<float>& out) {
  // hidden = ff1_count / d divides by d, so a zero width panics first.
  if (d == 0) panic_div_zero();
  const std::size_t hidden = block.ff1_count / d;
  const std::size_t td = t * d;
  ws.q.resize(td);
  ws.k.resize(td);
  ws.v.resize(td);
  ws.s.resize(t);
  ws.a.resize(d);
  ws.h.resize(d);
  ws.u.resize(hidden);
  ws.f.resize(d);
  out.resize(td);
  // Queries are needed only for output rows, but keys and values are needed for every row, since
  // row i attends to rows 0..i.
  matmul_rows(x.data(), first_out, t, d, block.query, ws.q.data(), ws.stops);
  matmul_rows(x.data(), 0, t, d, block.key, ws.k.data(), ws.stops);
  matmul_rows(x.data(), 0, t, d, block.value, ws.v.data(), ws.stops);
  // K transposed (d x t), so that the scores of one row are summed for all columns side by side, each
  // still from 0 in increasing k
  ws.kt.resize(td);
  for (std::size_t j = 0; j < t; ++j)
    for (std::size_t c = 0; c < d; ++c) ws.kt[c * t + j] = ws.k[j * d + c];
  constexpr float kNegInf = -std::numeric_limits<float>::infinity();
  for (std::size_t i = first_out; i < t; ++i) {
    ws.stops.add(2 * t * d + 8 * d * d);  // the scores, the mix and the feed-forward of the row
    // causal scores of row i, softmax over the whole row (masked entries give exactly 0)
    const float* qi = ws.q.data() + i * d;
    float* s = ws.s.data();
    const std::size_t n_cols = i + 1;
    std::fill(s, s + n_cols, 0.0f);
    for (std::size_t c = 0; c < d; ++c) {
      const float qc = qi[c];
      const float* kc = ws.kt.data() + c * t;
      for (std::size_t j = 0; j < n_cols; ++j) s[j] += qc * kc[j];
    }
    for (std::size_t j = 0; j < n_cols; ++j) s[j] = s[j] * scale;
    std::fill(s + n_cols, s + t, kNegInf);
    // m is the largest score; subtracting it keeps every exp at most 1, so large scores cannot
    // overflow.
    float m = kNegInf;
    for (std::size_t j = 0; j < t; ++j)
      if (s[j] > m) m = s[j];
    float total = 0.0f;
    for (std::size_t j = 0; j < t; ++j) {
      s[j] = std::exp(s[j] - m);
      total += s[j];
    }
    float* a = ws.a.data();
    std::fill(a, a + d, 0.0f);
    for (std::size_t j = 0; j < t; ++j) {
      const float p = s[j] / total;
      if (p == 0.0f) continue;
      const float* vj = ws.v.data() + j * d;
      for (std::size_t c = 0; c < d; ++c) a[c] += vj[c] * p;
    }
    // residual + norm, feed-forward, residual + norm
    const float* xi = x.data() + i * d;
    for (std::size_t c = 0; c < d; ++c) a[c] = xi[c] + a[c];
    float* h = ws.h.data();
    layer_norm(a, block.norm1_gain, block.norm1_bias, d, h);
    float* u = ws.u.data();
    affine_row(h, d, block.ff1, block.ff1_bias, hidden, u);
    for (std::size_t j = 0; j < hidden; ++j) u[j] = u[j] > 0.0f ? u[j] : 0.0f;
    float* f = ws.f.data();
    affine_row(u, hidden, block.ff2, block.ff2_bias, d, f);
    for (std::size_t c = 0; c < d; ++c) f[c] = h[c] + f[c];
    layer_norm(f, block.norm2_gain, block.norm2_bias, d, out.data() + i * d);
  }
}

std::vector<float> sasrec_train(const Sequences& seqs, const TrainConfig& config) {
  const std::size_t d = config.d;
  const std::uint64_t n_items = config.n_items;
  const auto df = static_cast<float>(d);
  const float std = std::sqrt(1.0f / df);
  const std::size_t rows = checked_add(static_cast<std::size_t>(n_items), 1);
  // Positional rows beyond the longest training window are never read; they are a suffix of the
  // same seeded stream, so only the rows that can be used are drawn.
  std::size_t longest = 0;
  for (std::size_t q = 0; q < seqs.size(); ++q) longest = std::max(longest, seqs.row(q).size());
  // The window length is min(len - 1, max_seq), so positional rows 0..l_in-1 never exceed
  // min(max_seq, longest - 1). With longest 5 and max_seq 50 that is 4 rows.
  const std::uint64_t pos_rows = std::min<std::uint64_t>(config.max_seq, longest > 0 ? longest - 1 : 0);
  MemoryNeed()
      .add(checked_mul(checked_add(rows, static_cast<std::size_t>(pos_rows)), d), sizeof(float))
      .add(checked_mul(static_cast<std::size_t>(config.n_layers), Offsets(d).total), sizeof(float))
      .ensure("SASRec embeddings and attention blocks");
  std::vector<float> e = gaussian_vector(checked_mul(rows, d), config.seed + 1, std);
  std::vector<float> pos = gaussian_vector(checked_mul(static_cast<std::size_t>(pos_rows), d), config.seed + 3, std);
  const Blocks blocks(config.n_layers, d, config.seed);
  const float scale = std::pow(df, -0.5f);

  Workspace ws;
  std::vector<float> cur, next;
  for (std::uint64_t t = 0; t < config.iterations; ++t) {
    const auto started = std::chrono::steady_clock::now();
    // The rate decays as lr / (1 + 0.01t); at iteration 100 it is half the configured rate.
    const float lr = config.learning_rate / (static_cast<float>(t) * 0.01f + 1.0f);
    double loss_sum = 0.0;
    std::uint64_t trained = 0;
    for (std::size_t q = 0; q < seqs.size(); ++q) {
      cancel_point();
      const auto seq = seqs.row(q);
      const std::size_t len = seq.size();
      if (len < 2) continue;
      // Each (iteration, sequence) pair gets its own generator, so a sequence's negative does not
      // depend on the other sequences.
      const std::uint64_t state = config.seed + t * 997 + static_cast<std::uint64_t>(q) * 131;
      XorShift64 rng(state == 0 ? kZeroSeed : state);
      // w counts the inputs plus the target. len 5 with max_seq 50 gives w 5, inputs seq[0..3] and
      // target seq[4]. len 100 gives w 51, inputs seq[0..49] and target seq[50].
      const std::size_t w = static_cast<std::size_t>(std::min<std::uint64_t>(len - 1, config.max_seq)) + 1;
      const std::uint64_t target = seq[w - 1];
      if (n_items == 0) panic_rem_zero();
      auto draw = [&] { return rng.next() % n_items + 1; };
      auto in_sequence = [&](std::uint64_t id) { return std::find(seq.begin(), seq.end(), id) != seq.end(); };
      std::uint64_t neg = 0;
      bool found = false;
      // Up to five draws look for an item absent from the whole sequence. If all five hit it, a
      // sixth draw is kept as it is.
      for (int c = 0; c < 5 && !found; ++c) {
        neg = draw();
        found = !in_sequence(neg);
      }
      if (!found) neg = draw();
      // w is 1 only when max_seq is 0; the sequence is then skipped after its negative is drawn.
      if (w < 2) continue;
      const std::size_t l_in = w - 1;
      embed_window(seq.first(l_in), e, pos, d, cur);
      for (std::uint64_t l = 0; l < blocks.size(); ++l) {
        // Only the last row of the last block is read, and row i depends only on rows 0..i. So the
        // last block computes just that row, while earlier blocks compute every row the next block
        // attends to.
        const std::size_t first_out = (l + 1 == blocks.size()) ? l_in - 1 : 0;
        block_forward(cur, l_in, d, blocks.layer(l), scale, first_out, ws, next);
        std::swap(cur, next);
      }
      const float* h = cur.data() + (l_in - 1) * d;
      // neg lies in 1..n_items and so is always a row of e. Only target, taken from the input, is
      // range-checked, with saturating arithmetic so that an oversized ID still fails.
      if (d > 0) {
        const std::size_t start = saturating_mul(static_cast<std::size_t>(target), d);
        const std::size_t end = start > std::numeric_limits<std::size_t>::max() - d
                                    ? std::numeric_limits<std::size_t>::max()
                                    : start + d;
        check_range(start, end, e.size());
      }
      float* ep_row = e.data() + target * d;
      float* en_row = e.data() + neg * d;
      float s_pos = 0.0f, s_neg = 0.0f;
      for (std::size_t k = 0; k < d; ++k) s_pos += h[k] * ep_row[k];
      for (std::size_t k = 0; k < d; ++k) s_neg += h[k] * en_row[k];
      const float x = s_pos - s_neg;
      // loss = log(1 + e^-x), and g = 1 / (1 + e^x) is its derivative negated. At x = 0 the loss
      // is about 0.693 and g is 0.5.
      const float loss = std::log(std::exp(-x) + 1.0f);
      const float g = 1.0f / (std::exp(x) + 1.0f);
      // Row l_in - 1 is the positional row embed_window paired with the window's first item.
      float* p_row = pos.data() + (l_in - 1) * d;
      const float lambda = config.lambda;
      for (std::size_t k = 0; k < d; ++k) {
        const float gh = h[k] * g;
        const float ep = ep_row[k];
        const float en = en_row[k];
        // The positive row moves toward h and the negative row away from it, both shrunk by
        // lambda. The positional step uses ep and en as they were before this update.
        ep_row[k] = ep - lr * (lambda * ep - gh);
        // Re-read after the write above: when neg equals target both pointers name one row, and ev
        // then holds the value just written.
        const float ev = en_row[k];
        en_row[k] = ev - lr * (lambda * ev + gh);
        p_row[k] = p_row[k] - ((ep - en) * (-g)) * lr;
      }
      loss_sum += static_cast<double>(loss);
      ++trained;
    }
    if (config.verbose) {
      const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - started);
      fmt::stdout_line(str_cat("SASRec iter ", fmt::right(std::to_string(t + 1), 3), "/", config.iterations,
                               " | loss=", fmt::fixed(loss_sum / static_cast<double>(std::max<std::uint64_t>(trained, 1)), 4),
                               " | ", fmt::fixed(fmt::seconds_from_nanos(ns.count()), 2), "s\n"));
    }
  }
  return e;
}

std::vector<float> sasrec_encode(const Sequences& seqs, std::span<const float> item_matrix,
                                 std::span<const float> pos_matrix, std::size_t d, std::uint64_t max_seq) {
  const std::size_t n = seqs.size();
  std::vector<float> out = sgd::zeros(checked_mul(n, d));
  // Ranges of 256 sequences run on the pool. Sequence q writes only output row q, so the ranges
  // write disjoint memory.
  pool::for_ranges(n, 256, [&](std::size_t b, std::size_t e) {
    for (std::size_t q = b; q < e; ++q) {
      const auto seq = seqs.row(q);
      const std::size_t t = static_cast<std::size_t>(std::min<std::uint64_t>(max_seq, seq.size()));
      if (t == 0) continue;
      // The whole window of the last t items is checked, though only the latest item's row and
      // positional row 0 are read.
      check_window(seq.last(t), item_matrix.size(), pos_matrix.size(), d);
      const float* item = item_matrix.data() + seq.back() * d;
      float* o = out.data() + q * d;
      for (std::size_t k = 0; k < d; ++k) o[k] = item[k] + pos_matrix[k];
    }
  });
  return out;
}

}  // namespace tolvex::sasrec
