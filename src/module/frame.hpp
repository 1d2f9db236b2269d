// The frame of every entry point: declaration, binding, conversion, body, result, errors.
//
// A bindings file declares each function once:
//
//   static Result my_impl(Array1<int32_t> indptr, std::uint64_t k, std::optional<std::uint64_t> n);
//   TOLVEX_FUNCTION(my_function, "indptr, k, n=None", "", my_impl);
//
// The parameter list text is the text signature; names, defaults, binding errors and the converter
// of each parameter (from the C++ parameter type) all derive from it.
#pragma once
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <cstring>
#include <vector>

#include <cxxabi.h>

#include "runtime/alloc.hpp"
#include "runtime/cancel.hpp"
#include "runtime/views.hpp"
#include "runtime/errors.hpp"

namespace tolvex::py {

// ---------------------------------------------------------------------------------------------
// Signatures and binding

struct Param {
  std::string name;
  std::optional<std::string> default_text;  // literal text of the default, if any ("None", "10", ...)
};

struct Signature {
  std::string display;  // "name()" or "Class.name()"
  std::vector<Param> params;
  std::size_t n_required = 0;
};

Signature parse_signature(const char* qualified_display, const char* params);

// Fills slots[i] (borrowed references, nullptr when not given) or throws the binding TypeError.
void bind(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, PyObject** slots);

// Raised inside the frame when a Python exception is already set.
struct PyErrSet {};

// Sets the Python exception for whatever the current C++ exception is (called inside catch(...)).
void set_python_error_from_current_exception() noexcept;

// The module's panic exception type (derived from BaseException).
PyObject* panic_exception_type();

// Name of the object's type ("list", "ndarray", ...).
std::string type_name(PyObject* obj);
[[noreturn]] void raise_not_instance(PyObject* obj, const char* expected);

// ---------------------------------------------------------------------------------------------
// Large lists, in results and arguments, built and read by the interpreter through flat buffers
// instead of object by object.
//
// On PyPy every object that C code creates gets a C-side twin linked to the interpreter's own object,
// which costs several times the object itself (a list of a million small lists of ints: about 2 s
// against 0.1 s); lists that the interpreter builds itself from an array hold plain values. On
// CPython building the objects directly is fastest, so there the callers keep doing that.
#if defined(PYPY_VERSION)
inline constexpr bool kListsFromBuffers = true;
#else
inline constexpr bool kListsFromBuffers = false;
#endif

// The element types that list_from_buffer takes.
template <class T>
inline constexpr bool kBufferElement =
    std::is_same_v<T, std::uint32_t> || std::is_same_v<T, std::int32_t> || std::is_same_v<T, std::uint64_t> ||
    std::is_same_v<T, std::int64_t> || std::is_same_v<T, float> || std::is_same_v<T, double>;
// Below this length a list is built directly: the builder's call costs more than it saves.
inline constexpr std::size_t kBufferListMin = 64;

// Makes the builders' namespace and the type of the buffers lent to them (on PyPy; nothing elsewhere).
void prepare_list_builders();

// list(int) of integer values, list(float) of float values.
template <class T>
PyObject* list_from_buffer(std::span<const T> values);
// list(list(int or float)) of the rows [offsets[i], offsets[i+1]) of items, for i in 0..offsets.size()-1.
template <class T>
PyObject* rows_from_buffer(std::span<const std::uint64_t> offsets, std::span<const T> items);
inline PyObject* rows_from_buffer(std::span<const std::uint64_t> offsets, std::span<const std::uint32_t> items) {
  return rows_from_buffer<std::uint32_t>(offsets, items);
}

// The reverse, for arguments: the values of an exact list or tuple of plain ints (and floats, for a
// float T), packed by the interpreter into a flat buffer. False, with out untouched, when o is
// anything else or a value does not fit T: the caller then converts element by element, which
// gives the same values and raises that path's errors.
template <class T>
bool values_to_buffer(PyObject* o, std::vector<T>& out);
// The same for an exact list or tuple of exact lists or tuples; row i is items[offsets[i], offsets[i+1]).
template <class T>
bool rows_to_buffer(PyObject* o, std::vector<std::size_t>& offsets, std::vector<T>& items);

[[noreturn]] void raise_pending();

// Owned reference guard used while results are built.
struct Ref {
  PyObject* p = nullptr;
  Ref() = default;
  explicit Ref(PyObject* q) : p(q) {
    if (!p) raise_pending();
  }
  Ref(Ref&& o) noexcept : p(o.p) { o.p = nullptr; }
  Ref& operator=(Ref&& o) noexcept {
    std::swap(p, o.p);
    return *this;
  }
  ~Ref() { Py_XDECREF(p); }
  PyObject* release() {
    PyObject* q = p;
    p = nullptr;
    return q;
  }
};

// ---------------------------------------------------------------------------------------------
// Converters. Arg<T>::convert(obj) -> T; Arg<T>::from_default(text) -> T for non-None defaults.

template <class T, class = void>
struct Arg;

std::uint64_t to_u64(PyObject* o);
std::int64_t to_i64(PyObject* o);
// As to_i64, but a value beyond 64 bits is the range error of a narrow type rather than the
// interpreter's own OverflowError (for a whole parameter of a narrow integer type).
std::int64_t to_i64_in_range(PyObject* o);
double to_f64(PyObject* o);
bool to_bool(PyObject* o);
std::string to_string(PyObject* o);
[[noreturn]] void raise_integral_range();

template <class T>
struct Arg<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>>> {
  static T convert(PyObject* o) {
    if constexpr (std::is_unsigned_v<T> && sizeof(T) == sizeof(std::uint64_t)) {
      return static_cast<T>(to_u64(o));
    } else if constexpr (std::is_unsigned_v<T>) {
      // narrower unsigned types go through a signed 64-bit value, so a negative value is out of
      // range like a too large one
      std::int64_t v = to_i64(o);
      if (v < 0 || static_cast<std::uint64_t>(v) > std::numeric_limits<T>::max()) raise_integral_range();
      return static_cast<T>(v);
    } else {
      return narrow(to_i64(o));
    }
  }
  // A parameter of a narrow type: any value outside it, however large, is the range error (the
  // elements of a sequence keep the interpreter's error beyond 64 bits).
  static T convert_whole(PyObject* o)
    requires(sizeof(T) < sizeof(std::uint64_t))
  {
    const std::int64_t v = to_i64_in_range(o);
    if constexpr (std::is_unsigned_v<T>) {
      if (v < 0 || static_cast<std::uint64_t>(v) > std::numeric_limits<T>::max()) raise_integral_range();
      return static_cast<T>(v);
    } else {
      return narrow(v);
    }
  }
  static T narrow(std::int64_t v) {
    if (v < std::numeric_limits<T>::min() || v > std::numeric_limits<T>::max()) raise_integral_range();
    return static_cast<T>(v);
  }
  static T from_default(std::string_view text) {
    if constexpr (std::is_unsigned_v<T>) return static_cast<T>(std::stoull(std::string(text)));
    else return static_cast<T>(std::stoll(std::string(text)));
  }
};

template <class T>
struct Arg<T, std::enable_if_t<std::is_floating_point_v<T>>> {
  static T convert(PyObject* o) { return static_cast<T>(to_f64(o)); }
  static T from_default(std::string_view text) { return static_cast<T>(std::stod(std::string(text))); }
};

template <>
struct Arg<bool> {
  static bool convert(PyObject* o) { return to_bool(o); }
  static bool from_default(std::string_view text) { return text == "True"; }
};

template <>
struct Arg<std::string> {
  static std::string convert(PyObject* o) { return to_string(o); }
  static std::string from_default(std::string_view text) {
    if (text.size() >= 2 && (text.front() == '"' || text.front() == '\'')) text = text.substr(1, text.size() - 2);
    return std::string(text);
  }
};

template <class T>
struct Arg<std::optional<T>> {
  // None and "not given" are handled by the frame before convert is called.
  static std::optional<T> convert(PyObject* o) { return Arg<T>::convert(o); }
  static std::optional<T> from_default(std::string_view text) {
    if (text == "None") return std::nullopt;
    if constexpr (requires { Arg<T>::from_default(text); }) return Arg<T>::from_default(text);
    else panic("parameter without a usable default");  // arrays default to None only
  }
};

// Sequences (not str): element by element.
struct SequenceItems {
  PyObject* fast = nullptr;  // owned
  explicit SequenceItems(PyObject* o);
  ~SequenceItems() { Py_XDECREF(fast); }
  SequenceItems(const SequenceItems&) = delete;
  SequenceItems& operator=(const SequenceItems&) = delete;
  Py_ssize_t size() const;
  PyObject* item(Py_ssize_t i) const;  // borrowed
};

// A 1-D NumPy array of native-order integers or floats, read in place: the fast path of sequence
// parameters. It only takes elements whose value the element-by-element path would give unchanged;
// at the first other element it gives up and that path runs from the start (and raises its error).
struct NumericArray {
  enum class Kind : std::uint8_t { Signed, Unsigned, Float };
  const char* data = nullptr;
  std::size_t n = 0;
  std::ptrdiff_t stride = 0;  // bytes
  Kind kind = Kind::Signed;
  std::size_t width = 0;  // bytes per element: 1, 2, 4 or 8 (floats 4 or 8)
};
bool numeric_array(PyObject* o, NumericArray& out);

// The elements [begin, end) of the array into out[begin, end) (sized by the caller); false at the first
// element that the element-by-element path would not give unchanged.
template <class T>
bool convert_numeric_range(const NumericArray& a, std::vector<T>& out, std::size_t begin, std::size_t end) {
  for (std::size_t i = begin; i < end; ++i) {
    const char* p = a.data + static_cast<std::ptrdiff_t>(i) * a.stride;
    if (a.kind == NumericArray::Kind::Float) {
      if constexpr (!std::is_floating_point_v<T>) {
        return false;  // no __index__ on a float
      } else if (a.width == 4) {
        float f;
        std::memcpy(&f, p, 4);
        out[i] = static_cast<T>(static_cast<double>(f));
      } else {
        double f;
        std::memcpy(&f, p, 8);
        out[i] = static_cast<T>(f);
      }
      continue;
    }
    bool neg = false;
    std::uint64_t mag = 0;  // the value when non-negative, else its two's complement bits
    if (a.kind == NumericArray::Kind::Signed) {
      std::int64_t v = 0;
      switch (a.width) {
        case 1: { std::int8_t x; std::memcpy(&x, p, 1); v = x; break; }
        case 2: { std::int16_t x; std::memcpy(&x, p, 2); v = x; break; }
        case 4: { std::int32_t x; std::memcpy(&x, p, 4); v = x; break; }
        default: { std::int64_t x; std::memcpy(&x, p, 8); v = x; break; }
      }
      neg = v < 0;
      mag = static_cast<std::uint64_t>(v);
    } else {
      switch (a.width) {
        case 1: { std::uint8_t x; std::memcpy(&x, p, 1); mag = x; break; }
        case 2: { std::uint16_t x; std::memcpy(&x, p, 2); mag = x; break; }
        case 4: { std::uint32_t x; std::memcpy(&x, p, 4); mag = x; break; }
        default: { std::uint64_t x; std::memcpy(&x, p, 8); mag = x; break; }
      }
    }
    if constexpr (std::is_floating_point_v<T>) {
      out[i] = neg ? static_cast<T>(static_cast<double>(static_cast<std::int64_t>(mag)))
                   : static_cast<T>(static_cast<double>(mag));
    } else if constexpr (std::is_unsigned_v<T>) {
      if (neg || mag > std::numeric_limits<T>::max()) return false;
      out[i] = static_cast<T>(mag);
    } else {
      if (neg ? static_cast<std::int64_t>(mag) < std::numeric_limits<T>::min()
              : mag > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
        return false;
      out[i] = static_cast<T>(static_cast<std::int64_t>(mag));
    }
  }
  return true;
}

// Elements read at a time between cancellation points: about a unit of a meter each.
inline constexpr std::size_t kNumericBlock = cancel::Meter::kUnits;
// Whether the array o still is what `a` describes (a signal handler that ran at a cancellation point
// may have resized it or replaced its buffer).
bool same_numeric_array(PyObject* o, const NumericArray& a);

// The whole array `a` read from o (numeric_array(o, a) was true; the caller holds o), in blocks with a
// cancellation point between them; false where an element would not come out unchanged, or where the
// array changed at a cancellation point (the element-by-element path then runs from the start).
template <class T>
bool convert_numeric(PyObject* o, const NumericArray& a, std::vector<T>& out) {
  out.resize(a.n);
  for (std::size_t b = 0; b < a.n; b += kNumericBlock) {
    if (b != 0) {
      cancel_point();
      if (!same_numeric_array(o, a)) return false;
    }
    if (!convert_numeric_range(a, out, b, std::min(a.n, b + kNumericBlock))) return false;
  }
  return true;
}

// What converting one Python object costs, in a meter's units (an object touched is tens of
// nanoseconds: a check comes every few milliseconds of such work).
inline constexpr std::size_t kObjectUnits = 16;

// Whether converting a T can reach a cancellation point (a sequence, not a plain number or string):
// the item it converts must then be held for the conversion, since code that runs at the check may
// drop it from its sequence.
template <class T>
inline constexpr bool kConvertPolls = !std::is_arithmetic_v<T> && !std::is_same_v<T, std::string>;

template <class T>
struct Arg<std::vector<T>> {
  static std::vector<T> convert(PyObject* o) {
    if constexpr (kListsFromBuffers && kBufferElement<T>) {
      std::vector<T> out;
      if (values_to_buffer(o, out)) return out;
    }
    if constexpr (std::is_arithmetic_v<T> && !std::is_same_v<T, bool>) {
      NumericArray a;
      if (numeric_array(o, a)) {
        std::vector<T> out;
        if (convert_numeric(o, a, out)) return out;
      }
    }
    SequenceItems seq(o);
    std::vector<T> out;
    out.reserve(static_cast<std::size_t>(seq.size()));
    // counted before each element, and the length read again after the check (code that ran there
    // may have changed the sequence, when it is the caller's own list)
    cancel::Meter meter;
    for (Py_ssize_t i = 0;; ++i) {
      meter.add(kObjectUnits);
      if (i >= seq.size()) break;
      if constexpr (kConvertPolls<T>) {
        PyObject* item = seq.item(i);
        Py_INCREF(item);
        Ref held(item);
        out.push_back(Arg<T>::convert(item));
      } else {
        out.push_back(Arg<T>::convert(seq.item(i)));
      }
    }
    return out;
  }
  static std::vector<T> from_default(std::string_view) { return {}; }
};

// NumPy arrays, borrowed read-only for the call.
enum class DType { U8, I32, I64, U32, U64, F32, F64 };
template <class T>
constexpr DType dtype_of() {
  if constexpr (std::is_same_v<T, std::uint8_t>) return DType::U8;
  else if constexpr (std::is_same_v<T, std::int32_t>) return DType::I32;
  else if constexpr (std::is_same_v<T, std::int64_t>) return DType::I64;
  else if constexpr (std::is_same_v<T, std::uint32_t>) return DType::U32;
  else if constexpr (std::is_same_v<T, std::uint64_t>) return DType::U64;
  else if constexpr (std::is_same_v<T, float>) return DType::F32;
  else if constexpr (std::is_same_v<T, double>) return DType::F64;
  else static_assert(sizeof(T) == 0, "unsupported array element type");
}

struct RawArray {
  const void* data = nullptr;
  int ndim = 0;
  std::array<std::size_t, 2> shape{0, 0};
  std::array<std::ptrdiff_t, 2> strides{0, 0};  // bytes
  bool contiguous = false;                      // C-contiguous and aligned
};
RawArray convert_array(PyObject* o, DType dtype, int ndim);

[[noreturn]] void raise_not_contiguous();

// A 1-D array argument. span() refuses a non-empty array that is not contiguous or aligned.
template <class T>
struct Array1 {
  RawArray raw;
  std::size_t size() const { return raw.shape[0]; }
  bool empty() const { return size() == 0; }
  void require_contiguous() const {
    if (!empty() && !raw.contiguous) raise_not_contiguous();
  }
  std::span<const T> span() const {
    require_contiguous();
    if (empty()) return {};
    return {static_cast<const T*>(raw.data), size()};
  }
};

// A 2-D array argument (row-major). view() refuses a non-empty array that is not C-contiguous/aligned.
template <class T>
struct Array2 {
  RawArray raw;
  std::size_t rows() const { return raw.shape[0]; }
  std::size_t cols() const { return raw.shape[1]; }
  bool empty() const { return rows() == 0 || cols() == 0; }
  void require_contiguous() const {
    if (!empty() && !raw.contiguous) raise_not_contiguous();
  }
  std::span<const T> span() const {
    require_contiguous();
    if (empty()) return {};
    return {static_cast<const T*>(raw.data), rows() * cols()};
  }
};

template <class T>
struct Arg<Array1<T>> {
  static Array1<T> convert(PyObject* o) { return Array1<T>{convert_array(o, dtype_of<T>(), 1)}; }
};
template <class T>
struct Arg<Array2<T>> {
  static Array2<T> convert(PyObject* o) { return Array2<T>{convert_array(o, dtype_of<T>(), 2)}; }
};

// `data` of the dense itemset miners (2-D uint8; bool and int8 arrays are refused).
template <>
struct Arg<DenseTransactions> {
  static DenseTransactions convert(PyObject* o) {
    RawArray r = convert_array(o, DType::U8, 2);
    DenseTransactions d;
    d.data = static_cast<const std::uint8_t*>(r.data);
    d.rows = r.shape[0];
    d.cols = r.shape[1];
    d.row_stride = r.strides[0];
    d.col_stride = r.strides[1];
    return d;
  }
};

// Any Python object, passed through (borrowed).
struct Object {
  PyObject* obj;
};
template <>
struct Arg<Object> {
  static Object convert(PyObject* o) { return Object{o}; }
};

// ---------------------------------------------------------------------------------------------
// Results

// A NumPy array that takes over the vector's buffer without copying.
template <class T>
struct NdArray {
  std::vector<T> data;
  int ndim = 1;
  std::array<std::size_t, 2> shape{0, 0};
};
template <class T>
NdArray<T> ndarray(std::vector<T>&& v) {
  NdArray<T> a;
  a.shape[0] = v.size();
  a.data = std::move(v);
  return a;
}
// 2-D row-major; the buffer must hold rows * cols elements (else RuntimeError).
template <class T>
NdArray<T> ndarray2(std::vector<T>&& v, std::size_t rows, std::size_t cols) {
  NdArray<T> a;
  a.ndim = 2;
  a.shape = {rows, cols};
  a.data = std::move(v);
  return a;
}

struct None {};

// Tells PyPy's collector of `bytes` of native memory that an object it now holds keeps alive: it sees
// only the object's own few bytes, and frees such objects at its major collections, which come by
// what it counts (nothing on CPython, which frees them by reference counting).
void tell_collector(std::size_t bytes) noexcept;
// Those bytes are free again: the object that held them was freed (PyPy counts what the interpreter's
// objects hold of the module's memory, see AfterRefusal; nothing elsewhere).
void collector_freed(std::size_t bytes) noexcept;

PyObject* new_ndarray(void* owner, void (*free_owner)(void*), void* data, DType dtype, int ndim,
                      const std::array<std::size_t, 2>& shape, std::size_t len);
PyObject* py_u64(std::uint64_t v);
PyObject* py_i64(std::int64_t v);
PyObject* py_f64(double v);
PyObject* py_str(const std::string& s);
PyObject* py_none();
PyObject* py_bool(bool b);
PyObject* new_list(std::size_t n);
void list_set(PyObject* list, std::size_t i, PyObject* item);  // steals item
PyObject* new_tuple(std::size_t n);
void tuple_set(PyObject* tuple, std::size_t i, PyObject* item);  // steals item


// A new list of n slots filled in order, item by item, with the work counted (a cancellation point
// now and then between items). Code that runs at a check must not meet a list with empty slots
// (CPython's collector hands the objects it tracks to any caller of gc.get_objects()), so on CPython the
// list is left out of the collector's view until it is full (its items are whole objects, tracked as
// usual). The builder of a large result of many lists shares one meter across them, per thread.
class FillingList {
 public:
  explicit FillingList(std::size_t n);
  ~FillingList();
  FillingList(const FillingList&) = delete;
  FillingList& operator=(const FillingList&) = delete;
  // Steals item (nullptr: the pending Python error is raised).
  void set(std::size_t i, PyObject* item);
  // The full list.
  PyObject* release();
  PyObject* get() const { return list_; }

 private:
  PyObject* list_;
  bool untracked_ = false;
};
// The meter of the objects that result building makes on this thread.
cancel::Meter& result_meter() noexcept;

template <class T>
PyObject* to_python(T&& v);

namespace detail {
template <class T>
struct is_vector : std::false_type {};
template <class T, class A>
struct is_vector<std::vector<T, A>> : std::true_type {};
template <class T>
struct is_tuple : std::false_type {};
template <class... T>
struct is_tuple<std::tuple<T...>> : std::true_type {};
template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};
template <class T>
struct is_ndarray : std::false_type {};
template <class T>
struct is_ndarray<NdArray<T>> : std::true_type {};
}  // namespace detail

template <class T>
PyObject* to_python(T&& v) {
  using U = std::decay_t<T>;
  if constexpr (std::is_same_v<U, PyObject*>) {
    if (!v) raise_pending();
    return v;
  } else if constexpr (std::is_same_v<U, Ref>) {
    return v.release();
  } else if constexpr (std::is_same_v<U, None>) {
    return py_none();
  } else if constexpr (std::is_same_v<U, bool>) {
    return py_bool(v);
  } else if constexpr (std::is_integral_v<U> && std::is_unsigned_v<U>) {
    return py_u64(static_cast<std::uint64_t>(v));
  } else if constexpr (std::is_integral_v<U>) {
    return py_i64(static_cast<std::int64_t>(v));
  } else if constexpr (std::is_floating_point_v<U>) {
    return py_f64(static_cast<double>(v));
  } else if constexpr (std::is_same_v<U, std::string>) {
    return py_str(v);
  } else if constexpr (detail::is_optional<U>::value) {
    if (!v) return py_none();
    return to_python(std::move(*v));
  } else if constexpr (detail::is_ndarray<U>::value) {
    using E = typename decltype(v.data)::value_type;
    std::size_t len = v.data.size();
    auto* owner = new std::vector<E>(std::move(v.data));
    void (*free_owner)(void*) = [](void* p) { delete static_cast<std::vector<E>*>(p); };
    if (owner->capacity() >= alloc::kOwnSegment / sizeof(E) && !cancel::on_main_thread()) {
      // the array may outlive the thread that called (the main thread lives as long as the process:
      // a collection there would only hand back the pages its next call faults in again)
      free_owner = [](void* p) {
        delete static_cast<std::vector<E>*>(p);
        alloc::release_abandoned();
      };
    }
    return new_ndarray(owner, free_owner, owner->data(), dtype_of<E>(), v.ndim, v.shape, len);
  } else if constexpr (detail::is_vector<U>::value) {
    if constexpr (kListsFromBuffers && detail::is_vector<typename U::value_type>::value) {
      using E = typename U::value_type::value_type;
      if constexpr (kBufferElement<E>) {
        if (v.size() >= kBufferListMin) {  // rows of numbers: one flat buffer
          std::vector<std::uint64_t> offsets{0};
          std::vector<E> items;
          offsets.reserve(v.size() + 1);
          cancel::Meter meter;
          for (const auto& row : v) {
            meter.add(row.size() + 1);
            items.insert(items.end(), row.begin(), row.end());
            offsets.push_back(items.size());
          }
          PyObject* rows = rows_from_buffer(std::span<const std::uint64_t>(offsets), std::span<const E>(items));
          if (!rows) raise_pending();
          return rows;
        }
      }
    }
    if constexpr (kListsFromBuffers && kBufferElement<typename U::value_type>) {
      if (v.size() >= kBufferListMin) {
        using E = typename U::value_type;
        PyObject* list = list_from_buffer(std::span<const E>(v.data(), v.size()));
        if (!list) raise_pending();
        return list;
      }
    }
    FillingList list(v.size());
    for (std::size_t i = 0; i < v.size(); ++i) list.set(i, to_python(std::move(v[i])));
    return list.release();
  } else if constexpr (detail::is_tuple<U>::value) {
    // the items first (their making may reach a cancellation point), then the tuple at once
    constexpr std::size_t n = std::tuple_size_v<U>;
    std::array<Ref, n> items;
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      ((items[I] = Ref(to_python(std::move(std::get<I>(v))))), ...);
    }(std::make_index_sequence<n>{});
    Ref tup(new_tuple(n));
    for (std::size_t i = 0; i < n; ++i) tuple_set(tup.p, i, items[i].release());
    return tup.release();
  } else {
    static_assert(sizeof(U) == 0, "no Python conversion for this result type");
  }
}

