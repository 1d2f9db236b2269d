#include "mining/fin/fin.hpp"

#include <algorithm>
#include <bit>
#include <limits>

#include "runtime/pool.hpp"

namespace tolvex::fin {

using itemset::ItemsetTable;

namespace {

std::uint32_t to_u32_node(std::size_t n) {
  if (n >= std::numeric_limits<std::uint32_t>::max()) panic_capacity_overflow();
  return static_cast<std::uint32_t>(n);
}

// First index in [from, v.size()) whose pre is not below `pre`, found by galloping from `from`.
std::size_t gallop_to(std::span<const NodeCode> v, std::size_t from, std::uint32_t pre) {
  const std::size_t n = v.size();
  if (from >= n || v[from].pre >= pre) return from;
  std::size_t lo = from, step = 1, hi = from + 1;
  while (hi < n && v[hi].pre < pre) {
    lo = hi;
    step <<= 1;
    hi = lo + step;
  }
  hi = std::min(hi, n);
  return static_cast<std::size_t>(std::partition_point(v.begin() + static_cast<std::ptrdiff_t>(lo + 1),
                                                       v.begin() + static_cast<std::ptrdiff_t>(hi),
                                                       [&](const NodeCode& s) { return s.pre < pre; }) -
                                  v.begin());
}

// Intersects the Nodeset of a prefix with the full Nodeset of a later item: appends to out the codes
// of the item that lie below a prefix node, in pre order, and returns the sum of their counts.
// Both lists are sorted by pre and prefix nodes never nest, so a code lies below a prefix node
// exactly when it lies below the last prefix node that does not come after it in pre-order. The
// shorter list is walked and the longer one skipped ahead by galloping.
std::uint64_t intersect(std::span<const NodeCode> cur, std::span<const NodeCode> item, std::vector<NodeCode>& out) {
  std::uint64_t m = 0;
  const std::size_t nc = cur.size(), ni = item.size();
  if (nc <= ni) {
    std::size_t t = 0;
    for (const NodeCode& p : cur) {
      t = gallop_to(item, t, p.pre);
      if (t >= ni) break;
      for (; t < ni && item[t].post <= p.post; ++t) {
        out.push_back(item[t]);
        m += item[t].count;
      }
    }
  } else {
    std::size_t i = 0;  // first prefix node after the current code
    for (const NodeCode& s : item) {
      i = gallop_to(cur, i, s.pre + 1);
      if (i == 0) continue;
      if (s.post <= cur[i - 1].post) {
        out.push_back(s);
        m += s.count;
      }
    }
  }
  return m;
}

// A frequent extension of an itemset: the added rank, its support and its Nodeset's place in the
// frame's code list.
struct Child {
  std::uint32_t rank;
  std::uint64_t support;
  std::size_t begin, end;
};

// An itemset under extension: the Nodesets of all its frequent extensions, visited in order.
struct Frame {
  std::vector<NodeCode> codes;
  std::vector<Child> children;
  std::size_t next = 0;
};

// The extensions of the itemset whose Nodeset is cur by each candidate rank, read off the subtrees
// of cur's nodes: the nodes of a later rank below them form exactly the intersection, already in
// pre order since cur's nodes do not nest and are sorted by pre. Cheaper than the intersections
// when those subtrees are small.
void expand_by_walk(const PocTree& t, std::span<const NodeCode> cur, std::span<const std::uint32_t> cand,
                    std::uint64_t min_count, Frame& f) {
  std::vector<std::uint64_t> sum(cand.size(), 0), nodes(cand.size(), 0);
  const auto slot = [&](std::uint32_t rank) -> std::size_t {
    const auto it = std::lower_bound(cand.begin(), cand.end(), rank);
    return it != cand.end() && *it == rank ? static_cast<std::size_t>(it - cand.begin()) : cand.size();
  };
  for (const NodeCode& p : cur)
    for (std::size_t x = p.pre + 1; x < t.node_end[p.pre]; ++x) {
      const std::size_t i = slot(t.node_rank[x]);
      if (i == cand.size()) continue;
      sum[i] += t.node_count[x];
      ++nodes[i];
    }
  std::vector<std::size_t> fill(cand.size(), 0);
  std::size_t total = f.codes.size();
  for (std::size_t i = 0; i < cand.size(); ++i) {
    if (sum[i] == 0 || sum[i] < min_count) {
      nodes[i] = 0;  // not kept
      continue;
    }
    fill[i] = total;
    f.children.push_back(Child{cand[i], sum[i], total, total + static_cast<std::size_t>(nodes[i])});
    total += static_cast<std::size_t>(nodes[i]);
  }
  if (f.children.empty()) return;
  f.codes.resize(total);
  for (const NodeCode& p : cur)
    for (std::size_t x = p.pre + 1; x < t.node_end[p.pre]; ++x) {
      const std::size_t i = slot(t.node_rank[x]);
      if (i == cand.size() || nodes[i] == 0) continue;
      f.codes[fill[i]++] = NodeCode{t.node_count[x], static_cast<std::uint32_t>(x), t.node_post[x]};
    }
}

// Fills f with the extensions of the itemset whose Nodeset is cur by each candidate rank (ascending)
// that reach min_count (and are not empty), by intersecting Nodesets or, when cheaper, by walking
// the subtrees below cur.
void expand(const PocTree& t, std::span<const NodeCode> cur, std::span<const std::uint32_t> cand,
            std::uint64_t min_count, Frame& f) {
  // rough costs: the walk visits every node below cur twice with a binary search over cand; an
  // intersection gallops over the longer list once per entry of the shorter one
  std::size_t walk = 0;
  for (const NodeCode& p : cur) walk += t.node_end[p.pre] - p.pre - 1;
  const auto log2p = [](std::size_t x) { return static_cast<std::size_t>(std::bit_width(x)); };
  double merge = 0;
  for (std::uint32_t u : cand) {
    const std::size_t a = cur.size(), b = t.nodeset(u).size();
    const std::size_t lo = std::min(a, b), hi = std::max(a, b);
    merge += static_cast<double>(lo) * static_cast<double>(1 + log2p(lo == 0 ? 0 : hi / lo));
  }
  if (static_cast<double>(walk) * static_cast<double>(2 * (1 + log2p(cand.size()))) < merge) {
    expand_by_walk(t, cur, cand, min_count, f);
    return;
  }
  for (std::uint32_t u : cand) {
    const std::size_t begin = f.codes.size();
    const std::uint64_t m = intersect(cur, t.nodeset(u), f.codes);
    if (m == 0 || m < min_count) {
      f.codes.resize(begin);
      continue;
    }
    f.children.push_back(Child{u, m, begin, f.codes.size()});
  }
}

// Ranks that extend rank r to a frequent pair, ascending: the supports of all pairs (r, u) are summed
// over the subtrees of r's nodes, which hold exactly the transactions through r and only later ranks.
// The sums go to a dense vector over the later ranks when the walk is long enough to pay for it,
// else to a list sorted by rank.
std::vector<std::uint32_t> pair_candidates(const PocTree& t, std::size_t r, std::uint64_t min_count) {
  std::size_t walk = 0;
  for (const NodeCode& p : t.nodeset(r)) walk += t.node_end[p.pre] - p.pre - 1;
  std::vector<std::uint32_t> cand;
  if (walk == 0) return cand;
  const std::size_t later = t.k() - r - 1;
  if (walk >= later / 4) {
    std::vector<std::uint64_t> acc(later, 0);
    for (const NodeCode& p : t.nodeset(r))
      for (std::size_t x = p.pre + 1; x < t.node_end[p.pre]; ++x) acc[t.node_rank[x] - r - 1] += t.node_count[x];
    for (std::size_t i = 0; i < later; ++i)
      if (acc[i] != 0 && acc[i] >= min_count) cand.push_back(static_cast<std::uint32_t>(r + 1 + i));
    return cand;
  }
  std::vector<std::pair<std::uint32_t, std::uint64_t>> seen;
  seen.reserve(walk);
  for (const NodeCode& p : t.nodeset(r))
    for (std::size_t x = p.pre + 1; x < t.node_end[p.pre]; ++x) seen.emplace_back(t.node_rank[x], t.node_count[x]);
  cancel::sort_checked(seen.begin(), seen.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (std::size_t i = 0; i < seen.size();) {
    const std::uint32_t u = seen[i].first;
    std::uint64_t sum = 0;
    for (; i < seen.size() && seen[i].first == u; ++i) sum += seen[i].second;
    if (sum >= min_count) cand.push_back(u);
  }
  return cand;
}

// Depth-first search below the frequent pairs. An itemset ending in item c is only extended by the
// items that extended its parent to a frequent itemset and that form a frequent pair with c
// (partners[c]); the others cannot reach min_count. Later items' Nodesets are read in place from
// the shared tree. Frames live on an explicit stack whose depth follows the longest transaction;
// popped frames keep their buffers for the next push.
class Search {
 public:
  Search(const PocTree& t, const std::vector<std::uint32_t>& ids, const std::vector<std::vector<std::uint32_t>>& partners,
         std::uint64_t min_count, std::optional<std::uint64_t> max_len, ItemsetTable& out)
      : t_(t), ids_(ids), partners_(partners), min_count_(min_count), max_len_(max_len), out_(out) {}

  // Emits the extension ci of frame `from`, whose itemset is `prefix`, then everything below it.
  void below(std::span<const std::uint32_t> prefix, const Frame& from, std::size_t ci) {
    prefix_.assign(prefix.begin(), prefix.end());
    top_ = 0;
    if (!visit(from, ci)) return;
    while (top_ > 0) {
      cancel_point();
      Frame& f = stack_[top_ - 1];
      if (f.next >= f.children.size()) {
        --top_;
        prefix_.pop_back();
        continue;
      }
      visit(f, f.next++);
    }
  }

 private:
  // Emits extension ci of f; pushes its frame and returns true when it has frequent extensions.
  bool visit(const Frame& f, std::size_t ci) {
    const Child c = f.children[ci];
    prefix_.push_back(ids_[c.rank]);
    out_.push(c.support, prefix_);
    if ((!max_len_ || prefix_.size() < *max_len_) && ci + 1 < f.children.size()) {
      // later siblings that also form a frequent pair with the added item
      cand_.clear();
      const auto& with = partners_[c.rank];
      std::size_t w = 0;
      for (std::size_t j = ci + 1; j < f.children.size() && w < with.size(); ++j) {
        const std::uint32_t u = f.children[j].rank;
        while (w < with.size() && with[w] < u) ++w;
        if (w < with.size() && with[w] == u) cand_.push_back(u);
      }
      if (!cand_.empty()) {
        const std::span<const NodeCode> cur(f.codes.data() + c.begin, c.end - c.begin);
        if (top_ == stack_.size()) stack_.emplace_back();  // f may move; its code buffer does not
        Frame& nf = stack_[top_];
        nf.codes.clear();
        nf.children.clear();
        nf.next = 0;
        expand(t_, cur, cand_, min_count_, nf);
        if (!nf.children.empty()) {
          ++top_;
          return true;
        }
      }
    }
    prefix_.pop_back();
    return false;
  }

  const PocTree& t_;
  const std::vector<std::uint32_t>& ids_;
  const std::vector<std::vector<std::uint32_t>>& partners_;
  std::uint64_t min_count_;
  std::optional<std::uint64_t> max_len_;
  ItemsetTable& out_;
  std::vector<Frame> stack_;
  std::size_t top_ = 0;
  std::vector<std::uint32_t> prefix_, cand_;
};

}  // namespace

PocTree build_poc_tree(RankLists&& rows, std::size_t k) {
  // Inserting the transactions in lexicographic order creates the nodes in depth-first pre-order:
  // each transaction shares its longest common prefix with the previous one and adds new nodes
  // below it, so pre is the node index and identical transactions only raise counts.
  const std::size_t n = rows.n_rows();
  std::vector<std::size_t> order(n);
  for (std::size_t i = 0; i < n; ++i) order[i] = i;
  cancel::sort_checked(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    auto x = rows.row(a), y = rows.row(b);
    return std::lexicographical_compare(x.begin(), x.end(), y.begin(), y.end());
  });

