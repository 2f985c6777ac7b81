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

// Creates morvex._chunks, the chunk layer's module, and enters it in sys.modules (and as the
// attribute _chunks of the package once that is imported), so that `import morvex._chunks` finds
// it; throws PythonErrorSet on failure. The one compiled module of the package holds it.
void register_chunks_module();

}  // namespace morvex::py
