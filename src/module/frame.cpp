// Non-template parts of the frame: binding, conversions, NumPy arrays, error mapping, registry.
#include "module/frame.hpp"

#include <algorithm>
#include <atomic>
#include <ctime>
#include <deque>
#include <map>
#include <set>
#include <mutex>
#include <new>
#include <stdexcept>

#include "module/numpy_api.hpp"
#include "runtime/pool.hpp"

namespace tolvex::py {

// ---------------------------------------------------------------------------------------------
// Errors

namespace {
PyObject* g_panic_type = nullptr;

PyObject* exc_type(ErrKind k) {
  switch (k) {
    case ErrKind::Type: return PyExc_TypeError;
    case ErrKind::Value: return PyExc_ValueError;
    case ErrKind::Key: return PyExc_KeyError;
    case ErrKind::Runtime: return PyExc_RuntimeError;
    case ErrKind::Overflow: return PyExc_OverflowError;
    case ErrKind::Memory: return PyExc_MemoryError;
    case ErrKind::Index: return PyExc_IndexError;
    case ErrKind::Attribute: return PyExc_AttributeError;
  }
  return PyExc_RuntimeError;
}
}  // namespace

PyObject* panic_exception_type() {
  if (!g_panic_type) {  // made when the module loads (prepare_module_objects)
    g_panic_type = PyErr_NewExceptionWithDoc("_tolvex.PanicException",
                                             "The exception raised when an internal check of _tolvex fails.",
                                             PyExc_BaseException, nullptr);
  }
  return g_panic_type;
}

void raise_pending() {
  if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "error return without exception set");
  throw PyErrSet{};
}

void set_python_error_from_current_exception() noexcept {
  try {
    throw;
  } catch (const PyErrSet&) {
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "error return without exception set");
  } catch (const PyError& e) {
    if (e.kind == ErrKind::Key) {
      PyObject* s = PyUnicode_FromStringAndSize(e.message.data(), static_cast<Py_ssize_t>(e.message.size()));
      if (s) {
        PyErr_SetObject(PyExc_KeyError, s);
        Py_DECREF(s);
      }
    } else {
      PyErr_SetString(exc_type(e.kind), e.message.c_str());
    }
  } catch (const Panic& p) {
    PyObject* t = panic_exception_type();
    if (t) PyErr_SetString(t, p.message.c_str());
  } catch (const Interrupted&) {
    // stopped without a raised handler at hand (the frame normally raises the handler's exception)
    if (!PyErr_Occurred()) PyErr_SetNone(PyExc_KeyboardInterrupt);
  } catch (const pool::Cancelled&) {
    PyObject* t = panic_exception_type();
    if (t) PyErr_SetString(t, "a parallel loop was cancelled");
  } catch (const AllocationFailure& e) {
    PyErr_SetString(PyExc_MemoryError, e.what());
  } catch (const std::bad_alloc&) {
    PyErr_SetString(PyExc_MemoryError, "memory allocation failed");
  } catch (const std::length_error&) {
    // a container asked for more elements than it can describe
    PyObject* t = panic_exception_type();
    if (t) PyErr_SetString(t, "capacity overflow");
  } catch (const std::exception& e) {
    PyObject* t = panic_exception_type();
    if (t) PyErr_SetString(t, e.what());
  } catch (...) {
    PyObject* t = panic_exception_type();
    if (t) PyErr_SetString(t, "unknown failure");
  }
}

namespace {
#ifdef PYPY_VERSION
// PyPy's PyErr_CheckSignals does nothing. PyPy runs the signal handlers at the periodic check of its
// interpreter loop, which a thread running bytecode makes when it finds a counter below zero: the
// counter is shared by all threads, counts their bytecodes down, and is set below zero by PyPy's C
// signal handler. With other threads running, that check can miss a signal for minutes: a thread
// other than the main one that finds the counter first only notes the signal for the main thread,
// and the handler's write to the counter is lost when a thread running bytecode writes its count back
// at that moment; the signal then waits for the counter to run down, and threads that spend their
// time in calls run few bytecodes (seen: about 1 stop in 100 took 10-180 s beside two threads looping
// on long calls, while this check ran every 50 ms). signal.pthread_sigmask looks at the pending
// signals itself, whatever the counter says, and runs their handlers (as on CPython, after changing
// the mask), also for a signal another thread noted: called with SIG_BLOCK and no signals, it changes
// nothing else. Found when the module loads (prepare_signal_check).
PyObject* g_sigmask = nullptr;       // signal.pthread_sigmask, kept for the life of the process
PyObject* g_sigmask_args = nullptr;  // (signal.SIG_BLOCK, ())
#endif
}  // namespace

bool prepare_signal_check() {
#ifdef PYPY_VERSION
  if (g_sigmask) return true;
  PyObject* signal = PyImport_ImportModule("signal");
  if (!signal) return false;
  PyObject* sigmask = PyObject_GetAttrString(signal, "pthread_sigmask");
  PyObject* block = sigmask ? PyObject_GetAttrString(signal, "SIG_BLOCK") : nullptr;
  PyObject* empty = block ? PyTuple_New(0) : nullptr;
  PyObject* args = empty ? PyTuple_Pack(2, block, empty) : nullptr;
  Py_XDECREF(empty);
  Py_XDECREF(block);
  Py_DECREF(signal);
  if (!args) {
    Py_XDECREF(sigmask);
    return false;
  }
  g_sigmask = sigmask;
  g_sigmask_args = args;
  return true;
#else
  return true;
#endif
}

