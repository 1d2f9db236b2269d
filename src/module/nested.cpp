#include "module/nested.hpp"

#include <cstring>
#include <initializer_list>

#include "runtime/guard.hpp"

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

PyObject* nested_int_lists(std::span<const std::size_t> offsets, std::span<const std::uint32_t> items, IntCache& ints) {
  static_assert(sizeof(std::size_t) == sizeof(std::uint64_t));
  if constexpr (kListsFromBuffers) {
    PyObject* rows = rows_from_buffer({reinterpret_cast<const std::uint64_t*>(offsets.data()), offsets.size()}, items);
    if (!rows) raise_pending();
    return rows;
  }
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

namespace {
// The builders, run by the interpreter; `code` is the array type code of the buffer's elements.
constexpr const char* kBuilders = R"(
from array import array

for code, size in (("I", 4), ("i", 4), ("Q", 8), ("q", 8), ("f", 4), ("d", 8)):
    if array(code).itemsize != size:
        raise SystemError("array type code %r holds %d bytes, not %d" % (code, array(code).itemsize, size))


def unpack(code, data):
    # data: a memoryview of the caller's buffer, valid during the call only
    a = array(code)
    a.frombytes(data)
    return list(a)


def values(code, data):
    return unpack(code, data)


def rows(code, data, offsets):
    items = unpack(code, data)
    o = unpack("Q", offsets)
    return [items[o[i]:o[i + 1]] for i in range(len(o) - 1)]


def plain(code, values):
    # whether every value is a plain int (or float, for a float code)
    if code in "fd":
        for v in values:
            if type(v) is not float and type(v) is not int:
                return False
    else:
        for v in values:
            if type(v) is not int:
                return False
    return True


def values_bytes(code, values):
    if (type(values) is not list and type(values) is not tuple) or not plain(code, values):
        return None
    try:
        return array(code, values).tobytes()
    except (OverflowError, ValueError, TypeError):
        return None


def rows_bytes(code, rows, fits):
    if type(rows) is not list and type(rows) is not tuple:
        return None
    # rows of one list repeated take little memory here and much once copied: the items array (while
    # it grows, its old and new buffers), its bytes and the caller's copy must fit first
    total = 0
    for row in rows:
        if type(row) is not list and type(row) is not tuple:
            return None
        total += len(row)
    fits(3 * (total * array(code).itemsize + (len(rows) + 1) * 8))
    items = array(code)
    offsets = array("Q", [0])
    for row in rows:
        if (type(row) is not list and type(row) is not tuple) or not plain(code, row):
            return None
        try:
            items.extend(row)
        except (OverflowError, ValueError, TypeError):
            return None
        offsets.append(len(items))
    return items.tobytes(), offsets.tobytes()
)";

// fits(n): raises MemoryError when n bytes do not fit in the memory budget (ensure_memory).
PyObject* fits(PyObject*, PyObject* arg) {
  std::size_t bytes = PyLong_AsSize_t(arg);
  if (bytes == static_cast<std::size_t>(-1) && PyErr_Occurred()) {
    if (!PyErr_ExceptionMatches(PyExc_OverflowError)) return nullptr;
    PyErr_Clear();
  }
  try {
    ensure_memory(bytes, "list argument");
  } catch (...) {
    set_python_error_from_current_exception();
    return nullptr;
  }
  Py_RETURN_NONE;
}
PyMethodDef g_fits_def = {"fits", fits, METH_O, nullptr};

// The memory check the builders call (borrowed; made once, kept for the life of the process).
PyObject* fits_function() {
  static PyObject* f = nullptr;  // made under the interpreter lock
  if (!f) {
    f = PyCFunction_New(&g_fits_def, nullptr);
    if (!f) raise_pending();
  }
  return f;
}

// The builder function of that name (borrowed; the namespace lives as long as the process).
PyObject* builder(const char* name) {
  static PyObject* ns = nullptr;  // made once, under the interpreter lock
  if (!ns) {
    Ref g(PyDict_New());
    if (PyDict_SetItemString(g.p, "__builtins__", PyEval_GetBuiltins()) != 0) raise_pending();
    Ref r(PyRun_String(kBuilders, Py_file_input, g.p, g.p));
    ns = g.release();
  }
  PyObject* f = PyDict_GetItemString(ns, name);
  if (!f) panic(str_cat("list builder `", name, "` missing"));
  return f;
}

template <class T>
constexpr const char* array_code() {
  if constexpr (std::is_same_v<T, std::uint32_t>) return "I";
  else if constexpr (std::is_same_v<T, std::int32_t>) return "i";
  else if constexpr (std::is_same_v<T, std::uint64_t>) return "Q";
  else if constexpr (std::is_same_v<T, std::int64_t>) return "q";
  else if constexpr (std::is_same_v<T, float>) return "f";
  else if constexpr (std::is_same_v<T, double>) return "d";
  else static_assert(sizeof(T) == 0, "no array type code for this element type");
}

// A read-only memoryview of the buffer, released by release() or when it goes out of scope: the
// builders copy out of it during the call and keep no reference.
class BufferView {
 public:
  template <class T>
  explicit BufferView(std::span<const T> v)
      : view_(PyMemoryView_FromMemory(const_cast<char*>(reinterpret_cast<const char*>(v.data())),
                                      static_cast<Py_ssize_t>(v.size_bytes()), PyBUF_READ)) {}
  ~BufferView() { release(); }
  PyObject* get() const { return view_.p; }

  // Releases the view. The call runs interpreter code, where pending signal handlers may run: with
  // no error set before, the exception of a handler (or of a failed release) is left set; with one,
  // the first error is kept.
  void release() {
    if (!view_.p || released_) return;
    released_ = true;
    PyObject *t, *v, *tb;
    PyErr_Fetch(&t, &v, &tb);
    PyObject* r = PyObject_CallMethod(view_.p, "release", nullptr);
    if (r) Py_DECREF(r);
    if (t || r) PyErr_Restore(t, v, tb);
  }

 private:
  Ref view_;
  bool released_ = false;
};

// The result of a builder call over views, the views released first: an exception set while they
// were released (a signal handler's) takes the place of the result.
PyObject* released_result(PyObject* result, std::initializer_list<BufferView*> views) {
  for (BufferView* view : views) view->release();
  if (result && PyErr_Occurred()) {
    Py_DECREF(result);
    return nullptr;
  }
  return result;
}
}  // namespace

