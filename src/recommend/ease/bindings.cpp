/*
 * Exposes EASE top-n recommendation as ease_recommend_items. The wrapper takes spans over the
 * argument arrays, runs ease_recommend inside py::interruptible, and returns the ranked ids and
 * their scores as two new arrays.
 */
#include "recommend/ease/ease.hpp"
#include "module/frame.hpp"

namespace tolvex::ease {
namespace {

std::tuple<py::NdArray<std::int32_t>, py::NdArray<float>> recommend_items(
    py::Array2<float> weights, py::Array1<std::int64_t> user_indptr, py::Array1<std::int32_t> user_indices,
    py::Array1<float> user_data, std::uint64_t user_id, std::uint64_t n, py::Array1<std::int64_t> exclude_indptr,
    py::Array1<std::int32_t> exclude_indices) {
  // The spans borrow the arrays' data. They are taken before the call, so the scoring code sees
  // only plain spans.
  const auto w = weights.span();
  const auto uptr = user_indptr.span();
  const auto uidx = user_indices.span();
  const auto udata = user_data.span();
  const auto eptr = exclude_indptr.span();
  const auto eidx = exclude_indices.span();
  // every candidate sums the whole history: stoppable (the arrays are borrowed)
  Ranked r = py::interruptible(
      [&] { return ease_recommend(w, weights.rows(), weights.cols(), uptr, uidx, udata, user_id, n, eptr, eidx); });
  // The ids and scores vectors are moved into the returned arrays, in the order rank_top_n
  // produced.
  return {py::ndarray(std::move(r.ids)), py::ndarray(std::move(r.scores))};
}

}  // namespace
}  // namespace tolvex::ease

// The argument names listed here follow the order of recommend_items' parameters.
TOLVEX_FUNCTION(ease_recommend_items,
                "weights, user_indptr, user_indices, user_data, user_id, n, exclude_indptr, exclude_indices", "",
                tolvex::ease::recommend_items)