// A call's result that is a tuple, on PyPy. A tuple made in C keeps references to its items in its
// C-side twin, and the garbage collector keeps alive, through every minor collection, each object
// whose twin another C object refers to: a thread looping on a short call that returns two arrays kept
// every pair until a major collection, and the collections took seconds, with every thread stopped.
// So on PyPy such a call returns its items through an iterator that hands each one over (and drops
// its own reference), and the module's attribute is a Python function that makes the tuple from it.
#if defined(PYPY_VERSION)
inline constexpr bool kTupleResultsAsItems = true;
#else
inline constexpr bool kTupleResultsAsItems = false;
#endif
inline constexpr std::size_t kMaxResultItems = 8;
// An empty iterator of items, and the setting of its slot i (in order from 0, each once; steals item).
PyObject* new_result_items();
void result_items_set(PyObject* items, std::size_t i, PyObject* item);

// A heap type of the module's own, made from its slots (a new reference; `name` must live as long as
// the type, as a literal does), and the last step of its objects' deallocation.
PyObject* new_heap_type(const char* name, std::size_t basicsize, PyType_Slot* slots);
void free_heap_object(PyObject* self);

// The globals of a module run from `source` (borrowed: the module lives as long as the process).
PyObject* module_source_globals(const char* name, const char* source);
// The Python function that stands for `entry` (a method of `cls`, or a module function when cls is
// nullptr) when its result comes as items: a new reference.
PyObject* tuple_result_wrapper(PyObject* entry, PyObject* cls);

