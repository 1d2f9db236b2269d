/*
 * Exposes SVD and SVD++ training and recommendation queries to Python. Each entry point views its
 * 1-D NumPy arrays as borrowed spans and groups them into the Ratings, Model or IdRows views the
 * engine takes. It then runs training inside py::allow_threads, or a query inside
 * py::interruptible. The engine's vectors are moved out into NumPy arrays, and the TOLVEX_FUNCTION
 * lines at the end register each wrapper under its exported name and parameter list.
 */
#include "module/frame.hpp"
#include "recommend/svd/svd.hpp"
#include "recommend/topk/topk.hpp"

namespace tolvex::svd {
namespace {

using F32 = py::NdArray<float>;
using I32 = py::NdArray<std::int32_t>;
using Array1F = py::Array1<float>;
using Array1I32 = py::Array1<std::int32_t>;
using Array1I64 = py::Array1<std::int64_t>;

// The three rating arrays, each checked for layout in turn.
Ratings ratings(const Array1I64& indptr, const Array1I32& indices, const Array1F& data) {
  // The spans borrow the caller's arrays and copy nothing, so the Ratings value is valid only
  // while these arrays live, which is the length of the wrapper call.
  const auto ip = indptr.span();
  const auto ix = indices.span();
  const auto d = data.span();
  return {ip, ix, d};
}

// The result is user factors, item factors, user biases, item biases and the global mean, in that
// order. The global mean is widened to double for the Python side.
std::tuple<F32, F32, F32, F32, double> fit(Array1I64 indptr, Array1I32 indices, Array1F data, std::uint64_t n_users,
                                           std::uint64_t n_items, std::uint64_t factors, float learning_rate,
                                           float regularization, std::uint64_t iterations, std::uint64_t seed,
                                           bool verbose) {
  const Ratings r = ratings(indptr, indices, data);
  // The lambda captures r by reference, which works because training finishes before fit returns
  // and the parameter arrays are still alive.
  SvdModel m = py::allow_threads([&] {
    return svd_train(r, n_users, n_items, factors, learning_rate, regularization, iterations, seed, verbose);
  });
  // The factor matrices come back flat and are shaped row-major. For example, n_users 3 with
  // factors 2 turns six floats into a 3×2 array.
  return {py::ndarray2(std::move(m.user_factors), n_users, factors),
          py::ndarray2(std::move(m.item_factors), n_items, factors), py::ndarray(std::move(m.user_biases)),
          py::ndarray(std::move(m.item_biases)), static_cast<double>(m.global_mean)};
}

// Same as fit, plus the SVD++ y factors. These are returned third, shaped n_items × factors like
// the item factors, so the tuple has six elements.
std::tuple<F32, F32, F32, F32, F32, double> fit_pp(Array1I64 indptr, Array1I32 indices, Array1F data,
                                                   std::uint64_t n_users, std::uint64_t n_items, std::uint64_t factors,
                                                   float learning_rate, float regularization, std::uint64_t iterations,
                                                   std::uint64_t seed, bool verbose) {
  const Ratings r = ratings(indptr, indices, data);
  SvdppModel m = py::allow_threads([&] {
    return svdpp_train(r, n_users, n_items, factors, learning_rate, regularization, iterations, seed, verbose);
  });
  return {py::ndarray2(std::move(m.user_factors), n_users, factors),
          py::ndarray2(std::move(m.item_factors), n_items, factors),
          py::ndarray2(std::move(m.y_factors), n_items, factors),
          py::ndarray(std::move(m.user_biases)),
          py::ndarray(std::move(m.item_biases)),
          static_cast<double>(m.global_mean)};
}

// The four model arrays in order (layout), then the derived sizes (an empty user_biases is a
// division by zero).
Model model(const Array1F& user_factors, const Array1F& item_factors, const Array1F& user_biases,
            const Array1F& item_biases, float global_mean) {
  const auto uf = user_factors.span();
  const auto itf = item_factors.span();
  const auto ub = user_biases.span();
  const auto ib = item_biases.span();
  // derive_model sets n_users to the size of user_biases and n_items to the size of item_biases.
  // It sets k to the size of user_factors divided by n_users: 12 user-factor floats with 4 user
  // biases give k = 3.
  return derive_model(uf, itf, ub, ib, global_mean);
}

// Same, with y_factors checked after item_factors.
std::pair<Model, std::span<const float>> model_pp(const Array1F& user_factors, const Array1F& item_factors,
                                                  const Array1F& y_factors, const Array1F& user_biases,
                                                  const Array1F& item_biases, float global_mean) {
  const auto uf = user_factors.span();
  const auto itf = item_factors.span();
  const auto yf = y_factors.span();
  const auto ub = user_biases.span();
  const auto ib = item_biases.span();
  // y_factors stays outside the Model and travels next to it as a second borrowed span.
  return {derive_model(uf, itf, ub, ib, global_mean), yf};
}

IdRows id_rows(const Array1I64& indptr, const Array1I32& indices) {
  const auto ip = indptr.span();
  const auto ix = indices.span();
  // Only the offsets and ids are filled; the third member is left value-initialised.
  return {ip, ix, {}};
}

// Both vectors are moved, so r is left empty; ids and scores are parallel, best first as topk
// returns them.
std::tuple<I32, F32> ranked(Ranked&& r) { return {py::ndarray(std::move(r.ids)), py::ndarray(std::move(r.scores))}; }
// The three arrays are parallel: users holds the user id repeated once for each of that user's
// returned items.
std::tuple<I32, I32, F32> ranked_all(RankedAll&& r) {
  return {py::ndarray(std::move(r.users)), py::ndarray(std::move(r.items)), py::ndarray(std::move(r.scores))};
}

std::tuple<I32, F32> recommend_items(Array1F user_factors, Array1F item_factors, Array1F user_biases,
                                     Array1F item_biases, float global_mean, std::uint64_t user_id, std::uint64_t n,
                                     Array1I64 exclude_indptr, Array1I32 exclude_indices) {
  const Model m = model(user_factors, item_factors, user_biases, item_biases, global_mean);
  const IdRows ex = id_rows(exclude_indptr, exclude_indices);
  // s and e are user_id's bounds in exclude_indptr. The full exclude_indices is passed on, and the
  // range is checked against it inside the ranking.
  const auto [s, e] = topk::exclusion_offsets(ex.indptr, user_id);
  // every item is scored and ranked: stoppable (the arrays are borrowed)
  return ranked(py::interruptible([&] { return svd_recommend_for_user(m, user_id, n, ex.indices, s, e); }));
}

// No exclusion applies here: every user is a candidate for item_id.
std::tuple<I32, F32> recommend_users(Array1F user_factors, Array1F item_factors, Array1F user_biases,
                                     Array1F item_biases, float global_mean, std::uint64_t item_id, std::uint64_t n) {
  const Model m = model(user_factors, item_factors, user_biases, item_biases, global_mean);
  return ranked(py::interruptible([&] { return svd_recommend_users(m, item_id, n); }));
}

std::tuple<I32, I32, F32> recommend_all(Array1F user_factors, Array1F item_factors, Array1F user_biases,
                                        Array1F item_biases, float global_mean, std::uint64_t n,
                                        Array1I64 exclude_indptr, Array1I32 exclude_indices) {
  // The whole exclusion matrix is passed on; each user's own row is looked up while that user is
  // ranked.
  const Model m = model(user_factors, item_factors, user_biases, item_biases, global_mean);
  const auto excluded = id_rows(exclude_indptr, exclude_indices);
  return ranked_all(py::interruptible([&] { return svd_recommend_all(m, n, excluded); }));
}

std::tuple<I32, F32> pp_recommend_items(Array1F user_factors, Array1F item_factors, Array1F y_factors,
                                        Array1F user_biases, Array1F item_biases, float global_mean,
                                        std::uint64_t user_id, std::uint64_t n, Array1I64 exclude_indptr,
                                        Array1I32 exclude_indices, Array1I64 interact_indptr,
                                        Array1I32 interact_indices) {
  // Structured binding splits the pair into the model and the y span; both still borrow the
  // parameter arrays.
  const auto [m, y] = model_pp(user_factors, item_factors, y_factors, user_biases, item_biases, global_mean);
  const IdRows ex = id_rows(exclude_indptr, exclude_indices);
  // The interaction row of a user is N(u). The user's vector becomes p plus the sum of y rows for
  // N(u), scaled by 1/sqrt(|N(u)|); four interactions give a scale of 0.5.
  const IdRows in = id_rows(interact_indptr, interact_indices);
  return ranked(py::interruptible([&] { return svdpp_recommend_items(m, y, user_id, n, ex, in); }));
}

std::tuple<I32, F32> pp_recommend_users(Array1F user_factors, Array1F item_factors, Array1F y_factors,
                                        Array1F user_biases, Array1F item_biases, float global_mean,
                                        std::uint64_t item_id, std::uint64_t n, Array1I64 interact_indptr,
                                        Array1I32 interact_indices) {
  // Each user's SVD++ vector is rebuilt from that user's interaction row while scoring, so
  // interact_indptr needs a row for every user.
  const auto [m, y] = model_pp(user_factors, item_factors, y_factors, user_biases, item_biases, global_mean);
  const IdRows in = id_rows(interact_indptr, interact_indices);
  return ranked(py::interruptible([&] { return svdpp_recommend_users(m, y, item_id, n, in); }));
}

std::tuple<I32, I32, F32> pp_recommend_all(Array1F user_factors, Array1F item_factors, Array1F y_factors,
                                           Array1F user_biases, Array1F item_biases, float global_mean,
                                           std::uint64_t n, Array1I64 exclude_indptr, Array1I32 exclude_indices,
                                           Array1I64 interact_indptr, Array1I32 interact_indices) {
  // Every user needs both an exclusion row and an interaction row, looked up per user inside the
  // all-users ranking.
  const auto [m, y] = model_pp(user_factors, item_factors, y_factors, user_biases, item_biases, global_mean);
  const IdRows ex = id_rows(exclude_indptr, exclude_indices);
  const IdRows in = id_rows(interact_indptr, interact_indices);
  return ranked_all(py::interruptible([&] { return svdpp_recommend_all(m, y, n, ex, in); }));
}

}  // namespace
}  // namespace tolvex::svd

