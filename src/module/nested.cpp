#include "module/nested.hpp"

#include <cstring>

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
  FillingList outer(n);
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t b = offsets[i], e = offsets[i + 1];
    check_range(b, e, items.size());
    // a row is filled in full before the outer list takes it (no check comes inside a row)
    Ref row(PyList_New(static_cast<Py_ssize_t>(e - b)));
    for (std::size_t j = b; j < e; ++j) {
      PyObject* v = ints.get(items[j]);
      if (!v) raise_pending();
      PyList_SET_ITEM(row.p, static_cast<Py_ssize_t>(j - b), v);
    }
    result_meter().add(e - b);
    outer.set(i, row.release());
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


from _cffi_backend import FFI

_ffi = FFI()
_pointer = {code: _ffi.typeof(name) for code, name in (
    ("I", "uint32_t *"), ("i", "int32_t *"), ("Q", "uint64_t *"), ("q", "int64_t *"), ("f", "float *"),
    ("d", "double *"))}


def unpack(code, address, n):
    # A list of the n values of the module's buffer at that address, valid during the call only: read
    # at once into the interpreter's own objects, so that nothing which points at the buffer is left
    # to Python code (a tracer sees the frame's locals) once the call ends. The pointer is never bound
    # to a name.
    if n == 0:
        return []
    return _ffi.unpack(_ffi.cast(_pointer[code], address), n)


def values(code, address, n, out):
    # out (None for the first piece) extended by the n values at that address
    if out is None:
        return unpack(code, address, n)
    out += unpack(code, address, n)
    return out


def rows(code, address, n, offsets, n_offsets, out):
    # out (None for the first piece) extended by the rows of one piece: row i is the items from
    # o[i] - o[0] to o[i + 1] - o[0] of the n items at that address
    items = unpack(code, address, n)
    o = unpack("q", offsets, n_offsets)
    base = o[0]
    piece = [items[o[i] - base:o[i + 1] - base] for i in range(len(o) - 1)]
    if out is None:
        return piece
    out += piece
    return out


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


def values_bytes(code, values, piece=1 << 20):
    # the bytes of the values (None where values is not a list or tuple of plain values that fit the
    # code), or for more than `piece` values a generator of them in pieces (values_pieces)
    if type(values) is not list and type(values) is not tuple:
        return None
    if len(values) > piece:
        return values_pieces(code, values, piece)
    if not plain(code, values):
        return None
    try:
        return array(code, values).tobytes()
    except (OverflowError, ValueError, TypeError):
        return None


def values_pieces(code, values, piece):
    # A generator: the bytes of about `piece` values at a time, in order; None instead, and nothing
    # after it, when values is not a list or tuple of plain values that fit the code. For long
    # lists: the values are taken a piece at a time (the caller checks for a stop between pieces).
    if type(values) is not list and type(values) is not tuple:
        yield None
        return
    start = 0
    while start < len(values):
        part = values[start:start + piece]
        if not plain(code, part):
            yield None
            return
        try:
            data = array(code, part).tobytes()
        except (OverflowError, ValueError, TypeError):
            yield None
            return
        start += len(part)
        yield data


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

from sys import getprofile, gettrace

try:
    from __pypy__ import strategy
except ImportError:
    strategy = None
# (PyPy's names for how it stores a list: IntegerListStrategy holds plain ints of a machine word,
# FloatListStrategy plain floats, IntOrFloatListStrategy both; values of other types, bools among
# them, make a list an ObjectListStrategy.)


