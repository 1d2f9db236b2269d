#include "association_rules/association_rules.hpp"

#include <absl/hash/hash.h>
#include <absl/types/span.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <numeric>

#include "runtime/errors.hpp"

namespace tolvex::association_rules {

namespace {

constexpr std::array<std::string_view, kNumMetrics> kNames = {
    "antecedent support", "consequent support", "support",       "confidence", "lift",      "representativity",
    "leverage",           "conviction",         "zhangs_metric", "jaccard",    "certainty", "kulczynski"};

constexpr double kInf = std::numeric_limits<double>::infinity();

double confidence(double a, double b, double d) {
  const double den = b * d;
  return den == 0.0 ? kInf : (a * d) / den;
}

std::string bracketed(std::span<const std::uint32_t> items) {
  std::string s = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) s += ", ";
    s += std::to_string(items[i]);
  }
  return s + "]";
}

[[noreturn]] void missing_support(const char* side, std::span<const std::uint32_t> sorted_items) {
  raise(ErrKind::Key, str_cat("Missing support for ", side, " ", bracketed(sorted_items),
                              ". You are likely getting this error because the DataFrame is missing antecedent "
                              "and/or consequent information. You can try using the `support_only=True` option"));
}

// Sorts ascending; insertion sort for short ranges, where it is fastest.
template <class T, class Less>
void sort_short(T* first, T* last, Less less) {
  if (last - first > 20) {
    std::stable_sort(first, last, less);
    return;
  }
  for (T* i = first + (first != last); i < last; ++i) {
    T v = *i;
    T* j = i;
    for (; j > first && less(v, *(j - 1)); --j) *j = *(j - 1);
    *j = v;
  }
}

// Sorted copies of the itemsets (duplicates kept) mapped to their supports; a later itemset with
// the same sorted items replaces the earlier support.
//
// Open addressing with linear probing, laid out for lookups that mostly miss the cache: a slot is
// 8 bytes (24 bits of the key's hash and the offset of its record), and a record holds the key's
// length, its items and its support together, so a lookup usually touches one slot line and one
// record line.
class SupportMap {
 public:
  SupportMap(const ItemsetList& itemsets, std::span<const double> supports, std::size_t n) {
    std::size_t words = checked_mul(n, 3);
    for (std::size_t i = 0; i < n; ++i) {
      check_range(itemsets.offsets[i], itemsets.offsets[i + 1], itemsets.items.size());
      words = checked_add(words, itemsets.offsets[i + 1] - itemsets.offsets[i]);
    }
    if (words >= kOffsetLimit) panic_capacity_overflow();
    arena_.reserve(words);
    std::size_t cap = 16;
    while (cap < checked_mul(n, 2)) cap *= 2;
    slots_.assign(cap, 0);
    mask_ = cap - 1;
    std::vector<std::uint32_t> key;
    for (std::size_t i = 0; i < n; ++i) {
      const std::size_t b = itemsets.offsets[i], e = itemsets.offsets[i + 1];
      key.assign(itemsets.items.begin() + static_cast<std::ptrdiff_t>(b),
                 itemsets.items.begin() + static_cast<std::ptrdiff_t>(e));
      sort_short(key.data(), key.data() + key.size(), std::less<std::uint32_t>());
      insert_or_assign(key, supports[i]);
    }
  }

  // The support of a sorted key, if present.
  bool find(const std::vector<std::uint32_t>& key, double& support) const {
    const std::uint64_t h = hash(key);
    for (std::size_t i = h & mask_;; i = (i + 1) & mask_) {
      const std::uint64_t slot = slots_[i];
      if (slot == 0) return false;
      if ((slot >> kOffsetBits) == (h >> kOffsetBits)) {
        const std::uint32_t* rec = arena_.data() + ((slot & (kOffsetLimit - 1)) - 1);
        if (matches(rec, key)) {
          std::memcpy(&support, rec + 1 + key.size(), sizeof support);
          return true;
        }
      }
    }
  }

 private:
  static constexpr unsigned kOffsetBits = 40;
  static constexpr std::uint64_t kOffsetLimit = std::uint64_t{1} << kOffsetBits;

