#include "mining/association_rules/association_rules.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <numeric>
#include <utility>

#include "runtime/cancel.hpp"
#include "runtime/errors.hpp"
#include "runtime/hash_map.hpp"
#include "runtime/pool.hpp"

namespace tolvex::association_rules {

namespace {

constexpr std::array<std::string_view, kNumMetrics> kNames = {
    "antecedent support", "consequent support", "support",       "confidence", "lift",      "representativity",
    "leverage",           "conviction",         "zhangs_metric", "jaccard",    "certainty", "kulczynski"};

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
    // an itemset of millions of items: a stop check every 2^16 comparisons (the same comparisons)
    cancel::stable_sort_checked(first, last, less);
    return;
  }
  for (T* i = first + (first != last); i < last; ++i) {
    T v = *i;
    T* j = i;
    for (; j > first && less(v, *(j - 1)); --j) *j = *(j - 1);
    *j = v;
  }
}

// Hash of a multiset of items: the sum of a per-process keyed mix of each item, so it does not
// depend on the order of the items and the hash of any subset of an itemset follows from a smaller
// subset's by one addition.
const std::uint64_t kItemSeed = hashing::hash64(0x243F6A8885A308D3ull, hashing::process_key());

std::uint64_t item_hash(std::uint32_t x) {
  std::uint64_t k = x ^ kItemSeed;
  k ^= k >> 33;
  k *= 0xff51afd7ed558ccdull;
  k ^= k >> 33;
  k *= 0xc4ceb9fe1a85ec53ull;
  k ^= k >> 33;
  return k;
}

std::uint64_t key_hash(std::span<const std::uint32_t> items) {
  std::uint64_t h = 0;
  for (std::uint32_t x : items) h += item_hash(x);
  return h;
}

// Sorted copies of the itemsets (duplicates kept) mapped to their supports; a later itemset with
// the same sorted items replaces the earlier support. Each entry also knows the position of the
// itemset its support came from.
//
// Open addressing with linear probing, laid out for lookups that mostly miss the cache: a slot is
// 8 bytes (24 bits of the key's hash and the offset of its record), and a record holds the key's
// length, its items, its support and its source position together, so a lookup usually touches one slot line and
// one record line. Lookups can be split into steps (slot, then record) so that many can be in
// flight at once.
class SupportMap {
 public:
  SupportMap(const ItemsetList& itemsets, std::span<const double> supports, std::size_t n) {
    // (millions of itemsets, or one of millions of items: each pass counts its work on a meter)
    cancel::Meter meter;
    std::size_t words = checked_mul(n, kRecordExtra);
    for (std::size_t i = 0; i < n; ++i) {
      meter.add(1);
      check_range(itemsets.offsets[i], itemsets.offsets[i + 1], itemsets.items.size());
      words = checked_add(words, itemsets.offsets[i + 1] - itemsets.offsets[i]);
    }
    if (words >= kOffsetLimit) panic_capacity_overflow();
    arena_.reset(new std::uint32_t[words]);  // written record by record before it is read
    std::size_t cap = 16;
    while (cap < checked_mul(n, 2)) cap *= 2;
    cancel::resize_checked(slots_, cap);
    mask_ = cap - 1;
    std::vector<std::uint64_t> hashes(n);
    for (std::size_t i = 0; i < n; ++i) {
      meter.add(itemsets.offsets[i + 1] - itemsets.offsets[i] + 1);
      hashes[i] = key_hash(itemsets.items.subspan(itemsets.offsets[i], itemsets.offsets[i + 1] - itemsets.offsets[i]));
    }
    constexpr std::size_t kAhead = 16;
    std::size_t used = 0;
    for (std::size_t i = 0; i < n; ++i) {
      if (i + kAhead < n) prefetch_slot(hashes[i + kAhead]);
      const std::size_t b = itemsets.offsets[i], len = itemsets.offsets[i + 1] - b;
      meter.add(2 * len + 4);
      // the new record goes at the end of the arena; it stays there only if the key is new
      std::uint32_t* rec = arena_.get() + used;
      rec[0] = static_cast<std::uint32_t>(len);
      // (empty itemsets may come with no items at all, and memcpy may not be given a null pointer)
      if (len != 0) std::memcpy(rec + 1, itemsets.items.data() + b, len * sizeof(std::uint32_t));
      sort_short(rec + 1, rec + 1 + len, std::less<std::uint32_t>());
      std::size_t pos = hashes[i] & mask_;
      const std::uint32_t* hit = probe(hashes[i], pos);
      while (hit && !same_key(hit, rec[0], rec + 1)) hit = probe(hashes[i], pos = next(pos));
      if (hit) {
        std::memcpy(const_cast<std::uint32_t*>(hit) + 1 + len, &supports[i], sizeof(double));
        std::memcpy(const_cast<std::uint32_t*>(hit) + 3 + len, &i, sizeof(std::size_t));
        continue;
      }
      std::memcpy(rec + 1 + len, &supports[i], sizeof(double));
      std::memcpy(rec + 3 + len, &i, sizeof(std::size_t));
      slots_[pos] = ((hashes[i] >> kOffsetBits) << kOffsetBits) | (used + 1);
      used += kRecordExtra + len;
    }
  }

