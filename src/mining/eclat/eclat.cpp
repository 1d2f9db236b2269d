#include "mining/eclat/eclat.hpp"

#include <algorithm>
#include <bit>
#include <limits>

#include "runtime/pool.hpp"

namespace tolvex::eclat {

using itemset::ItemsetTable;

namespace {

// Calls f(row) for every set bit of op within the blocks [b0, b1), in ascending row order.
template <class F>
void for_each_row_in(const Operand& op, std::size_t b0, std::size_t b1, F&& f) {
  const Block* p = op.tids->data();
  auto block = [&](std::size_t j) {
    const std::uint64_t base = static_cast<std::uint64_t>(j) * 128;
    for (std::uint64_t w = p[j].lo; w; w &= w - 1) f(base + static_cast<std::uint64_t>(std::countr_zero(w)));
    for (std::uint64_t w = p[j].hi; w; w &= w - 1) f(base + 64 + static_cast<std::uint64_t>(std::countr_zero(w)));
  };
  if (op.nz) {
    const auto& nz = *op.nz;
    for (auto it = std::lower_bound(nz.begin(), nz.end(), b0); it != nz.end() && *it < b1; ++it) block(*it);
  } else {
    for (std::size_t j = b0; j < b1; ++j) block(j);
  }
}

template <class F>
void for_each_row(const Operand& op, F&& f) {
  if (op.rows) {
    for (const std::uint32_t r : *op.rows) f(r);
    return;
  }
  for_each_row_in(op, 0, op.tids->n_blocks(), std::forward<F>(f));
}

// Lists the rows of a sparse member, when the search counts over rows.
void list_rows(Member& m, TaskScratch& ts) {
  if (!ts.list_rows || !m.sparse) return;
  m.tid = ts.take_nz();
  m.tid.clear();
  for_each_row_in(operand_of(m), 0, m.tids.n_blocks(), [&](std::uint64_t r) { m.tid.push_back(static_cast<std::uint32_t>(r)); });
  m.listed = true;
}

// The operand whose nonzero-block list is the shorter one, or nullptr when neither has a list.
const Operand* sparser(const Operand& a, const Operand& b) {
  if (a.nz && (!b.nz || a.nz->size() <= b.nz->size())) return &a;
  return b.nz ? &b : nullptr;
}

// Gives a member whose rows were just written a list of its nonzero blocks when they are few.
void index_if_sparse(Member& m, std::size_t n_blocks) {
  m.sparse = false;
  if (!worth_sparse(static_cast<std::size_t>(std::min<std::uint64_t>(m.support, n_blocks)), n_blocks)) return;
  nonzero_blocks(m.tids, m.nz);
  m.sparse = worth_sparse(m.nz.size(), n_blocks);
}

// The member base AND cand, whose support c is already known.
Member materialize(const Operand& base, const Operand& cand, std::uint64_t c, TaskScratch& ts) {
  Member m{cand.item, cand.rank, c, ts.take_bits(), ts.take_nz(), false};
  if (const Operand* x = sparser(base, cand)) {
    const Operand& y = x == &base ? cand : base;
    and_sparse(*x->tids, *x->nz, *y.tids, m.tids, m.nz);
    m.sparse = worth_sparse(m.nz.size(), ts.n_blocks());
  } else {
    intersect_bounded(*base.tids, *cand.tids, m.tids, 0);
    index_if_sparse(m, ts.n_blocks());
  }
  list_rows(m, ts);
  return m;
}

// Candidates of a class split between two stop checks: a few milliseconds of intersections.
constexpr std::size_t kCandidatesPerCheck = 1024;

// The class split by one intersection per candidate.
void split_by_bitsets(const Operand& base, std::span<const Operand> cands, std::uint64_t min_count, TaskScratch& ts,
                      std::vector<Member>* members, std::vector<std::uint32_t>* equal) {
  TidBitset scratch = ts.take_bits();
  // a class split can have millions of candidates: a stop check before each run of them (outside
  // the loop over a run)
  for (std::size_t run = 0; run < cands.size(); run += kCandidatesPerCheck) {
    cancel_point();
    for (const Operand& u : cands.subspan(run, std::min(kCandidatesPerCheck, cands.size() - run))) {
      if (const Operand* x = sparser(base, u)) {
        const Operand& y = x == &base ? u : base;
        const std::uint64_t c = intersect_count_sparse(*x->tids, *x->nz, x->support, *y.tids, min_count);
        if (c < min_count) continue;
        if (equal && c == base.support) {
          equal->push_back(u.item);
          continue;
        }
        if (members) members->push_back(materialize(base, u, c, ts));
        continue;
      }
      const std::uint64_t c = intersect_bounded(*base.tids, base.support, *u.tids, u.support, scratch, min_count);
      if (c < min_count) continue;
      if (equal && c == base.support) {
        equal->push_back(u.item);
        continue;
      }
      if (!members) continue;
      members->push_back(Member{u.item, u.rank, c, std::move(scratch), ts.take_nz(), false});
      index_if_sparse(members->back(), ts.n_blocks());
      list_rows(members->back(), ts);
      scratch = ts.take_bits();
    }
  }
  ts.give_bits(std::move(scratch));
}

bool within(std::optional<std::uint64_t> max_len, std::size_t len) { return !max_len || len <= *max_len; }

// Emits the itemset prefix + m and, when it may grow, splits its class from the later members into
// nf; true when nf has members.
bool eclat_visit(const SearchItems& fl, const Operand& m, std::span<const Operand> later,
                 const std::vector<std::uint32_t>& prefix, std::uint64_t min_count,
                 std::optional<std::uint64_t> max_len, TaskScratch& ts, ItemsetTable& acc, ClassFrame& nf) {
  if (m.support < min_count || !within(max_len, prefix.size() + 1)) return false;
  acc.push(m.support, prefix, std::span<const std::uint32_t>(&m.item, 1));
  if (!within(max_len, prefix.size() + 2) || later.empty()) return false;
  fl.split(m, later, min_count, ts, &nf.members, nullptr);
  return !nf.members.empty();
}

// Depth-first search below prefix, whose last item owns the class at level 0 of ts.frames; the levels
// form an explicit stack.
void eclat_descend(const SearchItems& fl, std::vector<std::uint32_t>& prefix, std::uint64_t min_count,
                   std::optional<std::uint64_t> max_len, TaskScratch& ts, ItemsetTable& acc) {
  std::size_t d = 0;
  ts.frames.at(0).make_ops();
  while (true) {
    cancel_point();
    ClassFrame& f = ts.frames.at(d);
    if (f.next == f.members.size()) {
      f.members.clear();
      prefix.pop_back();
      if (d-- == 0) break;
      continue;
    }
    const std::size_t mi = f.next++;
    ClassFrame& nf = ts.frames.fresh(d + 1);
    const bool grow = eclat_visit(fl, f.ops[mi], f.later(mi), prefix, min_count, max_len, ts, acc, nf);
    const std::uint32_t item = f.members[mi].item;
    ts.recycle(f.members[mi]);  // later classes never read it again
    if (grow) {
      nf.make_ops();
      prefix.push_back(item);
      ++d;
    }
  }
}

// Task i: the item's itemset, then the subtrees of its class members, in parallel.
void eclat_task(const SearchItems& fl, std::size_t i, std::uint64_t min_count, std::optional<std::uint64_t> max_len,
                itemset::ResultMeter& meter, Pieces& out) {
  ClassFrame root;
  out.push_back(ItemsetTable::accumulator(&meter));
  {
    TaskScratch ts = fl.scratch();
    if (!eclat_visit(fl, fl.op(i), fl.after(i), {}, min_count, max_len, ts, out.back(), root)) return;
  }
  root.make_ops();
  for_members(root, fl, out, meter, [&](std::size_t mi, TaskScratch& ts, ItemsetTable& part) {
    std::vector<std::uint32_t> prefix{fl.op(i).item};
    if (!eclat_visit(fl, root.ops[mi], root.later(mi), prefix, min_count, max_len, ts, part, ts.frames.fresh(0)))
      return;
    prefix.push_back(root.members[mi].item);
    eclat_descend(fl, prefix, min_count, max_len, ts, part);
  });
}

}  // namespace

std::vector<std::uint32_t> TaskScratch::take_nz() {
  if (nz_free_.empty()) return {};
  std::vector<std::uint32_t> v = std::move(nz_free_.back());
  nz_free_.pop_back();
  return v;
}

void TaskScratch::recycle(Member& m) {
  if (m.tids.n_blocks() == bits_.n_blocks() && m.tids.data()) give_bits(std::move(m.tids));
  m.nz.clear();
  if (m.nz.capacity()) nz_free_.push_back(std::move(m.nz));
  m.sparse = false;
  m.tid.clear();
  if (m.tid.capacity()) nz_free_.push_back(std::move(m.tid));
  m.listed = false;
}

SearchItems::SearchItems(const std::vector<ItemTids>& items, std::uint64_t min_count) {
  const std::size_t k = items.size();
  if (k == 0) return;
  if (k > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) panic_capacity_overflow();
  n_blocks_ = items[0].tids.n_blocks();
  const std::vector<std::uint64_t> supports = supports_of(items);
  nz_.resize(k);
  std::vector<std::uint8_t> sparse(k, 0);
  pool::for_ranges(k, 8, [&](std::size_t b, std::size_t e) {
    for (std::size_t i = b; i < e; ++i) {
      if (!worth_sparse(static_cast<std::size_t>(std::min<std::uint64_t>(supports[i], n_blocks_)), n_blocks_))
        continue;
      nonzero_blocks(items[i].tids, nz_[i]);
      sparse[i] = worth_sparse(nz_[i].size(), n_blocks_);
      if (!sparse[i]) std::vector<std::uint32_t>().swap(nz_[i]);
    }
  });
  ops_.reserve(k);
  for (std::size_t i = 0; i < k; ++i)
    ops_.push_back(Operand{items[i].item, static_cast<std::uint32_t>(i), supports[i], &items[i].tids,
                           sparse[i] ? &nz_[i] : nullptr});

  // Row lists pay off when the rows hold few frequent items and the items are many: counting the
  // first level costs the sum over rows of (frequent items in the row)^2 / 2, intersecting it
  // k^2 / 2 bitset scans.
  const std::uint64_t n_rows = static_cast<std::uint64_t>(n_blocks_) * 128;
  if (k < 16 || n_rows > std::numeric_limits<std::uint32_t>::max()) return;
  const double bitset_work = 0.5 * static_cast<double>(k) * static_cast<double>(k - 1) *
                             std::max(1.0, static_cast<double>(n_blocks_) / 8.0);
  double total = 0;
  for (std::uint64_t s : supports) total += static_cast<double>(s);
  if (total * total / (2.0 * static_cast<double>(n_rows)) >= bitset_work) return;  // a lower bound of the pair work
  // Chunks of rows count and fill their own rows, so they run in parallel.
  constexpr std::size_t kBlocksPerChunk = 64;
  std::vector<std::uint64_t> off(static_cast<std::size_t>(n_rows) + 1, 0);
  pool::for_each_chunk(n_blocks_, kBlocksPerChunk, [&](std::size_t, std::size_t b0, std::size_t b1) {
    for (std::size_t i = 0; i < k; ++i) for_each_row_in(ops_[i], b0, b1, [&](std::uint64_t r) { ++off[r + 1]; });
  });
  double pair_work = 0;
  for (std::size_t r = 1; r < off.size(); ++r) pair_work += 0.5 * static_cast<double>(off[r]) * static_cast<double>(off[r]);
  if (pair_work >= bitset_work) return;
  row_len_ = total > 0 ? 2.0 * pair_work / total : 0.0;
  for (std::size_t r = 1; r < off.size(); ++r) off[r] += off[r - 1];
  row_ranks_.resize(off.back());
  std::vector<std::uint64_t> fill(off.begin(), off.end() - 1);
  pool::for_each_chunk(n_blocks_, kBlocksPerChunk, [&](std::size_t, std::size_t b0, std::size_t b1) {
    for (std::size_t i = 0; i < k; ++i)
      for_each_row_in(ops_[i], b0, b1, [&](std::uint64_t r) { row_ranks_[fill[r]++] = static_cast<std::uint32_t>(i); });
  });
  row_off_ = std::move(off);
  item_rows_.resize(k);
  pool::for_ranges(k, 8, [&](std::size_t b, std::size_t e) {
    for (std::size_t i = b; i < e; ++i) {
      if (!ops_[i].nz) continue;
      item_rows_[i].reserve(static_cast<std::size_t>(ops_[i].support));
      for_each_row(ops_[i], [&](std::uint64_t r) { item_rows_[i].push_back(static_cast<std::uint32_t>(r)); });
    }
  });
  for (std::size_t i = 0; i < k; ++i)
    if (ops_[i].nz) ops_[i].rows = &item_rows_[i];
}

bool SearchItems::counting_pays(const Operand& base, std::size_t n_cands) const {
  if (row_off_.empty() || n_cands < 2) return false;
  // counting walks base's rows once; intersecting scans at most the base's nonzero blocks (or an
  // eighth of all blocks, the dense kernel being that much faster per block) once per candidate
  const double per_cand = std::min(static_cast<double>(base.nz ? base.nz->size() : n_blocks_),
                                   static_cast<double>(n_blocks_) / 8.0 + 1.0);
  return static_cast<double>(base.support) * row_len_ < static_cast<double>(n_cands) * per_cand;
}

void SearchItems::split(const Operand& base, std::span<const Operand> cands, std::uint64_t min_count,
                        TaskScratch& ts, std::vector<Member>* members, std::vector<std::uint32_t>* equal) const {
  if (cands.empty()) return;
  if (counting_pays(base, cands.size()))
    split_counted(base, cands, min_count, ts, members, equal);
  else
    split_by_bitsets(base, cands, min_count, ts, members, equal);
}

void SearchItems::split_counted(const Operand& base, std::span<const Operand> cands, std::uint64_t min_count,
                                TaskScratch& ts, std::vector<Member>* members,
                                std::vector<std::uint32_t>* equal) const {
  if (ts.slot.size() != ops_.size()) ts.slot.assign(ops_.size(), -1);
  ts.counts.assign(cands.size(), 0);
  for (std::size_t p = 0; p < cands.size(); ++p) at(ts.slot, cands[p].rank) = static_cast<std::int32_t>(p);
  const std::uint32_t* ranks = row_ranks_.data();
  const std::int32_t* slot = ts.slot.data();
  std::uint32_t* cnt = ts.counts.data();
  const std::uint32_t after = base.rank;
  const std::uint64_t* off = row_off_.data();
  // a class split: millions of candidates, or rows, each as long as the input makes it
  auto count_row = [&](std::uint64_t r) {
    const std::uint32_t* b = ranks + off[r];
    const std::uint32_t* e = ranks + off[r + 1];
    // the row's ranks ascend: walk back from its end down to the base's rank
    for (const std::uint32_t* q = e; q > b && q[-1] > after;) {
      const std::int32_t p = slot[*--q];
      if (p >= 0) ++cnt[p];
    }
  };
  if (base.rows) {
    // listed rows: fetch the offsets and the ranks of the rows a few steps ahead
    const std::uint32_t* rr = base.rows->data();
    const std::size_t n = base.rows->size();
    constexpr std::size_t kAheadOff = 8, kAheadRanks = 4;
    // a stop check before each run of 256 rows (the class's base can hold millions)
    for (std::size_t run = 0; run < n; run += 256) {
      cancel_point();
      for (std::size_t t = run, run_end = std::min(n, run + 256); t < run_end; ++t) {
        if (t + kAheadOff < n) __builtin_prefetch(off + rr[t + kAheadOff]);
        if (t + kAheadRanks < n) __builtin_prefetch(ranks + off[rr[t + kAheadRanks]]);
        count_row(rr[t]);
      }
    }
  } else {
    std::uint32_t walked = 0;
    for_each_row(base, [&](std::uint64_t r) {
      if ((++walked & 255) == 0) [[unlikely]]
        cancel_point();
      count_row(r);
    });
  }
  cancel::Meter pacer;  // the members' intersections below
  for (const Operand& u : cands) ts.slot[u.rank] = -1;
  for (std::size_t p = 0; p < cands.size(); ++p) {
    const std::uint64_t c = cnt[p];
    if (c < min_count) continue;
    if (equal && c == base.support) {
      equal->push_back(cands[p].item);
      continue;
    }
    if (!members) continue;
    pacer.add(16 + ts.n_blocks());  // the member's intersection
    members->push_back(materialize(base, cands[p], c, ts));
  }
}

ItemsetTable concat_pieces(std::vector<Pieces>&& tasks) {
  Pieces all;
  std::size_t n = 0;
  for (const Pieces& t : tasks) n += t.size();
  all.reserve(n);
  for (Pieces& t : tasks) {
    for (ItemsetTable& p : t) all.push_back(std::move(p));
    Pieces().swap(t);
  }
  return itemset::concat(std::move(all));
}

ItemsetTable eclat_mine(const std::vector<ItemTids>& items, std::uint64_t min_count,
                        std::optional<std::uint64_t> max_len, itemset::ResultMeter& meter) {
  const SearchItems fl(items, min_count);
  return concat_pieces(pool::collect<Pieces>(items.size(), [&](std::size_t i) {
    Pieces out;
    eclat_task(fl, i, min_count, max_len, meter, out);
    return out;
  }));
}

template <class Off, class Id>
ItemsetTable eclat_mine_csr(const CsrMatrix<Off, Id>& m, std::size_t n_cols, std::uint64_t min_count,
                            std::optional<std::uint64_t> max_len, itemset::ResultMeter& meter) {
  return mine_csr_with(m, n_cols, min_count, max_len, [&](const std::vector<ItemTids>& items) {
    return eclat_mine(items, min_count, max_len, meter);
  });
}

ItemsetTable eclat_mine_dense(const DenseTransactions& d, std::uint64_t min_count,
                              std::optional<std::uint64_t> max_len, itemset::ResultMeter& meter) {
  return mine_dense_with(d, min_count, max_len, [&](const std::vector<ItemTids>& items) {
    return eclat_mine(items, min_count, max_len, meter);
  });
}

template ItemsetTable eclat_mine_csr(const CsrMatrix<std::int32_t, std::int32_t>&, std::size_t, std::uint64_t,
                                     std::optional<std::uint64_t>, itemset::ResultMeter&);
template ItemsetTable eclat_mine_csr(const CsrMatrix<std::uint32_t, std::uint32_t>&, std::size_t, std::uint64_t,
                                     std::optional<std::uint64_t>, itemset::ResultMeter&);

}  // namespace tolvex::eclat
