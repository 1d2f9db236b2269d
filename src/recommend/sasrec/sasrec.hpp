// SASRec: a causal self-attention encoder over item sequences (one head per block, post-norm
// residuals, ReLU feed-forward), its training loop and the last-position sequence encoding.
// No Python here.
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "recommend/sgd/sgd.hpp"

namespace tolvex::sasrec {

// count normally distributed float32 values (Box-Muller, cosine branch) with standard deviation
// std from an XorShift64 started at seed (0 replaced by 0xDEADBEEF); two draws per value.
void gaussian_fill(std::span<float> out, std::uint64_t seed, float std);
std::vector<float> gaussian_vector(std::uint64_t count, std::uint64_t seed, float std);

// The weights of all encoder blocks, kept in one buffer, layer after layer.
class Blocks {
 public:
  // Creates n_layers blocks of width d from the training seed (query, key, value and the two
  // feed-forward matrices Gaussian; biases zero; norm gains one, norm biases zero).
  Blocks(std::uint64_t n_layers, std::size_t d, std::uint64_t seed);
  std::uint64_t size() const { return n_layers_; }

  struct View {
    const float *query, *key, *value, *ff1, *ff1_bias, *ff2, *ff2_bias, *norm1_gain, *norm1_bias, *norm2_gain,
        *norm2_bias;
    std::size_t ff1_count;  // element count of the first feed-forward matrix (d x hidden)
  };
  View layer(std::uint64_t l) const;

 private:
  std::uint64_t n_layers_;
  std::size_t d_;
  std::size_t per_layer_;
  std::vector<float> data_;
};

// Checks every access that building the input rows of a window makes, in the order they are
// formed (most recent item first; per row the item value before the positional value, column by
// column): panics with the index message of the first access outside its matrix.
void check_window(std::span<const std::uint64_t> items, std::size_t item_len, std::size_t pos_len, std::size_t d);

// Input rows of a window: row r = item row items[r] + positional row T-1-r (checked as above).
void embed_window(std::span<const std::uint64_t> items, std::span<const float> item_matrix,
                  std::span<const float> pos_matrix, std::size_t d, std::vector<float>& x);

// Scratch buffers of one forward pass, reused between windows.
struct Workspace {
  std::vector<float> q, k, kt, v, s, a, h, u, f, out;
  cancel::Meter stops{sgd::kWorkPerCheck};  // stop checks between rows, however wide the model or long the window
};

// One block over the T x d rows x; rows first_out..T-1 of the result are written to out (T x d,
// resized; earlier rows are left unspecified). Row i depends only on rows 0..i of x.
void block_forward(const std::vector<float>& x, std::size_t t, std::size_t d, const Blocks::View& block,
                   float scale, std::size_t first_out, Workspace& ws, std::vector<float>& out);

// Layer norm over one row of d values (population variance, epsilon 1e-8 inside the root).
void layer_norm(const float* r, const float* gain, const float* bias, std::size_t d, float* out);

struct TrainConfig {
  std::uint64_t n_items;
  std::size_t d;
  std::uint64_t n_layers;
  std::uint64_t max_seq;
  float learning_rate;
  float lambda;
  std::uint64_t iterations;
  std::uint64_t seed;
  bool verbose;
};

// Sequences: row i is items[offsets[i] .. offsets[i+1]).
struct Sequences {
  std::span<const std::size_t> offsets;
  std::span<const std::uint64_t> items;
  std::size_t size() const { return offsets.size() - 1; }
  std::span<const std::uint64_t> row(std::size_t i) const {
    return items.subspan(offsets[i], offsets[i + 1] - offsets[i]);
  }
};

// Trains and returns the item matrix, (n_items + 1) x d.
std::vector<float> sasrec_train(const Sequences& seqs, const TrainConfig& config);

// Last-position vectors of all sequences (n_seqs x d): item row of the most recent item plus
// positional row 0, every access of its window of min(max_seq, len) items checked.
std::vector<float> sasrec_encode(const Sequences& seqs, std::span<const float> item_matrix,
                                 std::span<const float> pos_matrix, std::size_t d, std::uint64_t max_seq);

}  // namespace tolvex::sasrec
