#include "lcm/lcm.hpp"
#include "itemset/result.hpp"

namespace tolvex::lcm {
namespace {
constexpr auto mine_csr32 = &lcm_mine_csr<std::int32_t, std::int32_t>;
}  // namespace
}  // namespace tolvex::lcm

TOLVEX_FUNCTION(lcm_from_dense, "data, min_count, max_len=None", "",
                tolvex::itemset::dense_entry<&tolvex::lcm::lcm_mine_dense>)
TOLVEX_FUNCTION(lcm_from_csr, "indptr, indices, n_cols, min_count, max_len=None", "",
                tolvex::itemset::csr_entry<tolvex::lcm::mine_csr32>)