bool signal_raised() noexcept {
  // the handlers run on the main thread only; elsewhere the check would find nothing
  if (!cancel::on_main_thread()) return false;
  if (PyErr_CheckSignals() != 0) return true;
#ifdef PYPY_VERSION
  if (g_sigmask) {
    PyObject* r = PyObject_Call(g_sigmask, g_sigmask_args, nullptr);
    if (!r) return true;
    Py_DECREF(r);
  }
#endif
  return false;
}

namespace detail {
bool poll_released(void* state) noexcept {
  auto* st = static_cast<PyThreadState**>(state);
  PyEval_RestoreThread(*st);
  const bool raised = signal_raised();
  *st = PyEval_SaveThread();
  return raised;
}

bool poll_held(void*) noexcept { return signal_raised(); }

#ifdef PYPY_VERSION
constinit thread_local std::int64_t t_turn_ends_ns = 0;

namespace {
// A turn: CPython's switch interval at first; doubled, up to the longest, at each turn after which
// nobody took the lock, back to the first when somebody did (so a thread alone pays for a pause
// about once in kLongestTurn).
constexpr std::int64_t kTurnNs = 5'000'000;
constexpr std::int64_t kLongestTurnNs = 40'000'000;
// How long the lock is given up for: a waiting thread looks at it every 0.1 ms (and wakes up a
// little later than it asked to).
constexpr long kPauseNs = 200'000;
// Taking the lock back took longer than this: another thread had taken it meanwhile.
constexpr std::int64_t kTakenNs = 50'000;
thread_local std::int64_t t_turn_ns = kTurnNs;

// _thread._count and sys._current_frames, kept for the life of the process (prepare_thread_count).
PyObject* g_thread_count = nullptr;
PyObject* g_current_frames = nullptr;

// The result of f() (a builtin: no interpreter code runs, no signal handler), nullptr where it failed,
// with any error it set cleared and one set before kept.
PyObject* call_quietly(PyObject* f) noexcept {
  PyObject *t, *v, *tb;
  PyErr_Fetch(&t, &v, &tb);
  PyObject* r = f ? PyObject_CallObject(f, nullptr) : nullptr;
  PyErr_Clear();
  PyErr_Restore(t, v, tb);
  return r;
}

// Whether threads of the interpreter other than the calling one exist, however they were started.
// _thread._count() counts the threads started through _thread (the threading module's among them,
// and the calling thread where it is one: then the thread that started it is another); sys.
// _current_frames() also sees those that native code started and that took the lock for themselves,
// but it makes every other thread's compiled code leave the frame it is in, so it is asked only when
// the count finds no thread (where there are none, or only such threads). Not decided by whether the
// calling thread is the process's first: an interpreter embedded in a program may run on another
// thread, alone (it paused at every turn there, for nobody).
bool other_python_threads() noexcept {
  PyObject* count = call_quietly(g_thread_count);
  if (!count) return true;  // cannot tell
  const bool started = !PyLong_CheckExact(count) || PyObject_IsTrue(count) != 0;  // an int's truth cannot fail
  Py_DECREF(count);
  if (started) return true;
  PyObject* frames = call_quietly(g_current_frames);
  if (!frames) return true;
  const bool others = !PyDict_Check(frames) || PyDict_Size(frames) > 1;
  Py_DECREF(frames);
  return others;
}
}  // namespace

void prepare_thread_count() {
  if (g_current_frames) return;
  Ref thread(PyImport_ImportModule("_thread"));
  Ref count(PyObject_GetAttrString(thread.p, "_count"));
  Ref sys(PyImport_ImportModule("sys"));
  Ref frames(PyObject_GetAttrString(sys.p, "_current_frames"));
  g_thread_count = count.release();
  g_current_frames = frames.release();
}

void restart_turn() noexcept { t_turn_ends_ns = cancel::detail::coarse_now_ns() + t_turn_ns; }

void end_turn() noexcept {
  if (t_turn_ends_ns == 0 || !other_python_threads()) {
    t_turn_ns = kTurnNs;
    restart_turn();
    return;
  }
  std::int64_t paused = 0;
  // as any call that gives up the lock: at exit a thread other than the main one parks instead of
  // taking it back
  allow_threads([&] {
    const timespec pause{0, kPauseNs};
    nanosleep(&pause, nullptr);
    paused = cancel::detail::now_ns();
  });
  const bool taken = cancel::detail::now_ns() - paused > kTakenNs;
  t_turn_ns = taken ? kTurnNs : std::min(2 * t_turn_ns, kLongestTurnNs);
  restart_turn();
}
#endif
}  // namespace detail

std::string type_name(PyObject* obj) {
  PyObject* name = PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(obj)), "__name__");
  std::string out = "?";
  if (name && PyUnicode_Check(name)) {
    const char* s = PyUnicode_AsUTF8(name);
    if (s) out = s;
  }
  Py_XDECREF(name);
  PyErr_Clear();
  return out;
}

void raise_not_instance(PyObject* obj, const char* expected) {
  raise_type_error(str_cat("'", type_name(obj), "' object is not an instance of '", expected, "'"));
}

void raise_not_contiguous() { raise_type_error("The given array is not contiguous or is misaligned."); }

