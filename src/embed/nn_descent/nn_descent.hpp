// Approximate k-nearest-neighbour graph by NN-descent: every point starts from random neighbours,
// then each iteration introduces every point's neighbours to one another (the local join) and each
// point keeps the k closest distinct candidates it has been offered. Distances are squared
// Euclidean, summed in blocks of eight coordinates (distance.hpp).
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

#include "runtime/isa.hpp"

namespace tolvex::nn_descent {

inline constexpr std::uint32_t kMissing = 0xFFFFFFFFu;

// n x k neighbour ids and squared distances, row-major; row i ascending by distance, a missing slot
// holding kMissing and +infinity.
struct KnnGraph {
  std::vector<std::uint32_t> indices;
  std::vector<float> distances;
};

TOLVEX_KERNELS {

// points: n x d row-major. k < n is expected (k = 0 gives a graph without slots). n must fit 32-bit
// ids (checked: OverflowError). Deterministic for given arguments, whatever the thread count.
KnnGraph nn_descent_graph(const float* points, std::size_t n, std::size_t d, std::size_t k, float delta,
                          std::uint64_t max_iters, std::uint64_t seed);

// A float32 count truncated toward zero to an unsigned 64-bit integer with saturation: NaN and
// negative values give 0, values from 2^64 up give 2^64 - 1.
std::uint64_t saturating_u64(float t);

// The stopping threshold delta x n x k (as float32), converted by saturating_u64.
std::uint64_t update_threshold(float delta, std::size_t n, std::size_t k);

}  // TOLVEX_KERNELS

}  // namespace tolvex::nn_descent
