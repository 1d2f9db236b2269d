#include "negfin/negfin.hpp"
#include "itemset/result.hpp"

namespace tolvex::negfin {
namespace {
constexpr auto mine_csr32 = &negfin_mine_csr<std::int32_t, std::int32_t>;
}  // namespace
}  // namespace tolvex::negfin

TOLVEX_FUNCTION(negfin_from_dense, "data, min_count, max_len=None", "",
                tolvex::itemset::dense_entry<&tolvex::negfin::negfin_mine_dense>)
TOLVEX_FUNCTION(negfin_from_csr, "indptr, indices, n_cols, min_count, max_len=None", "",
                tolvex::itemset::csr_entry<tolvex::negfin::mine_csr32>)
