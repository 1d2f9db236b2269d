#include "mining/lcm/rows.hpp"

#include <algorithm>
#include <bit>
#include <atomic>
#include <limits>
#include <memory>
#include <mutex>

#include "runtime/errors.hpp"
#include "runtime/pool.hpp"

namespace tolvex::lcm {

using itemset::ItemsetTable;
using itemset::RankLists;

namespace {

constexpr std::uint32_t kNone = std::numeric_limits<std::uint32_t>::max();

// A conditional database: rows of ascending positions, each with the number of input rows it stands
// for. The items of a row from split on are the later items (extensions); the items before it are
// earlier items, kept only to tell whether they occur in every row of an itemset (an itemset whose
// closure holds an earlier item is produced from that item instead). Rows whose later items agree
// are merged: their weights add up and their earlier items are intersected, which keeps the answer
// to "does this item occur in all rows" exact.
struct RowHead {
  std::uint32_t start, weight;
};
struct Db {
  std::vector<std::uint32_t> items;
  std::vector<RowHead> head{RowHead{0, 0}};  // per row, then one whose start is the end of the last
  std::vector<std::uint32_t> split;
  std::size_t n_rows() const { return head.size() - 1; }
  std::uint32_t start(std::size_t r) const { return head[r].start; }
  std::uint32_t end(std::size_t r) const { return head[r + 1].start; }
  std::uint32_t weight(std::size_t r) const { return head[r].weight; }
  // Closes the row whose items were appended since the last row.
  void end_row(std::uint32_t w) {
    head.back().weight = w;
    head.push_back(RowHead{static_cast<std::uint32_t>(items.size()), 0});
  }
  void clear() {
    items.clear();
    head.assign(1, RowHead{0, 0});
    split.clear();
  }
};

// A closed itemset whose extensions are being searched: its database, the positions that may
// extend it (ascending) with their supports, and for each of them the rows of db that hold it.
struct Node {
  Db db;
  std::vector<std::uint32_t> ext, ext_sup, occ_start, occ;
  std::size_t next = 0;  // next extension to try
  std::size_t len = 0;   // items of the itemset
  std::size_t size() const { return db.items.size() + occ.size(); }
};

inline std::uint64_t finish(std::uint64_t h) {
  h ^= h >> 33;
  h *= 0xFF51AFD7ED558CCDull;
  return h ^ (h >> 33);
}

std::size_t table_size(std::size_t n) { return std::bit_ceil(std::max<std::size_t>(2 * n, 16)); }

// The rows of every extension of node, from the later items of its rows; slot maps a position to
// its extension index or kNone.
void deliver(Node& node, const std::vector<std::uint32_t>& slot, std::vector<std::uint32_t>& cursor) {
  const std::size_t k = node.ext.size();
  const Db& db = node.db;
  node.occ_start.assign(k + 1, 0);
  for (std::size_t r = 0; r < db.n_rows(); ++r)
    for (std::uint32_t p = db.split[r]; p < db.end(r); ++p) {
      const std::uint32_t s = slot[db.items[p]];
      if (s != kNone) ++node.occ_start[s + 1];
    }
  for (std::size_t i = 0; i < k; ++i) node.occ_start[i + 1] += node.occ_start[i];
  node.occ.resize(node.occ_start[k]);
  cursor.assign(node.occ_start.begin(), node.occ_start.end() - 1);
  for (std::size_t r = 0; r < db.n_rows(); ++r)
    for (std::uint32_t p = db.split[r]; p < db.end(r); ++p) {
      const std::uint32_t s = slot[db.items[p]];
      if (s != kNone) node.occ[cursor[s]++] = static_cast<std::uint32_t>(r);
    }
}

// The input rows as the database of the empty itemset (identical rows are merged one level down,
// where rows cut to their later items agree far more often); every position whose row support
// reaches min_count extends it. Supports and the rows of each extension come from a counting sort
// over chunks of rows (chunk c fills its own slots of every position, so each list of rows stays
// ascending whatever the chunks).
Node build_root(RankLists&& rows, std::size_t n, std::uint64_t min_count) {
  Node root;
  Db& db = root.db;
  const std::size_t n_in = rows.n_rows();
  db.items = std::move(rows.ranks);
  db.head.resize(n_in + 1);
  db.split.resize(n_in);
  pool::for_ranges(n_in + 1, 65536, [&](std::size_t b, std::size_t e) {
    for (std::size_t i = b; i < e; ++i) {
      db.head[i] = RowHead{static_cast<std::uint32_t>(rows.offsets[i]), 1};
      if (i < n_in) db.split[i] = db.head[i].start;
    }
  });
  db.head[n_in].weight = 0;
  const std::size_t by_rows = (n_in + 2047) / 2048;
  const std::size_t by_size = std::max<std::size_t>(1, db.items.size() / std::max<std::size_t>(n, 1));
  const std::size_t nc = std::max<std::size_t>(1, std::min({by_rows, by_size, 4 * pool::num_threads()}));
  auto rows_of = [&](std::size_t c) { return std::pair{c * n_in / nc, (c + 1) * n_in / nc}; };
  std::vector<std::uint32_t> cnt(checked_mul(nc, n), 0);  // per chunk and position: rows, then first slot
  pool::for_each_index(nc, [&](std::size_t c) {
    std::uint32_t* ct = cnt.data() + c * n;
    const auto [b, e] = rows_of(c);
    for (std::size_t r = b; r < e; ++r)
      for (std::uint32_t p = db.start(r); p < db.end(r); ++p) {
        check_index(db.items[p], n);
        ++ct[db.items[p]];
      }
  });
  std::vector<std::uint32_t> slot(n, kNone);
  root.occ_start.assign(1, 0);
  for (std::size_t p = 0; p < n; ++p) {
    std::uint64_t sup = 0;
    for (std::size_t c = 0; c < nc; ++c) sup += cnt[c * n + p];
    if (sup < min_count) continue;
    slot[p] = static_cast<std::uint32_t>(root.ext.size());
    root.ext.push_back(static_cast<std::uint32_t>(p));
    root.ext_sup.push_back(static_cast<std::uint32_t>(sup));
    std::uint64_t at = root.occ_start.back();
    for (std::size_t c = 0; c < nc; ++c) {
      const std::uint32_t m = cnt[c * n + p];
      cnt[c * n + p] = static_cast<std::uint32_t>(at);
      at += m;
    }
    root.occ_start.push_back(static_cast<std::uint32_t>(at));
  }
  root.occ.resize(root.occ_start.back());
  pool::for_each_index(nc, [&](std::size_t c) {
    std::uint32_t* fill = cnt.data() + c * n;
    const auto [b, e] = rows_of(c);
    for (std::size_t r = b; r < e; ++r)
      for (std::uint32_t p = db.start(r); p < db.end(r); ++p) {
        const std::uint32_t x = db.items[p];
        if (slot[x] != kNone) root.occ[fill[x]++] = static_cast<std::uint32_t>(r);
      }
  });
  return root;
}

class Task;

// Search buffers reused from task to task.
struct Part {
  ItemsetTable table;
  bool done = true;  // false: the databases outgrew the budget
};
class TaskPool {
 public:
  TaskPool(const std::vector<std::uint32_t>& id_of, const std::vector<std::uint64_t>& code, std::uint64_t min_count,
           std::optional<std::uint64_t> max_len, std::size_t budget, itemset::ResultMeter& meter)
      : id_of_(id_of), code_(code), min_count_(min_count), max_len_(max_len), budget_(budget), meter_(meter) {}
  // Runs the search below the extensions of f in parallel, one part per extension, in order (the
  // extensions with the most rows start first).
  // first: f is the database of the empty itemset, whose parts fail one by one (below it one part
  // that fails fails them all); held as for Task::run.
  std::vector<Part> run_all(const Node& f, std::span<const std::uint32_t> prefix, bool first, std::size_t held);

