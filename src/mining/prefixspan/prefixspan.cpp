#include "mining/prefixspan/prefixspan.hpp"

#include <algorithm>
#include <bit>
#include <limits>
#include <utility>

#include "mining/itemset/frame.hpp"
#include "runtime/cancel.hpp"
#include "runtime/errors.hpp"
#include "runtime/guard.hpp"
#include "runtime/hash_map.hpp"

namespace tolvex::prefixspan {
namespace {

static_assert(sizeof(std::size_t) == sizeof(std::uint64_t), "64-bit positions expected");

constexpr std::uint64_t kUnmarked = std::numeric_limits<std::uint64_t>::max();
// Below this many ids the scratch arrays are indexed by the caller's ids whatever the input size.
constexpr std::uint64_t kDirectIds = std::uint64_t{1} << 16;
constexpr std::size_t kAhead = 8;  // entries prefetched ahead
constexpr std::uint32_t kDropped = std::numeric_limits<std::uint32_t>::max();

// The suffix [begin, end) of one sequence, as positions in Sequences::items.
struct Entry {
  std::uint64_t begin, end;
};

// The sequences as the miner walks them: only the items that are frequent on their own (no pattern
// can hold any other), renumbered densely, back to back.
struct Sequences {
  std::vector<std::uint32_t> items;
  std::vector<Entry> non_empty;         // in sequence order
  std::vector<std::uint32_t> original;  // dense id -> caller's id
};

// Copies the sequences after checking every row's offsets, in row order, keeping the items that
// occur in at least min_count sequences. Dropping the others changes no count and no first-seen
// order. Counting scratch is indexed by the caller's ids while they stay below the input size (or
// 2^16); larger ids are renumbered through a hash map first, so memory follows the input, not the id
// range.
Sequences load(std::span<const std::uint64_t> indptr, std::span<const std::uint32_t> indices,
               std::uint64_t min_count) {
  Sequences s;
  if (indptr.size() < 2) return s;
  const std::size_t n = indptr.size() - 1;
  for (std::size_t i = 0; i < n; ++i) check_range(indptr[i], indptr[i + 1], indices.size());
  const std::size_t first = indptr[0], total = indptr[n] - first;
  if (total == 0) return s;
  const std::span<const std::uint32_t> all = indices.subspan(first, total);

  // every pass below walks the whole input (hundreds of millions of items): checks between rows
  cancel::Meter pacer;
  std::vector<std::uint32_t> renumbered, raw_original;  // only when ids are renumbered
  std::span<const std::uint32_t> raw = all;
  std::size_t n_raw = std::size_t{*std::max_element(all.begin(), all.end())} + 1;
  if (n_raw > std::max<std::uint64_t>(kDirectIds, total)) {
    FlatMap<std::uint32_t, std::uint32_t> dense;
    renumbered.resize(total);
    for (std::size_t p = 0; p < total; ++p) {
      pacer.add(1);
      auto [it, fresh] = dense.try_emplace(all[p], static_cast<std::uint32_t>(raw_original.size()));
      if (fresh) raw_original.push_back(all[p]);
      renumbered[p] = it->second;
    }
    raw = renumbered;
    n_raw = raw_original.size();
  }

  // support of each id: the number of sequences holding it
  std::vector<std::uint64_t> support(n_raw, 0), last(n_raw, kUnmarked);
  for (std::size_t i = 0; i < n; ++i) {
    pacer.add(8 + (indptr[i + 1] - indptr[i]));
    for (std::size_t p = indptr[i] - first; p < indptr[i + 1] - first; ++p) {
      const std::uint32_t x = raw[p];
      support[x] += last[x] != i;
      last[x] = i;
    }
  }
  std::vector<std::uint32_t> new_id(n_raw, kDropped);
  for (std::size_t x = 0; x < n_raw; ++x)
    if (support[x] > 0 && support[x] >= min_count) {
      new_id[x] = static_cast<std::uint32_t>(s.original.size());
      s.original.push_back(raw_original.empty() ? static_cast<std::uint32_t>(x) : raw_original[x]);
    }
  if (s.original.empty()) return s;
  for (std::size_t i = 0; i < n; ++i) {
    pacer.add(8 + (indptr[i + 1] - indptr[i]));
    const std::size_t begin = s.items.size();
    for (std::size_t p = indptr[i] - first; p < indptr[i + 1] - first; ++p)
      if (const std::uint32_t y = new_id[raw[p]]; y != kDropped) s.items.push_back(y);
    if (s.items.size() > begin) s.non_empty.push_back(Entry{begin, s.items.size()});
  }
  return s;
}

// What a pattern of `len` items takes until the call returns: its flat copy here (support, offset,
// items), then its Python list (object and a pointer per item) and support (an int and the pointers
// to both); ids past the small ints that the interpreter shares take an int object per item too.
std::size_t pattern_bytes(std::size_t len, bool large_ids) {
  return 16 + 56 + 48 + len * (4 + 8 + (large_ids ? 32 : 0));
}

class Miner {
 public:
  Miner(Sequences&& seq, std::uint64_t min_count, std::optional<std::uint64_t> max_len)
      : seq_(std::move(seq)), min_count_(min_count), max_len_(max_len), slots_(seq_.original.size()) {
    large_ids_ = !seq_.original.empty() && *std::max_element(seq_.original.begin(), seq_.original.end()) > 256;
    if (slots_.size() <= 64) {
      // few items: each position knows the set of items from there to its sequence's end
      suffix_items_.resize(seq_.items.size());
      for (const Entry& e : seq_.non_empty) {
        pacer_.add(8 + (e.end - e.begin));
        std::uint64_t m = 0;
        for (std::uint64_t p = e.end; p-- > e.begin;) suffix_items_[p] = m |= std::uint64_t{1} << seq_.items[p];
      }
    }
  }