  // Lookup in steps: prefetch_slot(h); pos = home(h), rec = probe(h, pos); prefetch_record(rec);
  // then check the record with same_key, and on a mismatch probe on from pos + 1.
  std::size_t home(std::uint64_t h) const { return h & mask_; }
  std::size_t next(std::size_t pos) const { return (pos + 1) & mask_; }
  void prefetch_slot(std::uint64_t h) const { __builtin_prefetch(&slots_[h & mask_]); }
  static void prefetch_record(const std::uint32_t* rec) {
    if (rec) __builtin_prefetch(rec);
  }
  // From slot `pos` on: the record of the first slot whose hash bits match h (pos is left there),
  // or nullptr at the first empty slot.
  const std::uint32_t* probe(std::uint64_t h, std::size_t& pos) const {
    for (;; pos = (pos + 1) & mask_) {
      const std::uint64_t slot = slots_[pos];
      if (slot == 0) return nullptr;
      if ((slot >> kOffsetBits) == (h >> kOffsetBits)) return arena_.get() + ((slot & (kOffsetLimit - 1)) - 1);
    }
  }
  static bool same_key(const std::uint32_t* rec, std::size_t len, const std::uint32_t* sorted_items) {
    if (rec[0] != len) return false;
    for (std::size_t j = 0; j < len; ++j)
      if (rec[1 + j] != sorted_items[j]) return false;
    return true;
  }
  static double support_of(const std::uint32_t* rec) {
    double v;
    std::memcpy(&v, rec + 1 + rec[0], sizeof v);
    return v;
  }
  static std::size_t source_of(const std::uint32_t* rec) {
    std::size_t v;
    std::memcpy(&v, rec + 3 + rec[0], sizeof v);
    return v;
  }

  // The record of a sorted key, or nullptr.
  const std::uint32_t* find(std::span<const std::uint32_t> sorted_items) const {
    const std::uint64_t h = key_hash(sorted_items);
    std::size_t pos = home(h);
    for (const std::uint32_t* rec = probe(h, pos); rec; rec = probe(h, pos = next(pos)))
      if (same_key(rec, sorted_items.size(), sorted_items.data())) return rec;
    return nullptr;
  }

 private:
  static constexpr unsigned kOffsetBits = 40;
  static constexpr std::uint64_t kOffsetLimit = std::uint64_t{1} << kOffsetBits;
  static constexpr std::size_t kRecordExtra = 5;  // length, support (two words), source (two words)
  static_assert(sizeof(std::size_t) == 8);

  std::unique_ptr<std::uint32_t[]> arena_;  // records: length, items, support (two words), source (two words)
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
    // stale marks hold smaller stamps than any later one, so only growth needs zeroing
    if (rank_mark.size() < m) {
      rank_mark.resize(m, 0);
      cls_mark.resize(m, 0);
    }
  }
};

// The supports of every non-empty proper subset of an itemset of at most kMaxItems distinct items,
// indexed by the subset's positions as a bit set. With distinct items the consequent of an
// antecedent is the complementary set of positions, so these are all the lookups the itemset's
// rules make, and they are made up front in three steps (hashes and slot prefetches, slot probes
// and record prefetches, record checks), each step run for a later itemset than the next one, so
// that the cache misses of many lookups overlap.
class SubsetSupports {
 public:
  static constexpr std::size_t kMaxItems = 16;

