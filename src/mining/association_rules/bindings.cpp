#include "mining/association_rules/association_rules.hpp"
#include "mining/association_rules/rule_values.hpp"
#include "module/nested.hpp"
#include "runtime/pool.hpp"

#include <algorithm>
#include <cstring>
#include <deque>
#include <limits>
#include <optional>

namespace tolvex::association_rules {
namespace {

void check_signals() {
  if (py::signal_raised()) throw py::PyErrSet{};
}

// The accepted rules, kept compact until the Python objects are built: the itemset, the
// antecedent (a bit set of positions, or for itemsets with repeated or many items a reference to
// explicit positions) and where its two looked-up supports came from. Stored in blocks, so growing
// copies nothing.
class RuleTable final : public RuleSink {
 public:
  struct Rule {
    std::uint32_t l;
    std::uint32_t code;  // bit set of antecedent positions, or kExplicit | index into the explicit rules
    std::uint32_t b, c;  // sources of the antecedent's and the consequent's supports
  };
  static constexpr std::uint32_t kExplicit = 1u << 31;

  void rule(std::size_t l, std::span<const std::size_t> antecedent, std::span<const std::size_t> consequent,
            const RuleSources& src) override {
    const std::size_t e = explicit_ante_len_.size();
    if (e >= kExplicit) panic_capacity_overflow();
    explicit_ante_len_.push_back(antecedent.size());
    explicit_pos_.insert(explicit_pos_.end(), antecedent.begin(), antecedent.end());
    explicit_pos_.insert(explicit_pos_.end(), consequent.begin(), consequent.end());
    explicit_off_.push_back(explicit_pos_.size());
    add(l, kExplicit | static_cast<std::uint32_t>(e), src);
  }
  void rule_by_mask(std::size_t l, std::uint32_t antecedent, const RuleSources& src) override {
    add(l, antecedent, src);
  }

  std::size_t size() const { return rules_.size(); }
  const std::deque<Rule>& rules() const { return rules_; }
  std::span<const std::size_t> explicit_antecedent(std::size_t e) const {
    return {explicit_pos_.data() + explicit_off_[e], explicit_ante_len_[e]};
  }
  std::span<const std::size_t> explicit_consequent(std::size_t e) const {
    const std::size_t b = explicit_off_[e] + explicit_ante_len_[e];
    return {explicit_pos_.data() + b, explicit_off_[e + 1] - b};
  }

 private:
  static std::uint32_t narrow(std::size_t v) {
    if (v > UINT32_MAX) panic_capacity_overflow();
    return static_cast<std::uint32_t>(v);
  }
  void add(std::size_t l, std::uint32_t code, const RuleSources& src) {
    const bool looked_up = src.b != RuleSources::kNone;
    rules_.push_back(Rule{narrow(l), code, looked_up ? narrow(src.b) : 0, looked_up ? narrow(src.c) : 0});
  }

  std::deque<Rule> rules_;
  std::vector<std::size_t> explicit_off_{0};
  std::vector<std::size_t> explicit_ante_len_;
  std::vector<std::size_t> explicit_pos_;
};

// The rules of all blocks, block after block.
class Rules {
 public:
  explicit Rules(std::size_t blocks) : tables_(blocks) {}
  std::vector<RuleSink*> sinks() {
    std::vector<RuleSink*> out;
    for (RuleTable& t : tables_) out.push_back(&t);
    return out;
  }
  std::size_t size() const {
    std::size_t n = 0;
    for (const RuleTable& t : tables_) n += t.size();
    return n;
  }
  // f(table, rule) for every rule in order
  template <class F>
  void each(F&& f) const {
    for (const RuleTable& t : tables_)
      for (const RuleTable::Rule& rule : t.rules()) f(t, rule);
  }

