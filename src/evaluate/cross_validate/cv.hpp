// The cross-validation frame shared by the ALS grid and the model grids: metric names, the
// per-configuration loop over the folds (one pool task per configuration), aggregation over folds
// and the choice of the best configuration.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "evaluate/cross_validate/evaluate.hpp"
#include "evaluate/cross_validate/folds.hpp"
#include "evaluate/cross_validate/progress.hpp"

namespace tolvex::cv {

// The lane of RankingScores that a metric name picks: precision 0, recall 1, ndcg 2, hr 3; any other
// name raises ValueError.
std::size_t metric_lane(const std::string& metric);

struct CvResult {
  std::uint64_t best_index = 0;
  float best_score = -1.0f;
  std::vector<RankingScores> mean_scores;
  std::vector<RankingScores> std_scores;
  std::vector<std::vector<RankingScores>> fold_scores;
};

// Trains configuration c on a split and scores it.
using FoldFn = std::function<RankingScores(std::size_t c, const FoldSplit& split)>;
// The line printed above the bar after fold t of configuration c.
using LineFn = std::function<std::string(std::size_t c, std::uint64_t t, const RankingScores& s)>;

// Runs every configuration as one pool task (folds in order inside it) and returns each
// configuration's fold scores in configuration order. The bar advances once per configuration, when
// it starts; with verbose each fold's line is printed above the bar.
std::vector<std::vector<RankingScores>> run_configurations(std::size_t n_configs, const Folds& folds, bool verbose,
                                                           ProgressBar& bar, const FoldFn& fold_fn,
                                                           const LineFn& line_fn);

// Means and population standard deviations in float32, lane by lane in fold order, and the first
// configuration whose mean in lane strictly beats every earlier one (starting from -1).
CvResult aggregate(std::vector<std::vector<RankingScores>> fold_scores, std::uint64_t n_folds, std::size_t lane);

// "  Best: {metric}@{k}={score:.4}  config #{index + 1}" framed by newlines, to standard output.
void print_best(const std::string& metric, std::uint64_t k, const CvResult& r);

// "precision@{k}={:.4}"-style fields, joined by two spaces, with the four given names.
std::string score_fields(const char* const names[4], std::uint64_t k, const RankingScores& s);

}  // namespace tolvex::cv
