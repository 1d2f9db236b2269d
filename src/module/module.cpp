// The module's entry point and execution step: adds every function and class, in one fixed order,
// to the module and to its __all__.
#include "module/classes.hpp"
#include "module/frame.hpp"
#include "runtime/cancel.hpp"
#include "runtime/isa.hpp"

#include <chrono>

namespace tolvex::py {
namespace {

enum class Kind { Function, Class };
struct Entry {
  const char* name;
  Kind kind;
};

// The fixed registration order. An entry whose code is not built is skipped.
constexpr Entry kEntries[] = {
    {"fpgrowth_from_dense", Kind::Function},
    {"fpgrowth_from_csr", Kind::Function},
    {"eclat_from_dense", Kind::Function},
    {"eclat_from_csr", Kind::Function},
    {"fin_from_dense", Kind::Function},
    {"fin_from_csr", Kind::Function},
    {"negfin_from_dense", Kind::Function},
    {"negfin_from_csr", Kind::Function},
    {"lcm_from_dense", Kind::Function},
    {"lcm_from_csr", Kind::Function},
    {"association_rules_inner", Kind::Function},
    {"FPMiner", Kind::Class},
    {"als_fit_implicit", Kind::Function},
    {"als_recommend_items", Kind::Function},
    {"als_recalculate_user", Kind::Function},
    {"als_recommend_all", Kind::Function},
    {"als_recommend_users", Kind::Function},
    {"bpr_fit_implicit", Kind::Function},
    {"prefixspan_mine_py", Kind::Function},
    {"hupm_mine_py", Kind::Function},
    {"ease_recommend_items", Kind::Function},
    {"itemknn_top_k", Kind::Function},
    {"itemknn_recommend_items", Kind::Function},
    {"fpmc_fit", Kind::Function},
    {"fm_fit", Kind::Function},
    {"fm_predict", Kind::Function},
    {"lightgcn_fit", Kind::Function},
    {"sasrec_fit", Kind::Function},
    {"sasrec_encode", Kind::Function},
    {"ndcg_at_k", Kind::Function},
    {"precision_at_k", Kind::Function},
    {"recall_at_k", Kind::Function},
    {"hit_rate_at_k", Kind::Function},
    {"leave_one_out", Kind::Function},
    {"train_test_split", Kind::Function},
    {"svd_fit", Kind::Function},
    {"svd_recommend_items", Kind::Function},
    {"svd_recommend_users", Kind::Function},
    {"svd_recommend_all", Kind::Function},
    {"svdpp_fit", Kind::Function},
    {"svdpp_recommend_items", Kind::Function},
    {"svdpp_recommend_users", Kind::Function},
    {"svdpp_recommend_all", Kind::Function},
    {"pca_fit", Kind::Function},
    {"pca_transform", Kind::Function},
    {"pipeline_batch_recommend", Kind::Function},
    {"AnnIndex", Kind::Class},
    {"VemoIncrementalPCA", Kind::Class},
    {"nn_descent_build", Kind::Function},
    {"pacmap_fit", Kind::Function},
    {"cross_validate_als", Kind::Function},
    {"cross_validate_generic", Kind::Function},
};

// Appends name to the module's __all__ (created when missing) and sets the attribute.
void add_to_module(PyObject* module, PyObject* name, PyObject* value) {
  PyObject* all = PyObject_GetAttrString(module, "__all__");
  if (!all) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw PyErrSet{};
    PyErr_Clear();
    all = PyList_New(0);
    if (!all) throw PyErrSet{};
    if (PyObject_SetAttrString(module, "__all__", all) != 0) {
      Py_DECREF(all);
      throw PyErrSet{};
    }
  }
  Ref all_ref(all);
  if (!PyList_Check(all)) raise_not_instance(all, "list");
  if (PyList_Append(all, name) != 0) {
    PyErr_Clear();
    panic("could not append __name__ to __all__");
  }
  if (PyObject_SetAttr(module, name, value) != 0) throw PyErrSet{};
}

void add_function(PyObject* module, PyMethodDef* def) {
  PyObject* modname = PyObject_GetAttrString(module, "__name__");
  if (!modname) throw PyErrSet{};
  Ref modname_ref(modname);
  if (!PyUnicode_Check(modname)) raise_not_instance(modname, "str");
  Ref fn(PyCFunction_NewEx(def, module, modname));
  Ref name(PyObject_GetAttrString(fn.p, "__name__"));
  if (kTupleResultsAsItems && returns_items(def->ml_name)) fn = Ref(tuple_result_wrapper(fn.p, nullptr));
  if (!PyUnicode_Check(name.p)) raise_not_instance(name.p, "str");
  add_to_module(module, name.p, fn.p);
}

// At interpreter exit, before the interpreter begins to end the threads that take the lock back: the
// calls running without the lock on other threads are stopped, and their threads park instead of
// taking it back (taken back during finalisation, the interpreter would end the thread by unwinding
// it through the call's frames).
PyObject* stop_calls_at_exit(PyObject*, PyObject*) {
  Py_BEGIN_ALLOW_THREADS
  try {
    cancel::stop_for_exit(std::chrono::seconds(1));
  } catch (...) {
    // nothing could be waited for: the calls still park when they end
  }
  Py_END_ALLOW_THREADS
  Py_RETURN_NONE;
}

PyMethodDef g_exit_def = {"_stop_calls_at_exit", &stop_calls_at_exit, METH_NOARGS, nullptr};

// Registers stop_calls_at_exit with atexit, once per process.
void register_exit_stop() {
  static bool done = false;  // under the interpreter lock
  if (done) return;
  Ref atexit(PyImport_ImportModule("atexit"));
  Ref fn(PyCFunction_New(&g_exit_def, nullptr));
  Ref r(PyObject_CallMethod(atexit.p, "register", "O", fn.p));
  done = true;
}

int module_exec(PyObject* module) {
  try {
    if (!module) raise_pending();
    if (!PyModule_Check(module)) raise_not_instance(module, "module");
    // The kernel set is chosen before anything can run; a refused TOLVEX_ISA fails the import.
    const std::string refused = isa::choose();
    if (!refused.empty()) {
      PyErr_SetString(PyExc_ImportError, refused.c_str());
      return -1;
    }
    if (!prepare_signal_check()) throw PyErrSet{};
    prepare_module_objects();
    register_exit_stop();
    for (const Entry& e : kEntries) {
      if (e.kind == Kind::Function) {
        if (PyMethodDef* def = find_function(e.name)) add_function(module, def);
      } else if (PyObject* cls = class_object(e.name)) {
        Ref name(PyUnicode_FromString(e.name));
        add_to_module(module, name.p, cls);
      }
    }
    return 0;
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (...) {
    set_python_error_from_current_exception();
    return -1;
  }
}

PyModuleDef_Slot g_slots[] = {{Py_mod_exec, reinterpret_cast<void*>(&module_exec)}, {0, nullptr}};

PyModuleDef g_module = {
    PyModuleDef_HEAD_INIT,
    "_tolvex",
    "",
    0,
    nullptr,
    g_slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace
}  // namespace tolvex::py

extern "C" __attribute__((visibility("default"))) PyObject* PyInit__tolvex(void) {
  return PyModuleDef_Init(&tolvex::py::g_module);
}