  static std::uint64_t hash(const std::vector<std::uint32_t>& key) {
    return absl::Hash<absl::Span<const std::uint32_t>>{}(absl::Span<const std::uint32_t>(key.data(), key.size()));
  }
  static bool matches(const std::uint32_t* rec, const std::vector<std::uint32_t>& key) {
    if (rec[0] != key.size()) return false;
    for (std::size_t j = 0; j < key.size(); ++j)
      if (rec[1 + j] != key[j]) return false;
    return true;
  }

  void insert_or_assign(const std::vector<std::uint32_t>& key, double support) {
    const std::uint64_t h = hash(key);
    std::size_t i = h & mask_;
    for (;; i = (i + 1) & mask_) {
      const std::uint64_t slot = slots_[i];
      if (slot == 0) break;
      if ((slot >> kOffsetBits) == (h >> kOffsetBits)) {
        std::uint32_t* rec = arena_.data() + ((slot & (kOffsetLimit - 1)) - 1);
        if (matches(rec, key)) {
          std::memcpy(rec + 1 + key.size(), &support, sizeof support);
          return;
        }
      }
    }
    const std::uint64_t off = arena_.size();
    arena_.push_back(static_cast<std::uint32_t>(key.size()));
    arena_.insert(arena_.end(), key.begin(), key.end());
    std::uint32_t bits[2];
    std::memcpy(bits, &support, sizeof support);
    arena_.insert(arena_.end(), bits, bits + 2);
    slots_[i] = ((h >> kOffsetBits) << kOffsetBits) | (off + 1);
  }

  std::vector<std::uint32_t> arena_;  // records: length, items, support (two words)
  std::vector<std::uint64_t> slots_;  // 0: empty; else hash bits above 40 | (record offset + 1)
  std::size_t mask_ = 0;
};

// Per-itemset view of the positions: each position's rank in value order (ties by position) and the
// class of equal values it belongs to, so that the sorted antecedent and consequent keys and the
// consequent in itemset order come out of one pass over the positions each.
struct ItemsetLayout {
  std::vector<std::uint32_t> sorted_vals;  // values in ascending order
  std::vector<std::size_t> rank_of_pos;
  std::vector<std::size_t> cls_of_pos;
  std::vector<std::size_t> cls_of_rank;
  std::vector<std::uint64_t> rank_mark;  // == stamp: the rank is in the antecedent
  std::vector<std::uint64_t> cls_mark;   // == stamp: the value is in the antecedent
  std::vector<std::size_t> order;
  std::size_t n_classes = 0;

  bool distinct(std::size_t m) const { return n_classes == m; }

  void build(std::span<const std::uint32_t> s) {
    const std::size_t m = s.size();
    order.resize(m);
    std::iota(order.begin(), order.end(), std::size_t{0});
    sort_short(order.data(), order.data() + m, [&](std::size_t x, std::size_t y) { return s[x] < s[y]; });
    sorted_vals.resize(m);
    rank_of_pos.resize(m);
    cls_of_pos.resize(m);
    cls_of_rank.resize(m);
    std::size_t cls = 0;
    for (std::size_t r = 0; r < m; ++r) {
      const std::size_t p = order[r];
      if (r > 0 && s[p] != sorted_vals[r - 1]) ++cls;
      sorted_vals[r] = s[p];
      rank_of_pos[p] = r;
      cls_of_pos[p] = cls;
      cls_of_rank[r] = cls;
    }
    n_classes = m ? cls + 1 : 0;
    // stale marks hold smaller stamps than any later one, so only growth needs zeroing
    if (rank_mark.size() < m) {
      rank_mark.resize(m, 0);
      cls_mark.resize(m, 0);
    }
  }
};

