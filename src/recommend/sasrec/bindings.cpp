/*
 * Exposes SASRec training and encoding to Python. fit packs its arguments into a TrainConfig and
 * runs sasrec_train inside py::allow_threads. encode runs sasrec_encode over spans of the two
 * embedding matrices inside py::interruptible. Both wrap the returned flat vector as a
 * two-dimensional float array.
 */
#include "module/frame.hpp"
#include "module/nested.hpp"
#include "recommend/sasrec/sasrec.hpp"

namespace tolvex::sasrec {
namespace {

Sequences view(const py::Nested<std::uint64_t>& s) { return Sequences{s.offsets, s.items}; }

py::NdArray<float> fit(py::Nested<std::uint64_t> sequences, std::uint64_t n_items, std::uint64_t factors,
                       std::uint64_t n_layers, std::uint64_t max_seq, float learning_rate, float lambda,
                       std::uint64_t iterations, std::uint64_t seed, bool verbose) {
  const TrainConfig config{n_items, static_cast<std::size_t>(factors), n_layers, max_seq, learning_rate,
                           lambda,  iterations,                         seed,     verbose};
  std::vector<float> e = py::allow_threads([&] { return sasrec_train(view(sequences), config); });
  // One row per item ID 1..n_items, plus row 0 for the padding ID: (n_items + 1) x factors floats,
  // matching the length sasrec_train returns.
  return py::ndarray2(std::move(e), static_cast<std::size_t>(n_items) + 1, static_cast<std::size_t>(factors));
}

py::NdArray<float> encode(py::Array2<float> item_emb_matrix, py::Array2<float> pos_emb_matrix,
                          py::Nested<std::uint64_t> sequences, std::uint64_t max_seq) {
  const auto items = item_emb_matrix.span();
  const auto pos = pos_emb_matrix.span();
  // The item matrix's column count is the row width assumed for the positional matrix as well as
  // for the output.
  const std::size_t d = item_emb_matrix.cols();
  // a window of millions of items is checked: stoppable (the matrices are borrowed)
  std::vector<float> out = py::interruptible([&] { return sasrec_encode(view(sequences), items, pos, d, max_seq); });
  // One row of d values per sequence, in input order.
  return py::ndarray2(std::move(out), sequences.size(), d);
}

}  // namespace
}  // namespace tolvex::sasrec

TOLVEX_FUNCTION(sasrec_fit,
                "sequences, n_items, factors, n_layers, max_seq, learning_rate, lambda_, iterations, seed, verbose",
                "Train SASRec and return item embedding matrix (n_items+1) \u00d7 d.\n"
                "Sequences are 1-indexed item IDs (0 = padding token).",
                tolvex::sasrec::fit)

TOLVEX_FUNCTION(sasrec_encode, "item_emb_matrix, pos_emb_matrix, sequences, max_seq",
                "Run forward pass for a batch of sequences and return last-position vectors.",
                tolvex::sasrec::encode)