 private:
  std::unique_ptr<Task> take();
  void give(std::unique_ptr<Task> t);
  const std::vector<std::uint32_t>& id_of_;
  const std::vector<std::uint64_t>& code_;
  std::uint64_t min_count_;
  std::optional<std::uint64_t> max_len_;
  std::size_t budget_;
  itemset::ResultMeter& meter_;
  std::mutex mu_;
  std::vector<std::unique_ptr<Task>> free_;
};

// The search below the first-level positions of one chunk, depth first over an explicit stack of
// nodes (its depth follows the data); nodes keep their buffers for reuse. cnt_ and seen_ are all
// zero between visits; keep_ flags the items a visit keeps by holding the current stamp.
class Task {
 public:
  Task(TaskPool& pool, const std::vector<std::uint32_t>& id_of, const std::vector<std::uint64_t>& code,
       std::uint64_t min_count, std::optional<std::uint64_t> max_len, std::size_t budget)
      : pool_(pool), id_of_(id_of), code_(code), min_count_(min_count), max_len_(max_len), budget_(budget) {
    const std::size_t n = id_of.size();
    cnt_.assign(n, 0);
    seen_.assign((n + 63) / 64, 0);
    keep_.assign(n, 0);
    slot_.assign(n, kNone);
  }

  // Everything produced from the i-th extension of f, whose itemset is prefix, appended to out;
  // false when its databases outgrew the budget (out then holds a partial list that the caller
  // drops). A large database at any depth below it is searched by parallel tasks, one per
  // extension. held: the entries that f and the databases above it hold, counted against the budget.
  bool run(const Node& f, std::size_t i, std::span<const std::uint32_t> prefix, ItemsetTable& out,
           std::size_t held) {
    out_ = &out;
    ids_.assign(prefix.begin(), prefix.end());
    live_ = held;
    if (stack_.empty()) stack_.emplace_back();
    Step s = visit(f, i, stack_[0]);
    if (s != Step::kPushed) return s == Step::kLeaf;
    if (stack_[0].ext.size() > 1 && stack_[0].size() >= kSplitSize) return split(stack_[0], out);
    std::size_t top = 1;
    while (top > 0) {
      cancel_point();
      if (stack_.size() == top) stack_.emplace_back();
      Node& g = stack_[top - 1];
      if (g.next == g.ext.size()) {
        live_ -= g.size();
        --top;
        continue;
      }
      s = visit(g, g.next++, stack_[top]);
      if (s == Step::kTooBig) return false;
      if (s != Step::kPushed) continue;
      Node& h = stack_[top];
      if (h.ext.size() > 1 && h.size() >= kSplitSize) {
        // a large database deeper down has its extensions searched in parallel too
        if (!split(h, *out_)) return false;
        live_ -= h.size();
        continue;
      }
      ++top;
    }
    return true;
  }