// What a call returns for its result v: to_python(v), or for a tuple on PyPy the iterator above.
template <class T>
PyObject* to_python_result(T&& v) {
  using U = std::decay_t<T>;
  if constexpr (kTupleResultsAsItems && detail::is_tuple<U>::value) {
    constexpr std::size_t n = std::tuple_size_v<U>;
    static_assert(n <= kMaxResultItems, "too many items in a tuple result");
    Ref items(new_result_items());
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      (result_items_set(items.p, I, to_python(std::move(std::get<I>(v)))), ...);
    }(std::make_index_sequence<n>{});
    return items.release();
  } else {
    return to_python(std::forward<T>(v));
  }
}

// ---------------------------------------------------------------------------------------------
// The interpreter lock

// Prepares signal_raised (when the module loads); false with the Python exception set.
bool prepare_signal_check();

// Makes, when the module loads, every object that calls share: the panic exception type, and on PyPy
// the type of result items, the result wrappers', the list builders' and the refusals' collection's namespaces, and what tells
// whether other threads exist. None is made on a first call: its making runs interpreter code, where
// PyPy may hand the lock to another thread, which would then wait for the making (a C++ one-time
// initialisation) while holding the lock, and both threads wait for good. Throws with the Python
// error set.
void prepare_module_objects();

