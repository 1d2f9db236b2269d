// The vertical view of transactions shared by the bitset miners (ECLAT, LCM, NegFIN): one bitset of
// rows per frequent item, stored as 128-bit blocks (two 64-bit words, low word first). Row r is bit
// r % 128 of block r / 128; bits of rows at or past the row count are always 0.
#pragma once
#include <bit>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "mining/itemset/frame.hpp"
#include "runtime/isa.hpp"
#include "runtime/views.hpp"

namespace tolvex::eclat {

struct alignas(16) Block {
  std::uint64_t lo, hi;
};

class TidBitset {
 public:
  TidBitset() = default;
  // ceil(n_rows / 128) zero blocks.
  explicit TidBitset(std::uint64_t n_rows);
  TidBitset(const TidBitset& o);
  TidBitset& operator=(const TidBitset& o);
  TidBitset(TidBitset&&) noexcept = default;
  TidBitset& operator=(TidBitset&&) noexcept = default;

  // n_blocks blocks whose contents are undefined: a scratch buffer that an intersection overwrites.
  static TidBitset scratch(std::size_t n_blocks);
  static std::size_t blocks_for(std::uint64_t n_rows) { return static_cast<std::size_t>(n_rows / 128 + (n_rows % 128 != 0)); }

  // Sets the bit of a row; a row whose block lies beyond the bitset raises the panic exception.
  void set(std::uint64_t row);
  bool test(std::uint64_t row) const;
  // Number of set bits (the support).
  std::uint64_t count() const;

  std::size_t n_blocks() const { return n_; }
  Block* data() { return blocks_.get(); }
  const Block* data() const { return blocks_.get(); }
  std::span<const Block> blocks() const { return {blocks_.get(), n_}; }

