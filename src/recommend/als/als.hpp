// Implicit-feedback alternating least squares: the row solvers (conjugate gradient, Cholesky,
// element-wise eALS), the training loop with optional Anderson acceleration, the sparse transpose
// and the recommendation queries. No Python here: plain spans in, plain vectors out.
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "runtime/errors.hpp"
#include "runtime/isa.hpp"

namespace tolvex::als {

// Row-compressed interaction rows: row i holds positions [indptr[i], indptr[i+1]) of indices/data.
// Nothing is validated on entry; every offset and id is checked where it is read.
struct Rows {
  std::span<const std::int64_t> indptr;
  std::span<const std::int32_t> indices;
  std::span<const float> data;
};

struct Transposed {
  std::vector<std::int64_t> indptr;  // n_cols + 1
  std::vector<std::int32_t> indices;  // as long as the input's indices
  std::vector<float> data;
  Rows rows() const { return {indptr, indices, data}; }
};

enum class Solver { Cg, Cholesky, Eals };

struct AlsConfig {
  bool use_eals = false;
  std::uint64_t factors = 0;
  float regularization = 0.0f;
  float alpha = 0.0f;
  std::uint64_t eals_iters = 1;
  bool use_cholesky = false;
  std::uint64_t cg_iters = 10;

  Solver solver() const { return use_eals ? Solver::Eals : (use_cholesky ? Solver::Cholesky : Solver::Cg); }
  std::string solver_name() const {
    switch (solver()) {
      case Solver::Eals: return str_cat("eALS(iters=", eals_iters, ")");
      case Solver::Cholesky: return "Cholesky";
      default: return str_cat("CG(iters=", cg_iters, ")");
    }
  }
  // lambda' = lambda when lambda > 1e-6, else 1e-6 (NaN included)
  float effective_regularization() const { return regularization > 1e-6f ? regularization : 1e-6f; }
};

struct Factors {
  std::vector<float> user;  // n_users x factors, row-major
  std::vector<float> item;  // n_items x factors, row-major
};

// ---------------------------------------------------------------------------------------------
// Recommendation

struct Ranked {
  std::vector<std::int32_t> ids;
  std::vector<float> scores;
};

struct RankedAll {
  std::vector<std::int32_t> users;
  std::vector<std::int32_t> items;
  std::vector<float> scores;
};

TOLVEX_KERNELS {

// Stable counting-sort transpose of an n_rows x n_cols matrix (sequential).
Transposed csr_transpose(std::span<const std::int64_t> indptr, std::span<const std::int32_t> indices,
                         std::span<const float> data, std::uint64_t n_rows, std::uint64_t n_cols);

// Y^T Y of a row-major n_rows x f matrix, on the pool (f x f, row-major, exactly symmetric).
std::vector<float> gram_matrix(std::span<const float> y, std::size_t n_rows, std::size_t f);

// One half-step: replaces every row of target (n_rows x f) by the solution of its row problem
// against the other side's factors and their Gram matrix.
void als_update_factors(const AlsConfig& config, const Rows& rows, std::span<const float> other,
                        std::span<const float> gram, std::span<float> target);

// The training loop. Callable from pool tasks (verbose false); with verbose the progress table goes
// to file descriptor 1.
Factors als_train(const Rows& user_rows, const Rows& item_rows, std::uint64_t n_users, std::uint64_t n_items,
                  std::uint64_t factors, float regularization, float alpha, std::uint64_t iterations,
                  std::uint64_t seed, bool verbose, std::uint64_t cg_iters, bool use_cholesky,
                  std::uint64_t anderson_m, bool use_eals, std::uint64_t eals_iters);

// One user's factor row against fixed item factors (n_items x f), solved from zero.
std::vector<float> als_recalculate_user(std::span<const float> item_factors, std::size_t n_items, std::size_t f,
                                        std::span<const std::int32_t> indices, std::span<const float> data,
                                        float regularization, float alpha, std::uint64_t cg_iters,
                                        bool use_cholesky, bool use_eals, std::uint64_t eals_iters);

// The n best items for one user, skipping exclude_indices[start, end). Any thread.
Ranked als_recommend_for_user(std::span<const float> user_factors, std::span<const float> item_factors,
                              std::uint64_t user_id, std::uint64_t n_items, std::uint64_t factors, std::uint64_t n,
                              std::span<const std::int32_t> exclude_indices, std::uint64_t start, std::uint64_t end);

// Every user's block (users in order), each equal to als_recommend_for_user for that user with its
// row of the exclusion matrix. Runs on the pool.
RankedAll als_recommend_all(std::span<const float> user_factors, std::size_t n_users, std::size_t f,
                            std::span<const float> item_factors, std::size_t n_items, std::uint64_t n,
                            std::span<const std::int64_t> exclude_indptr,
                            std::span<const std::int32_t> exclude_indices);

// The n best users for item t (nothing excluded); the item vector is item_factors[t*f, t*f + f).
// The item matrix must be n_items x f, as wide as the user matrix (else the size panic).
Ranked als_recommend_users(std::span<const float> user_factors, std::size_t n_users, std::size_t f,
                           std::span<const float> item_factors, std::size_t n_items, std::uint64_t item_id,
                           std::uint64_t n);

}  // TOLVEX_KERNELS

}  // namespace tolvex::als
