/*
 * Exposes two Python-callable cross-validation grids, one for ALS and one for a model kind given
 * by name. Each entry checks the metric name, builds the folds with the interpreter lock released,
 * and builds one ModelCvConfig per position of factors_list from the parallel per-configuration
 * lists. It then calls ensure_grid_fits before run_grid trains every configuration on every fold
 * through the shared frame in cv.cpp. The aggregated CvResult is then turned into plain tuples of
 * float lists. The fold and line callbacks capture configs and the call's arguments by reference,
 * so those must outlive run_grid, which they do as locals of the entry function.
 */
#include <cstdint>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "evaluate/cross_validate/cv.hpp"
#include "evaluate/cross_validate/models.hpp"
#include "module/frame.hpp"
#include "runtime/errors.hpp"
#include "runtime/format.hpp"
#include "runtime/guard.hpp"

namespace tolvex::cv {
namespace {

using Lane = std::vector<float>;
using PyResult = std::tuple<std::uint64_t, float, std::vector<Lane>, std::vector<Lane>, std::vector<std::vector<Lane>>>;

// Copies the four score lanes into a float vector, the per-score shape of the returned tuple.
Lane lane_list(const RankingScores& s) { return Lane(s.begin(), s.end()); }

// Tuple order is best index, best score, one mean list and one standard-deviation list per
// configuration, then per configuration one list per fold, all in CvResult's configuration order.
PyResult to_result(CvResult r) {
  std::vector<Lane> mean, sd;
  std::vector<std::vector<Lane>> folds;
  for (const auto& s : r.mean_scores) mean.push_back(lane_list(s));
  for (const auto& s : r.std_scores) sd.push_back(lane_list(s));
  for (const auto& f : r.fold_scores) {
    std::vector<Lane> one;
    one.reserve(f.size());
    for (const auto& s : f) one.push_back(lane_list(s));
    folds.push_back(std::move(one));
  }
  return {r.best_index, r.best_score, std::move(mean), std::move(sd), std::move(folds)};
}

// Element c of a configuration list; a list shorter than factors_list fails at its first missing element.
template <class T>
T elem(const std::vector<T>& list, std::size_t c) {
  check_index(c, list.size());
  return list[c];
}

// The result holds n_configs x n_folds Python lists of four floats (about 200 bytes each). A count
// that could never be returned is refused before any model is trained, instead of filling memory.
void check_result_size(std::size_t n_configs, std::uint64_t n_folds) {
  constexpr std::size_t kBytesPerFold = 200;
  std::size_t bytes;
  // Both products are overflow-checked, and an overflow is refused like a too-large count; e.g.
  // 1,000 configurations x 5 folds x 200 bytes = 1,000,000 bytes, compared against
  // available_memory_bytes().
  if (__builtin_mul_overflow(n_configs, static_cast<std::size_t>(n_folds), &bytes) ||
      __builtin_mul_overflow(bytes, kBytesPerFold, &bytes) || bytes > available_memory_bytes())
    raise(ErrKind::Memory, str_cat("cannot hold the scores of ", n_configs, " configurations x ", n_folds, " folds"));
}

// The common run: the bar is made with the interpreter lock held, the configurations run with it
// released, and the aggregation and the final line follow once it is taken back.
PyResult run_grid(const Folds& folds, std::size_t n_configs, std::size_t lane, const std::string& metric,
                  std::uint64_t k, bool verbose, std::string bar_message, const FoldFn& fold_fn,
                  const LineFn& line_fn) {
  check_result_size(n_configs, folds.n_folds());
  // A default, hidden bar is still built when not verbose, so run_configurations can always take
  // *bar.
  auto bar = verbose ? std::make_unique<ProgressBar>(n_configs, std::move(bar_message)) : std::make_unique<ProgressBar>();
  // fold_fn and line_fn run inside this region, so they work only on the C++ copies of the call's
  // arguments.
  auto per_config = py::allow_threads([&] {
    auto r = run_configurations(n_configs, folds, verbose, *bar, fold_fn, line_fn);
    // The bar is cleared before the lock is taken back and before print_best writes its line, so
    // that line is not drawn over by the bar.
    bar->finish_and_clear();
    return r;
  });
  // The lane from metric_lane decides which of the four means picks the best configuration.
  CvResult r = aggregate(std::move(per_config), folds.n_folds(), lane);
  if (verbose) print_best(metric, k, r);
  return to_result(std::move(r));
}

// The folds of tens of millions of interactions are shuffled and copied from the call's own lists
// with the interpreter lock released, stoppable.
Folds make_folds(const std::vector<std::int32_t>& users, const std::vector<std::int32_t>& items,
                 const std::vector<float>& values, std::uint64_t n_folds, std::uint64_t fold_seed) {
  // The lambda captures the vectors by reference and Folds is returned by value, so no extra copy
  // of the lists is made here.
  return py::allow_threads([&] { return Folds(users, items, values, n_folds, fold_seed); });
}

// Indexed by lane, in metric_lane's order (precision 0, recall 1, ndcg 2, hr 3), so score_fields
// labels each lane correctly.
const char* const kLongNames[4] = {"precision", "recall", "ndcg", "hr"};

PyResult cross_validate_als(std::vector<std::int32_t> users, std::vector<std::int32_t> items, std::vector<float> values,
                            std::uint64_t n_users, std::uint64_t n_items, std::vector<std::uint64_t> factors_list,
                            std::vector<float> regularization_list, std::vector<float> alpha_list,
                            std::vector<std::uint64_t> iterations_list, std::vector<bool> use_eals_list,
                            std::vector<std::uint64_t> eals_iters_list, std::vector<std::uint64_t> cg_iters_list,
                            std::vector<bool> use_cholesky_list, std::vector<std::uint64_t> seed_list,
                            std::uint64_t n_folds, std::uint64_t k, std::string metric, std::uint64_t fold_seed,
                            bool verbose) {
  // The metric is checked first, so an unknown name fails before any fold is built or model
  // trained.
  const std::size_t lane = metric_lane(metric);
  const Folds folds = make_folds(users, items, values, n_folds, fold_seed);
  // factors_list alone sets the count and is read without a check; extra elements in the other
  // lists are ignored.
  const std::size_t n_configs = factors_list.size();
  std::vector<ModelCvConfig> configs;
  configs.reserve(n_configs);
  for (std::size_t c = 0; c < n_configs; ++c) {
    // Value-initialised, so fields this grid never sets (learning_rate, k_layers) stay zero.
    ModelCvConfig cfg{};
    cfg.factors = factors_list[c];
    cfg.regularization = elem(regularization_list, c);
    cfg.alpha = elem(alpha_list, c);
    cfg.iterations = elem(iterations_list, c);
    cfg.use_eals = elem(use_eals_list, c);
    cfg.eals_iters = elem(eals_iters_list, c);
    cfg.cg_iters = elem(cg_iters_list, c);
    cfg.use_cholesky = elem(use_cholesky_list, c);
    cfg.seed = elem(seed_list, c);
    configs.push_back(cfg);
  }
  // Called from pool tasks with c in [0, n_configs); configs is only read there, never resized.
  const FoldFn fold_fn = [&](std::size_t c, const FoldSplit& split) {
    return train_and_score(ModelKind::Als, configs[c], split, n_users, n_items, k);
  };
  // Runs after the folds are built but before any training; users.size() passes the number of
  // interactions.
  ensure_grid_fits(ModelKind::Als, configs, n_users, n_items, users.size());
  // Configuration and fold numbers are printed 1-based: c = 0, t = 2 with 5 folds prints "[1/n]"
  // and "fold 3/5".
  const LineFn line_fn = [&](std::size_t c, std::uint64_t t, const RankingScores& s) {
    const ModelCvConfig& cfg = configs[c];
    return str_cat("  [", c + 1, "/", n_configs, "] factors=", cfg.factors, " alpha=", fmt::shortest(cfg.alpha),
                   " reg=", fmt::shortest(cfg.regularization), " iter=", cfg.iterations,
                   " eals=", cfg.use_eals ? "true" : "false", "  fold ", t + 1, "/", n_folds, "  ",
                   score_fields(kLongNames, k, s));
  };
  return run_grid(folds, n_configs, lane, metric, k, verbose, "Cross-validation (ALS)", fold_fn, line_fn);
}

// Short labels for the generic grid's lines, in the same lane order as kLongNames.
const char* const kShortNames[4] = {"p", "r", "n", "h"};

PyResult cross_validate_generic(std::string kind, std::vector<std::int32_t> users, std::vector<std::int32_t> items,
                                std::vector<float> values, std::uint64_t n_users, std::uint64_t n_items,
                                std::vector<std::uint64_t> factors_list, std::vector<float> regularization_list,
                                std::vector<std::uint64_t> iterations_list, std::vector<std::uint64_t> seed_list,
                                std::vector<float> alpha_list, std::vector<bool> use_eals_list,
                                std::vector<std::uint64_t> eals_iters_list, std::vector<std::uint64_t> cg_iters_list,
                                std::vector<bool> use_cholesky_list, std::vector<float> learning_rate_list,
                                std::vector<std::uint64_t> k_layers_list, std::uint64_t n_folds, std::uint64_t k,
                                std::string metric, std::uint64_t fold_seed, bool verbose) {
  const std::size_t lane = metric_lane(metric);
  // The kind is parsed before the folds are built or any per-configuration list is read.
  const ModelKind model = parse_kind(kind);
  const Folds folds = make_folds(users, items, values, n_folds, fold_seed);
  const std::size_t n_configs = factors_list.size();
  std::vector<ModelCvConfig> configs;
  configs.reserve(n_configs);
  for (std::size_t c = 0; c < n_configs; ++c) {
    ModelCvConfig cfg{};
    cfg.factors = factors_list[c];
    cfg.regularization = elem(regularization_list, c);
    cfg.iterations = elem(iterations_list, c);
    cfg.seed = elem(seed_list, c);
    cfg.alpha = elem(alpha_list, c);
    cfg.use_eals = elem(use_eals_list, c);
    cfg.eals_iters = elem(eals_iters_list, c);
    cfg.cg_iters = elem(cg_iters_list, c);
    cfg.use_cholesky = elem(use_cholesky_list, c);
    cfg.learning_rate = elem(learning_rate_list, c);
    cfg.k_layers = elem(k_layers_list, c);
    configs.push_back(cfg);
  }
  const FoldFn fold_fn = [&](std::size_t c, const FoldSplit& split) {
    return train_and_score(model, configs[c], split, n_users, n_items, k);
  };
  ensure_grid_fits(model, configs, n_users, n_items, users.size());
  const LineFn line_fn = [&](std::size_t c, std::uint64_t t, const RankingScores& s) {
    const ModelCvConfig& cfg = configs[c];
    return str_cat("  [", c + 1, "/", n_configs, "] kind=", kind, " factors=", cfg.factors,
                   " reg=", fmt::shortest(cfg.regularization), " iter=", cfg.iterations,
                   " lr=", fmt::shortest(cfg.learning_rate), "  fold ", t + 1, "/", n_folds, "  ",
                   score_fields(kShortNames, k, s));
  };
  // The bar title carries the kind string as given by the caller.
  return run_grid(folds, n_configs, lane, metric, k, verbose, "Cross-validation (" + kind + ")", fold_fn, line_fn);
}

}  // namespace
}  // namespace tolvex::cv

// Each quoted name list follows its function's parameter order and must be kept in step with the
// signature.
TOLVEX_FUNCTION(cross_validate_als,
                "users, items, values, n_users, n_items, factors_list, regularization_list, alpha_list, "
                "iterations_list, use_eals_list, eals_iters_list, cg_iters_list, use_cholesky_list, seed_list, "
                "n_folds, k, metric, fold_seed, verbose",
                "", tolvex::cv::cross_validate_als)
TOLVEX_FUNCTION(cross_validate_generic,
                "kind, users, items, values, n_users, n_items, factors_list, regularization_list, iterations_list, "
                "seed_list, alpha_list, use_eals_list, eals_iters_list, cg_iters_list, use_cholesky_list, "
                "learning_rate_list, k_layers_list, n_folds, k, metric, fold_seed, verbose",
                "", tolvex::cv::cross_validate_generic)
