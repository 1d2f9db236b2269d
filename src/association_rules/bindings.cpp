/*
 * Python entry point for association rules. It parses the metric names into RuleOptions, lets
 * generate_rules feed each accepted rule into a compact local table, then builds a tuple of
 * antecedent lists, consequent lists and one list of floats per requested metric. A rule is stored
 * as its itemset index plus either a bit set of positions or a reference to explicit positions, so
 * item lists are only built at the end by reading items from that itemset's row. The metric values
 * are computed per rule from supports[l] and the two supports stored with the rule.
 */
#include "association_rules/association_rules.hpp"
#include "module/nested.hpp"

#include <algorithm>
#include <deque>
#include <limits>

namespace tolvex::association_rules {
namespace {

// Given to InterruptCheck so the rule search stops on a pending Python signal; a nonzero result
// means a Python exception is already set, and PyErrSet carries it out.
void check_signals() {
  if (PyErr_CheckSignals() != 0) throw py::PyErrSet{};
}

// The accepted rules, kept compact until the Python objects are built: the itemset, the
// antecedent (a bit set of positions, or for itemsets with repeated or many items a reference to
// explicit positions) and the two supports looked up. Stored in blocks, so growing copies nothing.
class RuleTable final : public RuleSink {
 public:
  // l is the itemset index, and b and c are the antecedent and consequent supports; the rule's own
  // support is read later from supports[l].
  struct Rule {
    std::uint32_t l;
    std::uint32_t code;  // bit set of antecedent positions, or kExplicit | index into the explicit rules
    double b, c;
  };
  // The top bit tells the two encodings apart, so a bit set may only use positions 0 to 30, and an
  // explicit index must stay below 2^31.
  static constexpr std::uint32_t kExplicit = 1u << 31;

  // Explicit form: the antecedent and the consequent are appended back to back, and
  // explicit_ante_len_ marks where they split. For example, antecedent {0,2} and consequent {1} in
  // an empty table give explicit_pos_ = 0,2,1, explicit_off_ = 0,3 and code kExplicit|0.
  void rule(std::size_t l, std::span<const std::size_t> antecedent, std::span<const std::size_t> consequent,
            const RuleSupports& sup) override {
    const std::size_t e = explicit_ante_len_.size();
    // Refuses an index that would reach the flag bit.
    if (e >= kExplicit) panic_capacity_overflow();
    explicit_ante_len_.push_back(antecedent.size());
    explicit_pos_.insert(explicit_pos_.end(), antecedent.begin(), antecedent.end());
    explicit_pos_.insert(explicit_pos_.end(), consequent.begin(), consequent.end());
    explicit_off_.push_back(explicit_pos_.size());
    add(l, kExplicit | static_cast<std::uint32_t>(e), sup);
  }
  // Bit set form: bit p set means position p of itemset l is in the antecedent, and the consequent
  // is derived later as the remaining positions.
  void rule_by_mask(std::size_t l, std::uint32_t antecedent, const RuleSupports& sup) override {
    add(l, antecedent, sup);
  }

  std::size_t size() const { return rules_.size(); }
  const Rule& operator[](std::size_t r) const { return rules_[r]; }
  // positions of explicit rule e: antecedent first, then consequent
  std::span<const std::size_t> explicit_antecedent(std::size_t e) const {
    return {explicit_pos_.data() + explicit_off_[e], explicit_ante_len_[e]};
  }
  std::span<const std::size_t> explicit_consequent(std::size_t e) const {
    const std::size_t b = explicit_off_[e] + explicit_ante_len_[e];
    return {explicit_pos_.data() + b, explicit_off_[e + 1] - b};
  }

 private:
  void add(std::size_t l, std::uint32_t code, const RuleSupports& sup) {
    if (l > UINT32_MAX) panic_capacity_overflow();
    rules_.push_back(Rule{static_cast<std::uint32_t>(l), code, sup.b, sup.c});
  }

  // A deque, so appending never moves the rules already stored.
  std::deque<Rule> rules_;
  std::vector<std::size_t> explicit_off_{0};
  std::vector<std::size_t> explicit_ante_len_;
  std::vector<std::size_t> explicit_pos_;
};

// list(int) of the items of S at `positions`
template <class Positions>
PyObject* item_list(std::span<const std::uint32_t> S, std::size_t len, Positions positions, py::IntCache& ints) {
  PyObject* list = PyList_New(static_cast<Py_ssize_t>(len));
  if (!list) py::raise_pending();
  std::size_t i = 0;
  // positions calls put with each position in order and stops once put returns false. put stores
  // the cached int for the item in the next slot.
  bool ok = positions([&](std::size_t p) {
    PyObject* v = ints.get(S[p]);
    if (!v) return false;
    PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i++), v);
    return true;
  });
  if (!ok) {
    Py_DECREF(list);
    py::raise_pending();
  }
  return list;
}

