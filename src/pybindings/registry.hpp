// What the module registers, provided by one source file per Python type or
// function group.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <span>

namespace morvex::py {

// The MorvexCoder class, readied on first use; throws PythonErrorSet on failure.
PyTypeObject* coder_type();

// Method-table entries of the six wavelet functions, in registration order.
std::span<PyMethodDef> wavelet_functions();

// compress_residuals, decompress_residuals, in registration order.
std::span<PyMethodDef> residual_functions();

}  // namespace morvex::py
