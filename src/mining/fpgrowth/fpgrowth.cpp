#include "mining/fpgrowth/fpgrowth.hpp"

#include <algorithm>
#include <limits>

#include "runtime/hash_map.hpp"
#include "runtime/pool.hpp"

namespace tolvex::fpgrowth {

using itemset::ItemsetTable;

namespace {
constexpr std::uint32_t kRoot = std::numeric_limits<std::uint32_t>::max();
// A row's elements are read in runs of this many, each counted on a meter first.
constexpr std::size_t kRowStep = std::size_t{1} << 14;
constexpr std::size_t kDenseChunk = 8192;
constexpr std::size_t kSparseChunk = 2048;
constexpr std::size_t kParallelNodes = 512;

std::uint32_t to_u32_id(std::size_t n) {
  if (n >= std::numeric_limits<std::uint32_t>::max()) panic_capacity_overflow();
  return static_cast<std::uint32_t>(n);
}
}  // namespace

FpTree::FpTree(std::size_t k, std::vector<std::uint32_t> item_of_rank, std::vector<std::uint32_t> prefix,
               std::size_t node_hint)
    : head_(k, kRoot), tail_(k, kRoot), support_(k, 0), item_of_rank_(std::move(item_of_rank)),
      prefix_(std::move(prefix)) {
  nodes_.reserve(node_hint);
  edges_.reserve(node_hint);
  nodes_.push_back(FpNode{0, kRoot, 0, 0, 0, 0, kRoot});
}

void FpTree::insert(std::span<const std::uint32_t> ranks, std::uint64_t weight) {
  nodes_[0].count += weight;
  std::uint32_t cur = 0;
  // a very long row stops every 2^16 of its ranks (a tree left half-built is dropped with the call)
  constexpr std::size_t kRanksPerCheck = (std::size_t{1} << 16) - 1;
  for (std::size_t at = 0; at < ranks.size(); ++at) {
    if ((at & kRanksPerCheck) == kRanksPerCheck) [[unlikely]]
      cancel_point();
    const std::uint32_t r = ranks[at];
    check_index(r, head_.size());
    support_[r] += weight;
    FpNode& node = nodes_[cur];
    std::uint32_t found = kRoot;
    for (std::uint32_t e = node.child_start; e < node.child_end; ++e)
      if (edges_[e].item == r) {
        found = edges_[e].child;
        break;
      }
    if (found != kRoot) {
      nodes_[found].count += weight;
      cur = found;
      continue;
    }
    const std::uint32_t n = to_u32_id(nodes_.size());
    // attach the new child; a full child range moves to the end of the edge vector with room to grow
    {
      FpNode& p = nodes_[cur];
      const std::uint32_t used = p.child_end - p.child_start;
      if (used == 0 && p.child_cap == 0) {
        p.child_start = p.child_end = to_u32_id(edges_.size());
        p.child_cap = 1;
        edges_.push_back(FpEdge{r, n});
        ++p.child_end;
      } else {
        single_path_ = false;
        if (p.child_end == edges_.size()) {
          edges_.push_back(FpEdge{r, n});
          ++p.child_end;
          p.child_cap = std::max(p.child_cap, used + 1);
        } else if (used < p.child_cap) {
          edges_[p.child_end++] = FpEdge{r, n};
        } else {
          const std::uint32_t start = to_u32_id(edges_.size());
          const std::uint32_t cap = used * 2;
          for (std::uint32_t e = p.child_start; e < p.child_end; ++e) edges_.push_back(edges_[e]);
          edges_.push_back(FpEdge{r, n});
          edges_.resize(start + cap, FpEdge{kRoot, 0});
          p.child_start = start;
          p.child_end = start + used + 1;
          p.child_cap = cap;
        }
      }
    }
    nodes_.push_back(FpNode{weight, r, cur, 0, 0, 0, kRoot});
    if (tail_[r] == kRoot) head_[r] = n;
    else nodes_[tail_[r]].next = n;
    tail_[r] = n;
    cur = n;
  }
}

FpTree FpTree::join(std::vector<FpTree>&& parts) {
  FpTree t(parts.front().k(), parts.front().item_of_rank_);
  const std::size_t np = parts.size();
  // where each part's nodes (its root left out) and edges land
  std::vector<std::size_t> nbase(np + 1), ebase(np + 1);
  nbase[0] = 1;
  ebase[0] = 0;  // the root's edges come first
  for (const FpTree& part : parts) ebase[0] += part.nodes_[0].child_end - part.nodes_[0].child_start;
  for (std::size_t p = 0; p < np; ++p) {
    nbase[p + 1] = checked_add(nbase[p], parts[p].nodes_.size() - 1);
    ebase[p + 1] = checked_add(ebase[p], parts[p].edges_.size());
  }
  to_u32_id(nbase[np]);
  to_u32_id(ebase[np]);
  t.nodes_.resize(nbase[np]);
  t.edges_.resize(ebase[np]);
  FpNode& root = t.nodes_[0];
  root.child_start = 0;
  root.child_end = root.child_cap = 0;
  // one chain when the root has at most one child and no part branches below it (a part without
  // rows adds no child and keeps its flag)
  t.single_path_ =
      ebase[0] <= 1 && std::all_of(parts.begin(), parts.end(), [](const FpTree& p) { return p.single_path_; });
  for (std::size_t p = 0; p < np; ++p) {
    const FpTree& part = parts[p];
    root.count += part.nodes_[0].count;
    for (std::size_t e = part.nodes_[0].child_start; e < part.nodes_[0].child_end; ++e) {
      t.edges_[root.child_end++] = FpEdge{part.edges_[e].item, static_cast<std::uint32_t>(part.edges_[e].child - 1 + nbase[p])};
    }
  }
  root.child_cap = root.child_end;
  pool::for_each_index(np, [&](std::size_t p) {
    const FpTree& part = parts[p];
    const auto nb = static_cast<std::uint32_t>(nbase[p]), eb = static_cast<std::uint32_t>(ebase[p]);
    for (std::size_t v = 1; v < part.nodes_.size(); ++v) {
      FpNode n = part.nodes_[v];
      n.parent = n.parent == 0 ? 0 : n.parent - 1 + nb;
      n.child_start += eb;
      n.child_end += eb;
      if (n.next != kRoot) n.next = n.next - 1 + nb;
      t.nodes_[nbase[p] + v - 1] = n;
    }
    for (std::size_t e = 0; e < part.edges_.size(); ++e) {
      const FpEdge& x = part.edges_[e];
      t.edges_[ebase[p] + e] = x.item == kRoot ? x : FpEdge{x.item, x.child - 1 + nb};
    }
  });
  // header lists: each part's list appended to those of the parts before it
  for (std::size_t r = 0; r < t.k(); ++r) {
    for (std::size_t p = 0; p < np; ++p) {
      const FpTree& part = parts[p];
      if (part.head_[r] == kRoot) continue;
      const auto h = static_cast<std::uint32_t>(part.head_[r] - 1 + nbase[p]);
      if (t.tail_[r] == kRoot) t.head_[r] = h;
      else t.nodes_[t.tail_[r]].next = h;
      t.tail_[r] = static_cast<std::uint32_t>(part.tail_[r] - 1 + nbase[p]);
      t.support_[r] += part.support_[r];
    }
  }
  return t;
}

namespace {

// What every conditional tree of rank a is made of: the ranks below a whose counts (the weights of
// the prefix paths holding them) reach min_count become its items, by count descending; paths(f)
// calls f(ranks, weight) for each prefix path (ranks ascending), and every path is inserted in that
// order with its ranks mapped and the infrequent ones dropped.
// Rows and prefix paths go into a tree a few hundred at a time between stop checks: the tree of
// 100,000 dense rows took over a second to build on one thread, and the conditional tree of a frequent
// rank can be as large, with no check while either was built.
constexpr std::size_t kPathsPerCheck = 255;

template <class Paths>
FpTree build_conditional(std::uint32_t a, const std::vector<std::uint64_t>& counts,
                         const std::vector<std::uint32_t>& item_of_rank, const std::vector<std::uint32_t>& old_prefix,
                         std::uint64_t min_count, std::size_t node_hint, Paths&& paths) {
  std::vector<std::pair<std::uint32_t, std::uint64_t>> pairs;
  for (std::uint32_t r = 0; r < a; ++r)
    if (counts[r] >= min_count) pairs.emplace_back(r, counts[r]);
  itemset::sort_by_count_desc(pairs);
  std::vector<std::uint32_t> new_rank(a, kRoot);
  std::vector<std::uint32_t> ids;
  ids.reserve(pairs.size());
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    new_rank[pairs[i].first] = static_cast<std::uint32_t>(i);
    ids.push_back(item_of_rank[pairs[i].first]);
  }
  std::vector<std::uint32_t> prefix;
  prefix.reserve(old_prefix.size() + 1);
  prefix.assign(old_prefix.begin(), old_prefix.end());
  prefix.push_back(at(item_of_rank, a));
  FpTree t(pairs.size(), std::move(ids), std::move(prefix), node_hint);
  if (pairs.empty()) return t;
  std::vector<std::uint32_t> buf;
  std::size_t done = 0;
  paths([&](std::span<const std::uint32_t> path, std::uint64_t w) {
    if ((++done & kPathsPerCheck) == 0) cancel_point();
    buf.clear();
    for (const std::uint32_t r : path) {
      const std::uint32_t nr = new_rank[r];
      if (nr != kRoot) buf.push_back(nr);
    }
    if (buf.empty()) return;
    itemset::sort_small_ascending(buf);
    t.insert(buf, w);
  });
  return t;
}

}  // namespace

