// Module entry point of morvex.compute: single-phase initialisation that
// registers the classes and functions in a fixed order, appending each name
// to __all__ before setting the attribute. The module object is created once
// per process and handed out again on re-import.
#include "pybindings/frame.hpp"
#include "pybindings/quantizer.hpp"
#include "pybindings/registry.hpp"

namespace morvex::py {

const char kInternalFailureName[] = "morvex.compute.InternalFailure";

namespace {

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "compute",
    "---------- Python bindings for calling internal functions ------------",
    0,  // no per-module state; m_size 0 makes a re-import call the entry point again
    nullptr, nullptr, nullptr, nullptr, nullptr,
};

PyObject* the_module = nullptr;
PyInterpreterState* the_interpreter = nullptr;

// Appends `name` to __all__ (creating the list if needed), then sets the
// attribute. Steals `value`.
void add(PyObject* module, const char* name, PyObject* value) {
    Ref owned(value);
    check(value);
    PyObject* dict = PyModule_GetDict(module);
    PyObject* all = PyDict_GetItemString(dict, "__all__");
    if (all == nullptr) {
        Ref list(check(PyList_New(0)));
        check(PyDict_SetItemString(dict, "__all__", list.get()) == 0);
        all = list.get();
    }
    Ref text(check(PyUnicode_FromString(name)));
    check(PyList_Append(all, text.get()) == 0);
    check(PyModule_AddObjectRef(module, name, value) == 0);
}

void add_functions(PyObject* module, std::span<PyMethodDef> defs) {
    Ref module_name(check(PyUnicode_FromString("morvex.compute")));
    for (PyMethodDef& def : defs) add(module, def.ml_name, PyCMethod_New(&def, module, module_name.get(), nullptr));
}

PyObject* init() {
    PyInterpreterState* interp = PyInterpreterState_Get();
    if (the_interpreter != nullptr && the_interpreter != interp) {
        PyErr_SetString(PyExc_ImportError,
                        "morvex.compute supports one interpreter per process and was already "
                        "initialised by another one");
        return nullptr;
    }
    if (the_module != nullptr) return Py_NewRef(the_module);

    Ref module(PyModule_Create(&module_def));
    if (!module) return nullptr;
    try {
        add(module.get(), "MorvexCoder", Py_NewRef(coder_type()));
        add(module.get(), "Quantizer", Py_NewRef(quantizer_type()));
        add_functions(module.get(), wavelet_functions());
        add_functions(module.get(), residual_functions());
        register_chunks_module();
    } catch (const PythonErrorSet&) {
        return nullptr;  // the new module is discarded
    }
    the_interpreter = interp;
    the_module = module.get();
    Py_INCREF(the_module);  // kept for the life of the process
    return module.release();
}

}  // namespace
}  // namespace morvex::py

PyMODINIT_FUNC PyInit_compute(void) { return morvex::py::init(); }
