// Nested sequences (a list of lists) converted into one flat buffer plus row offsets, and the reverse:
// rows of a flat buffer returned as a Python list of lists.
#pragma once
#include <cstddef>
#include <span>
#include <vector>

#include "module/frame.hpp"

namespace tolvex::py {

// Row i holds items[offsets[i] .. offsets[i+1]); offsets starts at 0.
template <class T>
struct Nested {
  std::vector<std::size_t> offsets{0};
  std::vector<T> items;
  std::size_t size() const { return offsets.size() - 1; }
  std::size_t row_size(std::size_t i) const { return offsets[i + 1] - offsets[i]; }
  std::span<const T> row(std::size_t i) const { return {items.data() + offsets[i], row_size(i)}; }
};

// A sequence (not str) of sequences (not str); elements convert as Arg<T> does, with the same
// failures as std::vector<std::vector<T>>.
template <class T>
struct Arg<Nested<T>> {
  static Nested<T> convert(PyObject* o) {
    Nested<T> out;
    if constexpr (kListsFromBuffers && kBufferElement<T>) {
      if (rows_to_buffer(o, out.offsets, out.items)) return out;
    }
    SequenceItems outer(o);
    out.offsets.reserve(static_cast<std::size_t>(outer.size()) + 1);
    // The work is counted before each row and item, and the lengths are read again after a check:
    // code that ran there may have changed the caller's lists. Each row is held while it is read.
    cancel::Meter meter;
    for (Py_ssize_t i = 0;; ++i) {
      meter.add(kObjectUnits);
      if (i >= outer.size()) break;
      PyObject* row = outer.item(i);
      Py_INCREF(row);
      Ref held(row);
      if (PyList_CheckExact(row) || PyTuple_CheckExact(row)) {
        // what SequenceItems would do, without its calls: read the row's length again after every
        // item (an item's own conversion code may change the row)
        for (Py_ssize_t j = 0;; ++j) {
          meter.add(kObjectUnits);
          if (j >= PySequence_Fast_GET_SIZE(row)) break;
          out.items.push_back(Arg<T>::convert(PySequence_Fast_GET_ITEM(row, j)));
        }
      } else if (!append_numeric_row(row, out.items)) {
        SequenceItems inner(row);
        for (Py_ssize_t j = 0;; ++j) {
          meter.add(kObjectUnits);
          if (j >= inner.size()) break;
          out.items.push_back(Arg<T>::convert(inner.item(j)));
        }
      }
      out.offsets.push_back(out.items.size());
    }
    return out;
  }

 private:
  // A row that is a 1-D NumPy array of numbers, read in place (with the checks of Arg<std::vector<T>>'s
  // fast path): false, with items as they were, where the element-by-element path must run.
  static bool append_numeric_row(PyObject* row, std::vector<T>& items) {
    if constexpr (std::is_arithmetic_v<T> && !std::is_same_v<T, bool>) {
      NumericArray a;
      if (!numeric_array(row, a)) return false;
      std::vector<T> values;
      if (!convert_numeric(row, a, values)) return false;
      items.insert(items.end(), values.begin(), values.end());
      return true;
    } else {
      return false;
    }
  }
};

// A Python int for each item; ids repeat a lot in mining results, so each distinct value below
// `cache_limit` gets one object that every list shares.
class IntCache {
 public:
  PyObject* get(std::uint32_t v) {  // new reference
    if (v < objs_.size() && objs_[v]) {
      Py_INCREF(objs_[v]);
      return objs_[v];
    }
    return get_slow(v);
  }
  ~IntCache();

 private:
  static constexpr std::uint32_t cache_limit = 1u << 20;
  PyObject* get_slow(std::uint32_t v);
  std::vector<PyObject*> objs_;
};

// Pauses the cyclic garbage collector while a large result of fresh lists is built (they can hold
// no cycles, and each collection would walk all of them again); restores the previous state.
class GcPause {
 public:
  GcPause();
  ~GcPause();
  GcPause(const GcPause&) = delete;
  GcPause& operator=(const GcPause&) = delete;

 private:
  bool paused_ = false;
};

// Hands a fresh object, whose only reference the caller holds, to `n` (at least 1) slots that the
// caller filled with it without counting references: its count becomes n, in one store where the
// interpreter allows it (a count kept by the interpreter's own bookkeeping gets n - 1 increments).
inline void hand_out(PyObject* fresh, std::size_t n) {
#if defined(PYPY_VERSION) || defined(Py_REF_DEBUG) || PY_VERSION_HEX < 0x030900A4
  for (std::size_t i = 1; i < n; ++i) Py_INCREF(fresh);
#else
  Py_SET_REFCNT(fresh, static_cast<Py_ssize_t>(n));
#endif
}

// list(list(int)) of the rows [offsets[i], offsets[i+1]) of items, for i in 0..offsets.size()-1.
PyObject* nested_int_lists(std::span<const std::size_t> offsets, std::span<const std::uint32_t> items, IntCache& ints);

}  // namespace tolvex::py
