// Association rules (antecedent => consequent) from itemsets with known supports, scored with up
// to twelve interest metrics.
#pragma once
#include <cstddef>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/errors.hpp"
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
inline double rule_metric(RuleMetric m, double a, double b, double c, double d) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  const auto confidence = [a, b, d] {
    const double den = b * d;
    return den == 0.0 ? kInf : (a * d) / den;
  };
  switch (m) {
    case RuleMetric::AntecedentSupport: return b;
    case RuleMetric::ConsequentSupport: return c;
    case RuleMetric::Support: return a;
    case RuleMetric::Confidence: return confidence();
    case RuleMetric::Lift: {
      const double conf = confidence();
      return c == 0.0 ? kInf : conf / c;
    }
    case RuleMetric::Representativity: return d / d;
    case RuleMetric::Leverage: return a - b * c;
    case RuleMetric::Conviction: {
      const double conf = confidence();
      if (conf >= 1.0) return kInf;
      return (1.0 - c) / (1.0 - conf);
    }
    case RuleMetric::ZhangsMetric: {
      const double x = (1.0 - b) * a;
      const double y = (c - a) * b;
      const double z = std::isnan(x) ? y : (y > x ? y : x);
      if (z == 0.0) return 0.0;
      return (a - b * c) / z;
    }
    case RuleMetric::Jaccard: {
      const double j = (b + c) - a;
      return j == 0.0 ? 0.0 : a / j;
    }
    case RuleMetric::Certainty: {
      const double conf = confidence();
      const double den = 1.0 - c;
      return den == 0.0 ? 0.0 : (conf - c) / den;
    }
    case RuleMetric::Kulczynski: {
      const double conf = confidence();
      const double den = c * d;
      const double r = den == 0.0 ? kInf : (a * d) / den;
      return (r + conf) * 0.5;
    }
  }
  panic_index(kNumMetrics, static_cast<std::size_t>(m));
}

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

// Where the antecedent's and the consequent's supports of a rule came from: the positions of the
// itemsets whose supports the support map holds for them (kNone in support-only mode, where
// nothing is looked up). The rule's own support is that of its itemset.
struct RuleSources {
  static constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  std::size_t b, c;
};

// Receives the accepted rules in rule order. Positions index the rule's itemset l.
class RuleSink {
 public:
  // Antecedent and consequent positions, each ascending.
  virtual void rule(std::size_t l, std::span<const std::size_t> antecedent, std::span<const std::size_t> consequent,
                    const RuleSources& sources) = 0;
  // A rule of an itemset of distinct items (at most 32): the antecedent holds the positions of the
  // bits set in `antecedent`, the consequent all other positions.
  virtual void rule_by_mask(std::size_t l, std::uint32_t antecedent, const RuleSources& sources) = 0;

 protected:
  ~RuleSink() = default;
};

// Rough size of one rule once returned to Python (two lists of ints plus the metric floats) and
// held here; used to refuse results that cannot be held.
std::size_t rule_bytes(std::size_t antecedent_len, std::size_t consequent_len, std::size_t n_metrics);

// Rules of every itemset with at least two items, in itemset order, then antecedent size
// ascending, then antecedent positions in lexicographic order, handed to `sink` as they are
// accepted. Missing supports raise KeyError; a result larger than `budget` raises MemoryError.
void generate_rules(const ItemsetList& itemsets, std::span<const double> supports, const RuleOptions& opts,
                    RuleSink& sink, ResultBudget& budget, InterruptCheck& interrupt);

// Candidate rules of the first n itemsets (2^m - 2 for m items, counted as 2^40 from 40 items on).
std::uint64_t rule_candidates(const ItemsetList& itemsets, std::size_t n);

// The same rules generated on the pool: the itemsets are cut into sinks.size() consecutive blocks of
// about equal candidate counts, block b's rules go to sinks[b] (in rule order within the block), and
// the outcome is that of generating the blocks one after another: the failure (missing support, or
// a result beyond the budget) of the first block that fails is raised, and the budget is charged for
// every block before it. No Python here: runs without the interpreter lock; a call being stopped
// (cancel.hpp) stops every block at its next few thousand candidates.
void generate_rules(const ItemsetList& itemsets, std::span<const double> supports, const RuleOptions& opts,
                    std::span<RuleSink* const> sinks, ResultBudget& budget);

}  // namespace tolvex::association_rules
