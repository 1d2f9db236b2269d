/*
 * Python entry points for item-kNN. Each one wraps the argument arrays as borrowed spans in Csr
 * views and runs the C++ routine inside py::interruptible, so a long call can be stopped. It then
 * moves the resulting vectors into the returned arrays. TOLVEX_FUNCTION registers each entry point
 * under a name with its argument list.
 */
#include "recommend/item_knn/item_knn.hpp"
#include "module/frame.hpp"

namespace tolvex::item_knn {
namespace {

using I64 = py::Array1<std::int64_t>;
using I32 = py::Array1<std::int32_t>;
using F32 = py::Array1<float>;

std::tuple<py::NdArray<std::int64_t>, py::NdArray<std::int32_t>, py::NdArray<float>> top_k(I64 indptr, I32 indices,
                                                                                           F32 data, std::uint64_t k) {
  const Csr sim{indptr.span(), indices.span(), data.span()};
  // Returns the pruned matrix in row-compressed form. The input views stay valid because the
  // argument arrays live for the whole call.
  PrunedCsr r = py::interruptible([&] { return itemknn_top_k(sim, k); });
  return {py::ndarray(std::move(r.indptr)), py::ndarray(std::move(r.indices)), py::ndarray(std::move(r.data))};
}

std::tuple<py::NdArray<std::int32_t>, py::NdArray<float>> recommend_items(I64 w_indptr, I32 w_indices, F32 w_data,
                                                                          I64 user_indptr, I32 user_indices,
                                                                          F32 user_data, std::uint64_t user_id,
                                                                          std::uint64_t n, I64 exclude_indptr,
                                                                          I32 exclude_indices, std::uint64_t n_items) {
  const Csr w{w_indptr.span(), w_indices.span(), w_data.span()};
  const Csr user{user_indptr.span(), user_indices.span(), user_data.span()};
  // The whole exclusion matrix is passed, and itemknn_recommend selects row user_id from it, just
  // as it does from the history matrix user.
  const auto eptr = exclude_indptr.span();
  const auto eidx = exclude_indices.span();
  // a history's neighbour rows can hold millions of products: stoppable (the arrays are borrowed)
  Ranked r = py::interruptible([&] { return itemknn_recommend(w, user, user_id, n, eptr, eidx, n_items); });
  return {py::ndarray(std::move(r.ids)), py::ndarray(std::move(r.scores))};
}

}  // namespace
}  // namespace tolvex::item_knn

// The argument-name string lists the Python parameters in the same order as the C++ function's
// parameters.
TOLVEX_FUNCTION(itemknn_top_k, "indptr, indices, data, k", "", tolvex::item_knn::top_k)
TOLVEX_FUNCTION(itemknn_recommend_items,
                "w_indptr, w_indices, w_data, user_indptr, user_indices, user_data, user_id, n, exclude_indptr, "
                "exclude_indices, n_items",
                "", tolvex::item_knn::recommend_items)
