/*
 * Builds and combines row bitsets made of 128-row blocks: allocating, copying, setting and testing
 * single rows, counting or forming intersections limited to listed nonzero blocks, cover tests,
 * and one bitset per frequent item from dense or row-compressed input. frequent_item_tids counts
 * every item, ranks the frequent ones, and only then fills one bitset per rank. The fills split
 * the work into chunks of words or blocks that run in parallel and write disjoint memory. The
 * bounded intersections share one rule: with slack = a_support - min_count, they add up the rows
 * of a that are missing from b and return 0 as soon as that loss exceeds slack.
 */
#include "mining/eclat/tidbitset.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>

#include "runtime/cancel.hpp"
#include "runtime/errors.hpp"
#include "runtime/pool.hpp"

namespace tolvex::eclat {

namespace {

// checked_mul guards the byte size before allocating. A count of zero yields a null pointer, and
// zero chooses zeroed memory over uninitialized memory; uninitialized memory is for copies and
// scratch bitsets that are fully overwritten.
std::unique_ptr<Block[]> alloc_blocks(std::size_t n, bool zero) {
  checked_mul(n, sizeof(Block));
  if (n == 0) return nullptr;
  return zero ? std::make_unique<Block[]>(n) : std::make_unique_for_overwrite<Block[]>(n);
}

}  // namespace

void bitset_size_mismatch(std::size_t a, std::size_t b) {
  panic(str_cat("bitsets of different sizes: ", a, " and ", b, " blocks"));
}

std::uint64_t TidBitset::count() const { return count_blocks(blocks_.get(), n_); }

// Zeroed, so only rows set later are on.
TidBitset::TidBitset(std::uint64_t n_rows) : blocks_(alloc_blocks(blocks_for(n_rows), true)), n_(blocks_for(n_rows)) {}

// Uninitialized allocation is enough because memcpy overwrites all n_ blocks; the copy is skipped
// at zero blocks, where both pointers can be null.
TidBitset::TidBitset(const TidBitset& o) : blocks_(alloc_blocks(o.n_, false)), n_(o.n_) {
  if (n_) std::memcpy(blocks_.get(), o.blocks_.get(), n_ * sizeof(Block));
}

// Copy, then move-assign; self-assignment is a no-op.
TidBitset& TidBitset::operator=(const TidBitset& o) {
  if (this != &o) *this = TidBitset(o);
  return *this;
}

// Contents are undefined, so every caller writes each block before reading it (and_sparse memsets,
// tid_bitsets_from_csr zeroes its chunk).
TidBitset TidBitset::scratch(std::size_t n_blocks) {
  TidBitset t;
  t.blocks_ = alloc_blocks(n_blocks, false);
  t.n_ = n_blocks;
  return t;
}

// Row r lives in block r / 128 at bit r % 128, with bits 0-63 in lo and 64-127 in hi; row 200 is
// block 1, bit 72, so hi bit 8. Rows past the last block are rejected.
void TidBitset::set(std::uint64_t row) {
  const std::uint64_t blk = row / 128;
  check_index(static_cast<std::size_t>(blk), n_);
  const unsigned bit = static_cast<unsigned>(row % 128);
  if (bit < 64)
    blocks_[blk].lo |= std::uint64_t{1} << bit;
  else
    blocks_[blk].hi |= std::uint64_t{1} << (bit - 64);
}

// Unlike set, a row past the end reads as absent instead of failing.
bool TidBitset::test(std::uint64_t row) const {
  const std::uint64_t blk = row / 128;
  if (blk >= n_) return false;
  const unsigned bit = static_cast<unsigned>(row % 128);
  return ((bit < 64 ? blocks_[blk].lo >> bit : blocks_[blk].hi >> (bit - 64)) & 1) != 0;
}

void nonzero_blocks(const TidBitset& a, std::vector<std::uint32_t>& out) {
  out.clear();
  const Block* p = a.data();
  for (std::size_t j = 0; j < a.n_blocks(); ++j)
    if ((p[j].lo | p[j].hi) != 0) out.push_back(static_cast<std::uint32_t>(j));
}

// Counts |a ∩ b| only over a's nonzero blocks, as a_support minus the rows of a missing from b.
// The loss is compared with slack every kBoundCheckEvery blocks. With a_support 100 and min_count
// 90, slack is 10, and an 11th lost row returns 0. Any nonzero result is at least min_count.
std::uint64_t intersect_count_sparse(const TidBitset& a, std::span<const std::uint32_t> a_nz,
                                     std::uint64_t a_support, const TidBitset& b, std::uint64_t min_count) {
  if (a.n_blocks() != b.n_blocks()) [[unlikely]]
    bitset_size_mismatch(a.n_blocks(), b.n_blocks());
  if (a_support < min_count) return 0;
  const std::uint64_t slack = a_support - min_count;
  const Block* pa = a.data();
  const Block* pb = b.data();
  const std::size_t n = a_nz.size();
  std::uint64_t lost = 0;
  for (std::size_t t = 0; t < n;) {
    const std::size_t e = std::min(n, t + kBoundCheckEvery);
    for (; t < e; ++t) {
      const std::size_t j = a_nz[t];
      lost += popcount_block(Block{pa[j].lo & ~pb[j].lo, pa[j].hi & ~pb[j].hi});
    }
    if (lost > slack) return 0;
  }
  return a_support - lost;
}

// Clears all of dst, then writes only the nonzero results over a's nonzero blocks, so dst_nz
// follows the order of a_nz.
void and_sparse(const TidBitset& a, std::span<const std::uint32_t> a_nz, const TidBitset& b, TidBitset& dst,
                std::vector<std::uint32_t>& dst_nz) {
  check_same_size(a, b, dst);
  dst_nz.clear();
  if (dst.n_blocks()) std::memset(static_cast<void*>(dst.data()), 0, dst.n_blocks() * sizeof(Block));
  const Block* pa = a.data();
  const Block* pb = b.data();
  Block* pd = dst.data();
  for (const std::uint32_t j : a_nz) {
    const Block x{pa[j].lo & pb[j].lo, pa[j].hi & pb[j].hi};
    if ((x.lo | x.hi) == 0) continue;
    pd[j] = x;
    dst_nz.push_back(j);
  }
}

// True when every row of t is also in a; only the blocks both bitsets have are compared.
bool covers(const TidBitset& a, const TidBitset& t) {
  const std::size_t n = std::min(a.n_blocks(), t.n_blocks());
  const Block* pa = a.data();
  const Block* pt = t.data();
  for (std::size_t j = 0; j < n; ++j)
    if (((~pa[j].lo & pt[j].lo) | (~pa[j].hi & pt[j].hi)) != 0) return false;
  return true;
}

// Forms a ∩ b in dst and lists its nonzero blocks, or returns 0 and leaves dst all zero. The
// sparse path writes only nonzero blocks, so it needs dst all zero at entry, and both failure
// paths restore that state.
std::uint64_t intersect_on_blocks(const TidBitset& a, std::span<const std::uint32_t> a_nz, std::uint64_t a_support,
                                  const TidBitset& b, std::uint64_t b_support, TidBitset& dst,
                                  std::vector<std::uint32_t>& dst_nz, std::uint64_t min_count) {
  check_same_size(a, b, dst);
  dst_nz.clear();
  if (a_support < min_count) return 0;
  // When a's nonzero blocks fill half the bitset or more, a whole-bitset bounded intersection
  // costs no more than walking the list.
  if (a_nz.size() * 2 >= a.n_blocks()) {
    const std::uint64_t c = intersect_bounded(a, a_support, b, b_support, dst, min_count);
    if (c < min_count) {
      std::fill(dst.data(), dst.data() + dst.n_blocks(), Block{0, 0});
      return 0;
    }
    nonzero_blocks(dst, dst_nz);
    return c;
  }
  const std::uint64_t slack = a_support - min_count;
  const std::size_t n = a.n_blocks();
  const Block* pa = a.data();
  const Block* pb = b.data();
  Block* pd = dst.data();
  std::uint64_t lost = 0;
  for (std::size_t i = 0; i < a_nz.size(); ++i) {
    const std::size_t j = a_nz[i];
    check_index(j, n);
    const Block x{pa[j].lo & pb[j].lo, pa[j].hi & pb[j].hi};
    lost += popcount_block(Block{pa[j].lo & ~pb[j].lo, pa[j].hi & ~pb[j].hi});
    if ((x.lo | x.hi) != 0) {
      pd[j] = x;
      dst_nz.push_back(static_cast<std::uint32_t>(j));
    }
    // Checked after every block here, so an early stop leaves only the blocks written so far to
    // clear.
    if (lost > slack) {
      clear_blocks(dst, dst_nz);
      dst_nz.clear();
      return 0;
    }
  }
  return a_support - lost;
}

// Checks only t's listed blocks. The break at the first index past the common size assumes t_nz
// ascends.
bool covers_on_blocks(const TidBitset& a, const TidBitset& t, std::span<const std::uint32_t> t_nz) {
  const std::size_t n = std::min(a.n_blocks(), t.n_blocks());
  const Block* pa = a.data();
  const Block* pt = t.data();
  for (const std::uint32_t j : t_nz) {
    if (j >= n) break;
    if (((~pa[j].lo & pt[j].lo) | (~pa[j].hi & pt[j].hi)) != 0) return false;
  }
  return true;
}

// Zeroes only the listed blocks, which costs less than a full reset when they are few.
void clear_blocks(TidBitset& a, std::span<const std::uint32_t> nz) {
  Block* p = a.data();
  for (const std::uint32_t j : nz) {
    check_index(j, a.n_blocks());
    p[j] = Block{0, 0};
  }
}

// A reused bitset keeps whatever rows it last held, and a new one is uninitialized, so callers
// must overwrite it.
TidBitset BitsetPool::take() {
  if (free_.empty()) return TidBitset::scratch(n_blocks_);
  TidBitset b = std::move(free_.back());
  free_.pop_back();
  return b;
}

// Output index is the rank: out[r] holds the rows of item_of_rank[r]. Each id is checked against
// the column count.
std::vector<ItemTids> tid_bitsets_from_dense(const DenseTransactions& data, const itemset::FrequentItems& frequent) {
  const std::size_t k = frequent.k;
  std::vector<ItemTids> out;
  out.reserve(k);
  // tens of millions of frequent items (a few rows of many columns): a bitset each, made in blocks
  // with a stop check between
  cancel::in_blocks(k, cancel::block_for(16), [&](std::size_t b, std::size_t e) {
    for (std::size_t r = b; r < e; ++r) {
      const std::uint32_t id = frequent.item_of_rank[r];
      check_index(id, data.cols);
      out.push_back(ItemTids{id, TidBitset(data.rows)});
    }
  });
  // Groups of 64 rows fill one word of every bitset; chunks of groups run in parallel and write
  // disjoint blocks, so the result does not depend on the split.
  const std::size_t n_words = (data.rows + 63) / 64;
  constexpr std::size_t kWordsPerChunk = 128;
  pool::for_each_chunk(n_words, kWordsPerChunk, [&](std::size_t, std::size_t w0, std::size_t w1) {
    cancel::Meter meter;
    for (std::size_t w = w0; w < w1; ++w) {
      const std::size_t r0 = w * 64, r1 = std::min(data.rows, r0 + 64);
      for (std::size_t rank = 0; rank < k; ++rank) {
        // Charges the rows of the word plus one per item, so many items over short words still
        // advance the meter.
        meter.add(r1 - r0 + 1);
        const std::uint8_t* col = data.data + frequent.item_of_rank[rank];
        std::uint64_t word = 0;
        // Row r of the column is data[r * cols + id]; it lands at bit r - r0 of the word.
        for (std::size_t r = r0; r < r1; ++r) word |= std::uint64_t{col[r * data.cols] != 0} << (r - r0);
        // Word w covers rows w*64 to w*64+63, which is block w / 2, lo for even w and hi for odd,
        // the same layout set() uses.
        Block& blk = out[rank].tids.data()[w / 2];
        (w % 2 == 0 ? blk.lo : blk.hi) = word;
      }
    }
  });
  return out;
}

template <class Off, class Id>
std::vector<ItemTids> tid_bitsets_from_csr(const CsrMatrix<Off, Id>& m, std::size_t n_cols,
                                           const itemset::FrequentItems& frequent) {
  const std::size_t rows = m.n_rows();
  const std::size_t k = frequent.k;
  // Ids at or past the smaller of n_cols and the rank table are skipped, as are negative ids, so
  // no index goes past rank_of.
  const std::size_t lim = std::min(n_cols, frequent.rank_of.size());
  const std::size_t nnz = m.indices.size();
  // Offsets are checked first, in row order, so a bad one is reported the same way every time.
  cancel::in_blocks(rows, cancel::block_for(2), [&](std::size_t b, std::size_t e) {
    for (std::size_t r = b; r < e; ++r) checked_row(m.indptr.data(), r, nnz);
  });
  std::vector<ItemTids> out;
  out.reserve(k);
  const std::size_t n_blocks = TidBitset::blocks_for(rows);
  // tens of millions of frequent items (a few long rows): a bitset each, made in blocks with a stop
  // check between
  cancel::in_blocks(k, cancel::block_for(16), [&](std::size_t b, std::size_t e) {
    for (std::size_t r = b; r < e; ++r)
      out.push_back(ItemTids{frequent.item_of_rank[r], TidBitset::scratch(n_blocks)});
  });
  // Chunks of rows fill disjoint blocks of every bitset (zeroed by the chunk first), so they run in
  // parallel and the result does not depend on the split.
  constexpr std::size_t kBlocksPerChunk = 64;
  // (the work of a chunk is counted on a meter: a few rows can hold every one of millions of items)
  constexpr std::size_t kStep = std::size_t{1} << 14;
  // Each chunk first zeroes its own block range in every bitset, which the scratch allocation left
  // uninitialized.
  pool::for_each_chunk(n_blocks, kBlocksPerChunk, [&](std::size_t, std::size_t b0, std::size_t b1) {
    cancel::Meter meter;
    for (std::size_t r = 0; r < k; ++r) {
      meter.add(b1 - b0 + 1);
      std::memset(static_cast<void*>(out[r].tids.data() + b0), 0, (b1 - b0) * sizeof(Block));
    }
    // Blocks b0 to b1 hold rows b0*128 up to b1*128, clipped to the row count for the last chunk.
    const std::size_t r1 = std::min(rows, b1 * 128);
    for (std::size_t row = b0 * 128; row < r1; ++row) {
      const auto s = static_cast<std::size_t>(m.indptr[row]), e = static_cast<std::size_t>(m.indptr[row + 1]);
      // Same bit layout as set(): row % 64 within the half, and hi for the upper 64 rows of the
      // block.
      const std::uint64_t bit = std::uint64_t{1} << (row % 64);
      const bool high = (row % 128) >= 64;
      const std::size_t blk = row / 128;
      for (std::size_t p = s; p < e;) {
        // Long rows are cut into steps of kStep entries, so the meter is charged, and can stop the
        // work, partway through a row.
        const std::size_t pe = e - p <= kStep ? e : p + kStep;
        meter.add(pe - p + 1);
        for (; p < pe; ++p) {
          const auto id = m.indices[p];
          if constexpr (std::numeric_limits<Id>::is_signed) {
            if (id < 0) continue;
          }
          if (static_cast<std::size_t>(id) >= lim) continue;
          const std::int32_t rk = frequent.rank_of[static_cast<std::size_t>(id)];
          // A negative rank marks an item that is not frequent.
          if (rk < 0) continue;
          Block& b = out[static_cast<std::size_t>(rk)].tids.data()[blk];
          (high ? b.hi : b.lo) |= bit;
        }
      }
    }
  });
  return out;
}

// Counts occurrences, not rows, of each id below count_len, skipping negative and larger ids; an
// id repeated in a row is counted each time.
template <class Id>
std::vector<std::uint64_t> count_all_indices(std::span<const Id> indices, std::size_t count_len) {
  std::vector<std::uint64_t> counts;
  cancel::resize_checked(counts, count_len);
  cancel::in_blocks(indices.size(), cancel::block_for(2), [&](std::size_t b, std::size_t e) {
    for (const Id id : indices.subspan(b, e - b)) {
      if constexpr (std::numeric_limits<Id>::is_signed) {
        if (id < 0) continue;
      }
      if (static_cast<std::size_t>(id) < count_len) ++counts[static_cast<std::size_t>(id)];
    }
  });
  return counts;
}

// Returns nullopt when ranking finds nothing usable; bitsets are built only after that.
template <class Off, class Id>
std::optional<std::vector<ItemTids>> frequent_item_tids(const CsrMatrix<Off, Id>& m, std::size_t n_cols,
                                                        std::uint64_t min_count) {
  itemset::check_rankable(n_cols, min_count);
  const std::size_t count_len = itemset::csr_count_len(m, n_cols, min_count);
  auto freq = itemset::rank_frequent_items(count_all_indices(m.indices, count_len), min_count, count_len);
  if (!freq) return std::nullopt;
  return tid_bitsets_from_csr(m, n_cols, *freq);
}

std::optional<std::vector<ItemTids>> frequent_item_tids(const DenseTransactions& d, std::uint64_t min_count) {
  itemset::check_rankable(d.cols, min_count);
  auto freq = itemset::rank_frequent_items(itemset::count_dense_items(d), min_count, d.cols);
  if (!freq) return std::nullopt;
  return tid_bitsets_from_dense(d, *freq);
}

// Supports by popcount, in parallel ranges of 16 items.
std::vector<std::uint64_t> supports_of(const std::vector<ItemTids>& items) {
  std::vector<std::uint64_t> s(items.size());
  pool::for_ranges(items.size(), 16, [&](std::size_t b, std::size_t e) {
    for (std::size_t i = b; i < e; ++i) s[i] = items[i].tids.count();
  });
  return s;
}

// Instantiations for the two row-compressed layouts in use: int32 and uint32 offsets with matching
// ids.
template std::optional<std::vector<ItemTids>> frequent_item_tids(const CsrMatrix<std::int32_t, std::int32_t>&,
                                                                 std::size_t, std::uint64_t);
template std::optional<std::vector<ItemTids>> frequent_item_tids(const CsrMatrix<std::uint32_t, std::uint32_t>&,
                                                                 std::size_t, std::uint64_t);
template std::vector<ItemTids> tid_bitsets_from_csr(const CsrMatrix<std::int32_t, std::int32_t>&, std::size_t,
                                                    const itemset::FrequentItems&);
template std::vector<ItemTids> tid_bitsets_from_csr(const CsrMatrix<std::uint32_t, std::uint32_t>&, std::size_t,
                                                    const itemset::FrequentItems&);
template std::vector<std::uint64_t> count_all_indices(std::span<const std::int32_t>, std::size_t);
template std::vector<std::uint64_t> count_all_indices(std::span<const std::uint32_t>, std::size_t);

}  // namespace tolvex::eclat
