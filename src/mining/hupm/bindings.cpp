/*
 * Exposes high-utility itemset mining to Python: the transactions are built and mined without the
 * interpreter lock, then returned as a (utilities, itemsets) tuple.
 */
#include "mining/hupm/hupm.hpp"
#include "module/nested.hpp"

namespace tolvex::hupm {
namespace {

py::Ref mine_py(py::Nested<std::uint32_t> items_list, py::Nested<float> utils_list, float min_utility,
                std::optional<std::uint64_t> max_len) {
  UtilityItemsets found = py::allow_threads([&] {
    UtilityTransactions txns =
        make_transactions(items_list.offsets, items_list.items, utils_list.offsets, utils_list.items);
    // Not needed once txns is built, so they are cleared before the search runs.
    items_list = {};
    utils_list = {};
    ResultBudget budget;
    InterruptCheck interrupt([] { cancel_point(); });
    return hupm_mine(txns, min_utility, max_len, budget, interrupt);
  });

  py::Ref utils(py::to_python(std::move(found.utilities)));
  py::IntCache ints;
  py::Ref sets(py::nested_int_lists(found.offsets, found.items, ints));
  // Element 0 holds the utilities and element 1 the itemsets, matched by index in discovery order.
  py::Ref tup(py::new_tuple(2));
  py::tuple_set(tup.p, 0, utils.release());
  py::tuple_set(tup.p, 1, sets.release());
  return tup;
}

}  // namespace
}  // namespace tolvex::hupm

TOLVEX_FUNCTION(hupm_mine_py, "items_list, utils_list, min_utility, max_len=None", "", tolvex::hupm::mine_py)