void rethrow_conversion_error(const std::string& param_name) {
  try {
    throw;
  } catch (const PyError& e) {
    if (e.kind != ErrKind::Type) throw;
    // cause: the underlying TypeError
    PyObject* cause = PyObject_CallFunction(PyExc_TypeError, "s", e.message.c_str());
    std::string msg = str_cat("argument '", param_name, "': ", e.message);
    PyErr_SetString(PyExc_TypeError, msg.c_str());
    if (cause) {
      PyObject *t, *v, *tb;
      PyErr_Fetch(&t, &v, &tb);
      PyErr_NormalizeException(&t, &v, &tb);
      if (v) PyException_SetCause(v, cause);  // steals cause
      else Py_DECREF(cause);
      PyErr_Restore(t, v, tb);
    }
    throw PyErrSet{};
  } catch (const PyErrSet&) {
    if (!PyErr_Occurred() || !PyErr_ExceptionMatches(PyExc_TypeError)) throw;
    PyObject *t, *v, *tb;
    PyErr_Fetch(&t, &v, &tb);
    PyErr_NormalizeException(&t, &v, &tb);
    if (t != PyExc_TypeError) {  // exactly TypeError only
      PyErr_Restore(t, v, tb);
      throw;
    }
    PyObject* s = v ? PyObject_Str(v) : nullptr;
    std::string inner = (s && PyUnicode_Check(s)) ? PyUnicode_AsUTF8(s) : "";
    Py_XDECREF(s);
    std::string msg = str_cat("argument '", param_name, "': ", inner);
    PyObject* nv = PyObject_CallFunction(PyExc_TypeError, "s", msg.c_str());
    if (nv && v) {
      if (tb) PyException_SetTraceback(v, tb);
      PyException_SetCause(nv, v);  // steals v
      v = nullptr;
    }
    Py_XDECREF(t);
    Py_XDECREF(v);
    Py_XDECREF(tb);
    if (nv) {
      PyErr_SetObject(PyExc_TypeError, nv);
      Py_DECREF(nv);
    }
    throw PyErrSet{};
  }
}

// ---------------------------------------------------------------------------------------------
// Signatures and binding

Signature parse_signature(const char* display, const char* params) {
  Signature sig;
  sig.display = display;
  std::string_view s(params);
  while (!s.empty()) {
    std::size_t comma = s.find(',');
    std::string_view item = s.substr(0, comma);
    while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
    while (!item.empty() && item.back() == ' ') item.remove_suffix(1);
    if (!item.empty() && item != "$self") {
      Param p;
      std::size_t eq = item.find('=');
      if (eq == std::string_view::npos) {
        p.name = std::string(item);
      } else {
        p.name = std::string(item.substr(0, eq));
        p.default_text = std::string(item.substr(eq + 1));
      }
      if (!p.default_text) sig.n_required = sig.params.size() + 1;
      sig.params.push_back(std::move(p));
    }
    if (comma == std::string_view::npos) break;
    s.remove_prefix(comma + 1);
  }
  return sig;
}

void bind(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, PyObject** slots) {
  const std::size_t n = sig.params.size();
  const std::size_t given = static_cast<std::size_t>(nargs);
  if (given > n) {
    const char* verb = given == 1 ? "was" : "were";
    if (sig.n_required < n)
      raise_type_error(str_cat(sig.display, " takes from ", sig.n_required, " to ", n, " positional arguments but ",
                               given, " ", verb, " given"));
    raise_type_error(str_cat(sig.display, " takes ", n, " positional arguments but ", given, " ", verb, " given"));
  }
  for (std::size_t i = 0; i < given; ++i) slots[i] = args[i];
  if (kwnames) {
    Py_ssize_t nk = PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t k = 0; k < nk; ++k) {
      PyObject* key = PyTuple_GET_ITEM(kwnames, k);
      const char* kname = PyUnicode_AsUTF8(key);
      if (!kname) throw PyErrSet{};
      std::size_t idx = n;
      for (std::size_t i = 0; i < n; ++i)
        if (sig.params[i].name == kname) {
          idx = i;
          break;
        }
      if (idx == n) raise_type_error(str_cat(sig.display, " got an unexpected keyword argument '", kname, "'"));
      if (slots[idx]) raise_type_error(str_cat(sig.display, " got multiple values for argument '", kname, "'"));
      slots[idx] = args[static_cast<std::size_t>(nargs + k)];
    }
  }
  std::vector<std::string> missing;
  for (std::size_t i = 0; i < sig.n_required; ++i)
    if (!slots[i]) missing.push_back("'" + sig.params[i].name + "'");
  if (!missing.empty()) {
    std::string names;
    for (std::size_t i = 0; i < missing.size(); ++i) {
      if (i > 0) {
        if (missing.size() == 2) names += " and ";
        else if (i + 1 == missing.size()) names += ", and ";
        else names += ", ";
      }
      names += missing[i];
    }
    raise_type_error(str_cat(sig.display, " missing ", missing.size(), " required positional ",
                             missing.size() == 1 ? "argument" : "arguments", ": ", names));
  }
}

// ---------------------------------------------------------------------------------------------
// Scalar conversions

void raise_integral_range() { raise_overflow_error("out of range integral type conversion attempted"); }

