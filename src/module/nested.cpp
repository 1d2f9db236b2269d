#include "module/nested.hpp"

namespace tolvex::py {

PyObject* IntCache::get(std::uint32_t v) {
  if (v >= cache_limit) return py_u64(v);
  if (v >= objs_.size()) objs_.resize(std::min<std::size_t>(cache_limit, std::max<std::size_t>(2 * objs_.size(), v + 1)), nullptr);
  PyObject*& slot = objs_[v];
  if (!slot) {
    slot = py_u64(v);
    if (!slot) return nullptr;
  }
  Py_INCREF(slot);
  return slot;
}

IntCache::~IntCache() {
  for (PyObject* o : objs_) Py_XDECREF(o);
}

PyObject* nested_int_lists(std::span<const std::size_t> offsets, std::span<const std::uint32_t> items, IntCache& ints) {
  const std::size_t n = offsets.empty() ? 0 : offsets.size() - 1;
  Ref outer(new_list(n));
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t b = offsets[i], e = offsets[i + 1];
    check_range(b, e, items.size());
    Ref row(new_list(e - b));
    for (std::size_t j = b; j < e; ++j) list_set(row.p, j - b, ints.get(items[j]));
    list_set(outer.p, i, row.release());
  }
  return outer.release();
}

}  // namespace tolvex::py
