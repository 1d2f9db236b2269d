// Class objects: heap types built once per process from a static description, instances that hold a
// C++ record and a borrow counter (0 free, n > 0 shared borrows, -1 one exclusive borrow).
//
// A bindings file declares a class and its members once:
//
//   TOLVEX_CLASS(FPMiner, FPMinerRecord, "n_items, max_ram_mb=None", fpminer_new);
//   TOLVEX_METHOD(FPMiner, add_chunk, Exclusive, "txn_ids, item_ids", fpminer_add_chunk);
//   TOLVEX_METHOD(FPMiner, mine_fpgrowth, Shared, "min_support, max_len", fpminer_mine_fpgrowth);
//   TOLVEX_GETTER(FPMiner, n_rows, fpminer_n_rows);
//
// The constructor implementation returns the record by value; a method implementation takes the
// record (FPMinerRecord& for Exclusive, const FPMinerRecord& for Shared) followed by its parameters.
#pragma once
#include <atomic>
#include <deque>
#include <new>

#include "module/frame.hpp"

namespace tolvex::py {

// The class object of a declared class, created on first use; nullptr when no such class is built.
// Creation failure throws RuntimeError "An error occurred while initializing class {}".
PyObject* class_object(const char* name);

struct ClassDecl {
  const char* name;
  const char* ctor_params;
  Py_ssize_t basicsize;
  newfunc tp_new;
  destructor tp_dealloc;
  std::vector<PyMethodDef> methods;
  std::vector<PyGetSetDef> getset;
  std::deque<std::string> strings;  // docstrings, kept alive
  std::vector<const char*> item_methods;  // the methods whose results come as items
  PyObject* type = nullptr;         // created once
};
ClassDecl& class_decl(const char* name, const char* ctor_params = nullptr, Py_ssize_t basicsize = 0,
                      newfunc tp_new = nullptr, destructor tp_dealloc = nullptr);
void add_method(const char* cls, const char* name, const char* params, PyCFunction fn, int flags, bool tuple_result);
void add_getter(const char* cls, const char* name, getter fn);

template <class Rec>
struct Instance {
  PyObject_HEAD
  Rec rec;
  std::atomic<std::int64_t> borrow;
  std::size_t told;  // the bytes of rec told to the collector (tell_collector), given back when it is freed
};

enum class Access { Shared, Exclusive };

// Type check against the class (or a subtype); TypeError naming the class otherwise.
PyTypeObject* checked_class_type(const char* cls);
void check_instance(PyObject* obj, const char* cls);

template <class Rec>
class Borrow {
 public:
  Borrow(PyObject* obj, Access a) : inst_(reinterpret_cast<Instance<Rec>*>(obj)), access_(a) {
    auto& b = inst_->borrow;
    if (a == Access::Exclusive) {
      std::int64_t expected = 0;
      if (!b.compare_exchange_strong(expected, -1)) raise_runtime_error("Already borrowed");
    } else {
      std::int64_t cur = b.load();
      do {
        if (cur == -1) raise_runtime_error("Already mutably borrowed");
      } while (!b.compare_exchange_weak(cur, cur + 1));
    }
    Py_INCREF(obj);
  }
  ~Borrow() {
    if (access_ == Access::Exclusive) inst_->borrow.store(0);
    else inst_->borrow.fetch_sub(1);
    Py_DECREF(reinterpret_cast<PyObject*>(inst_));
  }
  Borrow(const Borrow&) = delete;
  Borrow& operator=(const Borrow&) = delete;
  Rec& rec() { return inst_->rec; }