  PatternTable run() {
    entries_ = seq_.non_empty;
    extend(0, entries_.size(), 0);
    // Depth-first walk with an explicit stack: the top frame hands out its extensions one by one,
    // and each extension's projected database becomes the next level.
    while (!frames_.empty()) {
      cancel_point();
      Frame& f = frames_.back();
      if (f.next == f.ext_end) {
        exts_.resize(f.ext_begin);
        entries_.resize(f.entries_base);
        frames_.pop_back();
        continue;
      }
      const Extension ex = exts_[f.next++];
      const std::size_t depth = frames_.size();
      prefix_.resize(depth - 1);
      prefix_.push_back(ex.item);
      emit(ex.count);
      if (ex.db_end > ex.db_begin) extend(ex.db_begin, ex.db_end, depth);
    }
    for (auto& x : out_.items) x = seq_.original[x];
    return std::move(out_);
  }

 private:
  struct Slot {
    std::uint64_t count = 0;  // sequences counted at this level; while projecting: rank + 1 or 0
    std::uint64_t mark = kUnmarked;
  };
  struct Extension {
    std::uint32_t item;
    std::uint64_t count;
    std::size_t db_begin, db_end;  // its projected database in entries_
  };
  struct Frame {
    std::size_t ext_begin, ext_end, next, entries_base;
  };