 private:
  enum class Step { kLeaf, kPushed, kTooBig };

  // Databases of at least this many entries have their extensions searched in parallel (at any depth).
  static constexpr std::size_t kSplitSize = std::size_t{1} << 15;

  bool kept(std::uint32_t x) const { return keep_[x] == stamp_; }

  // The extensions of g (the closed itemset in ids_) as parallel tasks, their lists joined in order.
  bool split(const Node& g, ItemsetTable& out);

  // The itemset of f extended by its i-th extension e: counts the items of its rows, drops it when
  // an earlier item occurs in all of them, else emits it with its closure (the later items in all
  // rows) and, when it can grow, builds its database into g.
  Step visit(const Node& f, std::size_t i, Node& g) {
    const std::uint32_t e = f.ext[i];
    const std::uint32_t sup = f.ext_sup[i];
    const std::uint32_t* occ = f.occ.data() + f.occ_start[i];
    const std::size_t m = f.occ_start[i + 1] - f.occ_start[i];
    if (m == 0) return Step::kLeaf;  // sup >= min_count >= 1 rules this out
    const Db& db = f.db;
    // the set is produced from an earlier item that occurs in all of its rows
    if (earlier_in_all(db, occ, m, e)) return Step::kLeaf;
    const std::uint32_t* items = db.items.data();
    // the later items of the rows: their counts give the closure and the extensions
    later_.resize(m);
    std::uint32_t lo = kNone, hi = 0;
    std::size_t total = 0;
    for (std::size_t j = 0; j < m; ++j) {
      // the rows lie scattered over the database: fetch the heads and the ends of rows ahead
      if (j + 16 < m) __builtin_prefetch(&db.head[occ[j + 16]]);
      if (j + 8 < m) __builtin_prefetch(items + db.end(occ[j + 8]) - 1);
      const std::uint32_t t = occ[j];
      const std::uint32_t w = db.weight(t);
      const std::uint32_t b = db.start(t), en = db.end(t);
      total += en - b;
      // the row holds e: walk back from its end to it
      std::uint32_t p = en - 1;
      hi = std::max(hi, items[p]);
      for (; items[p] != e; --p) {
        const std::uint32_t x = items[p];
        cnt_[x] += w;
        seen_[x >> 6] |= std::uint64_t{1} << (x & 63);
      }
      later_[j] = p + 1;
      if (p + 1 < en) lo = std::min(lo, items[p + 1]);
    }
    if (lo == kNone) hi = 0;
    if (++stamp_ == 0) {
      std::fill(keep_.begin(), keep_.end(), 0);
      stamp_ = 1;
    }
    closure_.clear();
    g.ext.clear();
    g.ext_sup.clear();
    take_counts(lo, hi, [&](std::uint32_t x, std::uint32_t c) {
      if (c == sup) {
        closure_.push_back(x);
      } else if (c >= min_count_) {
        keep_[x] = stamp_;
        g.ext.push_back(x);
        g.ext_sup.push_back(c);
      }
    });
    ids_.resize(f.len);
    ids_.push_back(id_of_[e]);
    for (const std::uint32_t x : closure_) ids_.push_back(id_of_[x]);
    if (max_len_ && ids_.size() > *max_len_) return Step::kLeaf;
    out_->push(sup, ids_);
    if ((max_len_ && ids_.size() >= *max_len_) || g.ext.empty()) return Step::kLeaf;
    if (live_ + 2 * total > budget_) return Step::kTooBig;
    keep_earlier(db, occ, m);
    build(db, occ, m, total, g);
    g.next = 0;
    g.len = ids_.size();
    live_ += g.size();
    return Step::kPushed;
  }

