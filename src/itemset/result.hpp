// The Python side of the itemset miners: the (supports, offsets, items) tuple and the input rules
// shared by every _from_dense and _from_csr entry point.
#pragma once
#include <tuple>

#include "itemset/frame.hpp"
#include "module/frame.hpp"

namespace tolvex::itemset {

using ItemsetArrays = std::tuple<py::NdArray<std::uint64_t>, py::NdArray<std::uint32_t>, py::NdArray<std::uint32_t>>;

inline ItemsetArrays to_arrays(ItemsetTable&& t) {
  return {py::ndarray(std::move(t.supports)), py::ndarray(std::move(t.offsets)), py::ndarray(std::move(t.items))};
}

// Runs mine(view) on a dense input, or returns the empty result for an array without rows or columns.
template <class F>
ItemsetArrays from_dense(const DenseTransactions& data, F&& mine) {
  if (dense_empty_or_checked(data)) return to_arrays(ItemsetTable{});
  return to_arrays(mine(data));
}

// Runs mine(csr) on a sparse input after the layout checks, or returns the empty result when there
// are no item ids or no rows.
template <class F>
ItemsetArrays from_csr(const py::Array1<std::int32_t>& indptr, const py::Array1<std::int32_t>& indices,
                       std::uint64_t n_cols, F&& mine) {
  Csr32 m{indptr.span(), indices.span()};
  if (n_cols == 0 || indptr.size() < 2) return to_arrays(ItemsetTable{});
  return to_arrays(mine(m, static_cast<std::size_t>(n_cols)));
}

}  // namespace tolvex::itemset
