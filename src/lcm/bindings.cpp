#include "lcm/lcm.hpp"
#include "itemset/result.hpp"

namespace tolvex::lcm {
namespace {

using itemset::ItemsetArrays;

ItemsetArrays from_dense(DenseTransactions data, std::uint64_t min_count, std::optional<std::uint64_t> max_len) {
  return itemset::from_dense(data, [&](const DenseTransactions& d) { return lcm_mine_dense(d, min_count, max_len); });
}

ItemsetArrays from_csr(py::Array1<std::int32_t> indptr, py::Array1<std::int32_t> indices, std::uint64_t n_cols,
                       std::uint64_t min_count, std::optional<std::uint64_t> max_len) {
  return itemset::from_csr(indptr, indices, n_cols, [&](const itemset::Csr32& m, std::size_t cols) {
    return lcm_mine_csr(m, cols, min_count, max_len);
  });
}

}  // namespace
}  // namespace tolvex::lcm

TOLVEX_FUNCTION(lcm_from_dense, "data, min_count, max_len=None", "", tolvex::lcm::from_dense)
TOLVEX_FUNCTION(lcm_from_csr, "indptr, indices, n_cols, min_count, max_len=None", "", tolvex::lcm::from_csr)