  // Calls f(x, count) for every item counted since the last call, ascending, and zeroes the counts;
  // the items counted lie in [lo, hi] (none when lo > hi).
  template <class F>
  void take_counts(std::uint32_t lo, std::uint32_t hi, F&& f) {
    if (lo > hi) return;
    for (std::uint32_t wd = lo >> 6; wd <= hi >> 6; ++wd) {
      std::uint64_t bits = seen_[wd];
      seen_[wd] = 0;
      for (; bits != 0; bits &= bits - 1) {
        const std::uint32_t x = wd * 64 + static_cast<std::uint32_t>(std::countr_zero(bits));
        const std::uint32_t c = cnt_[x];
        cnt_[x] = 0;
        f(x, c);
      }
    }
  }

  // Whether an item before e occurs in all the rows occ of db (each holds e): such an item lies in
  // the first row, and each of those is looked up in the other rows until one lacks it.
  bool earlier_in_all(const Db& db, const std::uint32_t* occ, std::size_t m, std::uint32_t e) const {
    const std::uint32_t* items = db.items.data();
    for (std::uint32_t p = db.start(occ[0]); items[p] < e; ++p) {
      const std::uint32_t x = items[p];
      std::size_t j = 1;
      for (; j < m; ++j) {
        const std::uint32_t* b = items + db.start(occ[j]);
        const std::uint32_t* en = items + db.end(occ[j]);
        const std::uint32_t* it = std::lower_bound(b, en, x);
        if (it == en || *it != x) break;
      }
      if (j == m) return true;
    }
    return false;
  }

  // Flags, with the current stamp, the earlier items that reach min_count within the rows occ.
  void keep_earlier(const Db& db, const std::uint32_t* occ, std::size_t m) {
    const std::uint32_t* items = db.items.data();
    std::uint32_t lo = kNone, hi = 0;
    for (std::size_t j = 0; j < m; ++j) {
      const std::uint32_t t = occ[j];
      const std::uint32_t w = db.weight(t);
      const std::uint32_t b = db.start(t), pe = later_[j] - 1;
      if (b == pe) continue;
      lo = std::min(lo, items[b]);
      hi = std::max(hi, items[pe - 1]);
      for (std::uint32_t p = b; p < pe; ++p) {
        const std::uint32_t x = items[p];
        cnt_[x] += w;
        seen_[x >> 6] |= std::uint64_t{1} << (x & 63);
      }
    }
    take_counts(lo, hi, [&](std::uint32_t x, std::uint32_t c) {
      if (c >= min_count_) keep_[x] = stamp_;
    });
  }

