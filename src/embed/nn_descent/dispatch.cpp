// The NN-descent kernels of the chosen kernel set.
#include "embed/nn_descent/nn_descent.hpp"
#include "runtime/isa.hpp"

namespace tolvex::nn_descent {

// The graph builder and the two scalar helpers saturating_u64 and update_threshold are each sent
// to the chosen kernel set, with their arguments forwarded unchanged.
TOLVEX_DISPATCH(KnnGraph, nn_descent_graph,
                (const float* points, std::size_t n, std::size_t d, std::size_t k, float delta,
                 std::uint64_t max_iters, std::uint64_t seed),
                (points, n, d, k, delta, max_iters, seed))
TOLVEX_DISPATCH(std::uint64_t, saturating_u64, (float t), (t))
TOLVEX_DISPATCH(std::uint64_t, update_threshold, (float delta, std::size_t n, std::size_t k), (delta, n, k))

}  // namespace tolvex::nn_descent
