#include "fin/fin.hpp"

#include <algorithm>
#include <limits>

#include "runtime/pool.hpp"

namespace tolvex::fin {

using itemset::ItemsetTable;

namespace {

std::uint32_t to_u32_node(std::size_t n) {
  if (n > std::numeric_limits<std::uint32_t>::max()) panic_capacity_overflow();
  return static_cast<std::uint32_t>(n);
}

// Intersects the Nodeset of a prefix with the full Nodeset of a later item: keeps the codes of the
// item that lie below a prefix node (both lists sorted by pre; prefix nodes never nest). Returns the
// sum of the kept counts.
std::uint64_t intersect(std::span<const NodeCode> cur, std::span<const NodeCode> item, std::vector<NodeCode>& out) {
  std::uint64_t m = 0;
  std::size_t i = 0, t = 0;
  const std::size_t nc = cur.size(), ni = item.size();
  while (i < nc && t < ni) {
    const NodeCode& p = cur[i];
    const NodeCode& s = item[t];
    if (s.pre < p.pre) {
      ++t;
    } else if (s.post > p.post) {
      ++i;
    } else {
      out.push_back(s);
      m += s.count;
      ++t;
    }
  }
  return m;
}

// Everything whose first item is rank r: the item itself, then its extensions depth-first. The
// later items' Nodesets are read in place from the shared table.
ItemsetTable mine_first(const PocNodesets& ns, std::size_t r, const std::vector<std::uint32_t>& ids,
                        std::uint64_t min_count, std::optional<std::uint64_t> max_len) {
  ItemsetTable out = ItemsetTable::accumulator();
  const std::size_t k = ns.support.size();
  const std::uint64_t sup = ns.support[r];
  if (sup < min_count) return out;
  if (!max_len || *max_len >= 1) out.push(sup, std::span<const std::uint32_t>(&ids[r], 1));
  if (max_len && *max_len < 2) return out;

  // One frame per itemset under extension (its depth follows the transaction length).
  struct Frame {
    std::vector<NodeCode> own;
    std::span<const NodeCode> cur;
    std::size_t next;
  };
  std::vector<Frame> stack;
  stack.push_back(Frame{{}, ns.of(r), r + 1});
  std::vector<std::uint32_t> prefix{ids[r]};
  std::vector<NodeCode> scratch;
  while (!stack.empty()) {
    Frame& f = stack.back();
    if (f.next >= k) {
      stack.pop_back();
      prefix.pop_back();
      continue;
    }
    const std::size_t u = f.next++;
    const std::uint64_t su = ns.support[u];
    if (su == 0 || su < min_count) continue;  // the intersection cannot exceed the item's support
    const std::span<const NodeCode> item = ns.of(u);
    scratch.clear();
    scratch.reserve(std::min(f.cur.size(), item.size()));
    const std::uint64_t m = intersect(f.cur, item, scratch);
    if (m == 0 || m < min_count) continue;
    prefix.push_back(ids[u]);
    out.push(m, prefix);
    if ((!max_len || prefix.size() < *max_len) && u + 1 < k) {
      Frame nf{std::move(scratch), {}, u + 1};
      nf.cur = nf.own;
      scratch = std::vector<NodeCode>();
      stack.push_back(std::move(nf));
    } else {
      prefix.pop_back();
    }
  }
  return out;
}

}  // namespace

PocNodesets build_nodesets(RankRows&& rows, std::size_t k) {
  // Inserting the transactions in lexicographic order creates the nodes in depth-first pre-order:
  // each transaction shares its longest common prefix with the previous one and adds new nodes
  // below it, so pre is the node index and identical transactions only raise counts.
  const std::size_t n = rows.n_rows();
  std::vector<std::size_t> order(n);
  for (std::size_t i = 0; i < n; ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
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
  for (std::size_t idx : order) {
    const auto t = rows.row(idx);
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
  const std::size_t nodes = count.size();
  std::vector<std::uint32_t> depth(nodes, 0), size(nodes, 1);
  for (std::size_t i = 1; i < nodes; ++i) depth[i] = depth[parent[i]] + 1;
  for (std::size_t i = nodes; i-- > 1;) size[parent[i]] += size[i];

  PocNodesets ns;
  ns.start.assign(k + 1, 0);
  ns.support.assign(k, 0);
  for (std::size_t i = 1; i < nodes; ++i) ++ns.start[rank[i] + 1];
  for (std::size_t r = 0; r < k; ++r) ns.start[r + 1] += ns.start[r];
  ns.codes.resize(nodes - 1);
  std::vector<std::uint64_t> fill(ns.start.begin(), ns.start.end() - 1);
  for (std::size_t i = 1; i < nodes; ++i) {
    const std::uint32_t r = rank[i];
    const auto post = static_cast<std::uint32_t>(i - depth[i] + size[i] - 1);
    ns.codes[fill[r]++] = NodeCode{count[i], static_cast<std::uint32_t>(i), post};
    ns.support[r] += count[i];
  }
  return ns;
}

ItemsetTable fin_mine(RankRows&& rows, std::size_t k, const std::vector<std::uint32_t>& ids, std::uint64_t min_count,
                      std::optional<std::uint64_t> max_len) {
  const PocNodesets ns = build_nodesets(std::move(rows), k);
  auto parts = pool::collect<ItemsetTable>(k, [&](std::size_t r) { return mine_first(ns, r, ids, min_count, max_len); });
  ItemsetTable acc = ItemsetTable::accumulator();
  for (auto& part : parts) acc.append(std::move(part));
  return acc;
}

ItemsetTable fin_mine_dense(const DenseTransactions& d, std::uint64_t min_count,
                            std::optional<std::uint64_t> max_len) {
  auto freq = itemset::rank_frequent_items(itemset::count_dense_items(d), min_count, d.cols);
  if (!freq) return ItemsetTable{};
  RankRows rows = itemset::dense_rank_rows(d, *freq);
  return fin_mine(std::move(rows), freq->k, freq->item_of_rank, min_count, max_len);
}

template <class Off, class Id>
ItemsetTable fin_mine_csr(const CsrMatrix<Off, Id>& m, std::size_t n_cols, std::uint64_t min_count,
                          std::optional<std::uint64_t> max_len) {
  const std::size_t count_len = itemset::csr_count_len(m, n_cols, min_count);
  auto freq = itemset::rank_frequent_items(itemset::count_csr_items(m, n_cols, count_len), min_count, count_len);
  if (!freq) return ItemsetTable{};
  RankRows rows = itemset::csr_rank_rows(m, *freq);
  return fin_mine(std::move(rows), freq->k, freq->item_of_rank, min_count, max_len);
}

template ItemsetTable fin_mine_csr(const CsrMatrix<std::int32_t, std::int32_t>&, std::size_t, std::uint64_t,
                                   std::optional<std::uint64_t>);

}  // namespace tolvex::fin