  std::vector<std::uint64_t> count{0};
  std::vector<std::uint32_t> rank{0}, parent{0};
  const std::size_t expect = std::min<std::size_t>(rows.ranks.size() + 1, 1u << 20);
  count.reserve(expect);
  rank.reserve(expect);
  parent.reserve(expect);
  std::vector<std::uint32_t> path;
  std::span<const std::uint32_t> prev;
  cancel::Meter meter;  // millions of rows, or a few of millions of items
  for (std::size_t idx : order) {
    const auto t = rows.row(idx);
    meter.add(t.size() + 1);
    std::size_t lcp = 0;
    while (lcp < prev.size() && lcp < t.size() && prev[lcp] == t[lcp]) ++lcp;
    path.resize(lcp);
    count[0] += 1;
    for (std::uint32_t v : path) count[v] += 1;
    for (std::size_t d = lcp; d < t.size(); ++d) {
      check_index(t[d], k);
      const std::uint32_t node = to_u32_node(count.size());
      count.push_back(1);
      rank.push_back(t[d]);
      parent.push_back(d == 0 ? 0 : path[d - 1]);
      path.push_back(node);
    }
    prev = t;
  }
  std::vector<std::size_t>().swap(order);
  std::vector<std::uint32_t>().swap(rows.ranks);
  std::vector<std::uint64_t>().swap(rows.offsets);

