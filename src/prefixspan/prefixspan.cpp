#include "prefixspan/prefixspan.hpp"

#include <absl/container/flat_hash_map.h>

#include <algorithm>
#include <limits>
#include <utility>

#include "itemset/frame.hpp"
#include "runtime/errors.hpp"

namespace tolvex::prefixspan {
namespace {

static_assert(sizeof(std::size_t) == sizeof(std::uint64_t), "64-bit positions expected");

constexpr std::uint64_t kUnmarked = std::numeric_limits<std::uint64_t>::max();
// Below this many ids the scratch arrays are indexed by the caller's ids whatever the input size.
constexpr std::uint64_t kDirectIds = std::uint64_t{1} << 16;

// The suffix [begin, end) of one sequence, as positions in Sequences::items.
struct Entry {
  std::uint64_t begin, end;
};

// All sequences back to back, with the ids the miner counts with.
struct Sequences {
  std::vector<std::uint32_t> items;
  std::vector<Entry> non_empty;         // in sequence order
  std::vector<std::uint32_t> original;  // compact id -> caller's id; empty when ids are the caller's
  std::size_t n_ids = 0;                // scratch entries needed (largest counted id + 1)
};

// Copies the sequences after checking every row's offsets, in row order. Ids are renumbered densely
// (first-seen order) when the largest id is far above what the input can hold distinct, so scratch
// memory follows the input size rather than the id range.
Sequences load(std::span<const std::uint64_t> indptr, std::span<const std::uint32_t> indices) {
  Sequences s;
  if (indptr.size() < 2) return s;
  const std::size_t n = indptr.size() - 1;
  for (std::size_t i = 0; i < n; ++i) check_range(indptr[i], indptr[i + 1], indices.size());
  const std::size_t first = indptr[0], total = indptr[n] - first;
  const std::span<const std::uint32_t> all = indices.subspan(first, total);
  for (std::size_t i = 0; i < n; ++i)
    if (indptr[i + 1] > indptr[i]) s.non_empty.push_back(Entry{indptr[i] - first, indptr[i + 1] - first});
  if (total == 0) return s;

  const std::uint64_t universe = std::uint64_t{*std::max_element(all.begin(), all.end())} + 1;
  if (universe <= std::max<std::uint64_t>(kDirectIds, total)) {
    s.items.assign(all.begin(), all.end());
    s.n_ids = universe;
    return s;
  }
  absl::flat_hash_map<std::uint32_t, std::uint32_t> compact;
  s.items.resize(total);
  for (std::size_t p = 0; p < total; ++p) {
    auto [it, fresh] = compact.try_emplace(all[p], static_cast<std::uint32_t>(s.original.size()));
    if (fresh) s.original.push_back(all[p]);
    s.items[p] = it->second;
  }
  s.n_ids = s.original.size();
  return s;
}

class Miner {
 public:
  Miner(Sequences&& seq, std::uint64_t min_count, std::optional<std::uint64_t> max_len)
      : seq_(std::move(seq)), min_count_(min_count), max_len_(max_len), slots_(seq_.n_ids) {}

  PatternTable run() {
    entries_ = seq_.non_empty;
    extend(0, entries_.size(), 0);
    // Depth-first walk with an explicit stack: the top frame hands out its extensions one by one,
    // and each extension's projected database becomes the next level.
    while (!frames_.empty()) {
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
    if (!seq_.original.empty())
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
  // their projected databases in one more pass: a suffix goes on after the item's first occurrence,
  // unless that occurrence ends the sequence. Pushes a frame when some item is frequent.
  void extend(std::size_t db_begin, std::size_t db_end, std::size_t depth) {
    if (max_len_ && depth >= *max_len_) return;
    const std::uint32_t* items = seq_.items.data();
    Slot* slots = slots_.data();

    seen_.clear();
    for (std::size_t j = db_begin; j < db_end; ++j) {
      const Entry e = entries_[j];
      for (std::uint64_t p = e.begin; p < e.end; ++p) {
        const std::uint32_t x = items[p];
        Slot& sl = slots[x];
        if (sl.mark == j) continue;
        sl.mark = j;
        if (sl.count++ == 0) seen_.push_back(x);
      }
    }
    kept_.clear();
    for (std::uint32_t x : seen_) {
      Slot& sl = slots[x];
      if (sl.count >= min_count_) kept_.emplace_back(x, sl.count);
      sl = Slot{};
    }
    if (kept_.empty()) return;
    itemset::sort_by_count_desc(kept_);

    const std::size_t ext_begin = exts_.size(), base = entries_.size();
    if (max_len_ && depth + 1 >= *max_len_) {
      // the extensions are reported but never grown: no databases needed
      for (const auto& [x, c] : kept_) exts_.push_back(Extension{x, c, base, base});
      frames_.push_back(Frame{ext_begin, exts_.size(), ext_begin, base});
      return;
    }
    std::size_t total = 0;
    for (std::size_t r = 0; r < kept_.size(); ++r) {
      const auto [x, c] = kept_[r];
      slots[x].count = r + 1;
      const std::size_t start = checked_add(base, total);
      exts_.push_back(Extension{x, c, start, start});
      total = checked_add(total, c);
    }
    entries_.resize(checked_add(base, total));
    Entry* db = entries_.data();
    Extension* ext = exts_.data() + ext_begin;
    for (std::size_t j = db_begin; j < db_end; ++j) {
      const Entry e = db[j];
      for (std::uint64_t p = e.begin; p < e.end; ++p) {
        Slot& sl = slots[items[p]];
        if (sl.count == 0 || sl.mark == j) continue;
        sl.mark = j;
        if (p + 1 < e.end) db[ext[sl.count - 1].db_end++] = Entry{p + 1, e.end};
      }
    }
    for (const auto& kx : kept_) slots[kx.first] = Slot{};
    frames_.push_back(Frame{ext_begin, exts_.size(), ext_begin, base});
  }

  void emit(std::uint64_t count) {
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
  std::vector<std::uint32_t> seen_, prefix_;
  std::vector<std::pair<std::uint32_t, std::uint64_t>> kept_;
  PatternTable out_;
};

}  // namespace

PatternTable prefixspan_mine(std::span<const std::uint64_t> indptr, std::span<const std::uint32_t> indices,
                             std::uint64_t min_count, std::optional<std::uint64_t> max_len) {
  Sequences seq = load(indptr, indices);
  if (seq.non_empty.empty()) return PatternTable{};
  return Miner(std::move(seq), min_count, max_len).run();
}

}  // namespace tolvex::prefixspan
