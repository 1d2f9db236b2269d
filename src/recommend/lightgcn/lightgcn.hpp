// LightGCN: layer-mean graph propagation over the user-item interaction graph and its training
// loop (BPR loss on one sampled triple per user, Adam on the layer-0 embeddings). No Python here.
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace tolvex::lightgcn {

// The interactions twice: by user (item ids) and by item (user ids), without values. Nothing is
// validated on entry; every offset and id is checked where it is read.
struct Graph {
  std::span<const std::int64_t> u_indptr;
  std::span<const std::int32_t> u_indices;
  std::span<const std::int64_t> i_indptr;
  std::span<const std::int32_t> i_indices;
};

struct Embeddings {
  std::vector<float> user;  // n_users x factors, row-major
  std::vector<float> item;  // n_items x factors, row-major
};

// Mean of layers 0..k_layers of the symmetric-normalised propagation of (user, item) over the
// graph. The degrees give the weights 1/sqrt(degree) (0 for an empty row). The operation is linear
// and self-adjoint on consistent structures, so it also maps gradients back to layer 0.
Embeddings lightgcn_propagate(std::span<const float> user, std::span<const float> item, std::size_t factors,
                              std::uint64_t n_users, std::uint64_t n_items, const Graph& graph,
                              std::span<const float> user_degrees, std::span<const float> item_degrees,
                              std::uint64_t k_layers);

// The same operation with its weights and layer buffers kept between calls (the training loop runs
// it twice per iteration).
class Propagation {
 public:
  Propagation(const Graph& graph, std::uint64_t n_users, std::uint64_t n_items, std::size_t factors,
              std::span<const float> user_degrees, std::span<const float> item_degrees, std::uint64_t k_layers);
  // Writes the layer means of (user, item) into out_user / out_item (resized; they must not alias the inputs).
  void run(std::span<const float> user, std::span<const float> item, std::vector<float>& out_user,
           std::vector<float>& out_item);

 private:
  Graph graph_;
  std::uint64_t n_users_, n_items_;
  std::size_t f_;
  std::uint64_t k_;
  std::vector<float> wu_, wi_;
  std::vector<float> cur_u_, cur_i_, next_u_, next_i_;
  std::vector<std::size_t> task_starts_;  // rows (users, then items) where each loop task starts
  void plan_tasks();
};

struct LightGcnConfig {
  std::uint64_t n_users = 0;
  std::uint64_t n_items = 0;
  std::uint64_t factors = 0;
  std::uint64_t k_layers = 0;
  std::uint64_t iterations = 0;
  std::uint64_t seed = 0;
  bool verbose = false;
};

// One BPR pass: one (user, positive, negative) triple per user with interactions, drawn per chunk
// of users (chunk c of n_chunks from its own generator). Writes the user gradients into g_user
// (every row: zero for a user without interactions, as if added to a zero-filled buffer), the item
// gradients (n_items x factors) into g_item, and returns the summed loss. The item side keeps each chunk's contributions apart and adds the chunks in
// order, so the result does not depend on how the pool schedules the chunks.
float lightgcn_bpr_pass(std::uint64_t iteration, std::uint64_t seed, std::uint64_t n_users, std::uint64_t n_items,
                        std::size_t factors, std::size_t chunk, std::size_t n_chunks,
                        std::span<const std::int64_t> u_indptr, std::span<const std::int32_t> u_indices,
                        std::span<const float> p_user, std::span<const float> p_item, std::span<float> g_user,
                        std::vector<float>& g_item);

// The training loop; returns the trained layer-0 embeddings. Touches no Python object, prints only
// with config.verbose; callable from a pool task.
Embeddings lightgcn_train(const Graph& graph, float learning_rate, float lambda, const LightGcnConfig& config);

}  // namespace tolvex::lightgcn
