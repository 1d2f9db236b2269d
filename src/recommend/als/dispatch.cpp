// The ALS kernels of the chosen kernel set.
#include "recommend/als/als.hpp"
#include "runtime/isa.hpp"

namespace tolvex::als {
// Each entry defines one of the eight kernels declared in als.hpp in this namespace, forwarding
// its parameters, in the order of the last list, to the version in the chosen kernel set. The
// parameter list and result type of each entry repeat the header declaration. When a kernel's
// signature changes, both places must change together.
TOLVEX_DISPATCH(Transposed, csr_transpose,
                (std::span<const std::int64_t> indptr, std::span<const std::int32_t> indices,
                 std::span<const float> data, std::uint64_t n_rows, std::uint64_t n_cols),
                (indptr, indices, data, n_rows, n_cols))
TOLVEX_DISPATCH(std::vector<float>, gram_matrix, (std::span<const float> y, std::size_t n_rows, std::size_t f),
                (y, n_rows, f))
TOLVEX_DISPATCH(void, als_update_factors,
                (const AlsConfig& config, const Rows& rows, std::span<const float> other,
                 std::span<const float> gram, std::span<float> target),
                (config, rows, other, gram, target))
TOLVEX_DISPATCH(Factors, als_train,
                (const Rows& user_rows, const Rows& item_rows, std::uint64_t n_users, std::uint64_t n_items,
                 std::uint64_t factors, float regularization, float alpha, std::uint64_t iterations,
                 std::uint64_t seed, bool verbose, std::uint64_t cg_iters, bool use_cholesky,
                 std::uint64_t anderson_m, bool use_eals, std::uint64_t eals_iters),
                (user_rows, item_rows, n_users, n_items, factors, regularization, alpha, iterations, seed, verbose,
                 cg_iters, use_cholesky, anderson_m, use_eals, eals_iters))
TOLVEX_DISPATCH(std::vector<float>, als_recalculate_user,
                (std::span<const float> item_factors, std::size_t n_items, std::size_t f,
                 std::span<const std::int32_t> indices, std::span<const float> data, float regularization,
                 float alpha, std::uint64_t cg_iters, bool use_cholesky, bool use_eals, std::uint64_t eals_iters),
                (item_factors, n_items, f, indices, data, regularization, alpha, cg_iters, use_cholesky, use_eals,
                 eals_iters))
TOLVEX_DISPATCH(Ranked, als_recommend_for_user,
                (std::span<const float> user_factors, std::span<const float> item_factors, std::uint64_t user_id,
                 std::uint64_t n_items, std::uint64_t factors, std::uint64_t n,
                 std::span<const std::int32_t> exclude_indices, std::uint64_t start, std::uint64_t end),
                (user_factors, item_factors, user_id, n_items, factors, n, exclude_indices, start, end))
TOLVEX_DISPATCH(RankedAll, als_recommend_all,
                (std::span<const float> user_factors, std::size_t n_users, std::size_t f,
                 std::span<const float> item_factors, std::size_t n_items, std::uint64_t n,
                 std::span<const std::int64_t> exclude_indptr, std::span<const std::int32_t> exclude_indices),
                (user_factors, n_users, f, item_factors, n_items, n, exclude_indptr, exclude_indices))
TOLVEX_DISPATCH(Ranked, als_recommend_users,
                (std::span<const float> user_factors, std::size_t n_users, std::size_t f,
                 std::span<const float> item_factors, std::size_t n_items, std::uint64_t item_id, std::uint64_t n),
                (user_factors, n_users, f, item_factors, n_items, item_id, n))

}  // namespace tolvex::als
