// The AnnIndex kernels of the chosen kernel set.
#include "embed/ann/ann.hpp"
#include "runtime/isa.hpp"

namespace tolvex::ann {

// Each entry sends its kernel to the implementation of the chosen kernel set and forwards the
// listed arguments unchanged; ann_build yields an AnnIndex, ann_query a Neighbours.
TOLVEX_DISPATCH(AnnIndex, ann_build,
                (const float* points, std::size_t n, std::size_t dim, std::uint64_t n_trees, std::uint64_t leaf_size,
                 std::uint64_t seed),
                (points, n, dim, n_trees, leaf_size, seed))
TOLVEX_DISPATCH(Neighbours, ann_query,
                (const AnnIndex& index, const float* queries, std::size_t n_queries, std::uint64_t n_neighbors,
                 std::uint64_t budget),
                (index, queries, n_queries, n_neighbors, budget))

}  // namespace tolvex::ann
