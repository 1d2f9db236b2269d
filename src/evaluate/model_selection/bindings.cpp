/*
 * Exposes the row splitters of split.hpp to Python; each wrapper runs its splitter under
 * py::allow_threads and returns the train and test row indices.
 */
#include "evaluate/model_selection/split.hpp"
#include "module/frame.hpp"

namespace tolvex::model_selection {
namespace {

using Rows = std::vector<std::uint64_t>;

// Only the count of ids matters: 10 ids at test_ratio 0.25 give round(2.5) = 3 test rows.
std::tuple<Rows, Rows> train_test(std::vector<std::int32_t> user_ids, float test_ratio) {
  // the ids are the call's own copy: tens of millions are shuffled with the lock released, stoppable
  Split s = py::allow_threads([&] { return train_test_split(user_ids.size(), test_ratio); });
  return {std::move(s.train), std::move(s.test)};
}

std::tuple<Rows, Rows> loo(std::vector<std::int32_t> user_ids, std::vector<std::int32_t> item_ids,
                           std::optional<std::vector<float>> timestamps) {
  std::optional<std::span<const float>> ts;
  if (timestamps) ts = std::span<const float>(*timestamps);
  // item_ids only supplies a length for the mismatch check.
  Split s = py::allow_threads([&] { return leave_one_out(user_ids, item_ids.size(), ts); });
  return {std::move(s.train), std::move(s.test)};
}

}  // namespace
}  // namespace tolvex::model_selection

TOLVEX_FUNCTION(train_test_split, "user_ids, test_ratio", "", tolvex::model_selection::train_test)
TOLVEX_FUNCTION(leave_one_out, "user_ids, item_ids, timestamps=None", "", tolvex::model_selection::loo)
