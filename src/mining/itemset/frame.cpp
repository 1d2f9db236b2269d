#include "mining/itemset/frame.hpp"

#include <algorithm>
#include <limits>

#include "runtime/cancel.hpp"
#include "runtime/guard.hpp"
#include "runtime/pool.hpp"

namespace tolvex::itemset {

void ResultMeter::charge(std::size_t bytes) {
  const std::size_t now = held_.fetch_add(bytes, std::memory_order_relaxed) + bytes;
  if (now <= ResultBudget::kUnchecked) return;
  std::call_once(read_, [this] { limit_ = available_memory_bytes(); });
  if (now > limit_ || (bytes >= kRecheck && !fits_beside(now - bytes, bytes))) {
    release(bytes);
    ResultBudget(limit_).refuse();
  }
  std::size_t peak = peak_.load(std::memory_order_relaxed);
  while (now > peak && !peak_.compare_exchange_weak(peak, now, std::memory_order_release, std::memory_order_relaxed)) {
  }
}

bool ResultMeter::held_much() const {
  // peak_ is only set once the budget was read (its release store follows that read)
  const std::size_t peak = peak_.load(std::memory_order_acquire);
  return peak > 0 && peak >= limit_ / 4;
}

void ResultMeter::refuse() {
  std::call_once(read_, [this] { limit_ = available_memory_bytes(); });
  ResultBudget(limit_).refuse();
}

// The tables are not all the memory a search takes: freed buffers the allocator has not handed back
// yet, the threads' working memory and whatever else the process allocated since the budget was read
// count too. What the process took since then beyond the tables (the room that went, less the tables'
// growth) is added to the tables, and a sixteenth of the budget stays free for what is not measured
// (the pages the tables' new buffers will touch, the interpreter).
bool ResultMeter::fits_beside(std::size_t before, std::size_t bytes) const {
  const std::size_t room = available_memory_bytes();
  const std::size_t taken = limit_ > room ? limit_ - room : 0;
  const std::size_t beside = taken > before ? taken - before : 0;
  const std::size_t reserve = limit_ / 16;
  if (reserve > limit_ - beside || beside > limit_) return false;
  return before + bytes <= limit_ - beside - reserve;
}

namespace {
constexpr std::size_t kMaxItems = std::numeric_limits<std::uint32_t>::max();

[[noreturn]] void refuse_offsets() {
  raise_overflow_error("itemset result holds 2^32 or more items; its 32-bit offsets cannot address them");
}

// The capacity a buffer needs for `n` more elements: unchanged when it has the room, else its size
// at least doubled (by size, as the vector itself grows, so that spare room never compounds).
template <class T>
std::size_t grown(const std::vector<T>& v, std::size_t n) {
  if (v.capacity() - v.size() >= n) return v.capacity();
  return checked_add(v.size(), std::max(v.size(), n));
}

// Gives `v` the capacity `cap`. A large buffer moves to its new room in slices with a cancellation
// point before each: on eight threads growing their tables at once, moving (and first touching)
// hundreds of megabytes took seconds, and a stopped search waited for it.
template <class T>
void reserve_stoppable(std::vector<T>& v, std::size_t cap) {
  constexpr std::size_t kSlice = (std::size_t{8} << 20) / sizeof(T);
  if (cap <= v.capacity()) return;
  if (v.size() <= kSlice) {
    v.reserve(cap);
    return;
  }
  std::vector<T> fresh;
  fresh.reserve(cap);
  for (std::size_t b = 0; b < v.size(); b += kSlice) {
    cancel_point();
    fresh.insert(fresh.end(), v.begin() + b, v.begin() + std::min(v.size(), b + kSlice));
  }
  v.swap(fresh);
}
}  // namespace

ItemsetTable ItemsetTable::accumulator(ResultMeter* meter) {
  ItemsetTable t;
  t.meter_ = meter;
  t.offsets.push_back(0);
  if (meter) {
    t.held_ = t.capacity_bytes();
    meter->add(t.held_);
  }
  return t;
}

std::size_t ItemsetTable::capacity_bytes() const {
  return supports.capacity() * sizeof(std::uint64_t) + (offsets.capacity() + items.capacity()) * sizeof(std::uint32_t);
}

void ItemsetTable::settle(std::size_t charged) noexcept {
  const std::size_t had = held_ + charged, now = capacity_bytes();
  if (had > now) meter_->release(had - now);
  else meter_->add(now - had);
  held_ = now;
}

void ItemsetTable::reserve_more(std::size_t sets, std::size_t n_items) {
  const std::size_t cs = grown(supports, sets), co = grown(offsets, sets), ci = grown(items, n_items);
  if (!meter_) {
    reserve_stoppable(supports, cs);
    reserve_stoppable(offsets, co);
    reserve_stoppable(items, ci);
    return;
  }
  // the new buffers are charged while the old ones are still held
  std::size_t fresh = 0;
  if (cs != supports.capacity()) fresh = checked_add(fresh, checked_mul(cs, sizeof(std::uint64_t)));
  if (co != offsets.capacity()) fresh = checked_add(fresh, checked_mul(co, sizeof(std::uint32_t)));
  if (ci != items.capacity()) fresh = checked_add(fresh, checked_mul(ci, sizeof(std::uint32_t)));
  if (fresh == 0) return;
  meter_->charge(fresh);
  try {
    reserve_stoppable(supports, cs);
    reserve_stoppable(offsets, co);
    reserve_stoppable(items, ci);
  } catch (const std::bad_alloc&) {
    // the memory ran out as the result grew: said as the meter says it
    settle(fresh);
    meter_->refuse();
  } catch (...) {
    settle(fresh);
    throw;
  }
  settle(fresh);
}

void ItemsetTable::push(std::uint64_t support, std::span<const std::uint32_t> prefix,
                        std::span<const std::uint32_t> tail) {
  const std::size_t n = prefix.size() + tail.size();
  const std::size_t total = items.size() + n;
  if (total > kMaxItems) refuse_offsets();
  if (supports.size() == supports.capacity() || offsets.size() == offsets.capacity() ||
      items.capacity() - items.size() < n) [[unlikely]]
    reserve_more(1, n);
  supports.push_back(support);
  items.insert(items.end(), prefix.begin(), prefix.end());
  items.insert(items.end(), tail.begin(), tail.end());
  offsets.push_back(static_cast<std::uint32_t>(total));
}

void ItemsetTable::append(ItemsetTable&& other) {
  if (other.supports.empty()) return;
  const std::size_t base = items.size();
  if (base + other.items.size() > kMaxItems) refuse_offsets();
  if (supports.empty() && items.empty() && meter_ == other.meter_) {
    *this = std::move(other);
    return;
  }
  reserve_more(other.supports.size(), other.items.size());
  supports.insert(supports.end(), other.supports.begin(), other.supports.end());
  items.insert(items.end(), other.items.begin(), other.items.end());
  for (std::size_t i = 1; i < other.offsets.size(); ++i)
    offsets.push_back(static_cast<std::uint32_t>(other.offsets[i] + base));
}

ItemsetTable concat(std::vector<ItemsetTable>&& parts) {
  ResultMeter* meter = nullptr;
  for (const ItemsetTable& p : parts)
    if (!meter) meter = p.meter();
  ItemsetTable out = ItemsetTable::accumulator(meter);
  std::vector<std::size_t> set_base(parts.size() + 1, 0), item_base(parts.size() + 1, 0);
  for (std::size_t i = 0; i < parts.size(); ++i) {
    set_base[i + 1] = set_base[i] + parts[i].supports.size();
    item_base[i + 1] = item_base[i] + parts[i].items.size();
  }
  if (item_base.back() > kMaxItems) refuse_offsets();
  out.reserve_more(set_base.back(), item_base.back());
  out.supports.resize(set_base.back());
  out.offsets.resize(set_base.back() + 1);
  out.items.resize(item_base.back());
  // runs of neighbouring parts: a search leaves thousands of small ones, mostly made (and so best
  // freed) by one thread in a row
  pool::for_ranges(parts.size(), 16, [&](std::size_t b, std::size_t e) {
    for (std::size_t i = b; i < e; ++i) {
      ItemsetTable& p = parts[i];
      std::copy(p.supports.begin(), p.supports.end(),
                out.supports.begin() + static_cast<std::ptrdiff_t>(set_base[i]));
      std::copy(p.items.begin(), p.items.end(), out.items.begin() + static_cast<std::ptrdiff_t>(item_base[i]));
      for (std::size_t s = 0; s < p.supports.size(); ++s)
        out.offsets[set_base[i] + s + 1] = static_cast<std::uint32_t>(p.offsets[s + 1] + item_base[i]);
      p = ItemsetTable{};
    }
  });
  return out;
}

std::vector<std::uint64_t> count_dense_items(const DenseTransactions& d) {
  constexpr std::size_t kChunk = 8192;
  const std::size_t cols = d.cols;
  // a row of tens of millions of columns is counted in runs of columns with a stop check between
  constexpr std::size_t kCols = std::size_t{1} << 16;
  return pool::sum_per_worker<std::uint64_t>(
      d.rows, kChunk, cols, [&](std::vector<std::uint64_t>& acc, std::size_t b, std::size_t e) {
        cancel::Meter meter;
        for (std::size_t r = b; r < e; ++r) {
          const std::uint8_t* row = d.row(r);
          for (std::size_t c0 = 0; c0 < cols; c0 += kCols) {
            const std::size_t c1 = cols - c0 <= kCols ? cols : c0 + kCols;
            meter.add(c1 - c0 + 1);
            for (std::size_t c = c0; c < c1; ++c) acc[c] += row[c] != 0;
          }
        }
      });
}

template <class Off, class Id>
std::vector<std::uint64_t> count_csr_items(const CsrMatrix<Off, Id>& m, std::size_t n_cols, std::size_t count_len) {
  const std::size_t rows = m.n_rows();
  const std::size_t nnz = m.indices.size();
  const std::size_t lim = std::min(n_cols, count_len);
  return pool::sum_per_worker<std::uint64_t>(
      rows, 4096, count_len, [&](std::vector<std::uint64_t>& acc, std::size_t b, std::size_t e) {
        for (std::size_t r = b; r < e; ++r) {
          auto [s, t] = checked_row(m.indptr.data(), r, nnz);
          for (std::size_t p = s; p < t; ++p) {
            const auto id = m.indices[p];
            if constexpr (std::numeric_limits<Id>::is_signed) {
              if (id < 0) continue;
            }
            if (static_cast<std::size_t>(id) < lim) ++acc[static_cast<std::size_t>(id)];
          }
        }
      });
}

void check_rankable(std::size_t n_ids, std::uint64_t min_count) {
  if (min_count == 0 && n_ids > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max()))
    raise_overflow_error(str_cat("min_count 0 makes all ", n_ids, " item ids frequent: more than ",
                                 std::numeric_limits<std::int32_t>::max(), " items cannot be ranked"));
}