  // Whether S qualifies; if so, computes the subset hashes and prefetches their slots.
  bool start(std::span<const std::uint32_t> S, const SupportMap& map) {
    m_ = S.size();
    if (m_ < 2 || m_ > kMaxItems) return false;
    // rank of each position by counting the smaller items; an equal pair means repeated items
    std::uint32_t items[kMaxItems];
    std::copy(S.begin(), S.end(), items);
    std::uint32_t equal = 0;
    for (std::size_t i = 0; i < m_; ++i) {
      std::uint32_t rank = 0;
      for (std::size_t j = 0; j < m_; ++j) {
        rank += items[j] < items[i];
        equal += items[j] == items[i];
      }
      rank_of_[i] = rank;
      vals_[rank] = items[i];
    }
    if (equal != m_) return false;
    full_ = static_cast<std::uint32_t>((std::size_t{1} << m_) - 1);
    const std::size_t count = std::size_t{1} << m_;
    if (hash_.size() < count) {
      hash_.resize(count);
      ranks_.resize(count);
      rec_.resize(count);
      pos_.resize(count);
    }
    std::uint64_t g[kMaxItems];
    for (std::size_t j = 0; j < m_; ++j) g[j] = item_hash(S[j]);
    hash_[0] = 0;
    ranks_[0] = 0;
    for (std::uint32_t mask = 1; mask < full_; ++mask) {
      const std::uint32_t rest = mask & (mask - 1);
      const auto low = static_cast<std::size_t>(__builtin_ctz(mask));
      const std::uint64_t h = hash_[rest] + g[low];
      hash_[mask] = h;
      ranks_[mask] = ranks_[rest] | std::uint32_t{1} << rank_of_[low];
      map.prefetch_slot(h);
    }
    return true;
  }

  void probe(const SupportMap& map) {
    for (std::uint32_t mask = 1; mask < full_; ++mask) {
      std::size_t pos = map.home(hash_[mask]);
      const std::uint32_t* rec = map.probe(hash_[mask], pos);
      SupportMap::prefetch_record(rec);
      rec_[mask] = rec;
      pos_[mask] = pos;
    }
  }

  void finish(const SupportMap& map) {
    for (std::uint32_t mask = 1; mask < full_; ++mask) {
      const std::uint32_t* rec = rec_[mask];
      if (!rec || same_key(rec, ranks_[mask])) continue;
      std::uint32_t key[kMaxItems];
      const std::size_t len = sorted_key(mask, key);
      std::size_t pos = pos_[mask];
      do rec = map.probe(hash_[mask], pos = map.next(pos));
      while (rec && !SupportMap::same_key(rec, len, key));
      rec_[mask] = rec;
    }
  }

  std::uint32_t full() const { return full_; }
  // The entry of the subset `mask`, or nullptr when it is absent.
  const std::uint32_t* record(std::uint32_t mask) const { return rec_[mask]; }
  // The subset's items in ascending order; returns their count.
  std::size_t sorted_key(std::uint32_t mask, std::uint32_t* out) const {
    std::size_t len = 0;
    for (std::uint32_t ranks = ranks_[mask]; ranks; ranks &= ranks - 1) out[len++] = vals_[__builtin_ctz(ranks)];
    return len;
  }

 private:
  // whether the record's key is the subset with these ranks
  bool same_key(const std::uint32_t* rec, std::uint32_t ranks) const {
    if (rec[0] != static_cast<std::uint32_t>(__builtin_popcount(ranks))) return false;
    for (const std::uint32_t* item = rec + 1; ranks; ranks &= ranks - 1, ++item)
      if (*item != vals_[__builtin_ctz(ranks)]) return false;
    return true;
  }

  std::size_t m_ = 0;
  std::uint32_t full_ = 0;
  std::uint32_t vals_[kMaxItems];     // the items in ascending order
  std::uint32_t rank_of_[kMaxItems];  // position -> rank
  std::vector<std::uint64_t> hash_;
  std::vector<std::uint32_t> ranks_;  // subset (by positions) -> the same subset by ranks
  std::vector<const std::uint32_t*> rec_;
  std::vector<std::size_t> pos_;
};

