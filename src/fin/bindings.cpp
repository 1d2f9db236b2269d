#include "fin/fin.hpp"
#include "itemset/result.hpp"

namespace tolvex::fin {
namespace {
constexpr auto mine_csr32 = &fin_mine_csr<std::int32_t, std::int32_t>;
}  // namespace
}  // namespace tolvex::fin

TOLVEX_FUNCTION(fin_from_dense, "data, min_count, max_len=None", "",
                tolvex::itemset::dense_entry<&tolvex::fin::fin_mine_dense>)
TOLVEX_FUNCTION(fin_from_csr, "indptr, indices, n_cols, min_count, max_len=None", "",
                tolvex::itemset::csr_entry<tolvex::fin::mine_csr32>)
