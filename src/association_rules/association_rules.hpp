// Association rules (antecedent => consequent) from itemsets with known supports, scored with up
// to twelve interest metrics.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/guard.hpp"

namespace tolvex::association_rules {

enum class RuleMetric : std::uint8_t {
  AntecedentSupport = 0,
  ConsequentSupport = 1,
  Support = 2,
  Confidence = 3,
  Lift = 4,
  Representativity = 5,
  Leverage = 6,
  Conviction = 7,
  ZhangsMetric = 8,
  Jaccard = 9,
  Certainty = 10,
  Kulczynski = 11,
};
inline constexpr std::size_t kNumMetrics = 12;

// Exact, case-sensitive match of the metric names; ValueError "Unknown metric: '{}'" otherwise.
RuleMetric parse_rule_metric(std::string_view name);

// One metric of a rule: a = rule support, b = antecedent support, c = consequent support,
// d = number of itemsets (as a double).
double rule_metric(RuleMetric m, double a, double b, double c, double d);
// The requested metrics, in order.
std::vector<double> rule_metrics(std::span<const RuleMetric> requested, double a, double b, double c, double d);

// Itemsets as one flat buffer: itemset i is items[offsets[i] .. offsets[i+1]).
struct ItemsetList {
  std::span<const std::size_t> offsets;
  std::span<const std::uint32_t> items;
  std::size_t size() const { return offsets.empty() ? 0 : offsets.size() - 1; }
};

struct RuleOptions {
  double num_itemsets = 0;
  std::optional<RuleMetric> principal;  // nothing: support-only mode
  double min_threshold = 0;
  std::vector<RuleMetric> requested;
};

// The supports a rule's metrics are computed from: a = the rule's (its itemset's), b = the
// antecedent's, c = the consequent's (b and c unused in support-only mode).
struct RuleSupports {
  double a, b, c;
};

// Accepted rules in order, with the supports of each; the metric values are computed from them when
// the result is built (rule_value), so a rule costs 24 bytes here whatever is requested.
struct RuleTable {
  std::vector<std::size_t> antecedent_offsets{0};
  std::vector<std::uint32_t> antecedent_items;
  std::vector<std::size_t> consequent_offsets{0};
  std::vector<std::uint32_t> consequent_items;
  std::vector<RuleSupports> supports;
  std::size_t size() const { return antecedent_offsets.size() - 1; }
};

// Value of requested metric m for an accepted rule: rule_metric outside support-only mode; in
// support-only mode the rule's support for "support" and NaN for every other metric.
double rule_value(const RuleOptions& opts, const RuleSupports& s, RuleMetric m);

// Rough size of one rule once returned to Python (two lists of ints plus the metric floats) and
// held here; used to refuse results that cannot be held.
std::size_t rule_bytes(std::size_t antecedent_len, std::size_t consequent_len, std::size_t n_metrics);

// Rules of every itemset with at least two items, in itemset order, then antecedent size
// ascending, then antecedent positions in lexicographic order. Missing supports raise KeyError;
// a result larger than `budget` raises std::bad_alloc.
RuleTable generate_rules(const ItemsetList& itemsets, std::span<const double> supports, const RuleOptions& opts,
                         ResultBudget& budget, InterruptCheck& interrupt);

}  // namespace tolvex::association_rules
