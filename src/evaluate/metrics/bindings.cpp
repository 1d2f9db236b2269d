#include "evaluate/metrics/metrics.hpp"
#include "module/frame.hpp"

namespace tolvex::metrics {
namespace {

using Ids = std::vector<std::int32_t>;

float precision(Ids actual, Ids predicted, std::uint64_t k) { return precision_at_k(actual, predicted, k); }
float recall(Ids actual, Ids predicted, std::uint64_t k) { return recall_at_k(actual, predicted, k); }
float hit_rate(Ids actual, Ids predicted, std::uint64_t k) { return hit_rate_at_k(actual, predicted, k); }
float ndcg(Ids actual, Ids predicted, std::uint64_t k) { return ndcg_at_k_impl(actual, predicted, k); }

}  // namespace
}  // namespace tolvex::metrics

TOLVEX_FUNCTION(ndcg_at_k, "actual, predicted, k", "", tolvex::metrics::ndcg)
TOLVEX_FUNCTION(precision_at_k, "actual, predicted, k", "", tolvex::metrics::precision)
TOLVEX_FUNCTION(recall_at_k, "actual, predicted, k", "", tolvex::metrics::recall)
TOLVEX_FUNCTION(hit_rate_at_k, "actual, predicted, k", "", tolvex::metrics::hit_rate)