 private:
  std::vector<RuleTable> tables_;
};

// Below this many candidate rules the rules are generated on the calling thread.
constexpr std::uint64_t kParallelCandidates = std::uint64_t{1} << 17;
// The metric value of a rule in a requested column.
double metric_value(RuleMetric m, bool support_only, std::span<const double> supports, double d,
                    const RuleTable::Rule& rule) {
  if (m == RuleMetric::Support) return supports[rule.l];
  if (support_only) return std::numeric_limits<double>::quiet_NaN();
  switch (m) {
    case RuleMetric::AntecedentSupport: return supports[rule.b];
    case RuleMetric::ConsequentSupport: return supports[rule.c];
    case RuleMetric::Representativity: return d / d;
    default: return rule_metric(m, supports[rule.l], supports[rule.b], supports[rule.c], d);
  }
}

// The same result as the direct build below, with every list made by the interpreter from flat
// buffers (see kListsFromBuffers).
py::Ref rules_from_buffers(const py::Nested<std::uint32_t>& itemsets, std::span<const double> supports,
                           const RuleOptions& opts, bool support_only, const Rules& t) {
  const std::size_t nr = t.size(), nm = opts.requested.size();
  py::Ref ante, cons;
  {
    std::vector<std::uint64_t> a_off{0}, c_off{0};
    std::vector<std::uint32_t> a_items, c_items;
    a_off.reserve(nr + 1);
    c_off.reserve(nr + 1);
    InterruptCheck interrupt(&check_signals);
    t.each([&](const RuleTable& table, const RuleTable::Rule& rule) {
      interrupt.tick();
      const std::span<const std::uint32_t> S = itemsets.row(rule.l);
      if (rule.code & RuleTable::kExplicit) {
        const std::size_t e = rule.code & ~RuleTable::kExplicit;
        for (std::size_t p : table.explicit_antecedent(e)) a_items.push_back(S[p]);
        for (std::size_t p : table.explicit_consequent(e)) c_items.push_back(S[p]);
      } else {
        const std::uint32_t a_mask = rule.code;
        const std::uint32_t c_mask = static_cast<std::uint32_t>((std::uint64_t{1} << S.size()) - 1) ^ a_mask;
        for (std::uint32_t b = a_mask; b; b &= b - 1) a_items.push_back(S[static_cast<std::size_t>(__builtin_ctz(b))]);
        for (std::uint32_t b = c_mask; b; b &= b - 1) c_items.push_back(S[static_cast<std::size_t>(__builtin_ctz(b))]);
      }
      a_off.push_back(a_items.size());
      c_off.push_back(c_items.size());
    });
    ante = py::Ref(py::rows_from_buffer(a_off, a_items));
    a_off = {};
    a_items = {};
    cons = py::Ref(py::rows_from_buffer(c_off, c_items));
  }
  py::Ref cols(py::new_list(nm));
  std::vector<double> col(nr);
  InterruptCheck interrupt(&check_signals);
  for (std::size_t j = 0; j < nm; ++j) {
    std::size_t r = 0;
    t.each([&](const RuleTable&, const RuleTable::Rule& rule) {
      interrupt.tick();
      col[r++] = metric_value(opts.requested[j], support_only, supports, opts.num_itemsets, rule);
    });
    py::list_set(cols.p, j, py::list_from_buffer(std::span<const double>(col)));
  }
  py::Ref tup(py::new_tuple(3));
  py::tuple_set(tup.p, 0, ante.release());
  py::tuple_set(tup.p, 1, cons.release());
  py::tuple_set(tup.p, 2, cols.release());
  return tup;
}

// The int objects of one itemset's items, by position (new references, dropped on the next load).
class ItemObjects {
 public:
  explicit ItemObjects(py::IntCache& ints) : ints_(ints) {}
  ~ItemObjects() { drop(); }
  ItemObjects(const ItemObjects&) = delete;
  ItemObjects& operator=(const ItemObjects&) = delete;
  void load(std::span<const std::uint32_t> S) {
    drop();
    objs_.reserve(S.size());
    for (std::uint32_t v : S) {
      PyObject* o = ints_.get(v);
      if (!o) py::raise_pending();
      objs_.push_back(o);
    }
  }
  PyObject* at(std::size_t p) const { return objs_[p]; }  // borrowed