 private:
  Instance<Rec>* inst_;
  Access access_;
};

template <class F>
struct method_traits;
template <class R, class Rec, class... A>
struct method_traits<R (*)(Rec&, A...)> {
  using ret = R;
  using record = std::remove_const_t<Rec>;
  using args = std::tuple<std::decay_t<A>...>;
  static constexpr std::size_t arity = sizeof...(A);
};

// The native memory a record holds, where its type says (a held_bytes(const Rec&) beside it): told to
// PyPy's collector when an instance is made and as an exclusive method grows it, so that dropped
// instances are collected as they go (see tell_collector).
template <class Rec>
std::size_t record_bytes(const Rec& rec) {
  if constexpr (requires { held_bytes(rec); }) return held_bytes(rec);
  else return 0;
}

template <auto Fn>
PyObject* invoke_method(const char* cls, const Signature& sig, Access access, PyObject* self, PyObject* const* args,
                        Py_ssize_t nargs, PyObject* kwnames) {
  using traits = method_traits<decltype(Fn)>;
  using Rec = typename traits::record;
  using Tuple = typename traits::args;
  alloc::note_call();
  take_turn();
  for (AfterRefusal refused;;) {
    try {
      return run_entry([&]() -> PyObject* {
        std::array<PyObject*, traits::arity + 1> slots{};
        bind(sig, args, nargs, kwnames, slots.data());
        check_instance(self, cls);
        Borrow<Rec> borrow(self, access);
        Tuple converted = convert_all<Tuple>(sig, slots.data(), std::make_index_sequence<traits::arity>{});
        const std::size_t held = access == Access::Exclusive ? record_bytes(borrow.rec()) : 0;
        auto call = [&](auto&&... a) -> decltype(auto) { return Fn(borrow.rec(), std::forward<decltype(a)>(a)...); };
        PyObject* result;
        if constexpr (std::is_void_v<typename traits::ret>) {
          std::apply(call, std::move(converted));
          result = py_none();
        } else {
          result = to_python_result(std::apply(call, std::move(converted)));
        }
        if (access == Access::Exclusive) {
          const std::size_t now = record_bytes(borrow.rec());
          if (now > held) {
            tell_collector(now - held);
            reinterpret_cast<Instance<Rec>*>(self)->told += now - held;
          }
        }
        return result;
      });
    } catch (abi::__forced_unwind&) {
      throw;
    } catch (...) {
      set_python_error_from_current_exception();
    }
    // an exclusive method may have changed its instance before it was refused: not run again
    if (!refused.retry(access != Access::Exclusive)) return nullptr;
  }
}

template <auto Fn>
PyObject* invoke_getter(const char* cls, PyObject* self) {
  using Rec = typename method_traits<decltype(Fn)>::record;
  alloc::note_call();
  take_turn();
  try {
    check_instance(self, cls);
    Borrow<Rec> borrow(self, Access::Shared);
    return to_python(Fn(borrow.rec()));
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (...) {
    set_python_error_from_current_exception();
    return nullptr;
  }
}

// Converts a (tuple, dict) call into the vector form used by bind.
struct VectorCall {
  std::vector<PyObject*> args;
  Ref kwnames;
  Py_ssize_t nargs = 0;
  VectorCall(PyObject* tuple, PyObject* dict);
};

template <class Rec, auto Fn>
PyObject* invoke_new(PyTypeObject* type, const Signature& sig, PyObject* args, PyObject* kwargs) {
  using traits = fn_traits<decltype(Fn)>;
  using Tuple = typename traits::args;
  alloc::note_call();
  take_turn();
  for (AfterRefusal refused;;) {
    try {
      return run_entry([&]() -> PyObject* {
        VectorCall vc(args, kwargs);
        std::array<PyObject*, traits::arity + 1> slots{};
        bind(sig, vc.args.data(), vc.nargs, vc.kwnames.p, slots.data());
        Tuple converted = convert_all<Tuple>(sig, slots.data(), std::make_index_sequence<traits::arity>{});
        Rec rec = std::apply(Fn, std::move(converted));
        allocfunc alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
        if (!alloc) alloc = PyType_GenericAlloc;
        PyObject* obj = alloc(type, 0);
        if (!obj) throw PyErrSet{};
        auto* inst = reinterpret_cast<Instance<Rec>*>(obj);
        new (&inst->rec) Rec(std::move(rec));
        new (&inst->borrow) std::atomic<std::int64_t>(0);
        inst->told = record_bytes(inst->rec);
        tell_collector(inst->told);
        return obj;
      });
    } catch (abi::__forced_unwind&) {
      throw;
    } catch (...) {
      set_python_error_from_current_exception();
    }
    if (!refused.retry(true)) return nullptr;
  }
}

template <class Rec>
void dealloc_instance(PyObject* obj) {
  auto* inst = reinterpret_cast<Instance<Rec>*>(obj);
  inst->rec.~Rec();
  collector_freed(inst->told);
  free_heap_object(obj);
}

struct ClassRegistrar {
  ClassRegistrar(const char* name, const char* params, Py_ssize_t size, newfunc n, destructor d) {
    class_decl(name, params, size, n, d);
  }
};
struct MemberRegistrar {
  MemberRegistrar(const char* cls, const char* name, const char* params, PyCFunction fn, int flags,
                  bool tuple_result) {
    add_method(cls, name, params, fn, flags, tuple_result);
  }
  MemberRegistrar(const char* cls, const char* name, getter fn) { add_getter(cls, name, fn); }
};

}  // namespace tolvex::py

#define TOLVEX_CLASS(CLS, REC, PARAMS, NEW_IMPL)                                                                  \
  namespace {                                                                                                     \
  PyObject* CLS##_tp_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {                                  \
    static const ::tolvex::py::Signature sig = ::tolvex::py::parse_signature(#CLS ".__new__()", PARAMS);          \
    return ::tolvex::py::invoke_new<REC, &NEW_IMPL>(type, sig, args, kwargs);                                     \
  }                                                                                                               \
  const ::tolvex::py::ClassRegistrar CLS##_class_registrar(#CLS, PARAMS,                                          \
                                                           sizeof(::tolvex::py::Instance<REC>), &CLS##_tp_new,    \
                                                           &::tolvex::py::dealloc_instance<REC>);                 \
  }

