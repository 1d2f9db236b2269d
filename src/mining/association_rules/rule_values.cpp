/*
 * Interns each rule's supports as dense ids, groups rules by their support triple and derives
 * every metric column's distinct values with their slot counts. add interns supports through
 * DenseIds. finish then dedups triples and builds the head of shared values (supports, NaN, d / d,
 * confidences) and a tail of per-triple values computed on the pool, then counts each value's
 * uses. finish must follow the last add and precede column and each_value.
 */
#include "mining/association_rules/rule_values.hpp"

#include <limits>

#include "runtime/errors.hpp"
#include "runtime/pool.hpp"

namespace tolvex::association_rules {

// Picks the smallest power of two, at least 16, that reaches twice expected, so the table starts
// at most half full; expected 20 gives 16, 32, 64. mask_ then replaces a modulo.
DenseIds::DenseIds(std::size_t expected) {
  std::size_t cap = 16;
  while (cap < 2 * expected) cap *= 2;
  slots_.resize(cap);
  mask_ = cap - 1;
}

void DenseIds::grow() {
  // Ids live in 32-bit id_plus_1.
  if (size_ >= UINT32_MAX / 2) panic_capacity_overflow();
  // After the swap, old holds the previous slots and slots_ an empty table twice as large.
  std::vector<Slot> old(checked_mul(slots_.size(), 2));
  old.swap(slots_);
  mask_ = slots_.size() - 1;
  constexpr std::size_t kAhead = 16;  // the new slots are mostly missed in cache
  for (std::size_t i = 0; i < old.size(); ++i) {
    // Prefetches under the new mask_, which is already set.
    if (i + kAhead < old.size() && old[i + kAhead].id_plus_1 != 0) prefetch(old[i + kAhead].key);
    const Slot& s = old[i];
    if (s.id_plus_1 == 0) continue;
    // Keys in old are distinct, so reinsertion only probes for an empty slot, and each entry keeps
    // its id.
    std::size_t pos = mix(s.key) & mask_;
    while (slots_[pos].id_plus_1 != 0) pos = (pos + 1) & mask_;
    slots_[pos] = s;
  }
}

RuleValues::RuleValues(std::span<const double> supports, double d, std::span<const RuleMetric> requested,
                       bool support_only, std::size_t expected_rules)
    : supports_(supports),
      d_(d),
      requested_(requested.begin(), requested.end()),
      support_only_(support_only),
      support_id_of_pos_(supports.size(), kNoId) {
  rule_supports_.reserve(expected_rules);
}

void RuleValues::find_triples() {
  const std::size_t nr = rule_supports_.size();
  triple_of_rule_.resize(nr);
  // A key packs three 21-bit ids; with more distinct supports they could not fit, so dedup is
  // skipped and triple ids equal rule indices.
  if (support_values_.size() > (std::size_t{1} << 21)) {
    // too many support values to pack a triple in one key: every rule has a triple of its own
    triples_ = std::move(rule_supports_);
    for (std::size_t r = 0; r < nr; ++r) triple_of_rule_[r] = static_cast<std::uint32_t>(r);
    return;
  }
  // With a=1, b=2, c=3 the key is 1 + 2·2^21 + 3·2^42.
  auto key = [](const Triple& x) { return x.a | (std::uint64_t{x.b} << 21) | (std::uint64_t{x.c} << 42); };
  // the table is mostly missed in cache: each lookup's slot is prefetched well ahead
  constexpr std::size_t kAhead = 16;
  DenseIds ids(nr / 8);
  for (std::size_t r = 0; r < nr; ++r) {
    if (r + kAhead < nr) ids.prefetch(key(rule_supports_[r + kAhead]));
    const std::uint32_t t = ids.id(key(rule_supports_[r]));
    // DenseIds hands out ids in first-appearance order, so a new key's id equals triples_.size()
    // and triples_ stays indexed by id.
    if (t == triples_.size()) triples_.push_back(rule_supports_[r]);
    triple_of_rule_[r] = t;
  }
  // Frees the per-rule triples; no add may follow.
  rule_supports_ = {};
}

void RuleValues::finish() {
  if (rule_supports_.size() > UINT32_MAX) panic_capacity_overflow();
  find_triples();
  const std::size_t nt = triples_.size();
  // Copying the supports first makes a support's value id equal its support id.
  values_ = support_values_;
  const auto nan_id = static_cast<std::uint32_t>(values_.size());
  values_.push_back(std::numeric_limits<double>::quiet_NaN());
  const auto rep_id = static_cast<std::uint32_t>(values_.size());
  // This is 1 for any nonzero finite d, NaN when d is 0.
  values_.push_back(d_ / d_);

  // each metric's kind once; the values of the per-triple metrics are computed together below
  kinds_.assign(kNumMetrics, Kind{});
  // A metric named by several columns gets one Kind, which those columns share.
  std::vector<bool> made(kNumMetrics, false);
  std::vector<RuleMetric> per_triple;
  for (RuleMetric m : requested_) {
    const auto k = static_cast<std::size_t>(m);
    if (made[k]) continue;
    made[k] = true;
    Kind& kind = kinds_[k];
    auto by_support = [&](auto component) {
      kind.of_triple.resize(nt);
      for (std::size_t t = 0; t < nt; ++t) kind.of_triple[t] = component(triples_[t]);
    };
    if (m == RuleMetric::Support) {
      by_support([](const Triple& x) { return x.a; });
    } else if (support_only_) {
      kind.shape = Column::kConstant;
      kind.value = nan_id;
    } else if (m == RuleMetric::AntecedentSupport) {
      by_support([](const Triple& x) { return x.b; });
    } else if (m == RuleMetric::ConsequentSupport) {
      by_support([](const Triple& x) { return x.c; });
    } else if (m == RuleMetric::Representativity) {
      kind.shape = Column::kConstant;
      kind.value = rep_id;
    } else if (m == RuleMetric::Confidence) {
      // depends on the rule's and the antecedent's supports only: one value per distinct pair
      kind.of_triple.resize(nt);
      DenseIds pairs(std::min<std::size_t>(nt, 1u << 12));
      const std::size_t base = values_.size();
      for (std::size_t t = 0; t < nt; ++t) {
        const Triple& x = triples_[t];
        const std::uint32_t id = pairs.id(x.a | (std::uint64_t{x.b} << 32));
        // A new pair's id lands exactly at the end of values_, so its confidence is appended once;
        // the consequent support is unused and passed as 0.
        if (base + id == values_.size())
          values_.push_back(rule_metric(m, support_values_[x.a], support_values_[x.b], 0.0, d_));
        kind.of_triple[t] = static_cast<std::uint32_t>(base + id);
      }
    } else {
      // one value per triple (values of these metrics rarely repeat across triples)
      kind.shape = Column::kOffset;
      per_triple.push_back(m);
    }
  }
  head_ = values_.size();
  nt_ = nt;
  const std::size_t tail = checked_mul(per_triple.size(), nt);
  // All value ids must fit in 32 bits.
  if (checked_add(head_, tail) > UINT32_MAX) panic_capacity_overflow();
  tail_.reset(new double[tail]);  // each value written once below
  for (std::size_t i = 0; i < per_triple.size(); ++i) {
    Kind& kind = kinds_[static_cast<std::size_t>(per_triple[i])];
    kind.value = static_cast<std::uint32_t>(head_ + i * nt);
    kind.tail = i;
  }
  // Each range writes only its own triples' entries.
  pool::for_ranges(nt, 4096, [&](std::size_t lo, std::size_t hi) {
    for (std::size_t i = 0; i < per_triple.size(); ++i) {
      const RuleMetric m = per_triple[i];
      double* out = tail_.get() + i * nt;
      for (std::size_t t = lo; t < hi; ++t) {
        const Triple& x = triples_[t];
        out[t] = rule_metric(m, support_values_[x.a], support_values_[x.b], support_values_[x.c], d_);
      }
    }
  });

  // slots per value: the rules of each triple, once per column naming the metric (for the
  // per-triple values: counted when they are listed)
  rules_of_triple_.assign(nt, 0);
  for (std::uint32_t t : triple_of_rule_) ++rules_of_triple_[t];
  uses_.assign(head_, 0);
  tail_columns_.assign(per_triple.size(), 0);
  kind_of_column_.clear();
  for (RuleMetric m : requested_) {
    const Kind& kind = kinds_[static_cast<std::size_t>(m)];
    kind_of_column_.push_back(static_cast<std::size_t>(m));
    if (kind.shape == Column::kConstant) {
      // Every rule's slot in the column holds it.
      uses_[kind.value] += triple_of_rule_.size();
    } else if (kind.shape == Column::kOffset) {
      // Only columns are counted; each_value multiplies by the triple's rule count.
      ++tail_columns_[kind.tail];
    } else {
      // Two triples mapping to one support id with 3 and 5 rules add 8 uses to that value.
      for (std::size_t t = 0; t < nt; ++t) uses_[kind.of_triple[t]] += rules_of_triple_[t];
    }
  }
}

RuleValues::Column RuleValues::column(std::size_t j) const {
  const Kind& kind = kinds_[kind_of_column_[j]];
  // of_triple is a view into the Kind, valid while this object lives.
  return {kind.shape, kind.value, kind.of_triple};
}

}  // namespace tolvex::association_rules
