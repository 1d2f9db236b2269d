/*
 * Exposes the batch recommendation pipeline to Python. Each factor array is viewed as a flat span
 * after a layout check, a reranker is built only when both of its factor matrices are given, and
 * the pipeline runs inside py::interruptible. Its three parallel result vectors come back as
 * arrays, so entry i of users, items and scores describe one recommendation.
 */
#include "module/frame.hpp"
#include "recommend/pipeline/pipeline.hpp"

namespace tolvex::pipeline {
namespace {

// Factor matrices are read as flat row-major buffers: a non-empty one must be C-contiguous and
// aligned (a failed layout test panics).
std::span<const float> flat(const py::Array2<float>& a) {
  // An empty matrix skips the contiguity test, so an empty factor list is accepted whatever its
  // layout.
  if (!a.empty() && !a.raw.contiguous) panic("assertion failed: factor matrix is C-contiguous and aligned");
  return a.span();
}

std::tuple<py::NdArray<std::int32_t>, py::NdArray<std::int32_t>, py::NdArray<float>> batch_recommend(
    std::vector<py::Array2<float>> retriever_user_factors_list, std::vector<py::Array2<float>> retriever_item_factors_list,
    std::uint64_t n_users, std::vector<std::uint64_t> n_items_list, std::vector<std::uint64_t> k_factors_list,
    std::uint64_t top_k, std::uint64_t retrieve_k, std::uint8_t merge_strategy, py::Array1<std::int64_t> exclude_indptr,
    py::Array1<std::int32_t> exclude_indices, std::optional<py::Array2<float>> reranker_user_factors,
    std::optional<py::Array2<float>> reranker_item_factors, std::uint64_t n_reranker_items, std::uint64_t k_rerank) {
  // The spans view the arrays held by the parameters, which outlive the pipeline call below.
  std::vector<std::span<const float>> users, items;
  users.reserve(retriever_user_factors_list.size());
  items.reserve(retriever_item_factors_list.size());
  for (const auto& a : retriever_user_factors_list) users.push_back(flat(a));
  for (const auto& a : retriever_item_factors_list) items.push_back(flat(a));
  std::optional<std::span<const float>> rr_user, rr_item;
  if (reranker_user_factors) rr_user = flat(*reranker_user_factors);
  if (reranker_item_factors) rr_item = flat(*reranker_item_factors);
  const auto indptr = exclude_indptr.span();
  const auto indices = exclude_indices.span();
  std::optional<Reranker> reranker;
  // A reranker needs both factor matrices; if only one is passed, it is ignored and no user is
  // reranked.
  if (rr_user && rr_item) reranker = Reranker{*rr_user, *rr_item, k_rerank, n_reranker_items};
  Recommendations r = py::interruptible([&] {
    return pipeline_batch_recommend(users, items, n_users, n_items_list, k_factors_list, top_k, retrieve_k,
                                    merge_strategy, indptr, indices, reranker);
  });
  // The vectors are moved into the arrays, and users come out grouped in ascending id order.
  return {py::ndarray(std::move(r.users)), py::ndarray(std::move(r.items)), py::ndarray(std::move(r.scores))};
}

}  // namespace
}  // namespace tolvex::pipeline

// The signature string gives the defaults: without a reranker, n_reranker_items and k_rerank are
// 0.
TOLVEX_FUNCTION(pipeline_batch_recommend,
                "retriever_user_factors_list, retriever_item_factors_list, n_users, n_items_list, k_factors_list, "
                "top_k, retrieve_k, merge_strategy, exclude_indptr, exclude_indices, reranker_user_factors=None, "
                "reranker_item_factors=None, n_reranker_items=0, k_rerank=0",
                "BLAS-accelerated batch pipeline: retrieve + merge + rerank for ALL users.\n\n"
                "Key optimisation: the full (n_users x n_items) score matrix of each retriever is computed as one "
                "blocked matrix product over the whole factor matrices and streamed, a tile at a time, into the "
                "per-user top-k selection; top-k selection and merging then run in parallel over users. This "
                "replaces per-user dot-product loops.",
                tolvex::pipeline::batch_recommend)