def row_pieces(code, rows, piece):
    # A generator: first True now and then while it counts the rows (every `piece` rows; the caller
    # checks for a stop), then (items, rows, longest row, young_space()), then the buffer_info() of the
    # arrays items and ends of about `piece` items or rows at a time, where ends[i] is where row i
    # ends counted from the first row's first item; None instead, and nothing after it, when rows or
    # a row is not a list or tuple of plain values that fit the code. The caller copies each piece out
    # of the arrays' memory before it asks for the next: the two arrays are emptied then (their
    # buffers freed at once, not when the collector gets to them), so the interpreter holds one piece
    # at a time, not a copy of every row. (Their addresses, not the arrays: PyPy keeps some 30 bytes
    # for good for each buffer a C caller asks an array for, and each array or tuple handed to C costs
    # a few microseconds.) Where a tracer or a profiler runs in this thread, the arrays themselves
    # instead, which the caller reads at the address and length their buffer_info() gives it then:
    # the tracer runs between the yield and the caller, and may change the arrays.
    if type(rows) is not list and type(rows) is not tuple:
        yield None
        return
    total = 0
    longest = 0
    counted = 0
    for row in rows:
        if type(row) is not list and type(row) is not tuple:
            yield None
            return
        n = len(row)
        total += n
        if n > longest:
            longest = n
        counted += 1
        if counted == piece:
            counted = 0
            yield True
    yield total, len(rows), longest, young_space()
    floats = code in "fd"
    items = array(code)
    ends = array("Q", [0])
    done = 0
    for row in rows:
        if type(row) is not list and type(row) is not tuple:
            yield None
            return
        # a row longer than a piece is taken a piece of it at a time (its end comes with its last)
        n = len(row)
        start = 0
        while True:
            part = row if n <= piece else row[start:start + piece]
            # plain(code, part), written out (a call for each row makes the interpreter allocate its
            # frame), and left out for a list that PyPy stores as plain values (iterating allocates)
            if floats:
                if type(part) is not list or strategy is None or strategy(part) not in (
                        "EmptyListStrategy", "IntegerListStrategy", "FloatListStrategy", "IntOrFloatListStrategy"):
                    for v in part:
                        if type(v) is not float and type(v) is not int:
                            yield None
                            return
            elif type(part) is not list or strategy is None or strategy(part) not in (
                    "EmptyListStrategy", "IntegerListStrategy"):
                for v in part:
                    if type(v) is not int:
                        yield None
                        return
            try:
                items.extend(part)
            except (OverflowError, ValueError, TypeError):
                yield None
                return
            start += len(part)
            last = start >= n or not part  # (or the row was shortened meanwhile)
            if last:
                ends.append(done + len(items))
            if len(items) >= piece or len(ends) >= piece:
                if gettrace() is None and getprofile() is None:
                    yield items.buffer_info(), ends.buffer_info()
                else:
                    yield items, ends
                done += len(items)
                del items[:]
                del ends[:]
            if last:
                break
    if gettrace() is None and getprofile() is None:
        yield items.buffer_info(), ends.buffer_info()
    else:
        yield items, ends
)";

// The builders' namespace and array.array, made when the module loads (see prepare_list_builders):
// made on a first call instead, they would run interpreter code inside a one-time initialisation,
// where PyPy may hand its lock to a thread that then waits for that initialisation while it holds
// the lock.
PyObject* g_builders = nullptr;    // the builders' globals, for the life of the process
PyObject* g_array_type = nullptr;  // array.array, held by those globals

// The builder function of that name (borrowed).
PyObject* builder(const char* name) {
  PyObject* f = g_builders ? PyDict_GetItemString(g_builders, name) : nullptr;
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

// The type code the builders read the values as: unsigned 64-bit values that all fit the signed
// type are read as that type (the same ints; the interpreter reads signed ones several times faster).
template <class T>
const char* read_code(std::span<const T> values) {
  if constexpr (std::is_same_v<T, std::uint64_t>) {
    std::uint64_t any = 0;
    for (std::uint64_t v : values) any |= v;
    if (any >> 63 == 0) return "q";
  }
  return array_code<T>();
}

// A buffer of the module's handed to a builder, as the builder's arguments: its type code, its address
// and its length in values. Not an object over the buffer: the builders read it at once, during the
// call, into objects of their own, and Python code (a tracer sees the builders' locals) can keep
// nothing that reads the buffer once the module frees it. (An object of the module's own with the
// buffer protocol did not do: PyPy releases a buffer only when its collector frees its own object
// over it, so the views taken of it could not be counted, and one kept read the freed buffer. A
// memoryview made over C memory has the same hole, and PyPy 7.3 keeps about 0.8 KB for good for each.)
struct LentValues {
  Ref code, address, n;
  template <class T>
  explicit LentValues(std::span<const T> v) : LentValues(v, read_code(v)) {}
  template <class T>
  LentValues(std::span<const T> v, const char* read_as)
      : code(py_str(read_as)),
        address(PyLong_FromVoidPtr(const_cast<T*>(v.data()))),
        n(py_u64(v.size())) {}
};
}  // namespace

// Values the interpreter copies into a result list at a time, with a check between pieces.
constexpr std::size_t kValuePiece = std::size_t{1} << 20;