 private:
  void drop() {
    for (PyObject* o : objs_) Py_DECREF(o);
    objs_.clear();
  }
  py::IntCache& ints_;
  std::vector<PyObject*> objs_;
};

// The float objects of the distinct column values: made before any column is filled, dropped
// again if the result is not finished, and handed to their slots in one step at the end.
class ValueObjects {
 public:
  explicit ValueObjects(const RuleValues& values) : values_(values), objs_(values.num_values(), nullptr) {
    values.each_value([&](std::size_t v, double x, std::size_t uses) {
      if (uses == 0) return;
      objs_[v] = py::py_f64(x);
      if (!objs_[v]) py::raise_pending();
    });
  }
  ~ValueObjects() {
    for (PyObject* o : objs_) Py_XDECREF(o);
  }
  ValueObjects(const ValueObjects&) = delete;
  ValueObjects& operator=(const ValueObjects&) = delete;
  PyObject* at(std::size_t v) const { return objs_[v]; }  // borrowed
  // Once every slot holds its object (uncounted): the counts become the slot counts.
  void hand_out() {
    values_.each_value([&](std::size_t v, double, std::size_t uses) {
      if (objs_[v]) py::hand_out(objs_[v], uses);
    });
    objs_.clear();
  }

 private:
  const RuleValues& values_;
  std::vector<PyObject*> objs_;
};

// The result tuple built through the C API: per rule two fresh lists of shared int objects, and one
// float object per distinct value of each metric, shared by every slot that holds that value.
py::Ref rules_to_python(const py::Nested<std::uint32_t>& itemsets, const RuleOptions& opts, const Rules& t,
                        const RuleValues& values) {
  const std::size_t nr = t.size(), nm = opts.requested.size();
  py::GcPause no_gc;
  ValueObjects floats(values);
  py::IntCache ints;
  py::Ref ante(py::new_list(nr)), cons(py::new_list(nr));
  {
    ItemObjects items(ints);
    std::size_t loaded = SIZE_MAX;
    Py_ssize_t slot = 0;
    // the lists are filled in order: a stop leaves the slots after `slot` empty, which the lists'
    // release skips
    InterruptCheck interrupt(&check_signals);
    auto new_list = [](std::size_t len) {
      PyObject* list = PyList_New(static_cast<Py_ssize_t>(len));
      if (!list) py::raise_pending();
      return list;
    };
    t.each([&](const RuleTable& table, const RuleTable::Rule& rule) {
      interrupt.tick();
      if (rule.l != loaded) {
        items.load(itemsets.row(rule.l));
        loaded = rule.l;
      }
      auto put = [&](PyObject* list, Py_ssize_t i, std::size_t p) {
        PyObject* o = items.at(p);
        Py_INCREF(o);
        PyList_SET_ITEM(list, i, o);
      };
      if (rule.code & RuleTable::kExplicit) {
        const std::size_t e = rule.code & ~RuleTable::kExplicit;
        for (int side = 0; side < 2; ++side) {
          const std::span<const std::size_t> pos =
              side == 0 ? table.explicit_antecedent(e) : table.explicit_consequent(e);
          PyObject* list = new_list(pos.size());
          PyList_SET_ITEM(side == 0 ? ante.p : cons.p, slot, list);
          for (std::size_t i = 0; i < pos.size(); ++i) put(list, static_cast<Py_ssize_t>(i), pos[i]);
        }
      } else {
        const std::size_t m = itemsets.row_size(rule.l);
        const std::uint32_t a_mask = rule.code;
        const std::uint32_t c_mask = static_cast<std::uint32_t>((std::uint64_t{1} << m) - 1) ^ a_mask;
        for (int side = 0; side < 2; ++side) {
          const std::uint32_t mask = side == 0 ? a_mask : c_mask;
          PyObject* list = new_list(static_cast<std::size_t>(__builtin_popcount(mask)));
          PyList_SET_ITEM(side == 0 ? ante.p : cons.p, slot, list);
          Py_ssize_t i = 0;
          for (std::uint32_t b = mask; b; b &= b - 1) put(list, i++, static_cast<std::size_t>(__builtin_ctz(b)));
        }
      }
      ++slot;
    });
  }

  // every list is made before any column is filled: from the fill on nothing can fail
  py::Ref cols(py::new_list(nm));
  for (std::size_t j = 0; j < nm; ++j) py::list_set(cols.p, j, py::new_list(nr));
  py::Ref tup(py::new_tuple(3));
  const std::span<const std::uint32_t> triple = values.triples_of_rules();
  for (std::size_t j = 0; j < nm; ++j) {
    PyObject* col = PyList_GET_ITEM(cols.p, static_cast<Py_ssize_t>(j));
    const RuleValues::Column c = values.column(j);
    if (c.shape == RuleValues::Column::kConstant) {
      PyObject* o = floats.at(c.value);
      for (std::size_t r = 0; r < nr; ++r) PyList_SET_ITEM(col, static_cast<Py_ssize_t>(r), o);
    } else if (c.shape == RuleValues::Column::kOffset) {
      for (std::size_t r = 0; r < nr; ++r)
        PyList_SET_ITEM(col, static_cast<Py_ssize_t>(r), floats.at(c.value + triple[r]));
    } else {
      for (std::size_t r = 0; r < nr; ++r)
        PyList_SET_ITEM(col, static_cast<Py_ssize_t>(r), floats.at(c.of_triple[triple[r]]));
    }
  }
  floats.hand_out();
  py::tuple_set(tup.p, 0, ante.release());
  py::tuple_set(tup.p, 1, cons.release());
  py::tuple_set(tup.p, 2, cols.release());
  return tup;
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
  const ItemsetList list{itemsets.offsets, itemsets.items};
  const std::size_t threads = pool::num_threads();
  const std::size_t n = std::min(list.size(), supports.size());
  const bool parallel = threads > 1 && rule_candidates(list, n) >= kParallelCandidates;
  Rules t(parallel ? 8 * threads : 1);
  // the distinct values of the result's columns (not needed where the interpreter builds the lists)
  std::optional<RuleValues> values;
  auto find_values = [&] {
    if constexpr (!py::kListsFromBuffers) {
      values.emplace(supports, opts.num_itemsets, opts.requested, support_only, t.size());
      cancel::Meter meter;
      t.each([&](const RuleTable&, const RuleTable::Rule& rule) {
        meter.add(4);
        values->add(rule.l, rule.b, rule.c);
      });
      values->finish();
    }
  };
  if (parallel) {
    const std::vector<RuleSink*> sinks = t.sinks();
    py::allow_threads([&] {
      generate_rules(list, supports, opts, sinks, budget);
      find_values();
    });
  } else {
    // with the lock kept, as a stoppable call: its checks poll for Ctrl-C
    py::interruptible([&] {
      InterruptCheck interrupt([] { cancel_point(); });
      generate_rules(list, supports, opts, *t.sinks()[0], budget, interrupt);
      find_values();
    });
  }

  if constexpr (py::kListsFromBuffers) return rules_from_buffers(itemsets, supports, opts, support_only, t);
  return rules_to_python(itemsets, opts, t, *values);
}

}  // namespace
}  // namespace tolvex::association_rules

TOLVEX_FUNCTION(association_rules_inner,
                "itemsets, supports, num_itemsets, metric, min_threshold, support_only, return_metrics", "",
                tolvex::association_rules::rules_inner)
