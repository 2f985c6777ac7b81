/*
 * Leaves NO_IMPORT_ARRAY undefined, so NumPy's API table is defined and loaded here.
 */
#define MORVEX_NUMPY_API_OWNER
#include "pybindings/numpy_api.hpp"

namespace morvex::py {

bool ensure_numpy() { return PyArray_ImportNumPyAPI() == 0; }

}  // namespace morvex::py
