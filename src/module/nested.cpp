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


def young_space():
    # The bytes of PyPy's nursery, where the interpreter makes its young objects (0 where unknown):
    # the part of it that was never used becomes resident once allocations reach it.
    global _young
    if _young is None:
        try:
            import gc
            _young = max(0, int(gc.get_stats()._s.nursery_size))
        except Exception:
            _young = 0
    return _young


_young = None

try:
    from __pypy__ import strategy
except ImportError:
    strategy = None
# (PyPy's names for how it stores a list: IntegerListStrategy holds plain ints of a machine word,
# FloatListStrategy plain floats, IntOrFloatListStrategy both; values of other types, bools among
# them, make a list an ObjectListStrategy.)


def row_pieces(code, rows, piece):
    # A generator: first (items, rows, longest row, young_space()), then (items, ends) of about
    # `piece` items or rows at a time, where ends[i] is where row i ends counted from the first row's
    # first item; None instead, and nothing after it, when rows or a row is not a list or tuple of
    # plain values that fit the code. The caller copies each piece before it asks for the next: the
    # two arrays are emptied then (their buffers freed at once, not when the collector gets to them),
    # so the interpreter holds one piece at a time, not a copy of every row.
    if type(rows) is not list and type(rows) is not tuple:
        yield None
        return
    total = 0
    longest = 0
    for row in rows:
        if type(row) is not list and type(row) is not tuple:
            yield None
            return
        n = len(row)
        total += n
        if n > longest:
            longest = n
    yield total, len(rows), longest, young_space()
    floats = code in "fd"
    items = array(code)
    ends = array("Q", [0])
    done = 0
    for row in rows:
        if type(row) is not list and type(row) is not tuple:
            yield None
            return
        # plain(code, row), written out (a call for each row makes the interpreter allocate its
        # frame), and left out for a list that PyPy stores as plain values (iterating allocates)
        if floats:
            if type(row) is not list or strategy is None or strategy(row) not in (
                    "EmptyListStrategy", "IntegerListStrategy", "FloatListStrategy", "IntOrFloatListStrategy"):
                for v in row:
                    if type(v) is not float and type(v) is not int:
                        yield None
                        return
        elif type(row) is not list or strategy is None or strategy(row) not in (
                "EmptyListStrategy", "IntegerListStrategy"):
            for v in row:
                if type(v) is not int:
                    yield None
                    return
        try:
            items.extend(row)
        except (OverflowError, ValueError, TypeError):
            yield None
            return
        ends.append(done + len(items))
        if len(items) >= piece or len(ends) >= piece:
            yield items, ends
            done += len(items)
            del items[:]
            del ends[:]
    yield items, ends
)";

