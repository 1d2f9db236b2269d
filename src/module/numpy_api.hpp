// NumPy's C array API, reached through its capsule. Included by frame.cpp only.
#pragma once
#define PY_ARRAY_UNIQUE_SYMBOL tolvex_ARRAY_API
#include <numpy/arrayobject.h>

#include "module/frame.hpp"

namespace tolvex::py {
inline void ensure_numpy() {
  if (PyArray_API == nullptr) {
    if (_import_array() < 0) throw PyErrSet{};
  }
}
}  // namespace tolvex::py