FpTree FpTree::conditional(std::uint32_t a, std::uint64_t min_count) const {
  // collect the prefix paths of a's nodes (ranks ascending, root side first) and their weights
  std::vector<std::uint32_t> path_ranks;
  std::vector<std::size_t> path_off{0};
  std::vector<std::uint64_t> path_weight;
  std::vector<std::uint64_t> counts(a, 0);
  check_index(a, head_.size());
  std::size_t done = 0;
  for (std::uint32_t v = head_[a]; v != kRoot; v = at(nodes_, v).next) {
    if ((++done & kPathsPerCheck) == 0) cancel_point();
    const std::uint64_t w = nodes_[v].count;
    const std::size_t start = path_ranks.size();
    for (std::uint32_t u = nodes_[v].parent; u != 0; u = at(nodes_, u).parent) {
      const std::uint32_t r = nodes_[u].item;
      check_index(r, a);
      counts[r] += w;
      path_ranks.push_back(r);
    }
    std::reverse(path_ranks.begin() + static_cast<std::ptrdiff_t>(start), path_ranks.end());
    path_off.push_back(path_ranks.size());
    path_weight.push_back(w);
  }
  return build_conditional(a, counts, item_of_rank_, prefix_, min_count,
                           std::min<std::size_t>(path_ranks.size() + 1, 256), [&](auto&& f) {
                             for (std::size_t p = 0; p + 1 < path_off.size(); ++p)
                               f(std::span<const std::uint32_t>(path_ranks.data() + path_off[p],
                                                                path_off[p + 1] - path_off[p]),
                                 path_weight[p]);
                           });
}

