#include "mining/association_rules/association_rules.hpp"
#include "module/nested.hpp"
#include "runtime/pool.hpp"

#include <absl/container/flat_hash_map.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <limits>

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

// list(int) of the items of S at the positions that `each` hands to its callback
template <class Each>
PyObject* item_list(std::span<const std::uint32_t> S, std::size_t len, Each each, py::IntCache& ints) {
  PyObject* list = PyList_New(static_cast<Py_ssize_t>(len));
  if (!list) py::raise_pending();
  std::size_t i = 0;
  const bool ok = each([&](std::size_t p) {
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

// The float object of the support at an itemset position, made when first needed; positions with
// the same support value share one object (supports repeat a few values over and over).
class SupportFloats {
 public:
  explicit SupportFloats(std::span<const double> supports) : supports_(supports) {}
  ~SupportFloats() {
    for (auto& [bits, o] : by_value_) Py_DECREF(o);
  }
  SupportFloats(const SupportFloats&) = delete;
  SupportFloats& operator=(const SupportFloats&) = delete;
  PyObject* get(std::size_t pos) {  // new reference
    if (by_pos_.empty()) by_pos_.assign(supports_.size(), nullptr);
    PyObject*& o = by_pos_[pos];
    if (!o) o = by_value(supports_[pos]);
    Py_INCREF(o);
    return o;
  }

 private:
  PyObject* by_value(double v) {  // borrowed; owned by by_value_
    std::uint64_t bits;
    std::memcpy(&bits, &v, sizeof v);
    auto [it, fresh] = by_value_.try_emplace(bits, nullptr);
    if (fresh) {
      it->second = py::py_f64(v);
      if (!it->second) {
        by_value_.erase(it);
        py::raise_pending();
      }
    }
    return it->second;
  }

  std::span<const double> supports_;
  std::vector<PyObject*> by_pos_;  // borrowed from by_value_
  absl::flat_hash_map<std::uint64_t, PyObject*> by_value_;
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

// Fills `list` (fresh, of one slot per rule) with value(rule) for every rule.
template <class Value>
void fill_column(PyObject* list, const Rules& rules, Value value) {
  Py_ssize_t r = 0;
  rules.each([&](const RuleTable&, const RuleTable::Rule& rule) { PyList_SET_ITEM(list, r++, value(rule)); });
}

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
    t.each([&](const RuleTable& table, const RuleTable::Rule& rule) {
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
  for (std::size_t j = 0; j < nm; ++j) {
    std::size_t r = 0;
    t.each([&](const RuleTable&, const RuleTable::Rule& rule) {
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
  if (parallel) {
    const std::vector<RuleSink*> sinks = t.sinks();
    py::allow_threads([&] { generate_rules(list, supports, opts, sinks, budget); });
  } else {
    InterruptCheck interrupt(&check_signals);
    generate_rules(list, supports, opts, *t.sinks()[0], budget, interrupt);
  }

  if constexpr (py::kListsFromBuffers) return rules_from_buffers(itemsets, supports, opts, support_only, t);
  const std::size_t nr = t.size(), nm = opts.requested.size();
  py::GcPause no_gc;
  py::IntCache ints;
  py::Ref ante(py::new_list(nr)), cons(py::new_list(nr));
  Py_ssize_t slot = 0;
  t.each([&](const RuleTable& table, const RuleTable::Rule& rule) {
    const std::span<const std::uint32_t> S = itemsets.row(rule.l);
    if (rule.code & RuleTable::kExplicit) {
      const std::size_t e = rule.code & ~RuleTable::kExplicit;
      auto list_of = [&](std::span<const std::size_t> pos) {
        return item_list(S, pos.size(), [&](auto&& put) {
          for (std::size_t p : pos)
            if (!put(p)) return false;
          return true;
        }, ints);
      };
      PyList_SET_ITEM(ante.p, slot, list_of(table.explicit_antecedent(e)));
      PyList_SET_ITEM(cons.p, slot, list_of(table.explicit_consequent(e)));
    } else {
      const std::uint32_t a_mask = rule.code;
      const std::uint32_t c_mask = static_cast<std::uint32_t>((std::uint64_t{1} << S.size()) - 1) ^ a_mask;
      auto list_of = [&](std::uint32_t mask) {
        return item_list(S, static_cast<std::size_t>(__builtin_popcount(mask)), [&](auto&& put) {
          for (std::uint32_t b = mask; b; b &= b - 1)
            if (!put(static_cast<std::size_t>(__builtin_ctz(b)))) return false;
          return true;
        }, ints);
      };
      PyList_SET_ITEM(ante.p, slot, list_of(a_mask));
      PyList_SET_ITEM(cons.p, slot, list_of(c_mask));
    }
    ++slot;
  });

  // metric columns, one at a time
  SupportFloats support_floats(supports);
  const double d = opts.num_itemsets;
  py::Ref nan(py::py_f64(std::numeric_limits<double>::quiet_NaN()));
  py::Ref cols(py::new_list(nm));
  for (std::size_t j = 0; j < nm; ++j) {
    py::Ref col(py::new_list(nr));
    const RuleMetric m = opts.requested[j];
    auto shared = [&](PyObject* o) {
      fill_column(col.p, t, [o](const RuleTable::Rule&) {
        Py_INCREF(o);
        return o;
      });
    };
    auto from_support = [&](auto source) {
      fill_column(col.p, t, [&](const RuleTable::Rule& rule) { return support_floats.get(source(rule)); });
    };
    if (m == RuleMetric::Support) {
      from_support([](const RuleTable::Rule& rule) { return rule.l; });
    } else if (support_only) {
      shared(nan.p);
    } else if (m == RuleMetric::AntecedentSupport) {
      from_support([](const RuleTable::Rule& rule) { return rule.b; });
    } else if (m == RuleMetric::ConsequentSupport) {
      from_support([](const RuleTable::Rule& rule) { return rule.c; });
    } else if (m == RuleMetric::Representativity) {
      py::Ref v(py::py_f64(d / d));
      shared(v.p);
    } else {
      py::FloatColumn floats;
      fill_column(col.p, t, [&](const RuleTable::Rule& rule) {
        PyObject* v = floats.get(rule_metric(m, supports[rule.l], supports[rule.b], supports[rule.c], d));
        if (!v) py::raise_pending();
        return v;
      });
    }
    py::list_set(cols.p, j, col.release());
  }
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
