// Cross-validation folds: the interactions shuffled once by a seeded xorshift permutation and cut
// into contiguous folds; fold t is the test part of split t and the other folds, in fold order, its
// training part. The shuffled triples are stored once and every split is a view into them, so the
// folds cost O(n) memory whatever their number.
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace tolvex::cv {

// A run of (row, column, value) triples.
struct Triples {
  std::span<const std::int32_t> rows;
  std::span<const std::int32_t> cols;
  std::span<const float> values;
  std::size_t size() const { return rows.size(); }
};

// One split: the test fold and the training part, which is everything before the test fold
// followed by everything after it (the other folds in fold order, each in shuffled order).
struct FoldSplit {
  Triples test;
  Triples train_head;
  Triples train_tail;
  std::size_t n_train() const { return train_head.size() + train_tail.size(); }
};

class Folds {
 public:
  // Shuffles indices 0..n-1 (n = len(users)) with XorShift64 started at fold_seed (zero kept as zero),
  // then checks n_folds (zero: divide-by-zero panic) and reads items and values at each shuffled
  // index (a short list: index panic at the first index read beyond it).
  Folds(std::span<const std::int32_t> users, std::span<const std::int32_t> items, std::span<const float> values,
        std::uint64_t n_folds, std::uint64_t fold_seed);

  std::uint64_t n_folds() const { return n_folds_; }
  std::size_t n() const { return users_.size(); }
  FoldSplit split(std::uint64_t t) const;
  // Splits t and t' are equal when both test folds are empty and not last: every fold but the last is
  // empty whenever there are more folds than interactions.
  bool empty_test_fold(std::uint64_t t) const { return size_ == 0 && t + 1 < n_folds_; }

 private:
  Triples slice(std::size_t b, std::size_t e) const;
  std::vector<std::int32_t> users_, items_;
  std::vector<float> values_;
  std::uint64_t n_folds_ = 0;
  std::size_t size_ = 0;
};

// The shuffled order of 0..n-1 (exposed for tests of the split).
std::vector<std::uint64_t> fold_permutation(std::size_t n, std::uint64_t fold_seed);

// A user-by-item matrix built from triples (given as consecutive parts): rows by counting sort in
// input order, then each row stably ordered by column id (signed). Duplicates stay separate entries.
struct Csr {
  std::vector<std::int64_t> indptr;  // n_rows + 1
  std::vector<std::int32_t> indices;
  std::vector<float> data;
};

// Row ids must lie in 0..n_rows-1 (index panic with n_rows and the id as unsigned); each part needs
// at least as many column ids and values as row ids.
Csr coo_to_csr(std::span<const Triples> parts, std::uint64_t n_rows);
Csr coo_to_csr(const FoldSplit& split, std::uint64_t n_rows);

}  // namespace tolvex::cv