// The builder function of that name (borrowed; the namespace lives as long as the process).
PyObject* builder(const char* name) {
  static PyObject* ns = module_source_globals("_tolvex_builders", kBuilders);  // under the lock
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

// Appends the elements of an array (any object with a buffer of whole elements) to out.
template <class T>
void append_buffer(PyObject* array, std::vector<T>& out) {
  Py_buffer view;
  if (PyObject_GetBuffer(array, &view, PyBUF_SIMPLE) != 0) raise_pending();
  struct Release {
    Py_buffer* v;
    ~Release() { PyBuffer_Release(v); }
  } release{&view};
  if (view.len < 0 || view.len % static_cast<Py_ssize_t>(sizeof(T)) != 0) panic("list buffer of a partial element");
  const std::size_t n = static_cast<std::size_t>(view.len) / sizeof(T);
  if (n == 0) return;
  const std::size_t at = out.size();
  out.resize(at + n);
  std::memcpy(out.data() + at, view.buf, n * sizeof(T));
}

// The next value of an iterator (new reference), or nullptr once it is exhausted.
PyObject* next_of(PyObject* it) {
  PyObject* v = PyIter_Next(it);
  if (!v && PyErr_Occurred()) raise_pending();
  return v;
}

std::size_t size_at(PyObject* tuple, Py_ssize_t i) {
  const std::size_t v = PyLong_AsSize_t(PyTuple_GET_ITEM(tuple, i));
  if (v == static_cast<std::size_t>(-1) && PyErr_Occurred()) raise_pending();
  return v;
}

// Items or rows the interpreter copies at a time: its arrays hold one piece, a few megabytes at most.
constexpr std::size_t kRowPiece = std::size_t{1} << 16;
// The young objects the interpreter makes for each row it copies, at most (boxed numbers, iterators,
// what it makes when the module asks for a piece: 150-350 bytes on PyPy 7.3, the most for rows that
// are tuples). Until its nursery has been used up once, they take memory never used before.
constexpr std::size_t kYoungPerRow = 512;
// The interpreter's other allocations while it copies (its loop compiled, the objects handed over),
// beside the buffers counted.
constexpr std::size_t kCopyBeside = std::size_t{16} << 20;

// The memory a list argument of `total` items of `item_bytes` in `rows` rows (the longest `longest`
// items) takes while it is copied: the module's items and offsets at their final size; the
// interpreter's arrays of one piece (at most kRowPiece items beyond the longest row, and kRowPiece
// ends), each while it grows (its old buffer and the new one, an eighth larger); its young objects
// (no more than its nursery of `young` bytes, where that is known); and, once the copy is large
// enough to be checked, what it allocates beside them.
std::size_t rows_copy_bytes(std::size_t total, std::size_t rows, std::size_t longest, std::size_t item_bytes,
                            std::size_t young) {
  const std::size_t held = checked_add(checked_mul(total, item_bytes), checked_mul(checked_add(rows, 1), 8));
  const std::size_t piece = checked_add(checked_mul(checked_add(longest, kRowPiece), item_bytes),
                                        checked_mul(kRowPiece + 1, 8));
  std::size_t objects = checked_mul(rows, kYoungPerRow);
  if (young != 0) objects = std::min(objects, young);
  const std::size_t copy = checked_add(checked_add(held, objects), checked_add(checked_mul(piece, 2), piece / 4));
  return copy < kCopyBeside ? copy : checked_add(copy, kCopyBeside);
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
  static_assert(sizeof(std::size_t) == sizeof(std::uint64_t));
  if (!PyList_CheckExact(o) && !PyTuple_CheckExact(o)) return false;
  Ref code(py_str(array_code<T>()));
  Ref piece_size(py_u64(kRowPiece));
  Ref pieces(PyObject_CallFunctionObjArgs(builder("row_pieces"), code.p, o, piece_size.p, nullptr));
  PyObject* first = next_of(pieces.p);
  if (!first) panic("list builder ended early");
  Ref head(first);
  if (head.p == Py_None) return false;
  if (!PyTuple_Check(head.p) || PyTuple_GET_SIZE(head.p) != 4) panic("row counts expected");
  const std::size_t total = size_at(head.p, 0), rows = size_at(head.p, 1), longest = size_at(head.p, 2);
  ensure_memory(rows_copy_bytes(total, rows, longest, sizeof(T), size_at(head.p, 3)), "list argument");
  // Filled in full before they replace the caller's (which stay as they were when a row turns out not
  // to be plain). The counts only size them: a row changed since (by a signal handler or another
  // thread) makes them grow as usual.
  std::vector<std::size_t> offs;
  std::vector<T> its;
  offs.reserve(rows + 1);
  its.reserve(total);
  while (PyObject* next = next_of(pieces.p)) {
    Ref piece(next);
    if (piece.p == Py_None) return false;
    if (!PyTuple_Check(piece.p) || PyTuple_GET_SIZE(piece.p) != 2) panic("row buffers expected");
    append_buffer(PyTuple_GET_ITEM(piece.p, 0), its);
    append_buffer(PyTuple_GET_ITEM(piece.p, 1), offs);
  }
  if (offs.empty() || offs.back() != its.size()) panic("list builder's row ends do not match its items");
  offsets = std::move(offs);
  items = std::move(its);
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