  // post(x) = pre(x) - depth(x) + size(x) - 1: in post-order x follows the earlier finished
  // subtrees and its own descendants, in pre-order it follows those subtrees and its ancestors.
  // each pass below touches a buffer of up to a few hundred MB for millions of nodes, which a busy
  // machine can take a second to hand out: a check between them
  const std::size_t nodes = count.size();
  cancel_point();
  std::vector<std::uint32_t> depth(nodes, 0), size(nodes, 1);
  for (std::size_t i = 1; i < nodes; ++i) depth[i] = depth[parent[i]] + 1;
  for (std::size_t i = nodes; i-- > 1;) size[parent[i]] += size[i];
  cancel_point();

  PocTree t;
  t.start.assign(k + 1, 0);
  t.support.assign(k, 0);
  for (std::size_t i = 1; i < nodes; ++i) ++t.start[rank[i] + 1];
  for (std::size_t r = 0; r < k; ++r) t.start[r + 1] += t.start[r];
  cancel_point();
  t.codes.resize(nodes - 1);
  std::vector<std::uint64_t> fill(t.start.begin(), t.start.end() - 1);
  cancel_point();
  t.node_end.resize(nodes);
  t.node_post.resize(nodes);
  for (std::size_t i = 0; i < nodes; ++i) {
    t.node_end[i] = static_cast<std::uint32_t>(i + size[i]);
    t.node_post[i] = static_cast<std::uint32_t>(i - depth[i] + size[i] - 1);
  }
  cancel_point();
  for (std::size_t i = 1; i < nodes; ++i) {
    const std::uint32_t r = rank[i];
    t.codes[fill[r]++] = NodeCode{count[i], static_cast<std::uint32_t>(i), t.node_post[i]};
    t.support[r] += count[i];
  }
  t.node_rank = std::move(rank);
  t.node_count = std::move(count);
  return t;
}

ItemsetTable fin_mine(RankLists&& rows, std::size_t k, const std::vector<std::uint32_t>& ids, std::uint64_t min_count,
                      std::optional<std::uint64_t> max_len, itemset::ResultMeter& meter) {
  const PocTree t = build_poc_tree(std::move(rows), k);
  const bool pairs = !max_len || *max_len >= 2;
  const auto frequent = [&](std::size_t r) { return t.support[r] >= min_count; };
  // Every frequent pair (r, u), as r's ascending partner list, and the Nodesets of the pairs.
  std::vector<std::vector<std::uint32_t>> partners;
  std::vector<Frame> firsts;
  if (pairs) {
    partners = pool::collect<std::vector<std::uint32_t>>(k, [&](std::size_t r) {
      return frequent(r) ? pair_candidates(t, r, min_count) : std::vector<std::uint32_t>();
    });
    firsts = pool::collect<Frame>(k, [&](std::size_t r) {
      Frame f;
      if (frequent(r)) expand(t, t.nodeset(r), partners[r], min_count, f);
      return f;
    });
  }
  // One task per frequent pair: the pair and everything that extends it. The result is each
  // frequent item in rank order followed by its pairs' results in order.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> tasks;
  for (std::size_t r = 0; r < firsts.size(); ++r)
    for (std::size_t ci = 0; ci < firsts[r].children.size(); ++ci)
      tasks.emplace_back(static_cast<std::uint32_t>(r), static_cast<std::uint32_t>(ci));
  auto parts = pool::collect<ItemsetTable>(tasks.size(), [&](std::size_t i) {
    ItemsetTable out = ItemsetTable::accumulator(&meter);
    const std::uint32_t r = tasks[i].first;
    Search(t, ids, partners, min_count, max_len, out).below(std::span<const std::uint32_t>(&ids[r], 1), firsts[r],
                                                             tasks[i].second);
    return out;
  });
  ItemsetTable acc = ItemsetTable::accumulator(&meter);
  std::size_t next_task = 0;
  cancel::Meter pacer;  // the pairs can be millions, each part as large as its subtree's itemsets
  for (std::size_t r = 0; r < k; ++r) {
    if (!frequent(r) || (max_len && *max_len == 0)) continue;
    pacer.add(8);
    acc.push(t.support[r], std::span<const std::uint32_t>(&ids[r], 1));
    for (; next_task < tasks.size() && tasks[next_task].first == r; ++next_task) {
      pacer.add(8 + parts[next_task].items.size());
      acc.append(std::move(parts[next_task]));
    }
  }
  return acc;
}

ItemsetTable fin_mine_dense(const DenseTransactions& d, std::uint64_t min_count,
                            std::optional<std::uint64_t> max_len, itemset::ResultMeter& meter) {
  auto freq = itemset::rank_frequent_items(itemset::count_dense_items(d), min_count, d.cols);
  if (!freq) return ItemsetTable{};
  RankLists rows = itemset::rank_lists_from_dense(d, *freq);
  return fin_mine(std::move(rows), freq->k, freq->item_of_rank, min_count, max_len, meter);
}

template <class Off, class Id>
ItemsetTable fin_mine_csr(const CsrMatrix<Off, Id>& m, std::size_t n_cols, std::uint64_t min_count,
                          std::optional<std::uint64_t> max_len, itemset::ResultMeter& meter) {
  const std::size_t count_len = itemset::csr_count_len(m, n_cols, min_count);
  auto freq = itemset::rank_frequent_items(itemset::count_csr_items(m, n_cols, count_len), min_count, count_len);
  if (!freq) return ItemsetTable{};
  RankLists rows = itemset::rank_lists_from_csr(m, *freq);
  return fin_mine(std::move(rows), freq->k, freq->item_of_rank, min_count, max_len, meter);
}

template ItemsetTable fin_mine_csr(const CsrMatrix<std::int32_t, std::int32_t>&, std::size_t, std::uint64_t,
                                   std::optional<std::uint64_t>, itemset::ResultMeter&);

}  // namespace tolvex::fin
