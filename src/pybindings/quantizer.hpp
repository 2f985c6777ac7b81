// The Quantizer classes, for the module registration and the coder.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <optional>

namespace morvex::py {

// The Quantizer base class, with Uniform and Lossless attached; created and
// readied on first use. Throws PythonErrorSet on failure.
PyTypeObject* quantizer_type();

struct QuantizerChoice {
    bool uniform;  // false: Lossless
    float step;    // the stored single-precision step (Uniform)
};

// The tag and step of a Quantizer instance, or nothing for another object.
std::optional<QuantizerChoice> quantizer_choice(PyObject* o);

}  // namespace morvex::py