// Runs the interpreter's pending signal handlers (the lock held); true when one raised, with its
// exception set. Only the main thread runs them: elsewhere this returns false at once.
bool signal_raised() noexcept;

namespace detail {
#if defined(PYPY_VERSION)
// When the calling thread's turn with the interpreter lock is over (see take_turn); 0 before its first call.
extern constinit thread_local std::int64_t t_turn_ends_ns;
void end_turn() noexcept;
// The thread has just taken the lock back after giving it up: its turn starts again.
void restart_turn() noexcept;
// Finds what tells end_turn whether other threads exist (when the module loads).
void prepare_thread_count();
#endif

// The polls of a stoppable call on the main thread: the signal handlers, with the lock held for the
// check (taken back for it when the call released it; `state` is the caller's PyThreadState*).
bool poll_released(void* state) noexcept;
bool poll_held(void*) noexcept;

// Runs f as a stoppable call on the calling thread; relock() takes back what the call gave up (the
// lock). When a poll reports a raised signal handler, f is stopped at its next cancellation point and
// the handler's exception (KeyboardInterrupt for Ctrl-C) is raised in place of the result.
template <class F, class Relock>
auto run_stoppable(F& f, cancel::Call& call, Relock& relock) -> decltype(f()) {
  try {
    if constexpr (std::is_void_v<decltype(f())>) {
      f();
      relock();
      if (call.stopped()) throw PyErrSet{};
    } else {
      auto out = f();
      relock();
      if (call.stopped()) throw PyErrSet{};
      return out;
    }
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (const PyErrSet&) {
    throw;
  } catch (...) {
    relock();
    if (call.stopped()) throw PyErrSet{};
    throw;
  }
}
}  // namespace detail

// Called as every entry point begins, with the lock held. PyPy hands its lock to a waiting thread
// only once the holder has run a number of bytecodes (sys.getcheckinterval()), or after a minor
// collection of its garbage collector, and the time spent in a call of C code that keeps the lock
// counts for neither: a thread looping on short calls of the module runs few bytecodes and allocates
// little for its time, and kept the lock for seconds while other threads waited (a thread that sends a
// signal, the main thread's check for one; seen with PyPy's nursery of 240 MiB, half the cache size
// that some virtual machines report, and for tenths of a second with one of 4 MiB). Giving the lock up and taking it
// back at once hands it to nobody: a waiting thread looks at it only every 0.1 ms. So on PyPy, once
// the calling thread has held the lock for its turn (a few milliseconds, CPython's switch interval;
// longer while nobody took it at the last turns) since it last gave it up in the module, and other
// Python threads exist, the call first gives the lock up for a moment. On CPython, which hands the
// lock over on a waiting thread's request, this is nothing.
inline void take_turn() noexcept {
#if defined(PYPY_VERSION)
  if (cancel::detail::coarse_now_ns() >= detail::t_turn_ends_ns) [[unlikely]]
    detail::end_turn();
#endif
}

// Runs f on the calling thread with the interpreter lock released; f must not touch Python objects.
// Ctrl-C (any signal whose handler raises) stops f at its next cancellation point and raises the
// handler's exception. A thread other than the main one that ends such a call while the interpreter
// is exiting never takes the lock back: it parks for good (the module stops those calls at exit).
template <class F>
auto allow_threads(F&& f) -> decltype(f()) {
  PyThreadState* st = nullptr;
  cancel::Call call(&detail::poll_released, &st, true);
  st = PyEval_SaveThread();
  bool locked = false;
  auto relock = [&] {
    if (locked) return;
    call.resume_or_park();
    PyEval_RestoreThread(st);
    locked = true;
    call.resumed();
#if defined(PYPY_VERSION)
    detail::restart_turn();
#endif
  };
  return detail::run_stoppable(f, call, relock);
}

// Runs f while the calling thread keeps the interpreter lock, stoppable like allow_threads: for
// long work that must stay exclusive to the call (f must not touch Python objects either).
template <class F>
auto interruptible(F&& f) -> decltype(f()) {
  cancel::Call call(&detail::poll_held, nullptr, false);
  auto relock = [] {};
  return detail::run_stoppable(f, call, relock);
}

// ---------------------------------------------------------------------------------------------
// A call refused for want of memory, on PyPy
//
// PyPy frees an array or an instance of the module that the program dropped at its next major
// collection, which comes by what the interpreter allocates; a refused call allocates nothing, so a
// program that catches MemoryError, drops what it holds and asks again kept being refused (the memory
// of what it dropped still counted against the room) until something else ran a collection. So a call
// that ends in MemoryError where the interpreter's objects hold the module's memory runs a collection
// (gc.collect) on its calling thread with the interpreter lock held, once its own frames are gone
// (nothing of the call is held then, no lock of its own), and where that gave back some of the
// module's memory, the call runs once more: a request that fits once the dropped objects are freed is
// let through. A call whose refusal stands then raises its MemoryError as before.
//
// A collection costs tens of milliseconds (every thread stopped), so it is run only where it may end
// the refusal, and paced: never where the interpreter holds less than a megabyte of the module's
// memory; at most three back to back (the program may drop what it holds when a refusal reaches it
// and ask again at once: the refusal before the drop collected for nothing, the one after it must
// collect), and then one for each four times a collection's length that passes, so that collections
// take a fifth of the time at most while requests keep being refused. One thread collects at a time;
// a call that started before another thread's collection gave memory back runs once more without
// collecting. An exclusive method is not run again (it may have changed its instance before it was
// refused): it collects, so that the next call finds the memory. CPython frees what is dropped at
// once: nothing of this runs there.
#if defined(PYPY_VERSION)
inline constexpr bool kCollectOnRefusal = true;
#else
inline constexpr bool kCollectOnRefusal = false;
#endif

class AfterRefusal {
 public:
  AfterRefusal() noexcept;
  // Called with the call's error set: true (the error cleared) when the call should run once more.
  // `may_repeat`: running the call again changes nothing it did the first time.
  bool retry(bool may_repeat) noexcept {
    if constexpr (!kCollectOnRefusal) return false;
    if (tried_) return false;
    tried_ = true;
    return retry_after_collection(may_repeat);
  }

