#include "association_rules/association_rules.hpp"
#include "module/nested.hpp"

namespace tolvex::association_rules {
namespace {

void check_signals() {
  if (PyErr_CheckSignals() != 0) throw py::PyErrSet{};
}

py::Ref rules_inner(py::Nested<std::uint32_t> itemsets, std::vector<double> supports, std::uint64_t num_itemsets,
                    std::string metric, double min_threshold, bool support_only,
                    std::vector<std::string> return_metrics) {
  RuleOptions opts;
  opts.num_itemsets = static_cast<double>(num_itemsets);
  opts.min_threshold = min_threshold;
  if (!support_only) opts.principal = parse_rule_metric(metric);
  for (const std::string& name : return_metrics) opts.requested.push_back(parse_rule_metric(name));

  ResultBudget budget;
  InterruptCheck interrupt(&check_signals);
  RuleTable t = generate_rules(ItemsetList{itemsets.offsets, itemsets.items}, supports, opts, budget, interrupt);
  // the inputs are no longer needed while the Python objects are built
  itemsets = {};
  supports = {};

  const std::size_t nr = t.size(), nm = opts.requested.size();
  py::GcPause no_gc;
  py::IntCache ints;
  py::Ref ante(py::nested_int_lists(t.antecedent_offsets, t.antecedent_items, ints));
  py::Ref cons(py::nested_int_lists(t.consequent_offsets, t.consequent_items, ints));
  // one pass over the rules fills every column
  std::vector<py::Ref> col(nm);
  for (std::size_t j = 0; j < nm; ++j) col[j] = py::Ref(py::new_list(nr));
  std::vector<py::FloatColumn> floats(nm);
  for (std::size_t r = 0; r < nr; ++r)
    for (std::size_t j = 0; j < nm; ++j) {
      PyObject* v = floats[j].get(rule_value(opts, t.supports[r], opts.requested[j]));
      if (!v) py::raise_pending();
      PyList_SET_ITEM(col[j].p, static_cast<Py_ssize_t>(r), v);
    }
  py::Ref cols(py::new_list(nm));
  for (std::size_t j = 0; j < nm; ++j) py::list_set(cols.p, j, col[j].release());
  py::Ref tup(py::new_tuple(3));
  py::tuple_set(tup.p, 0, ante.release());
  py::tuple_set(tup.p, 1, cons.release());
  py::tuple_set(tup.p, 2, cols.release());
  return tup;
}

}  // namespace
}  // namespace tolvex::association_rules

TOLVEX_FUNCTION(association_rules_inner,
                "itemsets, supports, num_itemsets, metric, min_threshold, support_only, return_metrics", "",
                tolvex::association_rules::rules_inner)
