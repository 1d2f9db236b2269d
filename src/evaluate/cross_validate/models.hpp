// One model of a grid trained on a split's training part and scored on its test part, for each
// model kind the grids run.
#pragma once
#include <cstdint>
#include <span>
#include <string>

#include "evaluate/cross_validate/evaluate.hpp"
#include "evaluate/cross_validate/folds.hpp"

namespace tolvex::cv {

enum class ModelKind { Als, Bpr, Svd, Svdpp, LightGcn };

// "als", "bpr", "svd", "svdpp" or "lightgcn"; any other name raises ValueError.
ModelKind parse_kind(const std::string& kind);

struct ModelCvConfig {
  std::uint64_t factors = 0, iterations = 0, seed = 0, eals_iters = 0, cg_iters = 0, k_layers = 0;
  float regularization = 0.0f, alpha = 0.0f, learning_rate = 0.0f;
  bool use_eals = false, use_cholesky = false;
};

// The fold's training matrix (users x items, rows ordered by item id) trains one quiet model of the
// kind; its user and item factors rank the fold's test users (plain dot products, training items
// excluded). Only the fields that the kind uses are read.
RankingScores train_and_score(ModelKind kind, const ModelCvConfig& cfg, const FoldSplit& split,
                              std::uint64_t n_users, std::uint64_t n_items, std::uint64_t k);

// Refuses a grid whose folds cannot be held before any of them is built: up to min(configurations,
// workers) tasks hold at once a fold's training matrix (of at most n_ratings entries), its transpose
// (ALS, LightGCN), the model and its training buffers, and the ranking's score rows. MemoryError
// naming the grid, or "capacity overflow" for sizes past 64 bits.
void ensure_grid_fits(ModelKind kind, std::span<const ModelCvConfig> configs, std::uint64_t n_users,
                      std::uint64_t n_items, std::size_t n_ratings);

}  // namespace tolvex::cv