// The integer and float conversions build their failure messages themselves, in the words of the
// reference interpreter, so that every interpreter the module runs in reports the same text.
namespace {
[[noreturn]] void raise_negative_unsigned() { raise_overflow_error("can't convert negative int to unsigned"); }
[[noreturn]] void raise_int_too_big() { raise_overflow_error("int too big to convert"); }

// The type's full name as the interpreter keeps it ("numpy.str_", "F"), cut to 50 bytes as in the
// reference interpreter's own messages. Only the PyPy conversions below use it.
[[maybe_unused]] std::string tp_name(PyTypeObject* t) {
  const char* n = t->tp_name ? t->tp_name : "?";
  return std::string(n, strnlen(n, 50));
}

// A new reference to the integer that o stands for (o itself for an int); nullptr with the error set.
PyObject* as_index(PyObject* o) {
  if (PyLong_Check(o)) {
    Py_INCREF(o);
    return o;
  }
  return PyNumber_Index(o);
}

// An int object's value as a signed 64-bit integer, or overflow: -1 below the range, +1 above it.
std::int64_t long_value(PyObject* i, int& overflow) {
  long long v = PyLong_AsLongLongAndOverflow(i, &overflow);
  if (v == -1 && !overflow && PyErr_Occurred()) throw PyErrSet{};
  return v;
}
#if defined(PYPY_VERSION)
// The __float__ that the reference interpreter's float conversion would call (new reference), or
// nullptr when there is none. PyPy's own conversion takes strings and
// anything with a __float__ attribute; the reference takes the float slot of the type, which
// complex, str and bytes do not have, nor NumPy's string scalars (their __float__ attribute comes
// from numpy.generic).
PyObject* float_method(PyObject* o) {
  PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(o));
  if (PyComplex_CheckExact(o)) return nullptr;
  if (PyUnicode_Check(o) || PyBytes_Check(o)) {
    // only a __float__ of the object's own Python classes counts
    Ref mro(PyObject_GetAttrString(type, "__mro__"));
    Ref items(PySequence_Fast(mro.p, "__mro__"));
    for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(items.p); ++i) {
      PyObject* cls = PySequence_Fast_GET_ITEM(items.p, i);
      Ref dict(PyObject_GetAttrString(cls, "__dict__"));
      PyObject* f = PyMapping_GetItemString(dict.p, "__float__");
      if (!f) {
        if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw PyErrSet{};
        PyErr_Clear();
        continue;
      }
      Py_DECREF(f);
      Ref mod(PyObject_GetAttrString(cls, "__module__"));
      if (PyUnicode_Check(mod.p) && (PyUnicode_CompareWithASCIIString(mod.p, "numpy") == 0 ||
                                     PyUnicode_CompareWithASCIIString(mod.p, "builtins") == 0))
        return nullptr;
      return PyObject_GetAttrString(type, "__float__");
    }
    return nullptr;
  }
  PyObject* meth = PyObject_GetAttrString(type, "__float__");
  if (!meth) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw PyErrSet{};
    PyErr_Clear();
  }
  return meth;
}
#endif
}  // namespace

std::uint64_t to_u64(PyObject* o) {
  Ref idx(as_index(o));
  int overflow = 0;
  const std::int64_t v = long_value(idx.p, overflow);
  if (overflow < 0 || (overflow == 0 && v < 0)) raise_negative_unsigned();
  if (overflow == 0) return static_cast<std::uint64_t>(v);
  const unsigned long long u = PyLong_AsUnsignedLongLong(idx.p);  // from 2^63 on
  if (u == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
    if (!PyErr_ExceptionMatches(PyExc_OverflowError)) throw PyErrSet{};
    PyErr_Clear();
    raise_int_too_big();
  }
  return u;
}

std::int64_t to_i64(PyObject* o) {
  Ref idx(as_index(o));
  int overflow = 0;
  const std::int64_t v = long_value(idx.p, overflow);
  if (overflow != 0) raise_int_too_big();
  return v;
}

std::int64_t to_i64_in_range(PyObject* o) {
  PyObject* idx = PyNumber_Index(o);
  if (!idx) throw PyErrSet{};
  int overflow = 0;
  const long long v = PyLong_AsLongLongAndOverflow(idx, &overflow);
  Py_DECREF(idx);
  if (overflow != 0) raise_integral_range();
  if (v == -1 && PyErr_Occurred()) throw PyErrSet{};
  return v;
}

double to_f64(PyObject* o) {
  if (PyFloat_Check(o)) return PyFloat_AS_DOUBLE(o);
#if defined(PYPY_VERSION)
  PyTypeObject* t = Py_TYPE(o);
  PyObject* meth = float_method(o);
  if (meth) {
    Ref m(meth);
    Ref r(PyObject_CallOneArg(meth, o));
    if (!PyFloat_Check(r.p))
      raise_type_error(str_cat(tp_name(t), ".__float__ returned non-float (type ", tp_name(Py_TYPE(r.p)), ")"));
    if (!PyFloat_CheckExact(r.p)) {
      std::string w = str_cat(tp_name(t), ".__float__ returned non-float (type ", tp_name(Py_TYPE(r.p)),
                              ").  The ability to return an instance of a strict subclass of float is deprecated, "
                              "and may be removed in a future version of Python.");
      if (PyErr_WarnEx(PyExc_DeprecationWarning, w.c_str(), 1) != 0) throw PyErrSet{};
    }
    return PyFloat_AS_DOUBLE(r.p);
  }
  if (PyLong_Check(o) || PyObject_HasAttrString(reinterpret_cast<PyObject*>(t), "__index__")) {
    Ref idx(as_index(o));
    double v = PyLong_AsDouble(idx.p);
    if (v == -1.0 && PyErr_Occurred()) throw PyErrSet{};
    return v;
  }
  raise_type_error(str_cat("must be real number, not ", tp_name(t)));
#else
  double v = PyFloat_AsDouble(o);
  if (v == -1.0 && PyErr_Occurred()) throw PyErrSet{};
  return v;
#endif
}

bool to_bool(PyObject* o) {
  if (PyBool_Check(o)) return o == Py_True;
  PyTypeObject* t = Py_TYPE(o);
  PyObject* mod = PyObject_GetAttrString(reinterpret_cast<PyObject*>(t), "__module__");
  bool is_np_bool = false;
  if (mod && PyUnicode_Check(mod) && PyUnicode_CompareWithASCIIString(mod, "numpy") == 0) {
    std::string n = type_name(o);
    is_np_bool = (n == "bool_" || n == "bool");
  }
  Py_XDECREF(mod);
  PyErr_Clear();
  if (!is_np_bool) raise_not_instance(o, "bool");
  PyObject* meth = PyObject_GetAttrString(reinterpret_cast<PyObject*>(t), "__bool__");
  if (!meth) throw PyErrSet{};
  PyObject* r = PyObject_CallOneArg(meth, o);
  Py_DECREF(meth);
  if (!r) throw PyErrSet{};
  if (!PyBool_Check(r)) {
    std::string tn = type_name(r);
    Py_DECREF(r);
    raise_type_error(str_cat("'", tn, "' object is not an instance of 'bool'"));
  }
  bool v = r == Py_True;
  Py_DECREF(r);
  return v;
}

