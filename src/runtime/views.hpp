// Plain, interpreter-free views of the caller's arrays, as the algorithms see them.
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>

namespace tolvex {

// Row-compressed sparse matrix: row i holds positions [indptr[i], indptr[i+1]) of indices (and data).
// Offsets and ids come from the caller unchecked; algorithms check them where they read them
// (checked_row in runtime/errors.hpp).
template <class Off, class Id, class Val = float>
struct CsrMatrix {
  std::span<const Off> indptr;
  std::span<const Id> indices;
  std::span<const Val> data{};
  std::size_t n_rows() const { return indptr.empty() ? 0 : indptr.size() - 1; }
};

// Dense row-major float32 matrix (read-only).
struct DenseMatrix {
  const float* data = nullptr;
  std::size_t rows = 0, cols = 0;
  const float* row(std::size_t i) const { return data + i * cols; }
};

// Dense uint8 transactions, row-major: one row per transaction, nonzero byte = item present.
struct DenseTransactions {
  const std::uint8_t* data = nullptr;
  std::size_t rows = 0, cols = 0;
  std::ptrdiff_t row_stride = 0, col_stride = 0;  // bytes
  bool c_contiguous() const {
    return (col_stride == 1 || cols == 1) && (row_stride == static_cast<std::ptrdiff_t>(cols) || rows == 1);
  }
  const std::uint8_t* row(std::size_t i) const { return data + i * cols; }
};

}  // namespace tolvex
