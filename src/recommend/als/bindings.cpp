/*
 * Exposes the ALS kernels to Python: each wrapper views its arrays as spans, runs one kernel and
 * moves the returned vectors into new arrays. Training releases the interpreter lock for the
 * transpose and the training loop. The single-user recalculation and the three queries keep the
 * lock and run under py::interruptible, so they can be stopped. fit_implicit receives only the
 * user-side rows; it builds the item side by transposing them, and it checks the offsets before
 * training starts.
 */
#include "recommend/als/als.hpp"
#include "module/frame.hpp"
#include "recommend/topk/topk.hpp"

namespace tolvex::als {
namespace {

using F32 = py::NdArray<float>;
using I32 = py::NdArray<std::int32_t>;

std::tuple<F32, F32> fit_implicit(py::Array1<std::int64_t> indptr, py::Array1<std::int32_t> indices,
                                  py::Array1<float> data, std::uint64_t n_users, std::uint64_t n_items,
                                  std::uint64_t factors, float regularization, float alpha, std::uint64_t iterations,
                                  std::uint64_t seed, bool verbose, std::uint64_t cg_iters, bool use_cholesky,
                                  std::uint64_t anderson_m, bool use_eals, std::uint64_t eals_iters) {
  // The caller's arrays are borrowed as they are; the item side is derived from them below, so the
  // caller supplies only one orientation.
  const Rows user_rows{indptr.span(), indices.span(), data.span()};
  // item_rows owns the transposed arrays, and training reads them through item_rows.rows(), so
  // item_rows must stay alive until als_train returns.
  Transposed item_rows = py::allow_threads(
      [&] { return csr_transpose(user_rows.indptr, user_rows.indices, user_rows.data, n_users, n_items); });
  // Offsets for rows past n_users, or ids outside the rows, would be trained as something else (an
  // uncovered id as an interaction of user 0 with value 0): refused when the rows themselves are
  // well formed (malformed rows fail in the transpose or the training, with their own panics).
  const auto offsets = user_rows.indptr;
  const std::size_t n_ids = user_rows.indices.size();
  // k offsets describe k-1 rows, so n_users = 3 accepts up to 4 offsets and 5 raise. Fewer offsets
  // pass this check, and an empty indptr skips it.
  if (!offsets.empty() && offsets.size() - 1 > n_users)
    raise_value_error(str_cat("indptr holds ", offsets.size(), " offsets but n_users = ", n_users, " rows need ",
                              n_users + 1));
  // Well formed means non-decreasing offsets with the last one inside indices. The comparisons are
  // unsigned, so a negative offset becomes huge and marks the rows malformed instead of raising
  // here.
  bool well_formed = !offsets.empty() && static_cast<std::uint64_t>(offsets.back()) <= n_ids;
  for (std::size_t u = 0; well_formed && u + 1 < offsets.size(); ++u)
    well_formed = static_cast<std::uint64_t>(offsets[u]) <= static_cast<std::uint64_t>(offsets[u + 1]);
  // Example: indptr [2, 3] with 3 indices leaves positions 0 and 1 in no row.
  if (well_formed && offsets.front() != 0)
    raise_value_error(str_cat("indptr starts at ", offsets.front(), " but indices holds ", n_ids,
                              " entries from position 0"));
  // Example: indptr [0, 2] with 3 indices leaves the third id in no row.
  if (well_formed && static_cast<std::uint64_t>(offsets.back()) < n_ids)
    raise_value_error(str_cat("indptr ends at ", offsets.back(), " but indices holds ", n_ids, " entries"));
  Factors fx = py::allow_threads([&] {
    return als_train(user_rows, item_rows.rows(), n_users, n_items, factors, regularization, alpha, iterations, seed,
                     verbose, cg_iters, use_cholesky, anderson_m, use_eals, eals_iters);
  });
  // The flat row-major vectors are moved into arrays shaped n_users x factors and n_items x
  // factors.
  return {py::ndarray2(std::move(fx.user), n_users, factors), py::ndarray2(std::move(fx.item), n_items, factors)};
}

F32 recalculate_user(py::Array2<float> item_factors, py::Array1<std::int32_t> indices, py::Array1<float> data,
                     float regularization, float alpha, std::uint64_t cg_iters, bool use_cholesky, bool use_eals,
                     std::uint64_t eals_iters) {
  const auto items = item_factors.span();
  const auto ids = indices.span();
  const auto values = data.span();
  // many eALS sweeps can take long: stoppable, with the interpreter lock kept (the arrays are borrowed)
  return py::ndarray(py::interruptible([&] {
    return als_recalculate_user(items, item_factors.rows(), item_factors.cols(), ids, values, regularization, alpha,
                                cg_iters, use_cholesky, use_eals, eals_iters);
  }));
}

std::tuple<I32, py::NdArray<float>> recommend_items(py::Array2<float> user_factors, py::Array2<float> item_factors,
                                                    std::uint64_t user_id, std::uint64_t n,
                                                    py::Array1<std::int64_t> exclude_indptr,
                                                    py::Array1<std::int32_t> exclude_indices) {
  const auto users = user_factors.span();
  const auto items = item_factors.span();
  const auto indptr = exclude_indptr.span();
  const auto excl = exclude_indices.span();
  // The range of user_id's exclusion row; als_recommend_for_user checks it against the length of
  // exclude_indices before reading.
  const auto [start, end] = topk::exclusion_offsets(indptr, user_id);
  // all of millions of items are tiled, scored and ranked: stoppable (the arrays are borrowed)
  Ranked r = py::interruptible([&] {
    // The factor count is the user matrix's width. The item matrix must be item rows x that width,
    // or the kernel panics.
    return als_recommend_for_user(users, items, user_id, item_factors.rows(), user_factors.cols(), n, excl, start, end);
  });
  return {py::ndarray(std::move(r.ids)), py::ndarray(std::move(r.scores))};
}

std::tuple<I32, I32, py::NdArray<float>> recommend_all(py::Array2<float> user_factors, py::Array2<float> item_factors,
                                                       std::uint64_t n, py::Array1<std::int64_t> exclude_indptr,
                                                       py::Array1<std::int32_t> exclude_indices) {
  const auto users = user_factors.span();
  const auto items = item_factors.span();
  const auto indptr = exclude_indptr.span();
  const auto excl = exclude_indices.span();
  // Users come back in order. The users array repeats each user id once per item returned for that
  // user.
  RankedAll r = py::interruptible([&] {
    return als_recommend_all(users, user_factors.rows(), user_factors.cols(), items, item_factors.rows(), n, indptr,
                             excl);
  });
  return {py::ndarray(std::move(r.users)), py::ndarray(std::move(r.items)), py::ndarray(std::move(r.scores))};
}

std::tuple<I32, py::NdArray<float>> recommend_users(py::Array2<float> user_factors, py::Array2<float> item_factors,
                                                    std::uint64_t item_id, std::uint64_t n) {
  const auto users = user_factors.span();
  const auto items = item_factors.span();
  Ranked r = py::interruptible([&] {
    // Row item_id of item_factors is read at the user matrix's width.
    return als_recommend_users(users, user_factors.rows(), user_factors.cols(), items, item_factors.rows(), item_id, n);
  });
  return {py::ndarray(std::move(r.ids)), py::ndarray(std::move(r.scores))};
}

}  // namespace
}  // namespace tolvex::als

// The second string of each registration lists the Python parameter names, with defaults for the
// trailing ones.
TOLVEX_FUNCTION(als_fit_implicit,
                "indptr, indices, data, n_users, n_items, factors, regularization, alpha, iterations, seed, verbose, "
                "cg_iters=10, use_cholesky=False, anderson_m=0, use_eals=False, eals_iters=1",
                "", tolvex::als::fit_implicit)
TOLVEX_FUNCTION(als_recalculate_user,
                "item_factors, indices, data, regularization, alpha, cg_iters=10, use_cholesky=False, use_eals=False, "
                "eals_iters=1",
                "", tolvex::als::recalculate_user)
TOLVEX_FUNCTION(als_recommend_items, "user_factors, item_factors, user_id, n, exclude_indptr, exclude_indices", "",
                tolvex::als::recommend_items)
TOLVEX_FUNCTION(als_recommend_users, "user_factors, item_factors, item_id, n", "", tolvex::als::recommend_users)
TOLVEX_FUNCTION(als_recommend_all, "user_factors, item_factors, n, exclude_indptr, exclude_indices", "",
                tolvex::als::recommend_all)