std::string to_string(PyObject* o) {
  if (!PyUnicode_Check(o)) raise_not_instance(o, "str");
  Py_ssize_t len = 0;
  const char* s = PyUnicode_AsUTF8AndSize(o, &len);
  if (!s) throw PyErrSet{};
  return std::string(s, static_cast<std::size_t>(len));
}

SequenceItems::SequenceItems(PyObject* o) {
  if (PyUnicode_Check(o)) raise_type_error("Can't extract `str` to `Vec`");
  if (!PySequence_Check(o)) raise_not_instance(o, "Sequence");
  // like PySequence_Fast, but an iteration that fails keeps its own message
  if (PyList_CheckExact(o) || PyTuple_CheckExact(o)) {
    Py_INCREF(o);
    fast = o;
  } else {
    // list(o), item by item with the work counted: a sequence of millions (a NumPy array of a type
    // that is not read in place gives an object per element) is copied with checks between items
    Ref it(PyObject_GetIter(o));
    Ref list(PyList_New(0));
    cancel::Meter meter;
    for (;;) {
      meter.add(kObjectUnits);
      PyObject* v = PyIter_Next(it.p);
      if (!v) {
        if (PyErr_Occurred()) throw PyErrSet{};
        break;
      }
      const int failed = PyList_Append(list.p, v);
      Py_DECREF(v);
      if (failed) throw PyErrSet{};
    }
    fast = list.release();
  }
}
Py_ssize_t SequenceItems::size() const { return PySequence_Fast_GET_SIZE(fast); }
PyObject* SequenceItems::item(Py_ssize_t i) const { return PySequence_Fast_GET_ITEM(fast, i); }

// ---------------------------------------------------------------------------------------------
// Arrays

namespace {
int typenum_of(DType d) {
  switch (d) {
    case DType::U8: return NPY_UINT8;
    case DType::I32: return NPY_INT32;
    case DType::I64: return NPY_INT64;
    case DType::U32: return NPY_UINT32;
    case DType::U64: return NPY_UINT64;
    case DType::F32: return NPY_FLOAT32;
    case DType::F64: return NPY_FLOAT64;
  }
  return NPY_NOTYPE;
}

std::size_t elsize_of(DType d) {
  switch (d) {
    case DType::U8: return 1;
    case DType::I32:
    case DType::U32:
    case DType::F32: return 4;
    case DType::I64:
    case DType::U64:
    case DType::F64: return 8;
  }
  return 1;
}
}  // namespace

bool numeric_array(PyObject* o, NumericArray& out) {
  if (PyList_CheckExact(o) || PyTuple_CheckExact(o) || PyUnicode_Check(o)) return false;
  ensure_numpy();
  if (!PyArray_Check(o)) return false;
  auto* a = reinterpret_cast<PyArrayObject*>(o);
  if (PyArray_NDIM(a) != 1 || !PyArray_ISNOTSWAPPED(a)) return false;
  const char kind = PyArray_DESCR(a)->kind;
  const auto width = static_cast<std::size_t>(PyArray_ITEMSIZE(a));
  if (kind == 'i' || kind == 'u') {
    if (width != 1 && width != 2 && width != 4 && width != 8) return false;
    out.kind = kind == 'i' ? NumericArray::Kind::Signed : NumericArray::Kind::Unsigned;
  } else if (kind == 'f') {
    if (width != 4 && width != 8) return false;
    out.kind = NumericArray::Kind::Float;
  } else {
    return false;
  }
  out.data = static_cast<const char*>(PyArray_DATA(a));
  out.n = static_cast<std::size_t>(PyArray_DIM(a, 0));
  out.stride = PyArray_STRIDE(a, 0);
  out.width = width;
  return true;
}

bool same_numeric_array(PyObject* o, const NumericArray& a) {
  NumericArray now;
  return numeric_array(o, now) && now.data == a.data && now.n == a.n && now.stride == a.stride &&
         now.kind == a.kind && now.width == a.width;
}

RawArray convert_array(PyObject* o, DType dtype, int ndim) {
  ensure_numpy();
  if (!PyArray_Check(o)) raise_not_instance(o, "ndarray");
  auto* a = reinterpret_cast<PyArrayObject*>(o);
  // byte-swapped arrays are a different element type: refused like any other
  if (PyArray_NDIM(a) != ndim || !PyArray_EquivTypenums(PyArray_TYPE(a), typenum_of(dtype)) || !PyArray_ISNOTSWAPPED(a))
    raise_not_instance(o, "ndarray");
  RawArray r;
  r.data = PyArray_DATA(a);
  r.ndim = ndim;
  for (int d = 0; d < ndim; ++d) {
    r.shape[static_cast<std::size_t>(d)] = static_cast<std::size_t>(PyArray_DIM(a, d));
    r.strides[static_cast<std::size_t>(d)] = PyArray_STRIDE(a, d);
  }
  if (ndim == 1) r.shape[1] = 1;
  r.contiguous = PyArray_IS_C_CONTIGUOUS(a) && PyArray_ISALIGNED(a);
  return r;
}

namespace {
// What a result array's capsule holds: the buffer's owner, how to free it, and the bytes told to the
// collector for it.
struct Buffer {
  void* owner;
  void (*free_owner)(void*);
  std::size_t told;
};

void capsule_free(PyObject* cap) {
  auto* b = static_cast<Buffer*>(PyCapsule_GetPointer(cap, "tolvex.buffer"));
  if (!b) return;
  b->free_owner(b->owner);
  collector_freed(b->told);
  delete b;
}
}  // namespace

