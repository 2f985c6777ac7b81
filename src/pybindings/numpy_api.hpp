// NumPy's C API for the binding layer. One translation unit (numpy_api.cpp)
// owns the API table; the table is loaded on the first array conversion.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#define PY_ARRAY_UNIQUE_SYMBOL MORVEX_ARRAY_API
#ifndef MORVEX_NUMPY_API_OWNER
#define NO_IMPORT_ARRAY
#endif
#include <numpy/arrayobject.h>

namespace morvex::py {

// Loads NumPy's C API table once (NumPy 1.x or 2.x). Returns false with a
// Python exception set when NumPy cannot be imported.
bool ensure_numpy();

}  // namespace morvex::py
