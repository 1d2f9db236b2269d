#include "module/classes.hpp"

#include <cstring>
#include <map>
#include <mutex>

namespace tolvex::py {
namespace {
std::map<std::string, ClassDecl>& decls() {
  static std::map<std::string, ClassDecl> m;
  return m;
}
}  // namespace

ClassDecl& class_decl(const char* name, const char* ctor_params, Py_ssize_t basicsize, newfunc tp_new,
                      destructor tp_dealloc) {
  ClassDecl& d = decls()[name];
  d.name = decls().find(name)->first.c_str();
  if (ctor_params) {
    d.ctor_params = ctor_params;
    d.basicsize = basicsize;
    d.tp_new = tp_new;
    d.tp_dealloc = tp_dealloc;
  }
  return d;
}

void add_method(const char* cls, const char* name, const char* params, PyCFunction fn, int flags, bool tuple_result) {
  ClassDecl& d = class_decl(cls);
  if (tuple_result) d.item_methods.push_back(name);
  std::string p = *params ? str_cat("$self, ", params) : std::string("$self");
  d.strings.push_back(str_cat(name, "(", p, ")\n--\n\n"));
  d.methods.push_back(PyMethodDef{name, fn, flags, d.strings.back().c_str()});
}

void add_getter(const char* cls, const char* name, getter fn) {
  class_decl(cls).getset.push_back(PyGetSetDef{name, fn, nullptr, nullptr, nullptr});
}

#if defined(PYPY_VERSION)
// On PyPy a heap type built from our PyType_Spec can still be subclassed although it lacks
// Py_TPFLAGS_BASETYPE, and its instances get an attribute dictionary although tp_basicsize leaves no
// room for one. Here the classes refuse both themselves, with the same TypeError and AttributeError
// texts CPython raises.
namespace {
const ClassDecl* decl_of_type(PyObject* type) {
  for (auto& [name, d] : decls())
    if (d.type && PyType_IsSubtype(reinterpret_cast<PyTypeObject*>(type), reinterpret_cast<PyTypeObject*>(d.type)))
      return &d;
  return nullptr;
}

std::string full_name(const char* cls) { return str_cat("builtins.", cls); }

// __init_subclass__ of every class: called for each new class that names it as a base.
PyObject* refuse_subclass(PyObject* cls, PyObject*, PyObject*) {
  const ClassDecl* d = decl_of_type(cls);
  std::string msg = str_cat("type '", full_name(d ? d->name : "?"), "' is not an acceptable base type");
  PyErr_SetString(PyExc_TypeError, msg.c_str());
  return nullptr;
}

// The instance's __dict__: there is none.
PyObject* no_instance_dict(PyObject* self, void*) {
  const ClassDecl* d = decl_of_type(reinterpret_cast<PyObject*>(Py_TYPE(self)));
  std::string msg = str_cat("'", full_name(d ? d->name : "?"), "' object has no attribute '__dict__'");
  PyErr_SetString(PyExc_AttributeError, msg.c_str());
  return nullptr;
}

// The entry of the type's own dictionary under name (new reference), or nullptr (with an error set
// only when the lookup itself failed).
PyObject* type_attribute(PyObject* type, PyObject* name) {
  PyObject* dict = PyObject_GetAttrString(type, "__dict__");
  if (!dict) return nullptr;
  PyObject* v = PyObject_GetItem(dict, name);
  Py_DECREF(dict);
  if (!v && PyErr_ExceptionMatches(PyExc_KeyError)) PyErr_Clear();
  return v;
}

// Setting or deleting an attribute of an instance: properties are read-only, methods cannot be
// replaced, and there is nowhere to keep a new name.
int refuse_new_attribute(PyObject* self, PyObject* name, PyObject* value) {
  if (!PyUnicode_Check(name)) return PyObject_GenericSetAttr(self, name, value);
  const char* n = PyUnicode_AsUTF8(name);
  if (!n) return -1;
  const ClassDecl* d = decl_of_type(reinterpret_cast<PyObject*>(Py_TYPE(self)));
  const std::string cls = full_name(d ? d->name : "?");
  std::string msg;
  auto is_named = [&](const auto& defs, auto name_of) {
    for (const auto& def : defs)
      if (name_of(def) && std::strcmp(name_of(def), n) == 0) return true;
    return false;
  };
  if (d && is_named(d->getset, [](const PyGetSetDef& g) { return g.name; })) {
    msg = str_cat("attribute '", n, "' of '", cls, "' objects is not writable");
  } else if (std::strcmp(n, "__dict__") == 0) {
    msg = str_cat("'", cls, "' object has no attribute '__dict__'");
  } else if (d && is_named(d->methods, [](const PyMethodDef& m) { return m.ml_name; })) {
    msg = str_cat("'", cls, "' object attribute '", n, "' is read-only");
  } else {
    // a name that the class inherits from object: its data descriptors (__class__) decide, anything
    // else is read-only
    PyObject* found = type_attribute(reinterpret_cast<PyObject*>(&PyBaseObject_Type), name);
    if (!found) {
      if (PyErr_Occurred()) return -1;
      found = type_attribute(reinterpret_cast<PyObject*>(Py_TYPE(self)), name);
      if (!found && PyErr_Occurred()) return -1;
    }
    if (!found) {
      msg = str_cat("'", cls, "' object has no attribute '", n, "'");
    } else {
      const int is_data = PyObject_HasAttrString(reinterpret_cast<PyObject*>(Py_TYPE(found)), "__set__");
      Py_DECREF(found);
      if (is_data) return PyObject_GenericSetAttr(self, name, value);
      msg = str_cat("'", cls, "' object attribute '", n, "' is read-only");
    }
  }
  PyErr_SetString(PyExc_AttributeError, msg.c_str());
  return -1;
}
}  // namespace
#endif

PyObject* class_object(const char* name) {
  auto it = decls().find(name);
  if (it == decls().end() || !it->second.tp_new) return nullptr;
  ClassDecl& d = it->second;
  if (d.type) return d.type;  // created once per process, under the interpreter lock
  d.strings.push_back(str_cat(d.name, "(", d.ctor_params, ")\n--\n\n"));
  const char* doc = d.strings.back().c_str();
  d.strings.push_back(str_cat("builtins.", d.name));
  const char* full_name = d.strings.back().c_str();
  std::vector<PyMethodDef> methods = d.methods;
  std::vector<PyGetSetDef> getset = d.getset;
#if defined(PYPY_VERSION)
  methods.push_back(PyMethodDef{"__init_subclass__", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(
                                                         &refuse_subclass)),
                                METH_VARARGS | METH_KEYWORDS | METH_CLASS, nullptr});
  getset.push_back(PyGetSetDef{"__dict__", &no_instance_dict, nullptr, nullptr, nullptr});
#endif
  methods.push_back(PyMethodDef{nullptr, nullptr, 0, nullptr});
  getset.push_back(PyGetSetDef{nullptr, nullptr, nullptr, nullptr, nullptr});
  // the type keeps pointers into these tables for its whole life
  auto* m = new std::vector<PyMethodDef>(std::move(methods));
  auto* g = new std::vector<PyGetSetDef>(std::move(getset));
  std::vector<PyType_Slot> slots = {
      {Py_tp_doc, const_cast<char*>(doc)},
      {Py_tp_new, reinterpret_cast<void*>(d.tp_new)},
      {Py_tp_dealloc, reinterpret_cast<void*>(d.tp_dealloc)},
      {Py_tp_methods, m->data()},
      {Py_tp_getset, g->data()},
#if defined(PYPY_VERSION)
      {Py_tp_setattro, reinterpret_cast<void*>(&refuse_new_attribute)},
#endif
      {0, nullptr},
  };
  PyType_Spec spec{full_name, static_cast<int>(d.basicsize), 0, Py_TPFLAGS_DEFAULT, slots.data()};
  PyObject* t = PyType_FromSpec(&spec);
  if (!t) {
    PyObject *et, *ev, *etb;
    PyErr_Fetch(&et, &ev, &etb);
    PyErr_NormalizeException(&et, &ev, &etb);
    std::string msg = str_cat("An error occurred while initializing class ", d.name);
    PyObject* err = PyObject_CallFunction(PyExc_RuntimeError, "s", msg.c_str());
    if (err && ev) {
      PyException_SetCause(err, ev);
      ev = nullptr;
    }
    Py_XDECREF(et);
    Py_XDECREF(ev);
    Py_XDECREF(etb);
    if (err) {
      PyErr_SetObject(PyExc_RuntimeError, err);
      Py_DECREF(err);
    }
    throw PyErrSet{};
  }
#if !defined(PYPY_VERSION) && PY_VERSION_HEX < 0x030A0000
  // CPython 3.9's PyType_FromSpec keeps the docstring without its signature line, so the class would
  // have no __text_signature__: the type gets the whole text back (freed with the type, as its own).
  if (char* whole = static_cast<char*>(PyObject_Malloc(std::strlen(doc) + 1))) {
    auto* type = reinterpret_cast<PyTypeObject*>(t);
    std::memcpy(whole, doc, std::strlen(doc) + 1);
    PyObject_Free(const_cast<char*>(type->tp_doc));
    type->tp_doc = whole;
  }
#endif
  Ref type_ref(t);  // dropped when a method cannot be wrapped
  for (const char* name : d.item_methods) {
    Ref entry(PyObject_GetAttrString(t, name));
    Ref wrapper(tuple_result_wrapper(entry.p, t));
    if (PyObject_SetAttrString(t, name, wrapper.p) != 0) throw PyErrSet{};
  }
  d.type = type_ref.release();
  return t;
}

PyTypeObject* checked_class_type(const char* cls) {
  PyObject* t = nullptr;
  try {
    t = class_object(cls);
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (...) {
    PyErr_Clear();
  }
  if (!t) panic(str_cat("failed to create type object for `", cls, "`"));
  return reinterpret_cast<PyTypeObject*>(t);
}

void check_instance(PyObject* obj, const char* cls) {
  if (!PyObject_TypeCheck(obj, checked_class_type(cls))) raise_not_instance(obj, cls);
}

VectorCall::VectorCall(PyObject* tuple, PyObject* dict) {
  nargs = tuple ? PyTuple_GET_SIZE(tuple) : 0;
  for (Py_ssize_t i = 0; i < nargs; ++i) args.push_back(PyTuple_GET_ITEM(tuple, i));
  if (dict && PyDict_Size(dict) > 0) {
    kwnames = Ref(PyTuple_New(PyDict_Size(dict)));
    PyObject *k, *v;
    Py_ssize_t pos = 0, i = 0;
    while (PyDict_Next(dict, &pos, &k, &v)) {
      Py_INCREF(k);
      PyTuple_SET_ITEM(kwnames.p, i++, k);
      args.push_back(v);
    }
  }
}

}  // namespace tolvex::py
