#include "evaluate/metrics/metrics.hpp"
#include "module/frame.hpp"

namespace tolvex::metrics {
namespace {

using Ids = std::vector<std::int32_t>;

// The lists are the call's own copies: lists of millions of ids are hashed and looked up with the
// interpreter lock released, stoppable.
float precision(Ids actual, Ids predicted, std::uint64_t k) {
  return py::allow_threads([&] { return precision_at_k(actual, predicted, k); });
}
float recall(Ids actual, Ids predicted, std::uint64_t k) {
  return py::allow_threads([&] { return recall_at_k(actual, predicted, k); });
}
float hit_rate(Ids actual, Ids predicted, std::uint64_t k) {
  return py::allow_threads([&] { return hit_rate_at_k(actual, predicted, k); });
}
float ndcg(Ids actual, Ids predicted, std::uint64_t k) {
  return py::allow_threads([&] { return ndcg_at_k_impl(actual, predicted, k); });
}

}  // namespace
}  // namespace tolvex::metrics

TOLVEX_FUNCTION(ndcg_at_k, "actual, predicted, k", "", tolvex::metrics::ndcg)
TOLVEX_FUNCTION(precision_at_k, "actual, predicted, k", "", tolvex::metrics::precision)
TOLVEX_FUNCTION(recall_at_k, "actual, predicted, k", "", tolvex::metrics::recall)
TOLVEX_FUNCTION(hit_rate_at_k, "actual, predicted, k", "", tolvex::metrics::hit_rate)