  // g's database from the rows occ of db that hold e: each row cut to its kept items, rows without
  // a kept later item left out, rows with the same kept later items merged. total: the number of
  // items in those rows.
  void build(const Db& db, const std::uint32_t* occ, std::size_t m, std::size_t total, Node& g) {
    const std::uint32_t* items = db.items.data();
    const std::uint32_t* keep = keep_.data();
    const std::uint32_t stamp = stamp_;
    const std::uint64_t* code = code_.data();
    table_.assign(table_size(m), kNone);
    std::uint32_t* table = table_.data();
    const std::size_t mask = table_.size() - 1;
    next_member_.assign(m, kNone);
    std::uint32_t* next_member = next_member_.data();
    first_.clear();
    last_.clear();
    gweight_.clear();
    ghash_.clear();
    // the kept later items of every row, compacted (a row merged into an earlier one keeps none)
    tail_.resize(total);
    tail_start_.resize(m + 1);
    std::uint32_t* tail = tail_.data();
    std::uint32_t* tail_start = tail_start_.data();
    std::uint32_t ts = 0;
    for (std::size_t j = 0; j < m; ++j) {
      const std::uint32_t t = occ[j];
      const std::uint32_t en = db.end(t);
      tail_start[j] = ts;
      std::uint64_t h = 0;
      std::uint32_t te = ts;
      for (std::uint32_t p = later_[j]; p < en; ++p) {
        const std::uint32_t x = items[p];
        tail[te] = x;
        const bool k = keep[x] == stamp;
        te += k;
        h += k ? code[x] : 0;
      }
      if (te == ts) continue;  // no later item: no extension below this itemset holds the row
      h = finish(h);
      for (std::size_t sl = h & mask;; sl = (sl + 1) & mask) {
        const std::uint32_t gi = table[sl];
        if (gi == kNone) {
          table[sl] = static_cast<std::uint32_t>(first_.size());
          first_.push_back(static_cast<std::uint32_t>(j));
          last_.push_back(static_cast<std::uint32_t>(j));
          gweight_.push_back(db.weight(t));
          ghash_.push_back(h);
          ts = te;
          break;
        }
        const std::uint32_t j0 = first_[gi];
        const std::uint32_t* a0 = tail + tail_start[j0];
        const std::uint32_t len0 = tail_start[j0 + 1] - tail_start[j0];  // set: j0 < j
        if (ghash_[gi] == h && len0 == te - ts && std::equal(a0, a0 + len0, tail + ts)) {
          next_member[last_[gi]] = static_cast<std::uint32_t>(j);
          last_[gi] = static_cast<std::uint32_t>(j);
          gweight_[gi] += db.weight(t);
          break;  // the group's first row holds these items already
        }
      }
    }
    tail_start[m] = ts;
    Db& out = g.db;
    out.clear();
    out.items.resize(total);
    std::uint32_t* o = out.items.data();
    std::uint32_t w = 0;
    for (std::size_t gi = 0; gi < first_.size(); ++gi) {
      const std::uint32_t j0 = first_[gi];
      const std::uint32_t t0 = occ[j0];
      const std::uint32_t base = w;
      for (std::uint32_t p = db.start(t0); p < later_[j0]; ++p) {
        const std::uint32_t x = items[p];
        o[w] = x;
        w += keep[x] == stamp;
      }
      // the earlier items of merged rows: those in every one of them
      for (std::uint32_t j = next_member[j0]; j != kNone && w > base; j = next_member[j]) {
        const std::uint32_t t = occ[j];
        std::uint32_t p = db.start(t);
        const std::uint32_t pe = later_[j];
        std::uint32_t v = base;
        for (std::uint32_t a = base; a < w; ++a) {
          const std::uint32_t x = o[a];
          while (p < pe && items[p] < x) ++p;
          if (p < pe && items[p] == x) o[v++] = x;
        }
        w = v;
      }
      out.split.push_back(w);
      const std::uint32_t len = tail_start[j0 + 1] - tail_start[j0];
      std::copy(tail + tail_start[j0], tail + tail_start[j0] + len, o + w);
      w += len;
      out.head.back().weight = gweight_[gi];
      out.head.push_back(RowHead{w, 0});
    }
    out.items.resize(w);
    for (std::size_t k = 0; k < g.ext.size(); ++k) slot_[g.ext[k]] = static_cast<std::uint32_t>(k);
    deliver(g, slot_, cursor_);
  }

