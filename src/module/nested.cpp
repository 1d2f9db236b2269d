#include "module/nested.hpp"

#include <cstring>

namespace tolvex::py {

PyObject* IntCache::get_slow(std::uint32_t v) {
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

#if !defined(PYPY_VERSION) && PY_VERSION_HEX >= 0x030A0000
// The collector's own switch: no object is allocated, so no pending collection starts here.
GcPause::GcPause() { paused_ = PyGC_Disable() == 1; }

GcPause::~GcPause() {
  if (paused_) PyGC_Enable();
}
#else
namespace {
// calls gc.<name>() and returns its result (new reference), or nullptr with the error cleared
PyObject* call_gc(const char* name) {
  PyObject* gc = PyImport_ImportModule("gc");
  PyObject* r = gc ? PyObject_CallMethod(gc, name, nullptr) : nullptr;
  Py_XDECREF(gc);
  if (!r) PyErr_Clear();
  return r;
}
}  // namespace

GcPause::GcPause() {
  PyObject* on = call_gc("isenabled");
  if (on == Py_True) {
    PyObject* r = call_gc("disable");
    paused_ = r != nullptr;
    Py_XDECREF(r);
  }
  Py_XDECREF(on);
}

GcPause::~GcPause() {
  if (!paused_) return;
  // keep an exception that is already set across the call
  PyObject *t, *v, *tb;
  PyErr_Fetch(&t, &v, &tb);
  Py_XDECREF(call_gc("enable"));
  PyErr_Restore(t, v, tb);
}
#endif

PyObject* FloatColumn::get(double v) {
  std::uint64_t bits;
  std::memcpy(&bits, &v, sizeof v);
  if (last_ && bits == last_bits_) {
    Py_INCREF(last_);
    return last_;
  }
  PyObject* o = nullptr;
  if (table_on_) {
    if (table_.empty()) table_.resize(kSlots);
    Slot& slot = table_[static_cast<std::size_t>((bits * 0x9E3779B97F4A7C15ull) >> 52) % kSlots];
    if (slot.obj && slot.bits == bits) {
      ++hits_;
      o = slot.obj;
      Py_INCREF(o);
    } else {
      o = py_f64(v);
      if (!o) return nullptr;
      slot = {bits, o};
    }
    if (++seen_ == kTrial && hits_ < kTrial / 4) {
      table_ = {};
      table_on_ = false;
    }
  } else {
    o = py_f64(v);
    if (!o) return nullptr;
  }
  last_ = o;
  last_bits_ = bits;
  return o;
}

PyObject* nested_int_lists(std::span<const std::size_t> offsets, std::span<const std::uint32_t> items, IntCache& ints) {
  const std::size_t n = offsets.empty() ? 0 : offsets.size() - 1;
  Ref outer(new_list(n));
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t b = offsets[i], e = offsets[i + 1];
    check_range(b, e, items.size());
    PyObject* row = PyList_New(static_cast<Py_ssize_t>(e - b));
    if (!row) raise_pending();
    PyList_SET_ITEM(outer.p, static_cast<Py_ssize_t>(i), row);  // owned by outer from here on
    for (std::size_t j = b; j < e; ++j) {
      PyObject* v = ints.get(items[j]);
      if (!v) raise_pending();
      PyList_SET_ITEM(row, static_cast<Py_ssize_t>(j - b), v);
    }
  }
  return outer.release();
}

}  // namespace tolvex::py