template <class Off, class Id>
std::size_t csr_count_len(const CsrMatrix<Off, Id>& m, std::size_t n_cols, std::uint64_t min_count) {
  check_rankable(n_cols, min_count);
  if (min_count == 0) return n_cols;
  auto maxima = pool::per_worker<std::int64_t>(
      m.indices.size(), 65536, [] { return std::int64_t{-1}; },
      [&](std::int64_t& acc, std::size_t b, std::size_t e) {
        for (std::size_t p = b; p < e; ++p) acc = std::max<std::int64_t>(acc, static_cast<std::int64_t>(m.indices[p]));
      });
  const std::int64_t max_id = *std::max_element(maxima.begin(), maxima.end());
  return std::min<std::size_t>(n_cols, static_cast<std::size_t>(max_id + 1));
}

template std::vector<std::uint64_t> count_csr_items(const CsrMatrix<std::int32_t, std::int32_t>&, std::size_t,
                                                    std::size_t);
template std::vector<std::uint64_t> count_csr_items(const CsrMatrix<std::uint32_t, std::uint32_t>&, std::size_t,
                                                    std::size_t);
template std::size_t csr_count_len(const CsrMatrix<std::int32_t, std::int32_t>&, std::size_t, std::uint64_t);
template std::size_t csr_count_len(const CsrMatrix<std::uint32_t, std::uint32_t>&, std::size_t, std::uint64_t);

