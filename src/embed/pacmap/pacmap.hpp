// PaCMAP: embeds n points of d features in a few dimensions. Three kinds of point pairs are sampled
// (nearest neighbours from an NN-descent graph, mid-near pairs from a distance window, random further
// pairs), the embedding starts from a scaled PCA projection (random for wide data), and Adam steps
// on a pair-wise attraction/repulsion objective move it, with pair weights changing in three phases.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

#include "runtime/isa.hpp"

namespace tolvex::pacmap {

struct PacmapParams {
  std::size_t n_components = 2;
  std::uint64_t n_neighbors = 10;
  float mn_ratio = 0.5f;
  float fp_ratio = 2.0f;
  std::uint64_t num_iters = 450;
  float lr = 1.0f;
  std::uint64_t seed = 42;
};

TOLVEX_KERNELS {

// x: n x d row-major, n >= 3, n_components >= 1 (the caller checks both). Returns the embedding,
// row-major; it holds n x min(n, n_components, d) values when n_components exceeds min(n, d) and
// no optimiser step ran (otherwise such a call ends with the index panic of the first read beyond
// the initial embedding).
std::vector<float> pacmap_fit(const float* x, std::size_t n, std::size_t d, const PacmapParams& p);

}  // TOLVEX_KERNELS

}  // namespace tolvex::pacmap