// Steps through the k-combinations of 0..m-1 in lexicographic order.
struct Combinations {
  std::vector<std::size_t> p;
  std::size_t m = 0;
  void first(std::size_t k, std::size_t m_) {
    m = m_;
    p.resize(k);
    std::iota(p.begin(), p.end(), std::size_t{0});
  }
  bool next() {
    const std::size_t k = p.size();
    std::size_t i = k;
    while (i > 0 && p[i - 1] == m - k + (i - 1)) --i;
    if (i == 0) return false;
    ++p[i - 1];
    for (std::size_t j = i; j < k; ++j) p[j] = p[j - 1] + 1;
    return true;
  }
};

// The antecedents of an itemset of m <= SubsetSupports::kMaxItems items as position bit sets, in
// rule order: size ascending, then positions in lexicographic order. Made once per m (made aside and
// moved in: a refused allocation leaves the table empty, and the next call makes it again).
std::span<const std::uint32_t> antecedent_masks(std::size_t m) {
  static std::array<std::vector<std::uint32_t>, SubsetSupports::kMaxItems + 1> tables;
  static std::array<std::once_flag, SubsetSupports::kMaxItems + 1> made;
  std::call_once(made[m], [m] {
    std::vector<std::uint32_t> t;
    if (m >= 2) t.reserve((std::size_t{1} << m) - 2);
    Combinations comb;
    for (std::size_t k = 1; k < m; ++k) {
      comb.first(k, m);
      do {
        std::uint32_t mask = 0;
        for (std::size_t x : comb.p) mask |= std::uint32_t{1} << x;
        t.push_back(mask);
      } while (comb.next());
    }
    tables[m] = std::move(t);
  });
  return tables[m];
}

}  // namespace

RuleMetric parse_rule_metric(std::string_view name) {
  for (std::size_t i = 0; i < kNumMetrics; ++i)
    if (kNames[i] == name) return static_cast<RuleMetric>(i);
  raise_value_error(str_cat("Unknown metric: '", name, "'"));
}


std::vector<double> rule_metrics(std::span<const RuleMetric> requested, double a, double b, double c, double d) {
  std::vector<double> out;
  out.reserve(requested.size());
  for (RuleMetric m : requested) out.push_back(rule_metric(m, a, b, c, d));
  return out;
}

std::size_t rule_bytes(std::size_t antecedent_len, std::size_t consequent_len, std::size_t n_metrics) {
  // two Python lists (header + pointer per item), a float object and pointer per metric, and the
  // flat copy kept here until the lists are built
  const std::size_t items = antecedent_len + consequent_len;
  return 2 * 72 + 16 + sizeof(RuleSupports) + 12 * items + 32 * n_metrics;
}