  // One level (prefixspan_extend): counts each item once per suffix of the database
  // entries_[db_begin, db_end), keeps those reaching min_count by count descending, and builds all
  // their projected databases: a suffix goes on after the item's first occurrence, unless that
  // occurrence ends the sequence. Pushes a frame when some item is frequent.
  void extend(std::size_t db_begin, std::size_t db_end, std::size_t depth) {
    if (max_len_ && depth >= *max_len_) return;
    // at the last level the extensions are reported but never grown: no databases needed
    const bool project = !max_len_ || depth + 1 < *max_len_;
    const bool sets = !suffix_items_.empty();
    if (sets) count_sets(db_begin, db_end);
    else if (project) count<true>(db_begin, db_end);
    else count<false>(db_begin, db_end);

    kept_.clear();
    for (std::uint32_t x : seen_) {
      Slot& sl = slots_[x];
      if (sl.count >= min_count_) kept_.emplace_back(x, sl.count);
      sl = Slot{};
    }
    if (kept_.empty()) return;
    itemset::sort_by_count_desc(kept_);

    const std::size_t ext_begin = exts_.size(), base = entries_.size();
    if (!project) {
      for (const auto& [x, c] : kept_) exts_.push_back(Extension{x, c, base, base});
      frames_.push_back(Frame{ext_begin, exts_.size(), ext_begin, base});
      return;
    }
    // each kept item's database gets room for one entry per sequence counted, filled in database order
    std::size_t total = 0;
    std::uint64_t kept_set = 0;
    for (std::size_t r = 0; r < kept_.size(); ++r) {
      const auto [x, c] = kept_[r];
      slots_[x].count = r + 1;
      if (sets) kept_set |= std::uint64_t{1} << x;
      const std::size_t start = checked_add(base, total);
      exts_.push_back(Extension{x, c, start, start});
      total = checked_add(total, c);
    }
    entries_.resize(checked_add(base, total));
    Entry* db = entries_.data();
    Extension* ext = exts_.data() + ext_begin;
    const Slot* slots = slots_.data();
    if (sets) {
      // walk each suffix only until every kept item it holds has been met
      const std::uint32_t* items = seq_.items.data();
      for (std::size_t j = db_begin; j < db_end; ++j) {
        if (j + kAhead < db_end) {
          __builtin_prefetch(&items[db[j + kAhead].begin]);
          __builtin_prefetch(&suffix_items_[db[j + kAhead].begin]);
        }
        const Entry e = db[j];
        pacer_.add(8 + (e.end - e.begin));
        std::uint64_t wanted = suffix_items_[e.begin] & kept_set;
        for (std::uint64_t p = e.begin; wanted != 0; ++p) {
          const std::uint64_t bit = std::uint64_t{1} << items[p];
          if (!(wanted & bit)) continue;
          wanted ^= bit;
          if (p + 1 < e.end) db[ext[slots[items[p]].count - 1].db_end++] = Entry{p + 1, e.end};
        }
      }
    } else {
      // the first occurrences recorded while counting are dealt out in database order
      for (std::size_t j = db_begin, k = 0; j < db_end; ++j) {
        pacer_.add(8 + (occ_bound_[j - db_begin] - k));
        const std::uint64_t end = db[j].end;
        for (const std::size_t stop = occ_bound_[j - db_begin]; k < stop; ++k)
          if (const std::uint64_t r = slots[occ_item_[k]].count) db[ext[r - 1].db_end++] = Entry{occ_pos_[k] + 1, end};
      }
    }
    for (const auto& kx : kept_) slots_[kx.first] = Slot{};
    frames_.push_back(Frame{ext_begin, exts_.size(), ext_begin, base});
  }

  // Counting with at most 64 items: a suffix's items are one set, read at its first position. Items
  // new to the level are listed in the order of their first occurrence in the suffix.
  void count_sets(std::size_t db_begin, std::size_t db_end) {
    const std::uint32_t* items = seq_.items.data();
    Slot* slots = slots_.data();
    seen_.clear();
    std::uint64_t seen = 0;
    const Entry* db = entries_.data();
    for (std::size_t j = db_begin; j < db_end; ++j) {
      // suffixes lie scattered over the input: fetch a few entries ahead
      if (j + kAhead < db_end) __builtin_prefetch(&suffix_items_[db[j + kAhead].begin]);
      const Entry e = db[j];
      pacer_.add(8);  // a set of at most 64 items
      std::uint64_t m = suffix_items_[e.begin];
      if (std::uint64_t fresh = m & ~seen) [[unlikely]] {
        seen |= fresh;
        for (std::uint64_t p = e.begin; fresh != 0; ++p)
          if (fresh >> items[p] & 1) {
            seen_.push_back(items[p]);
            fresh &= ~(std::uint64_t{1} << items[p]);
          }
      }
      for (; m != 0; m &= m - 1) ++slots[std::countr_zero(m)].count;
    }
  }

