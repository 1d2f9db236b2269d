// A forest of random two-pivot trees over dense float32 points, for approximate k-nearest-neighbour
// queries. Each split picks two points of its set at random and sends every point to the pivot it
// is strictly nearer to (ties alternate sides), so the cut is the hyperplane bisecting the pivots.
// A query searches all trees at once, best first, over one priority queue ordered by how far the
// query lies beyond the cuts that separate it from each queued node; the points of the leaves it
// reaches are then ranked exactly.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "runtime/isa.hpp"

namespace tolvex::ann {

struct AnnNode {
  enum Kind : std::uint32_t { Split = 0, Leaf = 1 };
  Kind kind;
  std::uint32_t a;  // split: pivot A;  leaf: start in the leaf-index array
  std::uint32_t b;  // split: pivot B;  leaf: end (exclusive)
  float pivot_distance;
  std::uint32_t left;
  std::uint32_t right;
};

struct AnnIndex {
  std::vector<float> data;                 // n x dim, row-major (the index's own copy)
  std::vector<AnnNode> nodes;              // every tree's nodes, tree after tree, each in pre-order
  std::vector<std::uint32_t> leaf_indices;  // every tree's leaf point ids, tree after tree
  std::vector<std::uint32_t> roots;         // the root node of each tree
  std::uint64_t dim = 0;
};

// The memory an index holds.
inline std::size_t held_bytes(const AnnIndex& ix) {
  return ix.data.capacity() * sizeof(float) + ix.nodes.capacity() * sizeof(AnnNode) +
         (ix.leaf_indices.capacity() + ix.roots.capacity()) * sizeof(std::uint32_t);
}

struct Neighbours {
  std::vector<std::uint32_t> indices;
  std::vector<float> distances;
};

TOLVEX_KERNELS {

// Builds the forest over the n x dim row-major points (copied). Trees are built in parallel; the
// result depends only on the arguments. OverflowError when the forest's ids or positions would not
// fit 32 bits.
AnnIndex ann_build(const float* points, std::size_t n, std::size_t dim, std::uint64_t n_trees,
                   std::uint64_t leaf_size, std::uint64_t seed);

// The n_neighbors approximate nearest points of each of the n_queries x dim row-major queries,
// searching at most `budget` nodes per query: ids and Euclidean distances, n_queries x n_neighbors,
// each row ascending; unfilled slots hold id 0 and distance 3.4028235e38. n_neighbors must be > 0.
Neighbours ann_query(const AnnIndex& index, const float* queries, std::size_t n_queries, std::uint64_t n_neighbors,
                     std::uint64_t budget);

}  // TOLVEX_KERNELS

}  // namespace tolvex::ann