template <class T>
PyObject* list_from_buffer(std::span<const T> values) {
  Ref code(py_str(array_code<T>()));
  BufferView data(values);
  return released_result(PyObject_CallFunctionObjArgs(builder("values"), code.p, data.get(), nullptr), {&data});
}

namespace {
// Appends the elements held in a bytes object to out.
template <class T>
void append_bytes(PyObject* bytes, std::vector<T>& out) {
  char* data = nullptr;
  Py_ssize_t len = 0;
  if (PyBytes_AsStringAndSize(bytes, &data, &len) != 0) raise_pending();
  if (len % static_cast<Py_ssize_t>(sizeof(T)) != 0) panic("list buffer of a partial element");
  const std::size_t n = static_cast<std::size_t>(len) / sizeof(T);
  const std::size_t at = out.size();
  out.resize(at + n);
  if (n) std::memcpy(out.data() + at, data, n * sizeof(T));
}
}  // namespace

template <class T>
bool values_to_buffer(PyObject* o, std::vector<T>& out) {
  if (!PyList_CheckExact(o) && !PyTuple_CheckExact(o)) return false;
  Ref code(py_str(array_code<T>()));
  Ref r(PyObject_CallFunctionObjArgs(builder("values_bytes"), code.p, o, nullptr));
  if (r.p == Py_None) return false;
  out.clear();
  append_bytes(r.p, out);
  return true;
}

template <class T>
bool rows_to_buffer(PyObject* o, std::vector<std::size_t>& offsets, std::vector<T>& items) {
  if (!PyList_CheckExact(o) && !PyTuple_CheckExact(o)) return false;
  Ref code(py_str(array_code<T>()));
  Ref r(PyObject_CallFunctionObjArgs(builder("rows_bytes"), code.p, o, fits_function(), nullptr));
  if (r.p == Py_None) return false;
  if (!PyTuple_Check(r.p) || PyTuple_GET_SIZE(r.p) != 2) panic("row buffers expected");
  std::vector<std::uint64_t> offs;
  append_bytes(PyTuple_GET_ITEM(r.p, 1), offs);
  items.clear();
  append_bytes(PyTuple_GET_ITEM(r.p, 0), items);
  offsets.assign(offs.begin(), offs.end());
  return true;
}


template <class T>
PyObject* rows_from_buffer(std::span<const std::uint64_t> offsets, std::span<const T> items) {
  for (std::size_t i = 0; i + 1 < offsets.size(); ++i) check_range(offsets[i], offsets[i + 1], items.size());
  if (offsets.empty()) return new_list(0);
  Ref code(py_str(array_code<T>()));
  BufferView data(items);
  BufferView offs(offsets);
  return released_result(PyObject_CallFunctionObjArgs(builder("rows"), code.p, data.get(), offs.get(), nullptr),
                         {&data, &offs});
}

#define TOLVEX_BUFFER_ELEMENT(T)                                                       \
  template PyObject* list_from_buffer(std::span<const T>);                             \
  template bool values_to_buffer(PyObject*, std::vector<T>&);                          \
  template bool rows_to_buffer(PyObject*, std::vector<std::size_t>&, std::vector<T>&); \
  template PyObject* rows_from_buffer(std::span<const std::uint64_t>, std::span<const T>);
TOLVEX_BUFFER_ELEMENT(std::uint32_t)
TOLVEX_BUFFER_ELEMENT(std::int32_t)
TOLVEX_BUFFER_ELEMENT(std::uint64_t)
TOLVEX_BUFFER_ELEMENT(std::int64_t)
TOLVEX_BUFFER_ELEMENT(float)
TOLVEX_BUFFER_ELEMENT(double)
#undef TOLVEX_BUFFER_ELEMENT

}  // namespace tolvex::py