void sort_by_count_desc(std::vector<std::pair<std::uint32_t, std::uint64_t>>& pairs) {
  auto greater = [](const auto& a, const auto& b) { return a.second > b.second; };
  if (pairs.size() <= 20) {
    for (std::size_t i = 1; i < pairs.size(); ++i) {
      auto x = pairs[i];
      std::size_t j = i;
      while (j > 0 && greater(x, pairs[j - 1])) {
        pairs[j] = pairs[j - 1];
        --j;
      }
      pairs[j] = x;
    }
  } else {
    cancel::sort_checked(pairs.begin(), pairs.end(), greater);
  }
}

void sort_small_ascending(std::span<std::uint32_t> v) {
  if (v.size() <= 20) {
    for (std::size_t i = 1; i < v.size(); ++i) {
      auto x = v[i];
      std::size_t j = i;
      while (j > 0 && x < v[j - 1]) {
        v[j] = v[j - 1];
        --j;
      }
      v[j] = x;
    }
  } else {
    cancel::sort_checked(v.begin(), v.end());
  }
}

std::optional<FrequentItems> rank_frequent_items(std::vector<std::uint64_t>&& counts, std::uint64_t min_count,
                                                 std::size_t n_items) {
  // (tens of millions of ids: each pass runs in blocks with a stop check between)
  constexpr std::size_t kBlock = std::size_t{1} << 18;
  std::vector<std::pair<std::uint32_t, std::uint64_t>> pairs;
  const std::size_t n = std::min(n_items, counts.size());
  cancel::in_blocks(n, kBlock, [&](std::size_t b, std::size_t e) {
    for (std::size_t id = b; id < e; ++id)
      if (counts[id] >= min_count) pairs.emplace_back(static_cast<std::uint32_t>(id), counts[id]);
  });
  std::vector<std::uint64_t>().swap(counts);
  if (pairs.empty()) return std::nullopt;
  sort_by_count_desc(pairs);
  FrequentItems f;
  f.rank_of.reserve(n);
  cancel::in_blocks(n, std::size_t{1} << 22, [&](std::size_t, std::size_t e) { f.rank_of.resize(e, -1); });
  f.k = pairs.size();
  f.item_of_rank.reserve(f.k);
  cancel::in_blocks(f.k, kBlock, [&](std::size_t b, std::size_t e) {
    for (std::size_t r = b; r < e; ++r) {
      f.rank_of[pairs[r].first] = static_cast<std::int32_t>(r);
      f.item_of_rank.push_back(pairs[r].first);
    }
  });
  return f;
}

