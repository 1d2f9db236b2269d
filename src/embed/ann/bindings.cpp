/*
 * Exposes AnnIndex to Python: the constructor checks the data layout and builds the forest through
 * ann_build, and kneighbors checks the queries, picks a node budget and reshapes the flat results
 * of ann_query into two n_queries x n_neighbors arrays. Both kernel calls run under
 * py::interruptible.
 */
#include <tuple>

#include "embed/ann/ann.hpp"
#include "module/classes.hpp"

namespace tolvex::ann {
namespace {

// An empty array passes whatever its contiguity flag says.
void require_layout(const py::Array2<float>& a, const char* what) {
  if (!a.empty() && !a.raw.contiguous)
    panic(str_cat(what, " array failed the layout test: not C-contiguous or misaligned"));
}

AnnIndex create(py::Array2<float> data, std::uint64_t n_trees, std::uint64_t leaf_size, std::uint64_t seed) {
  require_layout(data, "data");
  return py::interruptible(
      [&] { return ann_build(static_cast<const float*>(data.raw.data), data.rows(), data.cols(), n_trees, leaf_size, seed); });
}

std::tuple<py::NdArray<std::uint32_t>, py::NdArray<float>> kneighbors(const AnnIndex& ix, py::Array2<float> queries,
                                                                      std::uint64_t n_neighbors,
                                                                      std::optional<std::uint64_t> search_k) {
  // The width is checked first, so a feature mismatch reports ValueError before any layout panic.
  if (queries.cols() != ix.dim) raise_value_error("Queries features mismatch");
  require_layout(queries, "queries");
  // Without search_k the budget is twice n_neighbors per tree: 5 neighbours over 10 trees allow at
  // most 100 searched nodes per query.
  const std::uint64_t budget = search_k ? *search_k : n_neighbors * static_cast<std::uint64_t>(ix.roots.size()) * 2;
  const std::size_t nq = queries.rows();
  Neighbours r = py::interruptible(
      [&] { return ann_query(ix, static_cast<const float*>(queries.raw.data), nq, n_neighbors, budget); });
  return {py::ndarray2(std::move(r.indices), nq, n_neighbors), py::ndarray2(std::move(r.distances), nq, n_neighbors)};
}

}  // namespace
}  // namespace tolvex::ann

TOLVEX_CLASS(AnnIndex, tolvex::ann::AnnIndex, "data, n_trees=10, leaf_size=30, seed=42", tolvex::ann::create)
TOLVEX_METHOD(AnnIndex, kneighbors, Shared, "queries, n_neighbors, search_k=None", tolvex::ann::kneighbors)
