#include "module/classes.hpp"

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

void add_method(const char* cls, const char* name, const char* params, PyCFunction fn, int flags) {
  ClassDecl& d = class_decl(cls);
  std::string p = *params ? str_cat("$self, ", params) : std::string("$self");
  d.strings.push_back(str_cat(name, "(", p, ")\n--\n\n"));
  d.methods.push_back(PyMethodDef{name, fn, flags, d.strings.back().c_str()});
}

void add_getter(const char* cls, const char* name, getter fn) {
  class_decl(cls).getset.push_back(PyGetSetDef{name, fn, nullptr, nullptr, nullptr});
}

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
  methods.push_back(PyMethodDef{nullptr, nullptr, 0, nullptr});
  std::vector<PyGetSetDef> getset = d.getset;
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
  d.type = t;
  return t;
}

PyTypeObject* checked_class_type(const char* cls) {
  PyObject* t = nullptr;
  try {
    t = class_object(cls);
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

void free_instance(PyObject* obj) {
  PyTypeObject* type = Py_TYPE(obj);
  auto* base = reinterpret_cast<PyObject*>(&PyBaseObject_Type);
  Py_INCREF(base);
  Py_INCREF(reinterpret_cast<PyObject*>(type));
  auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
  if (free_fn) free_fn(obj);
  else PyObject_Free(obj);
  // an instance of a heap type owns a reference to its type (taken by tp_alloc): give it back too
  if (PyType_GetFlags(type) & Py_TPFLAGS_HEAPTYPE) Py_DECREF(reinterpret_cast<PyObject*>(type));
  Py_DECREF(reinterpret_cast<PyObject*>(type));
  Py_DECREF(base);
}

}  // namespace tolvex::py