namespace {

constexpr std::size_t kRowChunk = 8192;

// A row's elements are read in runs of this many, each counted on the chunk's meter first.
constexpr std::size_t kRowStep = std::size_t{1} << 14;

// Rows [0, n_rows) rewritten by fill(r, out, meter), which appends the row's ranks to out and counts
// its work on meter; fixed chunks of rows in parallel, joined in row order. Rows that append nothing
// are left out.
template <class Fill>
RankLists collect_rank_lists(std::size_t n_rows, Fill&& fill) {
  const std::size_t n_chunks = (n_rows + kRowChunk - 1) / kRowChunk;
  auto parts = pool::collect<RankLists>(n_chunks, [&](std::size_t c) {
    RankLists part;
    cancel::Meter meter;
    const std::size_t b = c * kRowChunk, e = std::min(n_rows, b + kRowChunk);
    for (std::size_t r = b; r < e; ++r) {
      const std::size_t before = part.ranks.size();
      fill(r, part.ranks, meter);
      if (part.ranks.size() != before) part.offsets.push_back(part.ranks.size());
    }
    return part;
  });
  return join_rank_lists(std::move(parts));
}

}  // namespace

RankLists join_rank_lists(std::vector<RankLists>&& parts) {
  if (parts.size() == 1) return std::move(parts[0]);
  RankLists out;
  std::size_t total = 0, rows = 0;
  for (auto& p : parts) {
    total = checked_add(total, p.ranks.size());
    rows = checked_add(rows, p.n_rows());
  }
  out.ranks.resize(total);
  out.offsets.resize(rows + 1);
  // where each part lands, then the parts copied in parallel
  std::vector<std::size_t> rank_base(parts.size() + 1, 0), row_base(parts.size() + 1, 0);
  for (std::size_t i = 0; i < parts.size(); ++i) {
    rank_base[i + 1] = rank_base[i] + parts[i].ranks.size();
    row_base[i + 1] = row_base[i] + parts[i].n_rows();
  }
  pool::for_each_index(parts.size(), [&](std::size_t i) {
    RankLists& p = parts[i];
    std::copy(p.ranks.begin(), p.ranks.end(), out.ranks.begin() + static_cast<std::ptrdiff_t>(rank_base[i]));
    for (std::size_t r = 1; r < p.offsets.size(); ++r) out.offsets[row_base[i] + r] = p.offsets[r] + rank_base[i];
    std::vector<std::uint32_t>().swap(p.ranks);
  });
  return out;
}

