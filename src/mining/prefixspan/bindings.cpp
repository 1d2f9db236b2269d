#include "module/nested.hpp"
#include "mining/prefixspan/prefixspan.hpp"

namespace tolvex::prefixspan {
namespace {

// (supports, patterns) as Python lists; runs on the caller's thread with the interpreter lock held.
std::tuple<py::Ref, py::Ref> mine(py::Array1<std::uint64_t> indptr, py::Array1<std::uint32_t> indices,
                                  std::uint64_t min_count, std::optional<std::uint64_t> max_len) {
  const auto ip = indptr.span();
  const auto ix = indices.span();
  const PatternTable t = py::interruptible([&] { return prefixspan_mine(ip, ix, min_count, max_len); });
  if constexpr (py::kListsFromBuffers) {
    py::Ref patterns(py::rows_from_buffer(t.offsets, t.items));
    return {py::Ref(py::to_python(t.supports)), std::move(patterns)};
  }
  // the lists are filled with the work counted (a stop comes between patterns)
  py::FillingList supports(t.size());
  py::FillingList patterns(t.size());
  for (std::size_t i = 0; i < t.size(); ++i) {
    supports.set(i, py::py_u64(t.supports[i]));
    const std::size_t begin = t.offsets[i], len = t.offsets[i + 1] - begin;
    py::Ref pattern(py::new_list(len));
    for (std::size_t k = 0; k < len; ++k) py::list_set(pattern.p, k, py::py_u64(t.items[begin + k]));
    py::result_meter().add(len);
    patterns.set(i, pattern.release());
  }
  py::Ref s(supports.release());
  return {std::move(s), py::Ref(patterns.release())};
}

}  // namespace
}  // namespace tolvex::prefixspan

TOLVEX_FUNCTION(prefixspan_mine_py, "indptr, indices, min_count, max_len=None", "", tolvex::prefixspan::mine)