 private:
  std::unique_ptr<Block[]> blocks_;
  std::size_t n_ = 0;
};

// A frequent item (or a class member: the item that extends a prefix) and its rows.
struct ItemTids {
  std::uint32_t item;
  TidBitset tids;
};

inline std::uint64_t popcount_block(const Block& x) {
  return static_cast<std::uint64_t>(std::popcount(x.lo) + std::popcount(x.hi));
}

// Blocks between two checks of the early-abort bound of an intersection.
inline constexpr std::size_t kBoundCheckEvery = 8;

[[noreturn, gnu::cold, gnu::noinline]] void bitset_size_mismatch(std::size_t a, std::size_t b);
inline void check_same_size(const TidBitset& a, const TidBitset& b, const TidBitset& dst) {
  if (a.n_blocks() != b.n_blocks()) [[unlikely]]
    bitset_size_mismatch(a.n_blocks(), b.n_blocks());
  if (a.n_blocks() != dst.n_blocks()) [[unlikely]]
    bitset_size_mismatch(a.n_blocks(), dst.n_blocks());
}

// The dense kernels, one copy per kernel set (tidbitset_kernels.cpp).
TOLVEX_KERNELS {

// dst = a AND b, block by block; returns the support of dst, or 0 as soon as the rows left cannot
// lift the count to min_count (with min_count 0 it never stops early). All three bitsets must have
// the same number of blocks. After an early stop the contents of dst are undefined: callers keep an
// intersection only when the returned value reaches min_count, and drop it otherwise.
std::uint64_t intersect_bounded(const TidBitset& a, const TidBitset& b, TidBitset& dst, std::uint64_t min_count);

// The same with the supports of a and b known: the bound also counts the rows of the sparser operand
// that are still ahead, so hopeless candidates stop much earlier. Same result as the above.
std::uint64_t intersect_bounded(const TidBitset& a, std::uint64_t a_support, const TidBitset& b,
                                std::uint64_t b_support, TidBitset& dst, std::uint64_t min_count);

// The number of set bits of the n blocks at p.
std::uint64_t count_blocks(const Block* p, std::size_t n);

}  // TOLVEX_KERNELS

// Sparse bitsets: a bitset whose set bits fall in few blocks also carries the ascending list of its
// nonzero blocks, and intersections with it read only those blocks of either operand.
// A list pays off when it holds at most a quarter of the blocks.
inline bool worth_sparse(std::size_t nonzero, std::size_t n_blocks) {
  return nonzero * 4 <= n_blocks && n_blocks <= UINT32_MAX;
}
// The support of a AND b, where a_nz lists the nonzero blocks of a and a_support is its exact
// support; 0 as soon as the rows of a that b lacks show that min_count cannot be reached.
std::uint64_t intersect_count_sparse(const TidBitset& a, std::span<const std::uint32_t> a_nz,
                                     std::uint64_t a_support, const TidBitset& b, std::uint64_t min_count);
// dst = a AND b where a_nz lists the nonzero blocks of a; dst_nz receives the nonzero blocks of dst.
void and_sparse(const TidBitset& a, std::span<const std::uint32_t> a_nz, const TidBitset& b, TidBitset& dst,
                std::vector<std::uint32_t>& dst_nz);

// True when every row of t is also a row of a (over the blocks both have).
bool covers(const TidBitset& a, const TidBitset& t);

// Bitsets held with the ascending list of their nonzero blocks: operations that take the list read
// and write only those blocks, so the work follows the rows present rather than the row count.
// Appends the indices of the nonzero blocks of a to out (cleared first).
void nonzero_blocks(const TidBitset& a, std::vector<std::uint32_t>& out);
// dst, all zero on entry, becomes a AND b, reading only the blocks a_nz of a (its nonzero blocks;
// a_support and b_support the numbers of set bits); dst_nz receives the nonzero blocks of dst.
// Returns the support of dst, or 0 with dst all zero again as soon as the rows of a that b lacks
// show that min_count cannot be reached. When most blocks of a are nonzero it runs over all blocks.
std::uint64_t intersect_on_blocks(const TidBitset& a, std::span<const std::uint32_t> a_nz, std::uint64_t a_support,
                                  const TidBitset& b, std::uint64_t b_support, TidBitset& dst,
                                  std::vector<std::uint32_t>& dst_nz, std::uint64_t min_count);
// covers(a, t) where t_nz lists the nonzero blocks of t.
bool covers_on_blocks(const TidBitset& a, const TidBitset& t, std::span<const std::uint32_t> t_nz);
// Zeroes the listed blocks: a bitset that is zero elsewhere becomes all zero.
void clear_blocks(TidBitset& a, std::span<const std::uint32_t> nz);

// A free list of scratch bitsets of one size, so that a search reuses buffers instead of allocating.
class BitsetPool {
 public:
  explicit BitsetPool(std::size_t n_blocks) : n_blocks_(n_blocks) {}
  TidBitset take();
  void give(TidBitset&& b) { free_.push_back(std::move(b)); }
  std::size_t n_blocks() const { return n_blocks_; }

 private:
  std::size_t n_blocks_;
  std::vector<TidBitset> free_;
};

// One bitset per frequent item, in rank order, from dense rows (nonzero byte = present).
std::vector<ItemTids> tid_bitsets_from_dense(const DenseTransactions& data, const itemset::FrequentItems& frequent);

// The same from row-compressed rows: ids that are negative, at or above n_cols, or not frequent are
// skipped; a repeated id sets the same bit again. Bad offsets raise the panic exception.
template <class Off, class Id>
std::vector<ItemTids> tid_bitsets_from_csr(const CsrMatrix<Off, Id>& m, std::size_t n_cols,
                                           const itemset::FrequentItems& frequent);

// Occurrences of each id below count_len over every element of indices (the offsets are not
// consulted): the counts the bitset miners rank row-compressed input by.
template <class Id>
std::vector<std::uint64_t> count_all_indices(std::span<const Id> indices, std::size_t count_len);

// The frequent items of a call and their bitsets, in rank order; nothing when no item is frequent.
// Sparse input ranks by count_all_indices (ids at or above the largest id present are not counted
// unless min_count is 0); dense input by the column counts.
template <class Off, class Id>
std::optional<std::vector<ItemTids>> frequent_item_tids(const CsrMatrix<Off, Id>& m, std::size_t n_cols,
                                                        std::uint64_t min_count);
std::optional<std::vector<ItemTids>> frequent_item_tids(const DenseTransactions& d, std::uint64_t min_count);

// The support of each bitset, computed in parallel.
std::vector<std::uint64_t> supports_of(const std::vector<ItemTids>& items);

}  // namespace tolvex::eclat
