#include "negfin/negfin.hpp"
#include "itemset/result.hpp"

namespace tolvex::negfin {
namespace {

using itemset::ItemsetArrays;

ItemsetArrays from_dense(DenseTransactions data, std::uint64_t min_count, std::optional<std::uint64_t> max_len) {
  return itemset::from_dense(data, [&](const DenseTransactions& d) { return negfin_mine_dense(d, min_count, max_len); });
}

ItemsetArrays from_csr(py::Array1<std::int32_t> indptr, py::Array1<std::int32_t> indices, std::uint64_t n_cols,
                       std::uint64_t min_count, std::optional<std::uint64_t> max_len) {
  return itemset::from_csr(indptr, indices, n_cols, [&](const itemset::Csr32& m, std::size_t cols) {
    return negfin_mine_csr(m, cols, min_count, max_len);
  });
}

}  // namespace
}  // namespace tolvex::negfin

TOLVEX_FUNCTION(negfin_from_dense, "data, min_count, max_len=None", "", tolvex::negfin::from_dense)
TOLVEX_FUNCTION(negfin_from_csr, "indptr, indices, n_cols, min_count, max_len=None", "", tolvex::negfin::from_csr)