namespace {

// Single path: every combination of ranks by size, then lexicographically by rank.
void mine_single_path(const FpTree& tree, std::uint64_t min_count, std::optional<std::uint64_t> max_len,
                      ItemsetTable& acc) {
  const std::size_t k = tree.k();
  const std::size_t p = tree.prefix().size();
  std::size_t L = k;
  if (max_len) L = *max_len < p ? 0 : static_cast<std::size_t>(std::min<std::uint64_t>(k, *max_len - p));
  std::vector<std::uint64_t> count(k, 0);  // a rank without a node has support 0
  for (std::size_t r = 0; r < k; ++r)
    if (tree.head(r) != kRoot) count[r] = tree.nodes()[tree.head(r)].count;
  std::vector<std::uint32_t> comb, items;
  for (std::size_t s = 1; s <= L; ++s) {
    comb.resize(s);
    for (std::size_t i = 0; i < s; ++i) comb[i] = static_cast<std::uint32_t>(i);
    while (true) {
      cancel_point();
      std::uint64_t sup = std::numeric_limits<std::uint64_t>::max();
      items.clear();
      for (std::uint32_t r : comb) {
        sup = std::min(sup, count[r]);
        items.push_back(tree.item_of_rank()[r]);
      }
      if (sup >= min_count) acc.push(sup, tree.prefix(), items);
      // next combination in lexicographic order
      std::size_t i = s;
      while (i > 0 && comb[i - 1] == k - s + i - 1) --i;
      if (i == 0) break;
      ++comb[i - 1];
      for (std::size_t j = i; j < s; ++j) comb[j] = comb[j - 1] + 1;
    }
  }
}

// One rank of a branching tree: its itemset, then everything mined from its conditional tree.
void mine_rank(const FpTree& tree, std::uint32_t r, std::uint64_t min_count, std::optional<std::uint64_t> max_len,
               ItemsetTable& acc) {
  cancel_point();
  const std::uint64_t sup = tree.support(r);
  if (sup < min_count) return;  // only possible when rows repeated an id; no extension can reach it either
  FpTree cond = tree.conditional(r, min_count);
  const std::uint32_t id = tree.item_of_rank()[r];
  acc.push(sup, tree.prefix(), std::span<const std::uint32_t>(&id, 1));
  mine_tree(cond, min_count, max_len, acc);
}

}  // namespace