// Supports already looked up for subsets of the current itemset, indexed by the subset's positions
// as a bit set. Only for itemsets of at most kMaxItems distinct items, where the consequent of an
// antecedent is the complementary set of positions and every subset is looked up twice, once as an
// antecedent and once as a consequent.
class SubsetMemo {
 public:
  static constexpr std::size_t kMaxItems = 16;
  void start(std::size_t m) {
    const std::size_t need = std::size_t{1} << m;
    if (value_.size() < need) {
      value_.resize(need);
      stamp_.resize(need, 0);
    }
    ++cur_;
  }
  const double* get(std::uint32_t mask) const { return stamp_[mask] == cur_ ? &value_[mask] : nullptr; }
  void put(std::uint32_t mask, double v) {
    stamp_[mask] = cur_;
    value_[mask] = v;
  }

 private:
  std::vector<double> value_;
  std::vector<std::uint64_t> stamp_;
  std::uint64_t cur_ = 0;
};

}  // namespace

RuleMetric parse_rule_metric(std::string_view name) {
  for (std::size_t i = 0; i < kNumMetrics; ++i)
    if (kNames[i] == name) return static_cast<RuleMetric>(i);
  raise_value_error(str_cat("Unknown metric: '", name, "'"));
}

double rule_metric(RuleMetric m, double a, double b, double c, double d) {
  switch (m) {
    case RuleMetric::AntecedentSupport: return b;
    case RuleMetric::ConsequentSupport: return c;
    case RuleMetric::Support: return a;
    case RuleMetric::Confidence: return confidence(a, b, d);
    case RuleMetric::Lift: {
      const double conf = confidence(a, b, d);
      return c == 0.0 ? kInf : conf / c;
    }
    case RuleMetric::Representativity: return d / d;
    case RuleMetric::Leverage: return a - b * c;
    case RuleMetric::Conviction: {
      const double conf = confidence(a, b, d);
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
      const double conf = confidence(a, b, d);
      const double den = 1.0 - c;
      return den == 0.0 ? 0.0 : (conf - c) / den;
    }
    case RuleMetric::Kulczynski: {
      const double conf = confidence(a, b, d);
      const double den = c * d;
      const double r = den == 0.0 ? kInf : (a * d) / den;
      return (r + conf) * 0.5;
    }
  }
  panic_index(kNumMetrics, static_cast<std::size_t>(m));
}

std::vector<double> rule_metrics(std::span<const RuleMetric> requested, double a, double b, double c, double d) {
  std::vector<double> out;
  out.reserve(requested.size());
  for (RuleMetric m : requested) out.push_back(rule_metric(m, a, b, c, d));
  return out;
}

double rule_value(const RuleOptions& opts, const RuleSupports& s, RuleMetric m) {
  if (!opts.principal) return m == RuleMetric::Support ? s.a : std::numeric_limits<double>::quiet_NaN();
  return rule_metric(m, s.a, s.b, s.c, opts.num_itemsets);
}

std::size_t rule_bytes(std::size_t antecedent_len, std::size_t consequent_len, std::size_t n_metrics) {
  // two Python lists (header + pointer per item), a float object and pointer per metric, and the
  // flat copy kept here until the lists are built
  const std::size_t items = antecedent_len + consequent_len;
  return 2 * 72 + 16 + sizeof(RuleSupports) + 12 * items + 32 * n_metrics;
}

