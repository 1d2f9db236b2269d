/*
 * Python entry point for LightGCN training. It packs the user-to-item and item-to-user adjacency
 * offsets and ids into a Graph and trains with the interpreter lock released. It returns the user
 * and item embeddings as n_users x factors and n_items x factors arrays.
 */
#include "recommend/lightgcn/lightgcn.hpp"
#include "module/frame.hpp"

namespace tolvex::lightgcn {
namespace {

using F32 = py::NdArray<float>;

std::tuple<F32, F32> fit(py::Array1<std::int64_t> u_indptr, py::Array1<std::int32_t> u_indices,
                         py::Array1<std::int64_t> i_indptr, py::Array1<std::int32_t> i_indices, std::uint64_t n_users,
                         std::uint64_t n_items, std::uint64_t factors, std::uint64_t k_layers, float learning_rate,
                         float lambda, std::uint64_t iterations, std::uint64_t seed, bool verbose) {
  const Graph graph{u_indptr.span(), u_indices.span(), i_indptr.span(), i_indices.span()};
  const LightGcnConfig config{n_users, n_items, factors, k_layers, iterations, seed, verbose};
  Embeddings e = py::allow_threads([&] { return lightgcn_train(graph, learning_rate, lambda, config); });
  return {py::ndarray2(std::move(e.user), n_users, factors), py::ndarray2(std::move(e.item), n_items, factors)};
}

}  // namespace
}  // namespace tolvex::lightgcn

// The Python name is lambda_ because lambda is a reserved word in Python.
TOLVEX_FUNCTION(lightgcn_fit,
                "u_indptr, u_indices, i_indptr, i_indices, n_users, n_items, factors, k_layers, learning_rate, "
                "lambda_, iterations, seed, verbose",
                "", tolvex::lightgcn::fit)