  TaskPool& pool_;
  const std::vector<std::uint32_t>& id_of_;
  const std::vector<std::uint64_t>& code_;  // a random 64-bit code per position: rows hash as code sums
  std::uint64_t min_count_;
  std::optional<std::uint64_t> max_len_;
  std::size_t budget_;
  ItemsetTable* out_ = nullptr;
  std::vector<std::uint32_t> cnt_, keep_, slot_;
  std::vector<std::uint64_t> seen_;
  std::uint32_t stamp_ = 0;
  std::vector<std::uint32_t> closure_, ids_, common_;
  std::vector<Node> stack_;
  std::size_t live_ = 0;
  std::vector<std::uint32_t> table_, later_, next_member_, first_, last_, gweight_, cursor_;
  std::vector<std::uint64_t> ghash_;
  std::vector<std::uint32_t> tail_, tail_start_;
};

std::unique_ptr<Task> TaskPool::take() {
  {
    std::lock_guard<std::mutex> g(mu_);
    if (!free_.empty()) {
      std::unique_ptr<Task> t = std::move(free_.back());
      free_.pop_back();
      return t;
    }
  }
  return std::make_unique<Task>(*this, id_of_, code_, min_count_, max_len_, budget_);
}

void TaskPool::give(std::unique_ptr<Task> t) {
  std::lock_guard<std::mutex> g(mu_);
  free_.push_back(std::move(t));
}

std::vector<Part> TaskPool::run_all(const Node& f, std::span<const std::uint32_t> prefix, bool first,
                                    std::size_t held) {
  // below the first level, one part that outgrows the budget fails them all: the others are skipped
  std::atomic<bool> failed{false};
  const std::size_t k = f.ext.size();
  std::vector<std::size_t> order(k);
  for (std::size_t i = 0; i < k; ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return f.occ_start[a + 1] - f.occ_start[a] > f.occ_start[b + 1] - f.occ_start[b];
  });
  std::vector<Part> parts(k);
  pool::for_each_in_order(order, [&](std::size_t i) {
    Part& part = parts[i];
    part.table = ItemsetTable::accumulator(&meter_);
    if (!first && failed.load(std::memory_order_relaxed)) {
      part.done = false;
      return;
    }
    std::unique_ptr<Task> task = take();
    if (!task->run(f, i, prefix, part.table, held)) {
      part = Part{ItemsetTable::accumulator(&meter_), false};
      failed.store(true, std::memory_order_relaxed);
    }
    give(std::move(task));
  });
  return parts;
}

bool Task::split(const Node& g, ItemsetTable& out) {
  const std::vector<std::uint32_t> prefix = ids_;
  auto parts = pool_.run_all(g, prefix, false, live_);
  cancel::Meter pacer;  // one part per extension, which can be millions
  for (Part& p : parts) {
    if (!p.done) return false;
    pacer.add(8 + p.table.items.size());
    out.append(std::move(p.table));
  }
  return true;
}

}  // namespace

bool rows_fit(const RankLists& rows, std::uint64_t min_count) {
  constexpr std::size_t lim = std::numeric_limits<std::uint32_t>::max() / 2;
  return min_count >= 1 && rows.ranks.size() < lim && rows.n_rows() < lim;
}

ItemsetTable lcm_mine_rows(RankLists&& rows, const itemset::FrequentItems& f, std::uint64_t min_count,
                           std::optional<std::uint64_t> max_len, itemset::ResultMeter& meter,
                           const BitsetFallback& fallback) {
  const Node root = build_root(std::move(rows), f.k, min_count);
  const std::size_t n_ext = root.ext.size();
  // a first-level position whose live databases would hold more than this many entries is left
  // to the bitset search, whose memory does not grow with the rows' lengths
  const std::size_t budget = std::max<std::size_t>(std::size_t{1} << 22, 2 * root.db.items.size());
  std::vector<std::uint64_t> code(f.k);
  std::uint64_t state = 0x9E3779B97F4A7C15ull;
  for (auto& c : code) {  // splitmix64
    state += 0x9E3779B97F4A7C15ull;
    std::uint64_t z = state;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    c = z ^ (z >> 31);
  }
  // one task per first-level position; the tasks' buffers are reused from a free list
  TaskPool tasks(f.item_of_rank, code, min_count, max_len, budget, meter);
  auto results = tasks.run_all(root, {}, true, 0);
  std::vector<std::uint32_t> redo;
  for (std::size_t i = 0; i < n_ext; ++i)
    if (!results[i].done) redo.push_back(root.ext[i]);
  std::vector<ItemsetTable> redone;
  if (!redo.empty()) redone = fallback(redo);
  std::vector<ItemsetTable> tables;
  tables.reserve(results.size());
  std::size_t r = 0;
  for (Part& res : results) tables.push_back(res.done ? std::move(res.table) : std::move(redone[r++]));
  return itemset::concat(std::move(tables));
}

}  // namespace tolvex::lcm
