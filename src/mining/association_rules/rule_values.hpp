// The values of a rule result's metric columns, listed with the number of column slots that hold
// each: whoever builds the result makes one object per listed value and shares it across those
// slots.
//
// A rule's values follow from three supports (its own, its antecedent's, its consequent's) and
// num_itemsets, so rules with the same three support values have the same value in every column:
// the values are computed once per distinct support triple (confidence, which needs two of them,
// once per distinct pair; the supports themselves once per distinct support).
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <vector>

#include "mining/association_rules/association_rules.hpp"

namespace tolvex::association_rules {

// Dense ids (0, 1, 2, ... in order of first appearance) of 64-bit keys: open addressing with
// linear probing over a mixed hash, grown at half load.
class DenseIds {
 public:
  explicit DenseIds(std::size_t expected = 0);
  std::uint32_t id(std::uint64_t key) {
    for (std::size_t pos = mix(key) & mask_;; pos = (pos + 1) & mask_) {
      Slot& s = slots_[pos];
      if (s.id_plus_1 == 0) {
        if (2 * (size_ + 1) > slots_.size()) {
          grow();
          return id(key);
        }
        s = {key, static_cast<std::uint32_t>(++size_)};
        return s.id_plus_1 - 1;
      }
      if (s.key == key) return s.id_plus_1 - 1;
    }
  }
  void prefetch(std::uint64_t key) const { __builtin_prefetch(&slots_[mix(key) & mask_]); }
  std::size_t size() const { return size_; }

 private:
  struct Slot {
    std::uint64_t key = 0;
    std::uint32_t id_plus_1 = 0;  // 0: empty
  };
  static std::uint64_t mix(std::uint64_t k) {
    k ^= k >> 32;
    k *= 0xd6e8feb86659fd93ull;
    k ^= k >> 32;
    k *= 0xd6e8feb86659fd93ull;
    return k ^ (k >> 32);
  }
  void grow();
  std::vector<Slot> slots_;
  std::size_t mask_ = 0, size_ = 0;
};

class RuleValues {
 public:
  // supports: the itemsets' supports; d: num_itemsets as a double; requested: the columns;
  // expected_rules: how many rules will be added (a hint).
  RuleValues(std::span<const double> supports, double d, std::span<const RuleMetric> requested, bool support_only,
             std::size_t expected_rules);

  // Adds the next rule: the positions of the itemsets whose supports are its own (l), its
  // antecedent's (b) and its consequent's (c); b and c are ignored in support-only mode.
  void add(std::uint32_t l, std::uint32_t b, std::uint32_t c) {
    rule_supports_.push_back({support_id(l), support_only_ ? 0 : support_id(b), support_only_ ? 0 : support_id(c)});
  }

  // After the last rule: finds the distinct triples, computes the columns' values (on the pool)
  // and their use counts. No Python here: may run without the interpreter lock.
  void finish();

  std::size_t rules() const { return triple_of_rule_.size(); }
  std::size_t num_values() const { return head_ + tail_columns_.size() * nt_; }
  // f(v, value, uses) for every value v in order, uses being the column slots holding it (0 for
  // values no column holds).
  template <class F>
  void each_value(F&& f) const {
    for (std::size_t v = 0; v < head_; ++v) f(v, values_[v], uses_[v]);
    for (std::size_t i = 0; i < tail_columns_.size(); ++i)
      for (std::size_t t = 0; t < nt_; ++t)
        f(head_ + i * nt_ + t, tail_[i * nt_ + t], std::size_t{rules_of_triple_[t]} * tail_columns_[i]);
  }

  // Column j: rule r holds value `value` (kConstant), `value + triple(r)` (kOffset) or
  // `of_triple[triple(r)]` (kMapped).
  struct Column {
    enum Shape { kConstant, kOffset, kMapped } shape;
    std::uint32_t value;
    std::span<const std::uint32_t> of_triple;
  };
  Column column(std::size_t j) const;
  std::span<const std::uint32_t> triples_of_rules() const { return triple_of_rule_; }

 private:
  struct Triple {
    std::uint32_t a, b, c;  // support ids
  };
  std::uint32_t support_id(std::uint32_t pos) {
    std::uint32_t& s = support_id_of_pos_[pos];
    if (s == kNoId) {
      std::uint64_t bits;
      std::memcpy(&bits, &supports_[pos], sizeof bits);
      s = support_ids_.id(bits);
      if (s == support_values_.size()) support_values_.push_back(supports_[pos]);
    }
    return s;
  }
  void find_triples();

  static constexpr std::uint32_t kNoId = UINT32_MAX;
  std::span<const double> supports_;
  double d_;
  std::vector<RuleMetric> requested_;
  bool support_only_;

  std::vector<std::uint32_t> support_id_of_pos_;
  DenseIds support_ids_;
  std::vector<double> support_values_;
  std::vector<Triple> rule_supports_;  // per rule, until finish()
  std::vector<Triple> triples_;        // distinct, in order of first appearance
  std::vector<std::uint32_t> triple_of_rule_;

  // values: the support values first (value id = support id), then NaN and d / d, then the
  // confidences (values_, uses_: the head); then per metric with a value per triple, nt_ values
  // (tail_), each held by the triple's rules once per column naming the metric
  std::vector<double> values_;
  std::vector<std::size_t> uses_;
  std::size_t head_ = 0, nt_ = 0;
  std::unique_ptr<double[]> tail_;
  std::vector<std::size_t> tail_columns_;
  std::vector<std::uint32_t> rules_of_triple_;
  struct Kind {
    Column::Shape shape = Column::kMapped;
    std::uint32_t value = 0;
    std::size_t tail = 0;  // kOffset: which metric of the tail
    std::vector<std::uint32_t> of_triple;
  };
  std::vector<Kind> kinds_;  // by metric index
  std::vector<std::size_t> kind_of_column_;
};

}  // namespace tolvex::association_rules