  // Counts every item once per suffix (first-seen order in seen_); with Record, also notes each
  // first occurrence that is not a sequence's last element, and where each entry's notes end.
  // Branch-free on repeats, which are frequent and unpredictable in click streams.
  template <bool Record>
  void count(std::size_t db_begin, std::size_t db_end) {
    const std::uint32_t* items = seq_.items.data();
    Slot* slots = slots_.data();
    seen_.clear();
    occ_bound_.clear();
    std::size_t n_occ = 0;
    std::uint32_t* occ_item = occ_item_.data();
    std::uint64_t* occ_pos = occ_pos_.data();
    for (std::size_t j = db_begin; j < db_end; ++j) {
      if (j + kAhead < db_end) __builtin_prefetch(&items[entries_[j + kAhead].begin]);
      const Entry e = entries_[j];
      pacer_.add(8 + (e.end - e.begin));
      if (Record && occ_item_.size() < n_occ + (e.end - e.begin)) {
        occ_item_.resize(std::max(2 * occ_item_.size(), n_occ + (e.end - e.begin)));
        occ_pos_.resize(occ_item_.size());
        occ_item = occ_item_.data();
        occ_pos = occ_pos_.data();
      }
      for (std::uint64_t p = e.begin; p < e.end; ++p) {
        const std::uint32_t x = items[p];
        Slot& sl = slots[x];
        const bool fresh = sl.mark != j;
        if (sl.count == 0) [[unlikely]]
          seen_.push_back(x);
        sl.mark = j;
        sl.count += fresh;
        if (Record) {
          occ_item[n_occ] = x;
          occ_pos[n_occ] = p;
          n_occ += fresh & (p + 1 < e.end);
        }
      }
      if (Record) occ_bound_.push_back(n_occ);
    }
  }

  void emit(std::uint64_t count) {
    budget_.charge(pattern_bytes(prefix_.size(), large_ids_));
    out_.supports.push_back(count);
    out_.items.insert(out_.items.end(), prefix_.begin(), prefix_.end());
    out_.offsets.push_back(out_.items.size());
  }

  Sequences seq_;
  std::uint64_t min_count_;
  std::optional<std::uint64_t> max_len_;
  std::vector<Slot> slots_;
  std::vector<Entry> entries_;  // the databases of every level on the stack, back to back
  std::vector<Extension> exts_;
  std::vector<Frame> frames_;
  std::vector<std::uint32_t> seen_, prefix_, occ_item_;
  std::vector<std::uint64_t> occ_pos_;
  std::vector<std::uint64_t> suffix_items_;  // per position, with at most 64 items; else empty
  std::vector<std::size_t> occ_bound_;
  std::vector<std::pair<std::uint32_t, std::uint64_t>> kept_;
  PatternTable out_;
  ResultBudget budget_;  // the patterns found so far, against the memory available
  // a level walks its whole database: at the root, every sequence of the input
  cancel::Meter pacer_;
  bool large_ids_ = false;
};

}  // namespace

PatternTable prefixspan_mine(std::span<const std::uint64_t> indptr, std::span<const std::uint32_t> indices,
                             std::uint64_t min_count, std::optional<std::uint64_t> max_len) {
  Sequences seq = load(indptr, indices, min_count);
  if (seq.non_empty.empty()) return PatternTable{};
  return Miner(std::move(seq), min_count, max_len).run();
}

}  // namespace tolvex::prefixspan
