// The Python side of the itemset miners: the (supports, offsets, items) tuple and the input rules
// shared by every _from_dense and _from_csr entry point.
#pragma once
#include <tuple>

#include "mining/itemset/frame.hpp"
#include "module/frame.hpp"

namespace tolvex::itemset {

using ItemsetArrays = std::tuple<py::NdArray<std::uint64_t>, py::NdArray<std::uint32_t>, py::NdArray<std::uint32_t>>;

inline ItemsetArrays to_arrays(ItemsetTable&& t) {
  return {py::ndarray(std::move(t.supports)), py::ndarray(std::move(t.offsets)), py::ndarray(std::move(t.items))};
}

// Runs mine(view, meter) on a dense input, or returns the empty result for an array without rows or
// columns. The result's tables charge the call's meter (a result beyond the memory budget raises
// MemoryError).
template <class F>
ItemsetArrays from_dense(const DenseTransactions& data, F&& mine) {
  if (dense_empty_or_checked(data)) return to_arrays(ItemsetTable{});
  ResultMeter meter;
  return to_arrays(py::interruptible([&] { return meter.run([&] { return mine(data, meter); }); }));
}

// Runs mine(csr, n_cols, meter) on a sparse input after the layout checks, or returns the empty
// result when there are no item ids or no rows.
template <class F>
ItemsetArrays from_csr(const py::Array1<std::int32_t>& indptr, const py::Array1<std::int32_t>& indices,
                       std::uint64_t n_cols, F&& mine) {
  Csr32 m{indptr.span(), indices.span()};
  if (n_cols == 0 || indptr.size() < 2) return to_arrays(ItemsetTable{});
  ResultMeter meter;
  return to_arrays(
      py::interruptible([&] { return meter.run([&] { return mine(m, static_cast<std::size_t>(n_cols), meter); }); }));
}

// The two entry points of a miner whose drivers are
//   ItemsetTable dense(const DenseTransactions&, std::uint64_t min_count, std::optional<std::uint64_t> max_len,
//                      ResultMeter&)
//   ItemsetTable csr(const Csr32&, std::size_t n_cols, std::uint64_t min_count, std::optional<std::uint64_t> max_len,
//                    ResultMeter&)
// (TOLVEX_ITEMSET_MINER below declares both).
template <auto Dense>
ItemsetArrays dense_entry(DenseTransactions data, std::uint64_t min_count, std::optional<std::uint64_t> max_len) {
  return from_dense(data,
                    [&](const DenseTransactions& d, ResultMeter& meter) { return Dense(d, min_count, max_len, meter); });
}

template <auto Csr>
ItemsetArrays csr_entry(py::Array1<std::int32_t> indptr, py::Array1<std::int32_t> indices, std::uint64_t n_cols,
                        std::uint64_t min_count, std::optional<std::uint64_t> max_len) {
  return from_csr(indptr, indices, n_cols, [&](const Csr32& m, std::size_t cols, ResultMeter& meter) {
    return Csr(m, cols, min_count, max_len, meter);
  });
}

}  // namespace tolvex::itemset

// Declares NAME_from_dense and NAME_from_csr for a miner whose drivers are tolvex::NAME::NAME_mine_dense
// and tolvex::NAME::NAME_mine_csr<Off, Id> (see dense_entry and csr_entry above).
#define TOLVEX_ITEMSET_MINER(NAME)                                                                       \
  namespace tolvex::NAME {                                                                               \
  namespace {                                                                                            \
  constexpr auto mine_csr32 = &NAME##_mine_csr<std::int32_t, std::int32_t>;                              \
  }                                                                                                      \
  }                                                                                                      \
  TOLVEX_FUNCTION(NAME##_from_dense, "data, min_count, max_len=None", "",                                \
                  ::tolvex::itemset::dense_entry<&::tolvex::NAME::NAME##_mine_dense>)                    \
  TOLVEX_FUNCTION(NAME##_from_csr, "indptr, indices, n_cols, min_count, max_len=None", "",               \
                  ::tolvex::itemset::csr_entry<::tolvex::NAME::mine_csr32>)