RankLists rank_lists_from_dense(const DenseTransactions& d, const FrequentItems& f) {
  const auto& of_rank = f.item_of_rank;
  return collect_rank_lists(d.rows, [&](std::size_t r, std::vector<std::uint32_t>& out, cancel::Meter& meter) {
    const std::uint8_t* row = d.row(r);
    const std::size_t k = of_rank.size();
    for (std::size_t j0 = 0; j0 < k; j0 += kRowStep) {
      const std::size_t j1 = k - j0 <= kRowStep ? k : j0 + kRowStep;
      meter.add(j1 - j0 + 1);
      for (std::size_t j = j0; j < j1; ++j)
        if (row[of_rank[j]]) out.push_back(static_cast<std::uint32_t>(j));
    }
  });
}

template <class Off, class Id>
RankLists rank_lists_from_csr(const CsrMatrix<Off, Id>& m, const FrequentItems& f) {
  const auto& rank_of = f.rank_of;
  const std::size_t nnz = m.indices.size();
  return collect_rank_lists(m.n_rows(), [&](std::size_t r, std::vector<std::uint32_t>& out, cancel::Meter& meter) {
    auto [s, e] = checked_row(m.indptr.data(), r, nnz);
    const std::size_t before = out.size();
    for (std::size_t p = s; p < e;) {
      const std::size_t pe = e - p <= kRowStep ? e : p + kRowStep;
      meter.add(pe - p + 1);
      for (; p < pe; ++p) {
        const auto id = m.indices[p];
        if constexpr (std::numeric_limits<Id>::is_signed) {
          if (id < 0) continue;
        }
        if (static_cast<std::size_t>(id) >= rank_of.size()) continue;
        const std::int32_t rk = rank_of[static_cast<std::size_t>(id)];
        if (rk >= 0) out.push_back(static_cast<std::uint32_t>(rk));
      }
    }
    meter.add(2 * (out.size() - before));
    // a transaction holds an item once: a repeated id does not count the row twice
    sort_small_ascending(std::span<std::uint32_t>(out.data() + before, out.size() - before));
    out.erase(std::unique(out.begin() + static_cast<std::ptrdiff_t>(before), out.end()), out.end());
  });
}

template RankLists rank_lists_from_csr(const CsrMatrix<std::int32_t, std::int32_t>&, const FrequentItems&);
template RankLists rank_lists_from_csr(const CsrMatrix<std::uint32_t, std::uint32_t>&, const FrequentItems&);

ItemsetTable pack_itemsets(std::vector<std::pair<std::uint64_t, std::vector<std::uint32_t>>>&& list) {
  ItemsetTable t = ItemsetTable::accumulator();
  std::size_t total = 0;
  for (auto& p : list) total += p.second.size();
  t.supports.reserve(list.size());
  t.offsets.reserve(list.size() + 1);
  t.items.reserve(total);
  for (auto& p : list) {
    t.push(p.first, p.second);
    std::vector<std::uint32_t>().swap(p.second);
  }
  list.clear();
  return t;
}

bool dense_empty_or_checked(const DenseTransactions& d) {
  if (d.rows == 0 || d.cols == 0) return true;
  if (!d.c_contiguous()) raise_type_error("The given array is not contiguous or is misaligned.");
  return false;
}

}  // namespace tolvex::itemset