py::Ref rules_inner(py::Nested<std::uint32_t> itemsets, std::vector<double> supports, std::uint64_t num_itemsets,
                    std::string metric, double min_threshold, bool support_only,
                    std::vector<std::string> return_metrics) {
  RuleOptions opts;
  opts.num_itemsets = static_cast<double>(num_itemsets);
  opts.min_threshold = min_threshold;
  // In support-only mode the metric name is never parsed.
  if (!support_only) opts.principal = parse_rule_metric(metric);
  for (const std::string& name : return_metrics) opts.requested.push_back(parse_rule_metric(name));

  ResultBudget budget;
  InterruptCheck interrupt(&check_signals);
  RuleTable t;
  generate_rules(ItemsetList{itemsets.offsets, itemsets.items}, supports, opts, t, budget, interrupt);

  const std::size_t nr = t.size(), nm = opts.requested.size();
  // The garbage collector is paused while the many result lists are allocated.
  py::GcPause no_gc;
  py::IntCache ints;
  py::Ref ante(py::new_list(nr)), cons(py::new_list(nr));
  std::vector<py::Ref> col(nm);
  for (std::size_t j = 0; j < nm; ++j) col[j] = py::Ref(py::new_list(nr));
  std::vector<py::FloatColumn> floats(nm);
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  // Slots that are never written stay NaN, so in support-only mode every metric except support
  // comes out as NaN.
  double row[kNumMetrics];
  std::fill(row, row + kNumMetrics, kNaN);
  for (std::size_t r = 0; r < nr; ++r) {
    const RuleTable::Rule& rule = t[r];
    const std::span<const std::uint32_t> S = itemsets.row(rule.l);
    const auto slot = static_cast<Py_ssize_t>(r);
    if (rule.code & RuleTable::kExplicit) {
      const std::size_t e = rule.code & ~RuleTable::kExplicit;
      auto list_of = [&](std::span<const std::size_t> pos) {
        return item_list(S, pos.size(), [&](auto&& put) {
          for (std::size_t p : pos)
            if (!put(p)) return false;
          return true;
        }, ints);
      };
      PyList_SET_ITEM(ante.p, slot, list_of(t.explicit_antecedent(e)));
      PyList_SET_ITEM(cons.p, slot, list_of(t.explicit_consequent(e)));
    } else {
      const std::uint32_t a_mask = rule.code;
      // The consequent is every position not in the antecedent. For three items and a_mask 0b101,
      // (1<<3)-1 = 0b111 gives c_mask 0b010.
      const std::uint32_t c_mask = static_cast<std::uint32_t>((std::uint64_t{1} << S.size()) - 1) ^ a_mask;
      auto list_of = [&](std::uint32_t mask) {
        return item_list(S, static_cast<std::size_t>(__builtin_popcount(mask)), [&](auto&& put) {
          // b &= b - 1 clears the lowest set bit and ctz gives its position, so the items come out
          // in position order.
          for (std::uint32_t b = mask; b; b &= b - 1)
            if (!put(static_cast<std::size_t>(__builtin_ctz(b)))) return false;
          return true;
        }, ints);
      };
      PyList_SET_ITEM(ante.p, slot, list_of(a_mask));
      PyList_SET_ITEM(cons.p, slot, list_of(c_mask));
    }
    // With no requested metrics, cols ends up as an empty list.
    if (nm == 0) continue;
    const double a = supports[rule.l];
    if (support_only) row[static_cast<std::size_t>(RuleMetric::Support)] = a;
    else rule_metric_row(a, rule.b, rule.c, opts.num_itemsets, row);
    for (std::size_t j = 0; j < nm; ++j) {
      // floats[j] builds the float object for column j; a null return means a Python error is set.
      PyObject* v = floats[j].get(row[static_cast<std::size_t>(opts.requested[j])]);
      if (!v) py::raise_pending();
      PyList_SET_ITEM(col[j].p, slot, v);
    }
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

// Exposes rules_inner to Python as association_rules_inner with these argument names.
TOLVEX_FUNCTION(association_rules_inner,
                "itemsets, supports, num_itemsets, metric, min_threshold, support_only, return_metrics", "",
                tolvex::association_rules::rules_inner)
