/*
 * Builds the cross-validation folds and each split's training matrix. fold_permutation shuffles
 * 0..n-1 with a Fisher–Yates pass driven by XorShift64. Folds copies the triples once, in that
 * shuffled order. split returns three contiguous views: fold t as the test part, and the ranges
 * before and after it as the training head and tail. coo_to_csr turns those training parts into a
 * CSR matrix: it counts the entries of each row, prefix-sums the counts into offsets, scatters the
 * entries in input order and then stably sorts each row by column id.
 */
#include "evaluate/cross_validate/folds.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "runtime/xorshift.hpp"
#include "runtime/cancel.hpp"
#include "runtime/errors.hpp"
#include "runtime/guard.hpp"

namespace tolvex::cv {
namespace {
// Steps of a loop over the interactions between two checks: tens of millions are stopped inside.
constexpr std::size_t kBlock = std::size_t{1} << 16;
}  // namespace

std::vector<std::uint64_t> fold_permutation(std::size_t n, std::uint64_t fold_seed) {
  std::vector<std::uint64_t> perm;
  cancel::resize_checked(perm, n);
  cancel::in_blocks(n, kBlock, [&](std::size_t b, std::size_t e) {
    for (std::size_t i = b; i < e; ++i) perm[i] = i;
  });
  // With n of 0 or 1 there is nothing to swap, and this test also keeps n - 1 from wrapping around
  // when n is 0.
  if (n >= 2) {
    XorShift64 rng(fold_seed);
    // i from n - 1 down to 1, in runs of kBlock swaps
    cancel::in_blocks(n - 1, kBlock, [&](std::size_t b, std::size_t e) {
      // Block offsets b..e map to i = n-1-b down to n-e. For example, n = 5 gives a single block b
      // = 0, e = 4, and i runs 4, 3, 2, 1.
      for (std::size_t i = n - 1 - b; i > n - 1 - e; --i) {
        // j lies in 0..i inclusive, so an element may stay where it is.
        const std::uint64_t j = rng.next() % (static_cast<std::uint64_t>(i) + 1);
        std::swap(perm[i], perm[j]);
      }
    });
  }
  return perm;
}

Folds::Folds(std::span<const std::int32_t> users, std::span<const std::int32_t> items, std::span<const float> values,
             std::uint64_t n_folds, std::uint64_t fold_seed) {
  const std::size_t n = users.size();
  const std::vector<std::uint64_t> perm = fold_permutation(n, fold_seed);
  if (n_folds == 0) panic_div_zero();
  n_folds_ = n_folds;
  // size_ is the floor of n / n_folds, and the last fold takes the remainder. For example, n = 10
  // with 3 folds gives folds [0,3), [3,6) and [6,10).
  size_ = static_cast<std::size_t>(n / n_folds);
  cancel::resize_checked(users_, n);
  cancel::resize_checked(items_, n);
  cancel::resize_checked(values_, n);
  // The splits walk the folds in order and each fold in shuffled order: the whole permutation in order.
  cancel::in_blocks(n, kBlock, [&](std::size_t b, std::size_t e) {
    for (std::size_t p = b; p < e; ++p) {
      // users is read without a check because n is its own length; items and values may be
      // shorter, so each read of them is checked.
      const std::size_t idx = perm[p];
      users_[p] = users[idx];
      check_index(idx, items.size());
      items_[p] = items[idx];
      check_index(idx, values.size());
      values_[p] = values[idx];
    }
  });
}

Triples Folds::slice(std::size_t b, std::size_t e) const {
  return {std::span<const std::int32_t>(users_).subspan(b, e - b), std::span<const std::int32_t>(items_).subspan(b, e - b),
          std::span<const float>(values_).subspan(b, e - b)};
}

FoldSplit Folds::split(std::uint64_t t) const {
  const std::size_t n = users_.size();
  const std::size_t b = static_cast<std::size_t>(t) * size_;  // t < n_folds, so t * size <= n
  // Only the last fold runs to n. With n = 10, size_ = 3 and t = 2, b = 6 and e = 10, so the
  // training head is [0,6) and the tail is empty.
  const std::size_t e = (t + 1 == n_folds_) ? n : b + size_;
  return {slice(b, e), slice(0, b), slice(e, n)};
}

namespace {

inline std::size_t row_index(std::int32_t r, std::size_t n_rows) {
  // a negative id widens to a huge unsigned index
  const auto idx = static_cast<std::size_t>(static_cast<std::uint64_t>(static_cast<std::int64_t>(r)));
  check_index(idx, n_rows);
  return idx;
}

// Stable ordering of one row's (column, value) pairs by column id.
void sort_row(std::int32_t* cols, float* vals, std::size_t len) {
  if (len < 2) return;
  // Short rows use an insertion sort. The strict > comparison keeps equal column ids in their
  // input order, which keeps duplicates stable.
  if (len <= 32) {
    for (std::size_t i = 1; i < len; ++i) {
      const std::int32_t c = cols[i];
      const float v = vals[i];
      std::size_t j = i;
      while (j > 0 && cols[j - 1] > c) {
        cols[j] = cols[j - 1];
        vals[j] = vals[j - 1];
        --j;
      }
      cols[j] = c;
      vals[j] = v;
    }
    return;
  }
  // Longer rows are copied into pairs, so ids and values move together through the stable sort.
  std::vector<std::pair<std::int32_t, float>> tmp(len);
  for (std::size_t i = 0; i < len; ++i) tmp[i] = {cols[i], vals[i]};
  cancel::stable_sort_checked(tmp.begin(), tmp.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (std::size_t i = 0; i < len; ++i) {
    cols[i] = tmp[i].first;
    vals[i] = tmp[i].second;
  }
}

}  // namespace

Csr coo_to_csr(std::span<const Triples> parts, std::uint64_t n_rows) {
  const auto nr = static_cast<std::size_t>(n_rows);
  std::size_t entries = 0;
  for (const Triples& t : parts) entries = checked_add(entries, t.size());
  // the offsets and the write positions, the ids and the values
  MemoryNeed()
      .add(checked_add(nr, 1), 2 * sizeof(std::int64_t))
      .add(entries, sizeof(std::int32_t) + sizeof(float))
      .ensure("fold training matrix");
  Csr m;
  // The count for row r is stored at r + 1, so the prefix sum below turns the counts directly into
  // row start offsets.
  cancel::resize_checked(m.indptr, checked_add(nr, 1));
  std::size_t nnz = 0;
  for (const Triples& t : parts) {
    cancel::in_blocks(t.size(), kBlock, [&](std::size_t b, std::size_t e) {
      for (std::size_t i = b; i < e; ++i) m.indptr[row_index(t.rows[i], nr) + 1] += 1;
    });
    nnz += t.size();
  }
  cancel::in_blocks(nr, kBlock, [&](std::size_t b, std::size_t e) {
    // The running sum converts counts into offsets. For example, counts [0,2,0,3] become
    // [0,2,2,5], so row 1 occupies entries 2..5.
    for (std::size_t r = b; r < e; ++r) m.indptr[r + 1] += m.indptr[r];
  });
  cancel::resize_checked(m.indices, nnz);
  cancel::resize_checked(m.data, nnz);
  // next holds one write cursor per row, starting at that row's offset. Each placement advances
  // the cursor, so entries keep their input order within a row.
  std::vector<std::int64_t> next(m.indptr.begin(), m.indptr.end() - 1);
  for (const Triples& t : parts) {
    const std::size_t len = t.size();
    if (t.cols.size() < len) panic_index(t.cols.size(), t.cols.size());
    if (t.values.size() < len) panic_index(t.values.size(), t.values.size());
    cancel::in_blocks(len, kBlock, [&](std::size_t b, std::size_t e) {
      for (std::size_t i = b; i < e; ++i) {
        const std::size_t r = row_index(t.rows[i], nr);
        const auto p = static_cast<std::size_t>(next[r]++);
        m.indices[p] = t.cols[i];
        m.data[p] = t.values[i];
      }
    });
  }
  cancel::Meter stops;  // rows are sorted one by one: many short rows, or a few of millions
  for (std::size_t r = 0; r < nr; ++r) {
    const auto b = static_cast<std::size_t>(m.indptr[r]);
    const auto len = static_cast<std::size_t>(m.indptr[r + 1]) - b;
    // Each row counts as len + 1 steps, so long runs of empty rows still reach a check.
    stops.add(len + 1);
    sort_row(m.indices.data() + b, m.data.data() + b, len);
  }
  return m;
}

Csr coo_to_csr(const FoldSplit& split, std::uint64_t n_rows) {
  // Only the two training parts are passed; the test fold never enters the matrix.
  const std::array<Triples, 2> parts{split.train_head, split.train_tail};
  return coo_to_csr(parts, n_rows);
}

}  // namespace tolvex::cv