#define TOLVEX_METHOD(CLS, NAME, ACCESS, PARAMS, IMPL)                                                             \
  namespace {                                                                                                      \
  PyObject* CLS##_##NAME##_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {    \
    static const ::tolvex::py::Signature sig = ::tolvex::py::parse_signature(#CLS "." #NAME "()", PARAMS);         \
    return ::tolvex::py::invoke_method<&IMPL>(#CLS, sig, ::tolvex::py::Access::ACCESS, self, args, nargs, kwnames); \
  }                                                                                                                \
  const ::tolvex::py::MemberRegistrar CLS##_##NAME##_registrar(                                                    \
      #CLS, #NAME, PARAMS, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&CLS##_##NAME##_method)),    \
      METH_FASTCALL | METH_KEYWORDS, ::tolvex::py::kReturnsItems<&IMPL>);                                         \
  }

// A method without arguments besides the instance (METH_NOARGS).
#define TOLVEX_METHOD_NOARGS(CLS, NAME, ACCESS, IMPL)                                                       \
  namespace {                                                                                               \
  PyObject* CLS##_##NAME##_method(PyObject* self, PyObject*) {                                              \
    static const ::tolvex::py::Signature sig = ::tolvex::py::parse_signature(#CLS "." #NAME "()", "");      \
    return ::tolvex::py::invoke_method<&IMPL>(#CLS, sig, ::tolvex::py::Access::ACCESS, self, nullptr, 0,    \
                                              nullptr);                                                     \
  }                                                                                                         \
  const ::tolvex::py::MemberRegistrar CLS##_##NAME##_registrar(#CLS, #NAME, "", &CLS##_##NAME##_method,     \
                                                               METH_NOARGS, ::tolvex::py::kReturnsItems<&IMPL>); \
  }

#define TOLVEX_GETTER(CLS, NAME, IMPL)                                                                          \
  namespace {                                                                                                   \
  PyObject* CLS##_##NAME##_getter(PyObject* self, void*) { return ::tolvex::py::invoke_getter<&IMPL>(#CLS, self); } \
  const ::tolvex::py::MemberRegistrar CLS##_##NAME##_registrar(#CLS, #NAME, &CLS##_##NAME##_getter);            \
  }