// Both fits share this name list, so fit and fit_pp must keep the same parameter order.
#define TOLVEX_SVD_FIT_PARAMS \
  "indptr, indices, data, n_users, n_items, factors, learning_rate, regularization, iterations, seed, verbose"
// Each registration gives the exported name, the parameter names in the C++ parameter order, an
// empty string and the wrapper. A changed wrapper signature needs its name string changed to
// match.
TOLVEX_FUNCTION(svd_fit, TOLVEX_SVD_FIT_PARAMS, "", tolvex::svd::fit)
TOLVEX_FUNCTION(svdpp_fit, TOLVEX_SVD_FIT_PARAMS, "", tolvex::svd::fit_pp)
TOLVEX_FUNCTION(svd_recommend_items,
                "user_factors, item_factors, user_biases, item_biases, global_mean, user_id, n, exclude_indptr, "
                "exclude_indices",
                "", tolvex::svd::recommend_items)
TOLVEX_FUNCTION(svd_recommend_users, "user_factors, item_factors, user_biases, item_biases, global_mean, item_id, n",
                "", tolvex::svd::recommend_users)
TOLVEX_FUNCTION(svd_recommend_all,
                "user_factors, item_factors, user_biases, item_biases, global_mean, n, exclude_indptr, exclude_indices",
                "", tolvex::svd::recommend_all)
TOLVEX_FUNCTION(svdpp_recommend_items,
                "user_factors, item_factors, y_factors, user_biases, item_biases, global_mean, user_id, n, "
                "exclude_indptr, exclude_indices, interact_indptr, interact_indices",
                "", tolvex::svd::pp_recommend_items)
TOLVEX_FUNCTION(svdpp_recommend_users,
                "user_factors, item_factors, y_factors, user_biases, item_biases, global_mean, item_id, n, "
                "interact_indptr, interact_indices",
                "", tolvex::svd::pp_recommend_users)
TOLVEX_FUNCTION(svdpp_recommend_all,
                "user_factors, item_factors, y_factors, user_biases, item_biases, global_mean, n, exclude_indptr, "
                "exclude_indices, interact_indptr, interact_indices",
                "", tolvex::svd::pp_recommend_all)
