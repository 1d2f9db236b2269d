#include "eclat/eclat.hpp"
#include "itemset/result.hpp"

namespace tolvex::eclat {
namespace {
constexpr auto mine_csr32 = &eclat_mine_csr<std::int32_t, std::int32_t>;
}  // namespace
}  // namespace tolvex::eclat

TOLVEX_FUNCTION(eclat_from_dense, "data, min_count, max_len=None", "",
                tolvex::itemset::dense_entry<&tolvex::eclat::eclat_mine_dense>)
TOLVEX_FUNCTION(eclat_from_csr, "indptr, indices, n_cols, min_count, max_len=None", "",
                tolvex::itemset::csr_entry<tolvex::eclat::mine_csr32>)