PyObject* new_ndarray(void* owner, void (*free_owner)(void*), void* data, DType dtype, int ndim,
                      const std::array<std::size_t, 2>& shape, std::size_t len) {
  ensure_numpy();
  std::size_t expect = ndim == 1 ? shape[0] : shape[0] * shape[1];
  if (ndim == 2 && shape[1] != 0 && shape[0] > SIZE_MAX / shape[1]) expect = SIZE_MAX;
  if (expect != len) {
    free_owner(owner);
    raise_runtime_error(str_cat("cannot reshape array of size ", len, " into shape (", shape[0], ", ", shape[1], ")"));
  }
  Buffer* buffer;
  try {
    buffer = new Buffer{owner, free_owner, 0};
  } catch (...) {
    free_owner(owner);
    throw;
  }
  PyObject* cap = PyCapsule_New(buffer, "tolvex.buffer", capsule_free);
  if (!cap) {
    free_owner(owner);
    delete buffer;
    throw PyErrSet{};
  }
  npy_intp dims[2] = {static_cast<npy_intp>(shape[0]), static_cast<npy_intp>(shape[1])};
  PyObject* arr;
  if (len == 0) {
    arr = PyArray_SimpleNew(ndim, dims, typenum_of(dtype));
    Py_DECREF(cap);
    if (!arr) throw PyErrSet{};
    return arr;
  }
  // The buffer is held by a writeable byte array whose base is the capsule, and the result is a view
  // of it: NumPy lets views of the result be made writeable again only when a writeable array stands
  // in the base chain before any other object.
  npy_intp nbytes = static_cast<npy_intp>(len * elsize_of(dtype));
  PyObject* holder = PyArray_SimpleNewFromData(1, &nbytes, NPY_UINT8, data);
  if (!holder) {
    Py_DECREF(cap);
    throw PyErrSet{};
  }
  if (PyArray_SetBaseObject(reinterpret_cast<PyArrayObject*>(holder), cap) != 0) {  // steals cap
    Py_DECREF(holder);
    throw PyErrSet{};
  }
  arr = PyArray_SimpleNewFromData(ndim, dims, typenum_of(dtype), data);
  if (!arr) {
    Py_DECREF(holder);
    throw PyErrSet{};
  }
  if (PyArray_SetBaseObject(reinterpret_cast<PyArrayObject*>(arr), holder) != 0) {  // steals holder
    Py_DECREF(arr);
    throw PyErrSet{};
  }
  // the capsule frees the buffer at a major collection on PyPy (C objects that refer to each other
  // outlive the minor ones): told of it, a loop that drops its results collects them as it goes
  buffer->told = static_cast<std::size_t>(nbytes);
  tell_collector(buffer->told);
  return arr;
}

#if defined(PYPY_VERSION)
namespace {
// What the interpreter's objects hold of the module's memory (told to the collector and not freed
// yet), and what they gave back so far.
std::atomic<std::size_t> g_told_held{0};
std::atomic<std::uint64_t> g_told_freed{0};
}  // namespace
#endif

void tell_collector(std::size_t bytes) noexcept {
#if defined(PYPY_VERSION)
  // PyPy's PyTraceMalloc_Track adds to the memory its collector counts towards the next major collection
  if (bytes != 0) {
    PyTraceMalloc_Track(0, 0, bytes);
    g_told_held.fetch_add(bytes, std::memory_order_relaxed);
  }
#else
  (void)bytes;
#endif
}

void collector_freed(std::size_t bytes) noexcept {
#if defined(PYPY_VERSION)
  if (bytes != 0) {
    std::size_t held = g_told_held.load(std::memory_order_relaxed);
    while (!g_told_held.compare_exchange_weak(held, held - std::min(held, bytes), std::memory_order_relaxed)) {
    }
    g_told_freed.fetch_add(bytes, std::memory_order_relaxed);
  }
#else
  (void)bytes;
#endif
}

#if defined(PYPY_VERSION)
namespace {
// Where the interpreter's objects hold less than this of the module's memory, a refusal collects nothing.
constexpr std::size_t kHeldForCollection = std::size_t{1} << 20;
// Collections are paced by a credit: one collection's worth comes back for each kPauseForCollection
// times the length of the last one that passes outside collections (they take a fifth of the time at
// most while requests keep being refused), up to kCollectionsAtOnce, which may run back to back (a
// program that catches MemoryError drops what it holds and asks again at once: the refusal before
// the drop collected for nothing, the one after it must collect).
constexpr std::int64_t kPauseForCollection = 4;
constexpr std::int64_t kCollectionsAtOnce = 3;

PyObject* g_gc_collect = nullptr;               // gc.collect, kept for the life of the process
std::atomic<std::uint64_t> g_gave_back{0};      // collections of AfterRefusal that gave memory back
std::atomic<bool> g_collecting{false};          // one thread collects at a time
// (under g_collecting)
std::int64_t g_credit_ns = 0;     // the credit, in units of the last collection's length times the pause
std::int64_t g_credit_at_ns = 0;  // when it was last brought up to date (0: full)
std::int64_t g_last_collection_ns = 0;

// One collection. The objects made in C that it finds dropped are freed by an action of the
// interpreter that it only runs at its next check between bytecodes: the function makes that check
// come (a jump back) before it returns.
constexpr const char* kCollect = R"(
import gc

def collect():
    gc.collect()
    for _ in (0, 1):
        pass
)";

void prepare_collection() {
  if (g_gc_collect) return;
  PyObject* g = module_source_globals("_tolvex_collect", kCollect);
  g_gc_collect = PyDict_GetItemString(g, "collect");  // borrowed: the namespace lives as long as the process
  if (!g_gc_collect) raise_pending();
}

