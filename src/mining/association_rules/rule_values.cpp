#include "mining/association_rules/rule_values.hpp"

#include <limits>

#include "runtime/errors.hpp"

namespace tolvex::association_rules {

DenseIds::DenseIds(std::size_t expected) {
  std::size_t cap = 16;
  while (cap < 2 * expected) cap *= 2;
  slots_.resize(cap);
  mask_ = cap - 1;
}

void DenseIds::grow() {
  if (size_ >= UINT32_MAX / 2) panic_capacity_overflow();
  std::vector<Slot> old(checked_mul(slots_.size(), 2));
  old.swap(slots_);
  mask_ = slots_.size() - 1;
  for (const Slot& s : old) {
    if (s.id_plus_1 == 0) continue;
    std::size_t pos = mix(s.key) & mask_;
    while (slots_[pos].id_plus_1 != 0) pos = (pos + 1) & mask_;
    slots_[pos] = s;
  }
}

RuleValues::RuleValues(std::span<const double> supports, double d, std::span<const RuleMetric> requested,
                       bool support_only)
    : supports_(supports),
      d_(d),
      requested_(requested.begin(), requested.end()),
      support_only_(support_only),
      support_id_of_pos_(supports.size(), kNoId) {}

std::uint32_t RuleValues::new_triple(std::uint32_t sa, std::uint32_t sb, std::uint32_t sc) {
  if (triples_.size() >= UINT32_MAX) panic_capacity_overflow();
  triples_.push_back({sa, sb, sc});
  return static_cast<std::uint32_t>(triples_.size() - 1);
}

void RuleValues::unpack() {
  packed_ = false;
  triple_ids_ = DenseIds();
}

void RuleValues::finish() {
  const std::size_t nt = triples_.size();
  values_ = support_values_;
  const auto nan_id = static_cast<std::uint32_t>(values_.size());
  values_.push_back(std::numeric_limits<double>::quiet_NaN());
  const auto rep_id = static_cast<std::uint32_t>(values_.size());
  values_.push_back(d_ / d_);

  kinds_.assign(kNumMetrics, Kind{});
  std::vector<bool> made(kNumMetrics, false);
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
      kind.is_constant = true;
      kind.constant = nan_id;
    } else if (m == RuleMetric::AntecedentSupport) {
      by_support([](const Triple& x) { return x.b; });
    } else if (m == RuleMetric::ConsequentSupport) {
      by_support([](const Triple& x) { return x.c; });
    } else if (m == RuleMetric::Representativity) {
      kind.is_constant = true;
      kind.constant = rep_id;
    } else if (m == RuleMetric::Confidence) {
      // depends on the rule's and the antecedent's supports only: one value per distinct pair
      kind.of_triple.resize(nt);
      DenseIds pairs(std::min<std::size_t>(nt, 1u << 12));
      const std::size_t base = values_.size();
      for (std::size_t t = 0; t < nt; ++t) {
        const Triple& x = triples_[t];
        const std::uint32_t id = pairs.id(x.a | (std::uint64_t{x.b} << 32));
        if (base + id == values_.size())
          values_.push_back(rule_metric(m, support_values_[x.a], support_values_[x.b], 0.0, d_));
        kind.of_triple[t] = static_cast<std::uint32_t>(base + id);
      }
    } else {
      // one value per triple (values of these metrics rarely repeat across triples)
      kind.offset = static_cast<std::uint32_t>(values_.size());
      kind.is_offset = true;
      for (const Triple& x : triples_)
        values_.push_back(rule_metric(m, support_values_[x.a], support_values_[x.b], support_values_[x.c], d_));
    }
  }
  if (values_.size() > UINT32_MAX) panic_capacity_overflow();

  // slots per value: the rules of each triple, once per column naming the metric
  std::vector<std::size_t> rules_of_triple(nt, 0);
  for (std::uint32_t t : triple_of_rule_) ++rules_of_triple[t];
  uses_.assign(values_.size(), 0);
  kind_of_column_.clear();
  for (RuleMetric m : requested_) {
    const Kind& kind = kinds_[static_cast<std::size_t>(m)];
    kind_of_column_.push_back(static_cast<std::size_t>(m));
    if (kind.is_constant) {
      uses_[kind.constant] += triple_of_rule_.size();
    } else if (kind.is_offset) {
      for (std::size_t t = 0; t < nt; ++t) uses_[kind.offset + t] += rules_of_triple[t];
    } else {
      for (std::size_t t = 0; t < nt; ++t) uses_[kind.of_triple[t]] += rules_of_triple[t];
    }
  }
}

RuleValues::Column RuleValues::column(std::size_t j) const {
  const Kind& kind = kinds_[kind_of_column_[j]];
  if (kind.is_constant) return {Column::kConstant, kind.constant, {}};
  if (kind.is_offset) return {Column::kOffset, kind.offset, {}};
  return {Column::kMapped, 0, kind.of_triple};
}

}  // namespace tolvex::association_rules