// The recursion deepens by one item per level and only through branching trees, each of whose
// prefixes has all its subsets frequent and emitted; its depth is therefore at most log2 of the
// result size (and at most max_len), which keeps the call stack shallow.
void mine_tree(const FpTree& tree, std::uint64_t min_count, std::optional<std::uint64_t> max_len,
               ItemsetTable& acc) {
  const std::size_t k = tree.k();
  if (tree.single_path()) {
    mine_single_path(tree, min_count, max_len, acc);
    return;
  }
  if (max_len && tree.prefix().size() >= *max_len) return;
  // Small trees are mined on the calling task: the output is the same, the task overhead is not.
  if (k < 4 || tree.nodes().size() < kParallelNodes) {
    for (std::size_t i = k; i-- > 0;) mine_rank(tree, static_cast<std::uint32_t>(i), min_count, max_len, acc);
    return;
  }
  // One part per rank, in batches: with millions of frequent items, making the slots of all the
  // parts, and joining them, took seconds without a check. Every rank is still its own piece (a
  // tree has up to kRanksPerBatch ranks in one batch, which is all of them but in such trees).
  constexpr std::size_t kRanksPerBatch = std::size_t{1} << 16;
  cancel::Meter pacer;
  for (std::size_t b0 = 0; b0 < k; b0 += kRanksPerBatch) {
    const std::size_t b1 = std::min(k, b0 + kRanksPerBatch);
    auto parts = pool::collect<ItemsetTable>(b1 - b0, [&](std::size_t j) {
      ItemsetTable part = acc.part();
      mine_rank(tree, static_cast<std::uint32_t>(k - 1 - (b0 + j)), min_count, max_len, part);
      return part;
    });
    for (auto& part : parts) {
      pacer.add(8 + part.items.size());  // a part is as large as its subtree's itemsets
      acc.append(std::move(part));
    }
  }
}

namespace {

// Collects the rank lists of one chunk of rows, merging repeats of the same list into one weighted
// row (the tree's counts are sums, so this changes nothing but the work of inserting).
class RankRowBuilder {
 public:
  explicit RankRowBuilder(std::size_t room = 81920) { rows_.ranks.reserve(room); }
  void add(std::span<const std::uint32_t> ranks) {
    std::uint64_t h = 0x9E3779B97F4A7C15ull ^ ranks.size();
    for (std::uint32_t r : ranks) h = (h ^ r) * 0xBF58476D1CE4E5B9ull, h ^= h >> 29;
    auto [it, fresh] = seen_.try_emplace(h, static_cast<std::uint32_t>(rows_.weights.size()));
    if (!fresh) {
      const std::size_t i = it->second;
      const std::size_t s = rows_.offsets[i], e = rows_.offsets[i + 1];
      if (e - s == ranks.size() && std::equal(ranks.begin(), ranks.end(), rows_.ranks.begin() + s)) {
        ++rows_.weights[i];
        return;
      }
    }
    rows_.ranks.insert(rows_.ranks.end(), ranks.begin(), ranks.end());
    rows_.offsets.push_back(rows_.ranks.size());
    rows_.weights.push_back(1);
  }
  RankRows finish() { return std::move(rows_); }