namespace {

// The rules of itemsets [lo, hi) into sink, in rule order; tick() is called once per candidate.
// map is the support map (null in support-only mode).
template <class Tick>
void generate_range(const ItemsetList& itemsets, std::span<const double> supports, const RuleOptions& opts,
                    const SupportMap* map, std::size_t lo, std::size_t hi, RuleSink& sink, ResultBudget& budget,
                    Tick&& tick) {
  const bool support_only = !opts.principal.has_value();
  const std::size_t nm = opts.requested.size();
  const double d = opts.num_itemsets;
  const double thr = opts.min_threshold;
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

  auto itemset = [&](std::size_t l) {
    const std::size_t b = itemsets.offsets[l], e = itemsets.offsets[l + 1];
    check_range(b, e, itemsets.items.size());
    return itemsets.items.subspan(b, e - b);
  };

  // subset supports of itemsets l, l + 1 and l + 2 in flight (see SubsetSupports)
  std::array<SubsetSupports, 3> subsets;
  std::array<bool, 3> ready{};
  auto start = [&](std::size_t l) {
    if (l < hi) ready[l % 3] = subsets[l % 3].start(itemset(l), *map);
  };
  auto probe = [&](std::size_t l) {
    if (l < hi && ready[l % 3]) subsets[l % 3].probe(*map);
  };
  if (!support_only) {
    start(lo);
    start(lo + 1);
    probe(lo);
  }

  std::array<std::span<const std::uint32_t>, SubsetSupports::kMaxItems + 1> masks{};
  ItemsetLayout lay;
  Combinations comb;
  std::vector<std::size_t> cpos;
  std::vector<std::uint32_t> akey, ckey;
  std::uint32_t key[SubsetSupports::kMaxItems];
  std::uint64_t stamp = 0;

  for (std::size_t l = lo; l < hi; ++l) {
    const std::span<const std::uint32_t> S = itemset(l);
    const std::size_t m = S.size();
    const double s = supports[l];
    const bool by_mask = !support_only && ready[l % 3];
    if (!support_only) {
      start(l + 2);
      probe(l + 1);
      if (by_mask) subsets[l % 3].finish(*map);
    }
    if (m < 2) continue;

    if (by_mask) {
      // distinct items: the consequent is the complement of the antecedent's positions
      const SubsetSupports& sub = subsets[l % 3];
      const std::uint32_t full = sub.full();
      const RuleMetric principal = *opts.principal;
      if (masks[m].empty()) masks[m] = antecedent_masks(m);
      for (const std::uint32_t amask : masks[m]) {
        tick();
        const std::uint32_t* ra = sub.record(amask);
        if (!ra) missing_support("antecedent", {key, sub.sorted_key(amask, key)});
        const std::uint32_t cmask = full ^ amask;
        const std::uint32_t* rc = sub.record(cmask);
        if (!rc) missing_support("consequent", {key, sub.sorted_key(cmask, key)});
        const RuleSupports sup{s, SupportMap::support_of(ra), SupportMap::support_of(rc)};
        if (rule_metric(principal, s, sup.b, sup.c, d) >= thr) {
          sink.rule_by_mask(l, amask, {SupportMap::source_of(ra), SupportMap::source_of(rc)});
          const auto k = static_cast<std::size_t>(__builtin_popcount(amask));
          budget.charge(rule_bytes(k, m - k, nm));
        }
      }
      continue;
    }

    if (support_only) {
      // every candidate of the itemset is accepted or rejected together; 2^m - 2 of them
      if (!(s >= thr)) continue;
      if (m >= 64 || !budget.fits((std::size_t{1} << m) - 2, rule_bytes(1, 0, nm))) budget.refuse();
    }

    // repeated items, long itemsets and support-only mode: membership of the antecedent as marks on
    // the ranks and on the classes of equal values
    lay.build(S);
    for (std::size_t k = 1; k < m; ++k) {
      comb.first(k, m);
      do {
        tick();
        ++stamp;
        for (std::size_t i = 0; i < k; ++i) {
          lay.rank_mark[lay.rank_of_pos[comb.p[i]]] = stamp;
          lay.cls_mark[lay.cls_of_pos[comb.p[i]]] = stamp;
        }
        RuleSupports sup{s, kNaN, kNaN};
        RuleSources src{RuleSources::kNone, RuleSources::kNone};
        bool accept = true;
        if (!support_only) {
          akey.clear();
          ckey.clear();
          for (std::size_t r = 0; r < m; ++r) {
            if (lay.rank_mark[r] == stamp) akey.push_back(lay.sorted_vals[r]);
            if (lay.cls_mark[lay.cls_of_rank[r]] != stamp) ckey.push_back(lay.sorted_vals[r]);
          }
          const std::uint32_t* ra = map->find(akey);
          if (!ra) missing_support("antecedent", akey);
          const std::uint32_t* rc = map->find(ckey);
          if (!rc) missing_support("consequent", ckey);
          sup.b = SupportMap::support_of(ra);
          sup.c = SupportMap::support_of(rc);
          src = {SupportMap::source_of(ra), SupportMap::source_of(rc)};
          accept = rule_metric(*opts.principal, s, sup.b, sup.c, d) >= thr;
        }
        if (accept) {
          cpos.clear();
          for (std::size_t j = 0; j < m; ++j)
            if (lay.cls_mark[lay.cls_of_pos[j]] != stamp) cpos.push_back(j);
          sink.rule(l, comb.p, cpos, src);
          budget.charge(rule_bytes(k, cpos.size(), nm));
        }
      } while (comb.next());
    }
  }
}

// Candidates of an itemset of m items, capped so the sum over all itemsets cannot overflow.
std::uint64_t candidate_weight(std::size_t m) {
  if (m < 2) return 1;
  return m >= 40 ? std::uint64_t{1} << 40 : (std::uint64_t{1} << m) - 2;
}

// Thrown inside a block to stop it early: an earlier block already failed, or the blocks together hold
// more than the budget.
struct Stopped {};

}  // namespace