RuleTable generate_rules(const ItemsetList& itemsets, std::span<const double> supports, const RuleOptions& opts,
                         ResultBudget& budget, InterruptCheck& interrupt) {
  const std::size_t n = std::min(itemsets.size(), supports.size());
  const bool support_only = !opts.principal.has_value();
  const std::size_t nm = opts.requested.size();
  const double d = opts.num_itemsets;
  const double thr = opts.min_threshold;
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

  std::optional<SupportMap> map;
  if (!support_only) map.emplace(itemsets, supports, n);


  RuleTable out;
  ItemsetLayout lay;
  std::vector<std::size_t> p;
  std::vector<std::uint32_t> akey, ckey;
  std::uint64_t stamp = 0;
  SubsetMemo memo;

  for (std::size_t l = 0; l < n; ++l) {
    const std::size_t b0 = itemsets.offsets[l], e0 = itemsets.offsets[l + 1];
    check_range(b0, e0, itemsets.items.size());
    const std::span<const std::uint32_t> S = itemsets.items.subspan(b0, e0 - b0);
    const std::size_t m = S.size();
    if (m < 2) continue;
    const double s = supports[l];

    if (support_only) {
      // every candidate of the itemset is accepted or rejected together; 2^m - 2 of them
      if (!(s >= thr)) continue;
      if (m >= 64 || !budget.fits((std::size_t{1} << m) - 2, rule_bytes(1, 0, nm))) throw std::bad_alloc();
    }

    lay.build(S);
    const bool use_memo = !support_only && m <= SubsetMemo::kMaxItems && lay.distinct(m);
    const std::uint32_t full = use_memo ? static_cast<std::uint32_t>((std::size_t{1} << m) - 1) : 0;
    if (use_memo) memo.start(m);
    for (std::size_t k = 1; k < m; ++k) {
      p.resize(k);
      std::iota(p.begin(), p.end(), std::size_t{0});
      while (true) {
        interrupt.tick();
        // membership of the antecedent: a bit set of positions when the items are distinct,
        // otherwise marks on the ranks and on the classes of equal values
        std::uint32_t amask = 0;
        if (use_memo) {
          for (std::size_t i = 0; i < k; ++i) amask |= std::uint32_t{1} << p[i];
        } else {
          ++stamp;
          for (std::size_t i = 0; i < k; ++i) {
            lay.rank_mark[lay.rank_of_pos[p[i]]] = stamp;
            lay.cls_mark[lay.cls_of_pos[p[i]]] = stamp;
          }
        }
        auto antecedent_rank = [&](std::size_t r) {
          return use_memo ? (amask >> lay.order[r] & 1u) != 0 : lay.rank_mark[r] == stamp;
        };
        auto consequent_rank = [&](std::size_t r) {
          return use_memo ? (amask >> lay.order[r] & 1u) == 0 : lay.cls_mark[lay.cls_of_rank[r]] != stamp;
        };
        auto consequent_pos = [&](std::size_t j) {
          return use_memo ? (amask >> j & 1u) == 0 : lay.cls_mark[lay.cls_of_pos[j]] != stamp;
        };

        bool accept = true;
        RuleSupports sup{s, kNaN, kNaN};
        if (!support_only) {
          if (const double* hit = use_memo ? memo.get(amask) : nullptr) {
            sup.b = *hit;
          } else {
            akey.clear();
            for (std::size_t r = 0; r < m; ++r)
              if (antecedent_rank(r)) akey.push_back(lay.sorted_vals[r]);
            if (!map->find(akey, sup.b)) missing_support("antecedent", akey);
            if (use_memo) memo.put(amask, sup.b);
          }
          const std::uint32_t cmask = full ^ amask;
          if (const double* hit = use_memo ? memo.get(cmask) : nullptr) {
            sup.c = *hit;
          } else {
            ckey.clear();
            for (std::size_t r = 0; r < m; ++r)
              if (consequent_rank(r)) ckey.push_back(lay.sorted_vals[r]);
            if (!map->find(ckey, sup.c)) missing_support("consequent", ckey);
            if (use_memo) memo.put(cmask, sup.c);
          }
          accept = rule_metric(*opts.principal, s, sup.b, sup.c, d) >= thr;
        }
        if (accept) {
          for (std::size_t i = 0; i < k; ++i) out.antecedent_items.push_back(S[p[i]]);
          out.antecedent_offsets.push_back(out.antecedent_items.size());
          std::size_t lc = 0;
          for (std::size_t j = 0; j < m; ++j)
            if (consequent_pos(j)) {
              out.consequent_items.push_back(S[j]);
              ++lc;
            }
          out.consequent_offsets.push_back(out.consequent_items.size());
          out.supports.push_back(sup);
          budget.charge(rule_bytes(k, lc, nm));
        }
        // next k-combination of 0..m-1 in lexicographic order
        std::size_t i = k;
        while (i > 0 && p[i - 1] == m - k + (i - 1)) --i;
        if (i == 0) break;
        ++p[i - 1];
        for (std::size_t j = i; j < k; ++j) p[j] = p[j - 1] + 1;
      }
    }
  }
  return out;
}

}  // namespace tolvex::association_rules
