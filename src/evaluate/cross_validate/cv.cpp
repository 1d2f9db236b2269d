/*
 * Implements the shared cross-validation frame. metric_lane maps a name to a score lane.
 * run_configurations trains each configuration over all folds in one pool task. aggregate reduces
 * the fold scores to a per-configuration mean and spread and picks the best, and print_best and
 * score_fields format the output. The order of calls is run_configurations, then aggregate, then
 * print_best, with score_fields used inside the line callbacks.
 */
#include "evaluate/cross_validate/cv.hpp"

#include <cmath>
#include <optional>

#include "runtime/errors.hpp"
#include "runtime/format.hpp"
#include "runtime/pool.hpp"

namespace tolvex::cv {

std::size_t metric_lane(const std::string& metric) {
  if (metric == "precision") return 0;
  if (metric == "recall") return 1;
  if (metric == "ndcg") return 2;
  if (metric == "hr") return 3;
  raise_value_error("Unknown metric: " + metric + ". Must be one of: precision, recall, ndcg, hr.");
}

std::vector<std::vector<RankingScores>> run_configurations(std::size_t n_configs, const Folds& folds, bool verbose,
                                                           ProgressBar& bar, const FoldFn& fold_fn,
                                                           const LineFn& line_fn) {
  const std::uint64_t n_folds = folds.n_folds();
  // The bar is advanced when a task starts, so it counts configurations begun, not finished.
  return pool::collect<std::vector<RankingScores>>(n_configs, [&](std::size_t c) {
    bar.inc(1);
    std::vector<RankingScores> scores;
    scores.reserve(static_cast<std::size_t>(n_folds));  // the result holds exactly this many
    // With more folds than interactions every fold but the last has no test pairs and the same
    // training part: those folds give one model's scores, trained once.
    std::optional<RankingScores> empty_fold;
    for (std::uint64_t t = 0; t < n_folds; ++t) {
      RankingScores s;
      // The first empty-test fold is trained and cached, and later ones copy its scores; e.g. if
      // folds 0, 1 and 2 have empty test parts, fold 0 trains and folds 1 and 2 reuse it.
      if (folds.empty_test_fold(t) && empty_fold) {
        s = *empty_fold;
      } else {
        s = fold_fn(c, folds.split(t));
        if (folds.empty_test_fold(t)) empty_fold = s;
      }
      // Lines are printed only when the bar is shown, so a hidden bar never gets per-fold output.
      if (verbose && bar.visible()) bar.println(line_fn(c, t, s));
      scores.push_back(s);
    }
    return scores;
  });
}

CvResult aggregate(std::vector<std::vector<RankingScores>> fold_scores, std::uint64_t n_folds, std::size_t lane) {
  CvResult r;
  // Divides by n_folds; each task pushes exactly n_folds scores, so this equals each list's
  // length.
  const auto f = static_cast<float>(n_folds);
  r.mean_scores.reserve(fold_scores.size());
  r.std_scores.reserve(fold_scores.size());
  for (const auto& folds : fold_scores) {
    RankingScores mean{}, sd{};
    for (std::size_t l = 0; l < 4; ++l) {
      float sum = 0.0f;
      for (const RankingScores& s : folds) sum += s[l];
      const float m = sum / f;
      float var = 0.0f;
      for (const RankingScores& s : folds) var += (s[l] - m) * (s[l] - m);
      mean[l] = m;
      // Population deviation: fold values 0.2 and 0.4 give mean 0.3, squared deviations 0.01 +
      // 0.01 = 0.02, over 2 is 0.01, so sd 0.1.
      sd[l] = std::sqrt(var / f);
    }
    r.mean_scores.push_back(mean);
    r.std_scores.push_back(sd);
  }
  for (std::size_t c = 0; c < r.mean_scores.size(); ++c) {
    // Strict comparison keeps the earlier configuration on ties. Starting from -1, the first
    // non-negative mean wins; with no configurations, or only NaN means, best_index stays 0 and
    // best_score -1.
    if (r.mean_scores[c][lane] > r.best_score) {
      r.best_score = r.mean_scores[c][lane];
      r.best_index = c;
    }
  }
  // Moved in only after the loops above have finished reading it.
  r.fold_scores = std::move(fold_scores);
  return r;
}

void print_best(const std::string& metric, std::uint64_t k, const CvResult& r) {
  fmt::stdout_line(str_cat("\n  Best: ", metric, "@", k, "=", fmt::fixed(r.best_score, 4), "  config #",
                           r.best_index + 1, "\n"));
}

std::string score_fields(const char* const names[4], std::uint64_t k, const RankingScores& s) {
  std::string out;
  for (std::size_t l = 0; l < 4; ++l) {
    if (l) out += "  ";
    // Four decimals with the lane's name, e.g. "ndcg@10=0.1234".
    out += str_cat(names[l], "@", k, "=", fmt::fixed(s[l], 4));
  }
  return out;
}

}  // namespace tolvex::cv