enum class Collected { None, GaveBack, Raised };

// Runs a collection unless the rules of AfterRefusal let this refusal pass without one: whether it
// gave back some of the module's memory, or raised what a signal handler raised meanwhile (Ctrl-C),
// which then replaces the call's error. The interpreter lock held, the call's error set.
Collected collect_dropped() noexcept {
  if (g_told_held.load(std::memory_order_relaxed) < kHeldForCollection || g_gc_collect == nullptr)
    return Collected::None;
  if (g_collecting.exchange(true, std::memory_order_acquire)) return Collected::None;
  const std::int64_t start = cancel::detail::now_ns();
  const std::int64_t one = std::max<std::int64_t>(kPauseForCollection * g_last_collection_ns, 1);
  g_credit_ns = g_credit_at_ns == 0 ? kCollectionsAtOnce * one
                                    : std::min(g_credit_ns + (start - g_credit_at_ns), kCollectionsAtOnce * one);
  g_credit_at_ns = start;
  if (g_credit_ns < one) {
    g_collecting.store(false, std::memory_order_release);
    return Collected::None;
  }
  g_credit_ns -= one;
  const std::uint64_t freed = g_told_freed.load(std::memory_order_relaxed);
  PyObject *t, *v, *tb;
  PyErr_Fetch(&t, &v, &tb);
  PyObject* r = PyObject_CallObject(g_gc_collect, nullptr);
  Py_XDECREF(r);
  // an error of the collection's own is dropped; what is no Exception (KeyboardInterrupt) is raised
  const bool raised = r == nullptr && !PyErr_ExceptionMatches(PyExc_Exception);
  if (raised) {
    Py_XDECREF(t);
    Py_XDECREF(v);
    Py_XDECREF(tb);
  } else {
    PyErr_Clear();
    PyErr_Restore(t, v, tb);
  }
  const std::int64_t end = cancel::detail::now_ns();
  const bool gave = g_told_freed.load(std::memory_order_relaxed) != freed;
  // the credit is kept in units of the new length; the time spent collecting earns none
  const std::int64_t length = std::max<std::int64_t>(end - start, 1);
  g_credit_ns = static_cast<std::int64_t>(static_cast<double>(g_credit_ns) / one * (kPauseForCollection * length));
  g_credit_at_ns = end;
  g_last_collection_ns = length;
  if (gave) g_gave_back.fetch_add(1, std::memory_order_release);
  g_collecting.store(false, std::memory_order_release);
  return raised ? Collected::Raised : gave ? Collected::GaveBack : Collected::None;
}
}  // namespace

AfterRefusal::AfterRefusal() noexcept : epoch_(g_gave_back.load(std::memory_order_acquire)) {}

bool AfterRefusal::retry_after_collection(bool may_repeat) noexcept {
  if (!PyErr_ExceptionMatches(PyExc_MemoryError)) return false;
  // a collection on another thread gave memory back since the call started: the call may fit now
  const bool again = g_gave_back.load(std::memory_order_acquire) != epoch_ || collect_dropped() == Collected::GaveBack;
  if (!again || !may_repeat) return false;
  PyErr_Clear();
  return true;
}
#endif

namespace {
// The slots are filled from the first on; a null slot ends the items.
struct ResultItems {
  PyObject_HEAD
  std::size_t next;
  PyObject* items[kMaxResultItems];
};

void result_items_dealloc(PyObject* self) {
  auto* r = reinterpret_cast<ResultItems*>(self);
  for (std::size_t i = r->next; i < kMaxResultItems; ++i) Py_XDECREF(r->items[i]);
  free_heap_object(self);
}

PyObject* result_items_iter(PyObject* self) {
  Py_INCREF(self);
  return self;
}

// Hands the next item over, keeping no reference to it; nullptr, with no exception, at the end.
PyObject* result_items_next(PyObject* self) {
  auto* r = reinterpret_cast<ResultItems*>(self);
  if (r->next >= kMaxResultItems) return nullptr;
  return std::exchange(r->items[r->next++], nullptr);
}

PyObject* g_result_items_type = nullptr;  // made when the module loads

void make_result_items_type() {
  if (g_result_items_type) return;
  PyType_Slot slots[] = {{Py_tp_dealloc, reinterpret_cast<void*>(&result_items_dealloc)},
                         {Py_tp_iter, reinterpret_cast<void*>(&result_items_iter)},
                         {Py_tp_iternext, reinterpret_cast<void*>(&result_items_next)},
                         {0, nullptr}};
  g_result_items_type = new_heap_type("_tolvex.result_items", sizeof(ResultItems), slots);
}
}  // namespace

PyObject* new_heap_type(const char* name, std::size_t basicsize, PyType_Slot* slots) {
  PyType_Spec spec{name, static_cast<int>(basicsize), 0, Py_TPFLAGS_DEFAULT, slots};
  PyObject* type = PyType_FromSpec(&spec);
  if (!type) throw PyErrSet{};
  return type;
}

void free_heap_object(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
  if (free_fn) free_fn(self);
  else PyObject_Free(self);
  Py_DECREF(reinterpret_cast<PyObject*>(type));  // an instance of a heap type holds a reference to it
}

PyObject* new_result_items() {
  if (!g_result_items_type) panic("result items made before the module loaded");
  PyObject* o = PyType_GenericAlloc(reinterpret_cast<PyTypeObject*>(g_result_items_type), 0);  // zeroed: no items yet
  if (!o) throw PyErrSet{};
  return o;
}

void result_items_set(PyObject* items, std::size_t i, PyObject* item) {
  if (!item) raise_pending();
  reinterpret_cast<ResultItems*>(items)->items[i] = item;
}

