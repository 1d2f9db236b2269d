#include "mining/miner/miner.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <numeric>
#include <utility>

#include "runtime/cancel.hpp"
#include "runtime/errors.hpp"
#include "runtime/hash_map.hpp"
#include "runtime/pool.hpp"

namespace tolvex::miner {
namespace {

constexpr std::uint32_t kNone = std::numeric_limits<std::uint32_t>::max();
// Slots are 32-bit; the last value stays free as a marker.
constexpr std::size_t kMaxTransactions = std::numeric_limits<std::uint32_t>::max() - 1;
// A hint reserves room for at most this many transactions; the map grows on demand beyond it.
constexpr std::uint64_t kHintReserveCap = std::uint64_t{1} << 20;
// Item-id tables are dense arrays while the largest id stays below this or the number of stored
// pairs, and hash maps otherwise, so a few huge ids never size the memory of a mining call.
constexpr std::size_t kDenseIdFloor = std::size_t{1} << 16;

// Room for `extra` more elements with amortised growth.
template <class V>
void grow_for(V& v, std::size_t extra) {
  const std::size_t need = checked_add(v.size(), extra);
  if (need > v.capacity()) v.reserve(std::max(need, v.capacity() + v.capacity() / 2));
}

// Records (item id, pair count) given in descending id order -> ascending pair count, ties (with 20
// or fewer records) by ascending item id: the stable descending sort keeps descending ids among
// equal counts, and reversing turns both around.
void sort_records_by_count(std::vector<std::pair<std::uint32_t, std::uint64_t>>& rec) {
  itemset::sort_by_count_desc(rec);
  std::reverse(rec.begin(), rec.end());
}

// A slot and its transaction id, packed in 12 bytes (the sort's buffer doubles them).
#pragma pack(push, 4)
struct SlotById {
  std::int64_t id;
  std::uint32_t slot;
};
#pragma pack(pop)
static_assert(sizeof(SlotById) == 12);

// Rows of compact ids in ascending transaction-id order; compact(item) gives kNone for items left out.
template <class Compact>
void build_rows(const TransactionMap& tm, Compact&& compact, CompactCsr& out) {
  const std::size_t n_txn = tm.n_transactions();
  const auto txn = tm.txn_of_slot();
  const auto slots = tm.pair_slot();
  const auto items = tm.pair_item();
  const std::size_t n_pairs = items.size();

  // the slots sorted by id, each id beside its slot: a sort that looked the ids up through the slots
  // would read them at random, twice per comparison
  std::vector<SlotById> order;
  const std::size_t block = cancel::block_for(4);
  cancel::resize_checked(order, n_txn);
  cancel::in_blocks(n_txn, block, [&](std::size_t b, std::size_t e) {
    for (std::size_t r = b; r < e; ++r) order[r] = SlotById{txn[r], static_cast<std::uint32_t>(r)};
  });
  // slots have distinct ids: every sort gives this order (on one thread, one with stop checks)
  auto by_id = [](const SlotById& a, const SlotById& b) { return a.id < b.id; };
  if (pool::parallel()) pool::sort(order.begin(), order.end(), by_id);
  else cancel::sort_checked(order.begin(), order.end(), by_id);
  std::vector<std::uint32_t> row_of_slot(n_txn);
  cancel::in_blocks(n_txn, block, [&](std::size_t b, std::size_t e) {
    for (std::size_t r = b; r < e; ++r) row_of_slot[order[r].slot] = static_cast<std::uint32_t>(r);
  });
  std::vector<SlotById>().swap(order);

  // kept pairs per row, then their positions
  std::vector<std::uint32_t> pair_compact(n_pairs);
  std::vector<std::size_t> start(n_txn + 1, 0);
  cancel::in_blocks(n_pairs, block, [&](std::size_t b, std::size_t e) {
    for (std::size_t p = b; p < e; ++p) {
      const std::uint32_t c = compact(items[p]);
      pair_compact[p] = c;
      if (c != kNone) ++start[row_of_slot[slots[p]] + 1];
    }
  });
  cancel::in_blocks(n_txn, block, [&](std::size_t b, std::size_t e) {
    for (std::size_t r = b; r < e; ++r) start[r + 1] += start[r];
  });
  const std::size_t total = start[n_txn];
  if (total > std::numeric_limits<std::uint32_t>::max())
    raise_overflow_error("FPMiner: the stored transactions hold 2^32 or more frequent pairs; "
                         "the compact matrix's 32-bit offsets cannot address them");
  std::vector<std::uint32_t> buf(total);
  {
    std::vector<std::size_t> fill(start.begin(), start.end() - 1);
    cancel::in_blocks(n_pairs, block, [&](std::size_t b, std::size_t e) {
      for (std::size_t p = b; p < e; ++p) {
        const std::uint32_t c = pair_compact[p];
        if (c != kNone) buf[fill[row_of_slot[slots[p]]]++] = c;
      }
    });
  }
  std::vector<std::uint32_t>().swap(pair_compact);
  std::vector<std::uint32_t>().swap(row_of_slot);

  // each row ascending without repeats (in place), then closed up
  std::vector<std::uint32_t> len(n_txn);
  pool::for_ranges(n_txn, 2048, [&](std::size_t b, std::size_t e) {
    for (std::size_t r = b; r < e; ++r) {
      std::span<std::uint32_t> row(buf.data() + start[r], start[r + 1] - start[r]);
      itemset::sort_small_ascending(row);
      len[r] = static_cast<std::uint32_t>(std::unique(row.begin(), row.end()) - row.begin());
    }
  });
  out.indptr.clear();
  out.indptr.reserve(n_txn + 1);
  out.indptr.push_back(0);
  std::size_t w = 0;
  cancel::in_blocks(n_txn, block, [&](std::size_t b, std::size_t e) {
    for (std::size_t r = b; r < e; ++r) {
      if (w != start[r] && len[r] != 0)
        std::memmove(buf.data() + w, buf.data() + start[r], len[r] * sizeof(std::uint32_t));
      w += len[r];
      out.indptr.push_back(static_cast<std::uint32_t>(w));
    }
  });
  buf.resize(w);
  out.indices = std::move(buf);
  out.row_count = n_txn;
}

std::size_t slot_hash(std::int64_t key) {
  return static_cast<std::size_t>(hashing::hash64(static_cast<std::uint64_t>(key), hashing::process_key()));
}

}  // namespace

std::size_t SlotIndex::home(std::int64_t key) const { return slot_hash(key) & (buckets_.size() - 1); }

std::uint32_t& SlotIndex::probe(std::int64_t key, std::span<const std::int64_t> keys) {
  const std::size_t mask = buckets_.size() - 1;
  for (std::size_t i = home(key);; i = (i + 1) & mask) {
    std::uint32_t& b = buckets_[i];
    if (b == kEmpty || keys[b] == key) return b;
  }
}

std::uint32_t SlotIndex::find(std::int64_t key, std::span<const std::int64_t> keys) const {
  if (buckets_.empty()) return kEmpty;
  const std::size_t mask = buckets_.size() - 1;
  for (std::size_t i = home(key);; i = (i + 1) & mask) {
    const std::uint32_t b = buckets_[i];
    if (b == kEmpty || keys[b] == key) return b;
  }
}

void SlotIndex::drop_from(std::uint32_t first, std::span<const std::int64_t> keys) noexcept {
  const std::size_t n_new = keys.size() - first;
  if (n_new == 0) return;
  if (n_new * 8 >= buckets_.size()) {
    // many: one pass over the buckets
    for (std::uint32_t& b : buckets_)
      if (b != kEmpty && b >= first) b = kEmpty;
    return;
  }
  // few: the newest first, so every probe path is whole when it is walked
  for (std::size_t s = keys.size(); s-- > first;) probe(keys[s], keys) = kEmpty;
}

void SlotIndex::reserve(std::size_t n, std::span<const std::int64_t> keys) {
  if (n <= buckets_.size() / 2) return;
  std::vector<std::uint32_t> bigger(std::bit_ceil(std::max<std::size_t>(checked_mul(n, 2), 16)), kEmpty);
  const std::size_t mask = bigger.size() - 1;
  for (std::uint32_t b : buckets_) {
    if (b == kEmpty) continue;
    std::size_t i = slot_hash(keys[b]) & mask;
    while (bigger[i] != kEmpty) i = (i + 1) & mask;
    bigger[i] = b;
  }
  buckets_.swap(bigger);
}

TransactionMap::TransactionMap(std::uint64_t hint) {
  // the index's buckets (a power of two, at least twice the entries, 4 bytes each) and the id column
  constexpr std::uint64_t kMaxBytes = static_cast<std::uint64_t>(std::numeric_limits<std::ptrdiff_t>::max());
  if (hint > kMaxBytes / 16) panic("Hash table capacity overflow");
  const auto n = static_cast<std::size_t>(std::min(hint, kHintReserveCap));
  if (n == 0) return;
  index_.reserve(n, txn_of_slot_);
  txn_of_slot_.reserve(n);
}

void TransactionMap::add(std::span<const std::int64_t> txn_ids, std::span<const std::int32_t> item_ids,
                         std::uint64_t n_items) {
  const std::size_t n = txn_ids.size();
  auto kept = [&](std::size_t i) {
    const std::int32_t v = item_ids[i];
    return v >= 0 && static_cast<std::uint64_t>(v) < n_items;
  };
  // A chunk of a hundred million pairs takes seconds: both passes run in blocks with a stop check
  // between. The second is undone when stopped, so a stopped call stores nothing.
  const std::size_t block = cancel::block_for(4);
  // 1. what the chunk needs: kept pairs and (at most) the transactions it adds
  std::size_t n_kept = 0, n_new = 0;
  {
    bool have_last = false;
    std::int64_t last = 0;
    cancel::in_blocks(n, block, [&](std::size_t b, std::size_t e) {
      for (std::size_t i = b; i < e; ++i) {
        if (!kept(i)) continue;
        ++n_kept;
        const std::int64_t t = txn_ids[i];
        if (have_last && t == last) continue;
        have_last = true;
        last = t;
        if (index_.find(t, txn_of_slot_) == SlotIndex::kEmpty) ++n_new;
      }
    });
  }
  if (n_kept == 0) return;
  if (n_new > kMaxTransactions - txn_of_slot_.size())
    raise_overflow_error("FPMiner: more than 2^32 - 2 transactions cannot be numbered");
  // 2. every allocation, before the store changes
  grow_for(pair_slot_, n_kept);
  grow_for(pair_item_, n_kept);
  grow_for(txn_of_slot_, n_new);
  index_.reserve(txn_of_slot_.size() + n_new, txn_of_slot_);
  // 3. the store grows; nothing below allocates, and only the stop checks throw
  const std::size_t old_pairs = pair_slot_.size(), old_txns = txn_of_slot_.size();
  const std::int64_t old_max = max_item_;
  bool have_last = false;
  std::int64_t last_txn = 0;
  std::uint32_t last_slot = 0;
  try {
    cancel::in_blocks(n, block, [&](std::size_t b, std::size_t e) {
      for (std::size_t i = b; i < e; ++i) {
        if (!kept(i)) continue;
        const std::int64_t t = txn_ids[i];
        if (!have_last || t != last_txn) {
          std::uint32_t& bucket = index_.probe(t, txn_of_slot_);
          if (bucket == SlotIndex::kEmpty) {
            bucket = static_cast<std::uint32_t>(txn_of_slot_.size());
            txn_of_slot_.push_back(t);
          }
          last_slot = bucket;
          last_txn = t;
          have_last = true;
        }
        pair_slot_.push_back(last_slot);
        pair_item_.push_back(item_ids[i]);
        max_item_ = std::max<std::int64_t>(max_item_, item_ids[i]);
      }
    });
  } catch (...) {
    // the transactions this chunk numbered leave the index
    index_.drop_from(static_cast<std::uint32_t>(old_txns), txn_of_slot_);
    txn_of_slot_.resize(old_txns);
    pair_slot_.resize(old_pairs);
    pair_item_.resize(old_pairs);
    max_item_ = old_max;
    throw;
  }
}

FPMiner fpminer_new(std::uint64_t n_items, std::optional<std::uint64_t> max_ram_mb,
                    std::optional<std::uint64_t> hint_n_transactions) {
  FPMiner m{std::nullopt, TransactionMap(hint_n_transactions.value_or(0)), 0, n_items};
  if (max_ram_mb)
    m.max_ram_bytes = *max_ram_mb >= (std::uint64_t{1} << 44) ? std::numeric_limits<std::uint64_t>::max()
                                                               : *max_ram_mb << 20;
  return m;
}

void fpminer_add_chunk(FPMiner& m, std::span<const std::int64_t> txn_ids, std::span<const std::int32_t> item_ids) {
  if (txn_ids.size() != item_ids.size()) raise_value_error("txn_ids and item_ids must have the same length");
  m.transactions.add(txn_ids, item_ids, m.n_items);
  m.n_rows += txn_ids.size();
}

void fpminer_reset(FPMiner& m) {
  m.transactions = TransactionMap();
  m.n_rows = 0;
}

std::uint64_t fpminer_min_count(double min_support, std::uint64_t n_transactions) {
  const double x = std::ceil(min_support * static_cast<double>(n_transactions));
  std::uint64_t c;
  if (!(x > 0.0)) c = 0;  // NaN, zero and negative values
  else if (x >= 18446744073709551616.0) c = std::numeric_limits<std::uint64_t>::max();
  else c = static_cast<std::uint64_t>(x);
  return std::max<std::uint64_t>(c, 1);
}

CompactCsr fpminer_build_csr(const TransactionMap& tm, std::uint64_t n_items, std::uint64_t min_count) {
  CompactCsr out;
  if (tm.empty()) return out;
  const auto items = tm.pair_item();
  // stored ids lie in [0, min(n_items, max_item + 1)); tables cover only that span
  const std::size_t id_span =
      static_cast<std::size_t>(std::min<std::uint64_t>(n_items, static_cast<std::uint64_t>(tm.max_item()) + 1));
  std::vector<std::pair<std::uint32_t, std::uint64_t>> records;
  if (id_span <= std::max(items.size(), kDenseIdFloor)) {
    std::vector<std::uint64_t> counts(id_span, 0);
    cancel::in_blocks(items.size(), cancel::block_for(2), [&](std::size_t b, std::size_t e) {
      for (std::size_t p = b; p < e; ++p) ++counts[static_cast<std::size_t>(items[p])];
    });
    cancel::in_blocks(id_span, cancel::block_for(1), [&](std::size_t b, std::size_t e) {
      for (std::size_t k = b; k < e; ++k) {
        const std::size_t id = id_span - 1 - k;
        if (counts[id] >= min_count) records.emplace_back(static_cast<std::uint32_t>(id), counts[id]);
      }
    });
    if (records.empty()) return out;
    sort_records_by_count(records);
    std::vector<std::uint32_t>& c2i = out.compact_to_item;
    std::vector<std::uint32_t> to_compact(id_span, kNone);
    for (std::size_t p = 0; p < records.size(); ++p) {
      to_compact[records[p].first] = static_cast<std::uint32_t>(p);
      c2i.push_back(records[p].first);
    }
    std::vector<std::uint64_t>().swap(counts);
    build_rows(tm, [&](std::int32_t v) { return to_compact[static_cast<std::size_t>(v)]; }, out);
  } else {
    FlatMap<std::uint32_t, std::uint64_t> counts;
    cancel::in_blocks(items.size(), cancel::block_for(8), [&](std::size_t b, std::size_t e) {
      for (std::size_t p = b; p < e; ++p) ++counts[static_cast<std::uint32_t>(items[p])];
    });
    for (const auto& [id, c] : counts)
      if (c >= min_count) records.emplace_back(id, c);
    if (records.empty()) return out;
    cancel::sort_checked(records.begin(), records.end(), std::greater<>());  // descending id, as the dense walk
    sort_records_by_count(records);
    FlatMap<std::uint32_t, std::uint32_t> to_compact;
    to_compact.reserve(records.size());
    for (std::size_t p = 0; p < records.size(); ++p) {
      to_compact.try_emplace(records[p].first, static_cast<std::uint32_t>(p));
      out.compact_to_item.push_back(records[p].first);
    }
    counts.clear();
    build_rows(
        tm,
        [&](std::int32_t v) {
          auto it = to_compact.find(static_cast<std::uint32_t>(v));
          return it == to_compact.end() ? kNone : it->second;
        },
        out);
  }
  return out;
}

}  // namespace tolvex::miner
