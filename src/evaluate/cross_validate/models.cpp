/*
 * Maps a model name to a kind, checks that a grid of configurations fits in memory, and trains and
 * scores one configuration on one split. train_and_score builds the split's training CSR, passes
 * it through train to the trainer of the chosen kind, and scores the resulting factors with
 * evaluate_fold. The same training rows serve as the exclusions in that ranking. ensure_grid_fits
 * estimates the bytes that a single such task holds and multiplies that by the number of tasks
 * that can run at once.
 */
#include "evaluate/cross_validate/models.hpp"

#include <algorithm>

#include "recommend/als/als.hpp"
#include "recommend/bpr/bpr.hpp"
#include "recommend/lightgcn/lightgcn.hpp"
#include "runtime/errors.hpp"
#include "runtime/guard.hpp"
#include "runtime/pool.hpp"
#include "recommend/svd/svd.hpp"

namespace tolvex::cv {

ModelKind parse_kind(const std::string& kind) {
  if (kind == "als") return ModelKind::Als;
  if (kind == "bpr") return ModelKind::Bpr;
  if (kind == "svd") return ModelKind::Svd;
  if (kind == "svdpp") return ModelKind::Svdpp;
  if (kind == "lightgcn") return ModelKind::LightGcn;
  raise_value_error("Unknown model kind: " + kind + ". Must be one of: als, bpr, svd, svdpp, lightgcn.");
}

namespace {

struct UserItem {
  std::vector<float> user, item;
};

// The SGD trainers read an item id only when they sample it; a fold's training ids are checked
// up front so that a bad id always fails, whichever samples are drawn.
void check_item_ids(const Csr& m, std::uint64_t n_items) {
  cancel::in_blocks(m.indices.size(), std::size_t{1} << 16, [&](std::size_t b, std::size_t e) {
    for (std::size_t k = b; k < e; ++k) {
      // A negative id widens to a huge unsigned value, so it fails the same bound check as an id
      // that is too large.
      const auto i = static_cast<std::uint64_t>(static_cast<std::int64_t>(m.indices[k]));
      if (i >= n_items) panic_index(static_cast<std::size_t>(n_items), static_cast<std::size_t>(i));
    }
  });
}

UserItem train(ModelKind kind, const ModelCvConfig& cfg, const Csr& m, std::uint64_t n_users, std::uint64_t n_items) {
  switch (kind) {
    case ModelKind::Als: {
      // ALS and LightGCN both need the item-major view, built from the same matrix.
      const als::Transposed items = als::csr_transpose(m.indptr, m.indices, m.data, n_users, n_items);
      als::Factors fx = als::als_train(als::Rows{m.indptr, m.indices, m.data}, items.rows(), n_users, n_items,
                                       cfg.factors, cfg.regularization, cfg.alpha, cfg.iterations, cfg.seed, false,
                                       cfg.cg_iters, cfg.use_cholesky, 0, cfg.use_eals, cfg.eals_iters);
      return {std::move(fx.user), std::move(fx.item)};
    }
    case ModelKind::Bpr: {
      check_item_ids(m, n_items);
      bpr::Factors fx = bpr::bpr_train(m.indptr, m.indices, n_users, n_items, cfg.factors, cfg.learning_rate,
                                       cfg.regularization, cfg.iterations, cfg.seed, false);
      return {std::move(fx.user), std::move(fx.item)};
    }
    case ModelKind::Svd: {
      check_item_ids(m, n_items);
      // an empty training part (one fold, or more folds than ratings) gives the initial model, as
      // the other kinds do: an epoch over no ratings cannot be cut into chunks
      const std::uint64_t iterations = m.data.empty() ? 0 : cfg.iterations;
      svd::SvdModel fx = svd::svd_train(svd::Ratings{m.indptr, m.indices, m.data}, n_users, n_items, cfg.factors,
                                        cfg.learning_rate, cfg.regularization, iterations, cfg.seed, false);
      return {std::move(fx.user_factors), std::move(fx.item_factors)};
    }
    case ModelKind::Svdpp: {
      check_item_ids(m, n_items);
      svd::SvdppModel fx = svd::svdpp_train(svd::Ratings{m.indptr, m.indices, m.data}, n_users, n_items,
                                            cfg.factors, cfg.learning_rate, cfg.regularization, cfg.iterations,
                                            cfg.seed, false);
      return {std::move(fx.user_factors), std::move(fx.item_factors)};
    }
    case ModelKind::LightGcn: {
      const als::Transposed items = als::csr_transpose(m.indptr, m.indices, m.data, n_users, n_items);
      const lightgcn::Graph graph{m.indptr, m.indices, items.indptr, items.indices};
      lightgcn::LightGcnConfig lc;
      lc.n_users = n_users;
      lc.n_items = n_items;
      lc.factors = cfg.factors;
      lc.k_layers = cfg.k_layers;
      lc.iterations = cfg.iterations;
      lc.seed = cfg.seed;
      lc.verbose = false;
      lightgcn::Embeddings e = lightgcn::lightgcn_train(graph, cfg.learning_rate, cfg.regularization, lc);
      return {std::move(e.user), std::move(e.item)};
    }
  }
  // Reached only when kind holds a value outside the five enumerators.
  panic("unknown model kind");
}

}  // namespace

void ensure_grid_fits(ModelKind kind, std::span<const ModelCvConfig> configs, std::uint64_t n_users,
                      std::uint64_t n_items, std::size_t n_ratings) {
  const std::size_t nu = static_cast<std::size_t>(n_users), ni = static_cast<std::size_t>(n_items);
  const std::size_t workers = pool::num_threads();
  // copies of the (n_users + n_items) x factors model that training holds
  const std::size_t model_copies = kind == ModelKind::LightGcn ? 9 : kind == ModelKind::Svdpp ? 2 : 1;
  std::size_t task = 0;
  for (const ModelCvConfig& cfg : configs) {
    MemoryNeed need;
    // This matches coo_to_csr's own estimate: two int64 per offset slot (offsets and cursors), and
    // an id plus a value per rating, with n_ratings as the upper bound for a fold.
    need.add(checked_add(nu, 1), 2 * sizeof(std::int64_t)).add(n_ratings, sizeof(std::int32_t) + sizeof(float));
    if (kind == ModelKind::Als || kind == ModelKind::LightGcn)
      need.add(checked_add(ni, 1), 2 * sizeof(std::int64_t)).add(n_ratings, sizeof(std::int32_t) + sizeof(float));
    need.add(checked_mul(checked_add(nu, ni), static_cast<std::size_t>(cfg.factors)), model_copies * sizeof(float));
    // One row of item scores per worker, each holding a float and an int32 per item.
    need.add(checked_mul(ni, workers), sizeof(float) + sizeof(std::int32_t));
    // Only factors changes the size across configurations, so the largest task decides the
    // estimate.
    task = std::max(task, need.bytes());
  }
  // No more tasks than configurations or workers run at once. For example, 3 configurations on 8
  // workers means 3 tasks, each of the largest size.
  ensure_fits(task, std::min(configs.size(), workers),
              str_cat("cross-validation folds and models of ", configs.size(), " configurations"));
}

RankingScores train_and_score(ModelKind kind, const ModelCvConfig& cfg, const FoldSplit& split,
                              std::uint64_t n_users, std::uint64_t n_items, std::uint64_t k) {
  const Csr m = coo_to_csr(split, n_users);
  const UserItem fx = train(kind, cfg, m, n_users, n_items);
  // The training matrix's rows become the per-user exclusion lists, and cfg.factors gives the row
  // width of both factor arrays.
  return evaluate_fold(fx.user, fx.item, n_items, cfg.factors, split.test.rows, split.test.cols, m.indptr, m.indices,
                       k);
}

}  // namespace tolvex::cv