 private:
  RankRows rows_;
  FlatMap<std::uint64_t, std::uint32_t> seen_;
};

RankRows join_rank_rows(std::vector<RankRows>&& parts) {
  std::vector<itemset::RankLists> lists;
  std::vector<std::uint64_t> weights;
  lists.reserve(parts.size());
  for (RankRows& p : parts) {
    weights.insert(weights.end(), p.weights.begin(), p.weights.end());
    lists.push_back(itemset::RankLists{std::move(p.ranks), std::move(p.offsets)});
  }
  itemset::RankLists joined = itemset::join_rank_lists(std::move(lists));
  return RankRows{std::move(joined.ranks), std::move(joined.offsets), std::move(weights)};
}

void insert_rank_rows(FpTree& tree, const RankRows& rows, std::span<const std::size_t> which) {
  // a row costs its length, and a walk over the children of its nodes: a check every 256 rows, or
  // sooner where the rows are long
  cancel::Meter pacer;
  for (const std::size_t i : which) {
    const std::size_t s = rows.offsets[i], e = rows.offsets[i + 1];
    pacer.add(cancel::Meter::kUnits / 256 + (e >= s ? e - s : 0));
    check_range(s, e, rows.ranks.size());
    tree.insert(std::span<const std::uint32_t>(rows.ranks.data() + s, e - s), rows.weights[i]);
  }
}

constexpr std::size_t kParallelRows = 4096;

// The tree of all rows. Rows that start with the same rank form one subtree of the root, so with
// many rows the subtrees are built in parallel, by batches of first ranks, and joined.
FpTree build_tree(std::size_t k, const std::vector<std::uint32_t>& item_of_rank, RankRows&& rows) {
  const std::size_t n = rows.n_rows();
  if (n < kParallelRows || pool::num_threads() <= 1) {
    FpTree tree(k, item_of_rank);
    std::vector<std::size_t> all(n);
    for (std::size_t i = 0; i < n; ++i) all[i] = i;
    insert_rank_rows(tree, rows, all);
    return tree;
  }
  // rows grouped by their first rank, in row order within a group (a counting sort)
  std::vector<std::size_t> start(k + 1, 0);
  auto first = [&](std::size_t i) {
    const std::size_t s = rows.offsets[i];
    check_range(s, rows.offsets[i + 1], rows.ranks.size());
    if (s == rows.offsets[i + 1]) panic_index(0, 0);  // rank lists are never empty
    const std::uint32_t r = rows.ranks[s];
    check_index(r, k);
    return static_cast<std::size_t>(r);
  };
  for (std::size_t i = 0; i < n; ++i) ++start[first(i) + 1];
  for (std::size_t r = 0; r < k; ++r) start[r + 1] += start[r];
  std::vector<std::size_t> order(n);
  {
    std::vector<std::size_t> at(start.begin(), start.end() - 1);
    for (std::size_t i = 0; i < n; ++i) order[at[first(i)]++] = i;
  }
  // consecutive first ranks batched into parts of about equal row counts (a part's tree costs O(k)
  // besides its rows, so there are not many more parts than threads)
  const std::size_t n_parts = std::min(k, 8 * pool::num_threads());
  std::vector<std::size_t> cut{0};  // part p holds the first ranks [cut[p], cut[p + 1])
  for (std::size_t r = 1; r < k; ++r)
    if (start[r] * n_parts >= n * cut.size() && start[r] > start[cut.back()]) cut.push_back(r);
  if (cut.size() > 1 && start[cut.back()] == n) cut.pop_back();  // no row starts at or after the last cut
  cut.push_back(k);
  auto parts = pool::collect<FpTree>(cut.size() - 1, [&](std::size_t p) {
    FpTree part(k, item_of_rank);
    const std::size_t b = start[cut[p]], e = start[cut[p + 1]];
    insert_rank_rows(part, rows, std::span<const std::size_t>(order).subspan(b, e - b));
    return part;
  });
  return FpTree::join(std::move(parts));
}

// Where each rank stands in the rank rows: per rank, the rows holding it (ascending) and its
// position in each, with the rank's support and the length of its prefixes summed.
struct RankIndex {
  struct Occurrence {
    std::uint32_t row, pos;
  };
  std::vector<std::uint64_t> start;  // per rank, plus one
  std::vector<Occurrence> occ;
  std::vector<std::uint64_t> support, work;
};

RankIndex index_ranks(const RankRows& rows, std::size_t k) {
  const std::size_t n = rows.n_rows();
  RankIndex x;
  x.start.assign(k + 1, 0);
  x.occ.resize(rows.ranks.size());
  x.support.assign(k, 0);
  x.work.assign(k, 0);
  // a counting sort by rank over chunks of rows (chunk c fills its own slots of every rank), so the
  // rows of a rank stay ascending whatever the chunks
  const std::size_t by_rows = (n + kSparseChunk - 1) / kSparseChunk;
  const std::size_t by_size = std::max<std::size_t>(1, rows.ranks.size() / std::max<std::size_t>(k, 1));
  const std::size_t nc = std::max<std::size_t>(1, std::min({by_rows, by_size, 4 * pool::num_threads()}));
  // per chunk and rank: occurrences (then the first slot), weighted occurrences, prefix lengths
  std::vector<std::uint64_t> slot(checked_mul(nc, k), 0), sup(nc * k, 0), work(nc * k, 0);
  auto rows_of = [&](std::size_t c) { return std::pair{c * n / nc, (c + 1) * n / nc}; };
  pool::for_each_index(nc, [&](std::size_t c) {
    std::uint64_t* cnt = slot.data() + c * k;
    std::uint64_t* su = sup.data() + c * k;
    std::uint64_t* wo = work.data() + c * k;
    const auto [b, e] = rows_of(c);
    for (std::size_t i = b; i < e; ++i) {
      const std::size_t s = rows.offsets[i];
      check_range(s, rows.offsets[i + 1], rows.ranks.size());
      const std::uint64_t w = rows.weights[i];
      for (std::size_t p = s; p < rows.offsets[i + 1]; ++p) {
        const std::uint32_t r = rows.ranks[p];
        check_index(r, k);
        ++cnt[r];
        su[r] += w;
        wo[r] += p - s;
      }
    }
  });
  std::uint64_t total = 0;
  for (std::size_t r = 0; r < k; ++r) {
    x.start[r] = total;
    for (std::size_t c = 0; c < nc; ++c) {
      const std::uint64_t m = slot[c * k + r];
      slot[c * k + r] = total;
      total += m;
      x.support[r] += sup[c * k + r];
      x.work[r] += work[c * k + r];
    }
  }
  x.start[k] = total;
  pool::for_each_index(nc, [&](std::size_t c) {
    std::uint64_t* fill = slot.data() + c * k;
    const auto [b, e] = rows_of(c);
    for (std::size_t i = b; i < e; ++i) {
      const std::size_t s = rows.offsets[i];
      for (std::size_t p = s; p < rows.offsets[i + 1]; ++p)
        x.occ[fill[rows.ranks[p]]++] = {static_cast<std::uint32_t>(i), static_cast<std::uint32_t>(p - s)};
    }
  });
  return x;
}

// The conditional tree of rank a of the tree of all rows, from the rows that hold a: the prefix of
// each such row before a is the path above one of a's nodes, row by row rather than merged.
FpTree conditional_from_rows(const RankRows& rows, const RankIndex& x, const std::vector<std::uint32_t>& item_of_rank,
                             std::uint32_t a, std::uint64_t min_count) {
  const std::uint64_t b = x.start[a], e = x.start[a + 1];
  auto paths = [&](auto&& f) {
    for (std::uint64_t i = b; i < e; ++i) {
      const auto [r, len] = x.occ[i];
      f(std::span<const std::uint32_t>(rows.ranks.data() + rows.offsets[r], len), rows.weights[r]);
    }
  };
  std::vector<std::uint64_t> counts(a, 0);
  for (std::uint64_t i = b; i < e; ++i) {
    // the rows lie scattered over the rank rows: fetch the offsets and then the ranks of rows ahead
    if (i + 16 < e) __builtin_prefetch(&rows.offsets[x.occ[i + 16].row]);
    if (i + 8 < e) __builtin_prefetch(rows.ranks.data() + rows.offsets[x.occ[i + 8].row]);
    const auto [r, len] = x.occ[i];
    const std::uint64_t w = rows.weights[r];
    for (const std::uint32_t q : std::span<const std::uint32_t>(rows.ranks.data() + rows.offsets[r], len)) {
      check_index(q, a);
      counts[q] += w;
    }
  }
  return build_conditional(a, counts, item_of_rank, {}, min_count,
                           static_cast<std::size_t>(std::min<std::uint64_t>(x.work[a] + 1, 1 << 16)), paths);
}

// True when the rows (ascending ranks) are all prefixes of one of them: the tree of all rows is then
// one path.
bool rows_form_one_path(const RankRows& rows) {
  std::size_t longest = 0;
  for (std::size_t i = 1; i < rows.n_rows(); ++i)
    if (rows.offsets[i + 1] - rows.offsets[i] > rows.offsets[longest + 1] - rows.offsets[longest]) longest = i;
  const std::uint32_t* path = rows.ranks.data() + rows.offsets[longest];
  for (std::size_t i = 0; i < rows.n_rows(); ++i)
    if (!std::equal(rows.ranks.begin() + static_cast<std::ptrdiff_t>(rows.offsets[i]),
                    rows.ranks.begin() + static_cast<std::ptrdiff_t>(rows.offsets[i + 1]), path))
      return false;
  return true;
}

// The tree of all rows, mined. A sparse tree (few of the frequent items per row) shares few of its
// paths, and walking its node paths means a cache miss at almost every node: its top level is then
// mined from the rows themselves, each rank's conditional tree built from the rows that hold it
// (the same tree as from its node paths), the heaviest ranks started first and their results joined
// in the order of the tree walk, least frequent rank first.
ItemsetTable mine_rank_rows(std::size_t k, const std::vector<std::uint32_t>& item_of_rank, RankRows&& rows,
                            std::uint64_t min_count, std::optional<std::uint64_t> max_len,
                            itemset::ResultMeter& meter) {
  ItemsetTable acc = ItemsetTable::accumulator(&meter);
  const bool sparse = rows.ranks.size() * 8 <= rows.n_rows() * k && k >= 4 &&
                      rows.n_rows() < std::numeric_limits<std::uint32_t>::max();
  if (!sparse || rows.n_rows() == 0 || rows_form_one_path(rows)) {
    const FpTree tree = build_tree(k, item_of_rank, std::move(rows));
    mine_tree(tree, min_count, max_len, acc);
    return acc;
  }
  if (max_len && *max_len == 0) return acc;
  const RankIndex x = index_ranks(rows, k);
  std::vector<std::size_t> order(k);
  for (std::size_t r = 0; r < k; ++r) order[r] = r;
  std::stable_sort(order.begin(), order.end(), [&](std::size_t p, std::size_t q) { return x.work[p] > x.work[q]; });
  std::vector<ItemsetTable> parts(k);
  pool::for_each_in_order(order, [&](std::size_t r) {
    ItemsetTable part = acc.part();
    if (x.support[r] >= min_count) {
      FpTree cond = conditional_from_rows(rows, x, item_of_rank, static_cast<std::uint32_t>(r), min_count);
      const std::uint32_t id = item_of_rank[r];
      part.push(x.support[r], {}, std::span<const std::uint32_t>(&id, 1));
      mine_tree(cond, min_count, max_len, part);
    }
    parts[r] = std::move(part);
  });
  std::reverse(parts.begin(), parts.end());  // least frequent rank first
  return itemset::concat(std::move(parts));
}

}  // namespace