template <class T>
PyObject* list_from_buffer(std::span<const T> values) {
  const char* code = read_code(values);
  Ref out(py_none());
  std::size_t at = 0;
  do {
    const std::size_t n = std::min(kValuePiece, values.size() - at);
    if (at != 0) cancel_point();
    LentValues data(values.subspan(at, n), code);
    Ref next(PyObject_CallFunctionObjArgs(builder("values"), data.code.p, data.address.p, data.n.p, out.p, nullptr));
    out = std::move(next);
    at += n;
  } while (at < values.size());
  return out.release();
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

// Appends to out the elements of an array the interpreter holds, given by its buffer_info(): a tuple
// of its address and its length in elements. No interpreter code may have run since the
// buffer_info() was taken.
template <class T>
void append_info(PyObject* info, std::vector<T>& out) {
  if (!PyTuple_Check(info) || PyTuple_GET_SIZE(info) != 2) panic("array address and length expected");
  const void* data = PyLong_AsVoidPtr(PyTuple_GET_ITEM(info, 0));
  if (!data && PyErr_Occurred()) raise_pending();
  const std::size_t n = size_at(info, 1);
  if (n == 0) return;
  const std::size_t at = out.size();
  out.resize(checked_add(at, n));
  std::memcpy(out.data() + at, data, n * sizeof(T));
}

// Appends to out one piece of the builder: the buffer_info() of its array, or, where a tracer or a
// profiler ran since the builder filled it, the array itself, which must be an array.array of T's item
// size (a tracer can change or replace it), read at the address and length its buffer_info() gives
// now: no interpreter code runs between the two.
template <class T>
void append_piece(PyObject* piece, std::vector<T>& out) {
  if (PyTuple_Check(piece)) return append_info(piece, out);
  if (Py_TYPE(piece) != reinterpret_cast<PyTypeObject*>(g_array_type)) panic("list builder's array expected");
  Ref itemsize(PyObject_GetAttrString(piece, "itemsize"));
  const std::size_t width = PyLong_AsSize_t(itemsize.p);
  if (width == static_cast<std::size_t>(-1) && PyErr_Occurred()) raise_pending();
  if (width != sizeof(T)) panic("list builder's array of another item size");
  Ref info(PyObject_CallMethod(piece, "buffer_info", nullptr));
  append_info(info.p, out);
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
  if (PyBytes_Check(r.p)) {  // one piece, in one call
    out.clear();
    append_bytes(r.p, out);
    return true;
  }
  Ref pieces(std::move(r));
  std::vector<T> got;  // out stays as it was where the values turn out not to be plain
  while (PyObject* next = next_of(pieces.p)) {
    Ref piece(next);
    if (piece.p == Py_None) return false;
    append_bytes(piece.p, got);
    cancel_point();
  }
  out = std::move(got);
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
  while (first == Py_True) {  // the rows counted so far: a check
    Py_DECREF(first);
    cancel_point();
    first = next_of(pieces.p);
  }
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
    append_piece(PyTuple_GET_ITEM(piece.p, 0), its);
    append_piece(PyTuple_GET_ITEM(piece.p, 1), offs);
    cancel_point();
  }
  // the rows' ends as the consumers need them (a tracer may have changed the arrays): from 0, never
  // falling, up to the items' count
  if (offs.empty() || offs.front() != 0 || offs.back() != its.size())
    panic("list builder's row ends do not match its items");
  for (std::size_t i = 1; i < offs.size(); ++i)
    if (offs[i] < offs[i - 1]) panic("list builder's row ends do not match its items");
  offsets = std::move(offs);
  items = std::move(its);
  return true;
}


template <class T>
PyObject* rows_from_buffer(std::span<const std::uint64_t> offsets, std::span<const T> items) {
  for (std::size_t i = 0; i + 1 < offsets.size(); ++i) check_range(offsets[i], offsets[i + 1], items.size());
  if (offsets.size() < 2) return new_list(0);
  // pieces of whole rows, up to kRowPiece rows or about kValuePiece items (at least one row), with a
  // check between them
  const char* code = read_code(items);
  const std::size_t n_rows = offsets.size() - 1;
  Ref out(py_none());
  for (std::size_t r = 0; r < n_rows;) {
    if (r != 0) cancel_point();
    std::size_t e = r + 1;
    while (e < n_rows && e - r < kRowPiece && offsets[e + 1] - offsets[r] <= kValuePiece) ++e;
    LentValues data(items.subspan(offsets[r], offsets[e] - offsets[r]), code);
    LentValues offs(offsets.subspan(r, e - r + 1));  // read as signed values: each is at most items.size()
    Ref next(PyObject_CallFunctionObjArgs(builder("rows"), data.code.p, data.address.p, data.n.p, offs.address.p,
                                          offs.n.p, out.p, nullptr));
    out = std::move(next);
    r = e;
  }
  return out.release();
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

void prepare_list_builders() {
  if constexpr (kListsFromBuffers) {
    if (!g_builders) {
      g_builders = module_source_globals("_tolvex_builders", kBuilders);
      g_array_type = PyDict_GetItemString(g_builders, "array");
      if (!g_array_type) panic("list builders without array");
    }
  }
}

}  // namespace tolvex::py