 private:
  bool retry_after_collection(bool may_repeat) noexcept;
  std::uint64_t epoch_ = 0;  // the collections that gave memory back, when the call started
  bool tried_ = false;
};
#if !defined(PYPY_VERSION)
inline AfterRefusal::AfterRefusal() noexcept = default;
inline bool AfterRefusal::retry_after_collection(bool) noexcept { return false; }
#endif

// ---------------------------------------------------------------------------------------------
// Calling an implementation

// Runs a whole entry point, from the binding of its arguments to its finished result (a new
// reference, nullptr never), as a stoppable call on the calling thread that keeps the interpreter
// lock: the frame's conversions and whatever runs on the calling thread outside an inner
// allow_threads/interruptible (which take over the thread's token and poll for their scope) stop at
// their next cancellation point, with the handler's exception. The checks run signal handlers, that is
// any Python code: what f holds across one is owned, a length read before it is read again after, and
// no C++ lock is held there.
template <class F>
PyObject* run_entry(F&& f) {
  cancel::Call call(&detail::poll_held, nullptr, false);
  // owned, so that a result whose call was stopped all the same (a wait noticed the stop and the
  // work ended) is dropped
  auto owned = [&] { return Ref(f()); };
  auto relock = [] {};
  return detail::run_stoppable(owned, call, relock).release();
}


[[noreturn]] void rethrow_conversion_error(const std::string& param_name);

template <class T>
T convert_param(const Param& p, PyObject* slot) {
  try {
    if constexpr (detail::is_optional<T>::value) {
      if (slot == nullptr || slot == Py_None) {
        if (slot == nullptr && p.default_text && *p.default_text != "None") return Arg<T>::from_default(*p.default_text);
        return std::nullopt;
      }
    } else {
      if (slot == nullptr) {
        if constexpr (requires { Arg<T>::from_default(std::string_view{}); }) {
          return Arg<T>::from_default(*p.default_text);
        } else {
          panic("parameter without a usable default");
        }
      }
    }
    if constexpr (requires { Arg<T>::convert_whole(slot); }) return Arg<T>::convert_whole(slot);
    else return Arg<T>::convert(slot);
  } catch (...) {
    rethrow_conversion_error(p.name);
  }
}

template <class F>
struct fn_traits;
template <class R, class... A>
struct fn_traits<R (*)(A...)> {
  using ret = R;
  using args = std::tuple<std::decay_t<A>...>;
  static constexpr std::size_t arity = sizeof...(A);
};

// Whether the entry point of implementation Fn (a function, or a method taking its record first)
// returns an iterator of items in place of a tuple.
template <auto Fn>
inline constexpr bool kReturnsItems =
    kTupleResultsAsItems && detail::is_tuple<std::decay_t<typename fn_traits<decltype(Fn)>::ret>>::value;

// Converts slots[offset..] into the implementation's parameter types, in order.
template <class Tuple, std::size_t... I>
Tuple convert_all(const Signature& sig, PyObject** slots, std::index_sequence<I...>) {
  // braced initialisation evaluates left to right: conversions run in parameter order
  return Tuple{convert_param<std::tuple_element_t<I, Tuple>>(sig.params[I], slots[I])...};
}

template <auto Fn>
PyObject* invoke(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  using traits = fn_traits<decltype(Fn)>;
  using Tuple = typename traits::args;
  alloc::note_call();
  take_turn();
  for (AfterRefusal refused;;) {
    try {
      return run_entry([&]() -> PyObject* {
        std::array<PyObject*, traits::arity + 1> slots{};
        bind(sig, args, nargs, kwnames, slots.data());
        Tuple converted = convert_all<Tuple>(sig, slots.data(), std::make_index_sequence<traits::arity>{});
        if constexpr (std::is_void_v<typename traits::ret>) {
          std::apply(Fn, std::move(converted));
          return py_none();
        } else {
          return to_python_result(std::apply(Fn, std::move(converted)));
        }
      });
    } catch (abi::__forced_unwind&) {
      throw;
    } catch (...) {
      set_python_error_from_current_exception();
    }
    if (!refused.retry(true)) return nullptr;
  }
}

// ---------------------------------------------------------------------------------------------
// Registration: each bindings file registers its declarations; the module adds them in the
// fixed order of module.cpp.

struct FunctionDecl {
  const char* name;
  PyMethodDef* def;
};
void register_function(const char* name, const char* params, const char* paragraph, PyCFunction entry,
                       bool tuple_result);
PyMethodDef* find_function(const char* name);
// Whether the function returns its tuple through an iterator of items (see kTupleResultsAsItems).
bool returns_items(const char* name);

struct Registrar {
  Registrar(const char* name, const char* params, const char* paragraph, PyCFunction entry, bool tuple_result) {
    register_function(name, params, paragraph, entry, tuple_result);
  }
};

}  // namespace tolvex::py

#define TOLVEX_FUNCTION(NAME, PARAMS, PARAGRAPH, IMPL)                                                     \
  namespace {                                                                                              \
  PyObject* NAME##_entry(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {          \
    static const ::tolvex::py::Signature sig = ::tolvex::py::parse_signature(#NAME "()", PARAMS);          \
    return ::tolvex::py::invoke<&IMPL>(sig, args, nargs, kwnames);                                         \
  }                                                                                                        \
  const ::tolvex::py::Registrar NAME##_registrar(#NAME, PARAMS, PARAGRAPH,                                 \
                                                 reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>( \
                                                     &NAME##_entry)),                                      \
                                                 ::tolvex::py::kReturnsItems<&IMPL>);                      \
  }