template <class Off, class Id>
ItemsetTable fpgrowth_mine_csr(const CsrMatrix<Off, Id>& m, std::size_t n_cols, std::uint64_t min_count,
                               std::optional<std::uint64_t> max_len, itemset::ResultMeter& meter) {
  const std::size_t count_len = itemset::csr_count_len(m, n_cols, min_count);
  auto counts = itemset::count_csr_items(m, n_cols, count_len);
  auto freq = itemset::rank_frequent_items(std::move(counts), min_count, count_len);
  if (!freq) return ItemsetTable{};
  // rows -> ascending rank lists, in parallel over fixed chunks of rows, joined in row order
  const std::size_t nnz = m.indices.size();
  const std::size_t n_chunks = (m.n_rows() + kSparseChunk - 1) / kSparseChunk;
  auto parts = pool::collect<RankRows>(n_chunks, [&](std::size_t c) {
    const std::size_t b = c * kSparseChunk, e = std::min(m.n_rows(), b + kSparseChunk);
    const auto [first, ignored] = checked_row(m.indptr.data(), b, nnz);
    const auto [ignored2, last] = checked_row(m.indptr.data(), e - 1, nnz);
    RankRowBuilder rr(last - first);
    std::vector<std::uint32_t> buf;
    buf.reserve(64);
    cancel::Meter meter;  // a row can hold tens of millions of items
    for (std::size_t r = b; r < e; ++r) {
      auto [s, t] = checked_row(m.indptr.data(), r, nnz);
      buf.clear();
      for (std::size_t p = s; p < t;) {
        const std::size_t pe = t - p <= kRowStep ? t : p + kRowStep;
        meter.add(pe - p + 1);
        for (; p < pe; ++p) {
          const auto id = m.indices[p];
          if constexpr (std::numeric_limits<Id>::is_signed) {
            if (id < 0) continue;
          }
          if (static_cast<std::size_t>(id) >= count_len) continue;
          const std::int32_t rk = freq->rank_of[static_cast<std::size_t>(id)];
          if (rk >= 0) buf.push_back(static_cast<std::uint32_t>(rk));
        }
      }
      meter.add(2 * buf.size());
      if (buf.empty()) continue;
      itemset::sort_small_ascending(buf);
      buf.erase(std::unique(buf.begin(), buf.end()), buf.end());  // a transaction holds an item once
      rr.add(buf);
    }
    return rr.finish();
  });
  return mine_rank_rows(freq->k, freq->item_of_rank, join_rank_rows(std::move(parts)), min_count, max_len, meter);
}