PyObject* py_u64(std::uint64_t v) { return PyLong_FromUnsignedLongLong(v); }
PyObject* py_i64(std::int64_t v) { return PyLong_FromLongLong(v); }
PyObject* py_f64(double v) { return PyFloat_FromDouble(v); }
PyObject* py_str(const std::string& s) {
  return PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size()));
}
PyObject* py_none() { Py_RETURN_NONE; }
PyObject* py_bool(bool b) { return PyBool_FromLong(b ? 1 : 0); }
PyObject* new_list(std::size_t n) { return PyList_New(static_cast<Py_ssize_t>(n)); }
void list_set(PyObject* list, std::size_t i, PyObject* item) {
  if (!item) raise_pending();
  PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), item);
}
FillingList::FillingList(std::size_t n) : list_(new_list(n)) {
  if (!list_) raise_pending();
#if !defined(PYPY_VERSION)
  if (n != 0 && PyObject_GC_IsTracked(list_)) {
    PyObject_GC_UnTrack(list_);
    untracked_ = true;
  }
#endif
}

FillingList::~FillingList() {
  // an untracked list is freed as any other (its deallocation leaves an untracked object alone)
  Py_XDECREF(list_);
}

void FillingList::set(std::size_t i, PyObject* item) {
  list_set(list_, i, item);
  result_meter().add(kObjectUnits);
}

PyObject* FillingList::release() {
#if !defined(PYPY_VERSION)
  if (untracked_) PyObject_GC_Track(list_);
#endif
  return std::exchange(list_, nullptr);
}

namespace {
thread_local cancel::Meter t_result_meter;
}  // namespace

cancel::Meter& result_meter() noexcept { return t_result_meter; }

PyObject* new_tuple(std::size_t n) { return PyTuple_New(static_cast<Py_ssize_t>(n)); }
void tuple_set(PyObject* tuple, std::size_t i, PyObject* item) {
  if (!item) raise_pending();
  PyTuple_SET_ITEM(tuple, static_cast<Py_ssize_t>(i), item);
}

PyObject* module_source_globals(const char* name, const char* source) {
  // A module's namespace, not a plain dict: PyPy's compiled loops read a module's globals (and the
  // builtins beside them) as constants, while each look-up in a plain dict allocates (a copy of
  // a million rows ran 7 times slower and touched 2 KiB of new objects per row).
  Ref m(PyModule_New(name));
  PyObject* g = PyModule_GetDict(m.p);  // borrowed from m
  if (!g || PyDict_SetItemString(g, "__builtins__", PyEval_GetBuiltins()) != 0) raise_pending();
  Ref r(PyRun_String(source, Py_file_input, g, g));
  m.release();  // lives as long as the process, and its namespace with it
  return g;
}

namespace {
// Python functions in place of the entry points whose results are tuples, on PyPy (see
// kTupleResultsAsItems): each makes the tuple from the items its entry hands over, and shows the
// entry's name, text signature and docstring (help() and inspect follow __wrapped__ to the entry).
constexpr const char* kItemWrappers = R"(
def wrapper(entry, module):
    # a method's instance comes in args too: the entry checks it, as for any other argument
    def call(*args, **kwargs):
        return tuple(entry(*args, **kwargs))
    call.__name__ = entry.__name__
    call.__qualname__ = entry.__qualname__
    call.__module__ = module
    call.__doc__ = entry.__doc__
    signature = getattr(entry, "__text_signature__", None)  # PyPy's method descriptors keep none
    if signature is not None:
        call.__text_signature__ = signature
    call.__wrapped__ = entry
    return call
)";
PyObject* g_wrappers = nullptr;  // the globals of kItemWrappers, made when the module loads
}  // namespace

PyObject* tuple_result_wrapper(PyObject* entry, PyObject* cls) {
  PyObject* make = g_wrappers ? PyDict_GetItemString(g_wrappers, "wrapper") : nullptr;  // borrowed
  if (!make) panic("result wrapper missing");
  Ref module(PyObject_GetAttrString(cls ? cls : entry, "__module__"));
  PyObject* w = PyObject_CallFunctionObjArgs(make, entry, module.p, nullptr);
  if (!w) throw PyErrSet{};
  return w;
}

void prepare_module_objects() {
  if (!panic_exception_type()) throw PyErrSet{};
  if constexpr (kTupleResultsAsItems) {
    make_result_items_type();
    if (!g_wrappers) g_wrappers = module_source_globals("_tolvex_results", kItemWrappers);
  }
#if defined(PYPY_VERSION)
  detail::prepare_thread_count();
  prepare_collection();
#endif
  prepare_list_builders();
}

// ---------------------------------------------------------------------------------------------
// Registry

namespace {
struct Registry {
  std::deque<PyMethodDef> defs;
  std::deque<std::string> strings;
  std::map<std::string, PyMethodDef*> by_name;
  std::set<std::string> tuple_results;
};
Registry& registry() {
  static Registry r;
  return r;
}
}  // namespace

void register_function(const char* name, const char* params, const char* paragraph, PyCFunction entry,
                       bool tuple_result) {
  Registry& r = registry();
  r.strings.push_back(str_cat(name, "(", params, ")\n--\n\n", paragraph));
  PyMethodDef def{name, entry, METH_FASTCALL | METH_KEYWORDS, r.strings.back().c_str()};
  r.defs.push_back(def);
  r.by_name[name] = &r.defs.back();
  if (tuple_result) r.tuple_results.insert(name);
}

bool returns_items(const char* name) { return registry().tuple_results.count(name) != 0; }

PyMethodDef* find_function(const char* name) {
  auto& m = registry().by_name;
  auto it = m.find(name);
  return it == m.end() ? nullptr : it->second;
}

}  // namespace tolvex::py