std::uint64_t rule_candidates(const ItemsetList& itemsets, std::size_t n) {
  std::uint64_t total = 0;
  for (std::size_t l = 0; l < n; ++l) {
    const std::size_t b = itemsets.offsets[l], e = itemsets.offsets[l + 1];
    total += candidate_weight(e >= b ? e - b : 0);
  }
  return total;
}

void generate_rules(const ItemsetList& itemsets, std::span<const double> supports, const RuleOptions& opts,
                    RuleSink& sink, ResultBudget& budget, InterruptCheck& interrupt) {
  const std::size_t n = std::min(itemsets.size(), supports.size());
  std::optional<SupportMap> map;
  if (opts.principal) map.emplace(itemsets, supports, n);
  generate_range(itemsets, supports, opts, map ? &*map : nullptr, 0, n, sink, budget, [&] { interrupt.tick(); });
}

void generate_rules(const ItemsetList& itemsets, std::span<const double> supports, const RuleOptions& opts,
                    std::span<RuleSink* const> sinks, ResultBudget& budget) {
  const std::size_t n = std::min(itemsets.size(), supports.size());
  std::optional<SupportMap> map;
  if (opts.principal) map.emplace(itemsets, supports, n);

  // consecutive blocks of about equal candidate counts
  const std::size_t nb = sinks.size();
  if (nb == 0) return;
  std::vector<std::size_t> bounds(nb + 1, n);
  bounds[0] = 0;
  {
    const std::uint64_t total = rule_candidates(itemsets, n);
    std::uint64_t acc = 0;
    std::size_t b = 1;
    for (std::size_t l = 0; l < n && b < nb; ++l) {
      const std::size_t ob = itemsets.offsets[l], oe = itemsets.offsets[l + 1];
      acc += candidate_weight(oe >= ob ? oe - ob : 0);
      while (b < nb && static_cast<unsigned __int128>(acc) * nb >= static_cast<unsigned __int128>(total) * b)
        bounds[b++] = l + 1;
    }
  }

  struct Outcome {
    std::exception_ptr error;
    std::size_t charged = 0;  // bytes the block's rules take, up to its failure
  };
  std::vector<Outcome> out(nb);
  std::atomic<std::size_t> first_failed{nb};
  const std::size_t left = budget.left();
  // what the blocks hold between them, as each last told: the blocks run at once, so each one's room is
  // what the others leave; once they pass the budget together, all stop and the replay below refuses
  std::atomic<std::size_t> held{0};
  pool::for_each_index(nb, [&](std::size_t b) {
    ResultBudget local(left);
    std::uint64_t ticks = 0;
    std::size_t told = 0;
    auto tick = [&] {
      if ((++ticks & 4095) != 0) return;
      cancel_point();
      if (first_failed.load(std::memory_order_relaxed) < b) throw Stopped{};
      const std::size_t grew = local.used() - told;
      told = local.used();
      if (held.fetch_add(grew, std::memory_order_relaxed) + grew > left) throw Stopped{};
    };
    try {
      generate_range(itemsets, supports, opts, map ? &*map : nullptr, bounds[b], bounds[b + 1], *sinks[b], local,
                     tick);
    } catch (const Stopped&) {
    } catch (const Interrupted&) {
      throw;
    } catch (...) {
      out[b].error = std::current_exception();
      std::size_t f = first_failed.load(std::memory_order_relaxed);
      while (b < f && !first_failed.compare_exchange_weak(f, b, std::memory_order_relaxed)) {
      }
    }
    out[b].charged = local.used();
  });
  // the outcome of running the blocks one after another: the first block whose rules pass the
  // budget, or that failed, decides (blocks stopped together for the budget hold more than it)
  for (const Outcome& o : out) {
    budget.charge(o.charged);
    if (o.error) std::rethrow_exception(o.error);
  }
}

}  // namespace tolvex::association_rules