template ItemsetTable fpgrowth_mine_csr(const CsrMatrix<std::int32_t, std::int32_t>&, std::size_t, std::uint64_t,
                                        std::optional<std::uint64_t>, itemset::ResultMeter&);
template ItemsetTable fpgrowth_mine_csr(const CsrMatrix<std::uint32_t, std::uint32_t>&, std::size_t, std::uint64_t,
                                        std::optional<std::uint64_t>, itemset::ResultMeter&);

RankRows dense_rank_rows(const DenseTransactions& d, const itemset::FrequentItems& f) {
  const std::size_t n_chunks = (d.rows + kDenseChunk - 1) / kDenseChunk;
  auto parts = pool::collect<RankRows>(n_chunks, [&](std::size_t c) {
    RankRowBuilder rr;
    std::vector<std::uint32_t> buf;
    buf.reserve(f.k);
    const std::size_t b = c * kDenseChunk, e = std::min(d.rows, b + kDenseChunk);
    cancel::Meter meter;  // a row can hold tens of millions of columns
    for (std::size_t r = b; r < e; ++r) {
      const std::uint8_t* row = d.row(r);
      buf.clear();
      for (std::size_t j0 = 0; j0 < f.k; j0 += kRowStep) {
        const std::size_t j1 = f.k - j0 <= kRowStep ? f.k : j0 + kRowStep;
        meter.add(j1 - j0 + 1);
        for (std::size_t j = j0; j < j1; ++j)
          if (row[f.item_of_rank[j]]) buf.push_back(static_cast<std::uint32_t>(j));
      }
      if (!buf.empty()) rr.add(buf);
    }
    return rr.finish();
  });
  return join_rank_rows(std::move(parts));
}

ItemsetTable fpgrowth_mine_dense(const DenseTransactions& d, std::uint64_t min_count,
                                 std::optional<std::uint64_t> max_len, itemset::ResultMeter& meter) {
  auto freq = itemset::rank_frequent_items(itemset::count_dense_items(d), min_count, d.cols);
  if (!freq) return ItemsetTable{};
  return mine_rank_rows(freq->k, freq->item_of_rank, dense_rank_rows(d, *freq), min_count, max_len, meter);
}

}  // namespace tolvex::fpgrowth
