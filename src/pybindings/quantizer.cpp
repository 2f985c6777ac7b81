// Quantizer, Quantizer.Uniform (type name Quantizer_Uniform) and
// Quantizer.Lossless (Quantizer_Lossless): the caller's choice of quantizer,
// a closed sum with one subclass per alternative. Instances are immutable,
// have no attribute dictionary and compare and hash by identity.
#include <array>

#include "pybindings/frame.hpp"
#include "pybindings/quantizer.hpp"

namespace morvex::py {
namespace {

// The base class and both alternatives share this layout, so quantizer_choice can read tag and
// step after one type check against the base.
struct QuantizerObject {
    PyObject_HEAD
    std::uint32_t tag;  // 0 = Uniform, 1 = Lossless
    float step;         // Uniform only: the step in single precision
};

constexpr std::uint32_t kUniform = 0;
constexpr std::uint32_t kLossless = 1;

// Fails on purpose, because Quantizer itself stands for no alternative. If the name lookup fails,
// its own exception stays set instead of the TypeError.
PyObject* base_new(PyTypeObject* type, PyObject*, PyObject*) {
    Ref name(PyType_GetName(type));
    if (name) PyErr_Format(PyExc_TypeError, "No constructor defined for %U", name.get());
    return nullptr;
}

// Both constructors end here. The fields are written only at this point, and a failed allocation
// returns null with the allocator's exception set.
PyObject* make(PyTypeObject* type, std::uint32_t tag, float step) {
    PyObject* self = type->tp_alloc(type, 0);
    if (self == nullptr) return nullptr;
    auto* q = reinterpret_cast<QuantizerObject*>(self);
    q->tag = tag;
    q->step = step;
    return self;
}

constexpr std::array<const char*, 1> kStep = {"step"};
constexpr std::span<const char* const> kNone = {};

PyObject* uniform_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        PyObject* a[1];
        collect({"Quantizer_Uniform.__new__", kStep, 1}, args, kwargs, a);
        // IEEE default rounding: to nearest, ties to even; overflow to infinity.
        const float step = static_cast<float>(to_f64(a[0], "step"));
        return make(type, kUniform, step);
    });
}

// Collecting against an empty name list is what refuses arguments. The step of 0.0f only fills the
// shared layout.
PyObject* lossless_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        collect({"Quantizer_Lossless.__new__", kNone, 0}, args, kwargs, nullptr);
        return make(type, kLossless, 0.0f);
    });
}

// Widening float to double is exact, so Python sees the rounded value: a step given as 0.1 reads
// back as 0.10000000149011612.
PyObject* uniform_step(PyObject* self, void*) {
    return PyFloat_FromDouble(reinterpret_cast<QuantizerObject*>(self)->step);
}

// Makes an instance behave like an empty tuple, which also means it is false in a boolean test.
Py_ssize_t lossless_length(PyObject*) { return 0; }

// The key is converted only for the error this may raise. With a length of 0, an index that
// converts is still out of range.
PyObject* lossless_item(PyObject*, PyObject* key) {
    return guarded([&]() -> PyObject* {
        to_u64(key, "idx");
        PyErr_SetString(PyExc_IndexError, "tuple index out of range");
        return nullptr;
    });
}

PyGetSetDef uniform_getset[] = {
    {"step", uniform_step, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMappingMethods lossless_mapping = {lossless_length, lossless_item, nullptr};

PyTypeObject quantizer_type_object = [] {
    PyTypeObject t = blank_type();
    t.tp_name = "Quantizer";
    t.tp_basicsize = sizeof(QuantizerObject);
    t.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE;
    t.tp_new = base_new;
    return t;
}();

PyTypeObject uniform_type_object = [] {
    PyTypeObject t = blank_type();
    t.tp_name = "Quantizer_Uniform";
    t.tp_basicsize = sizeof(QuantizerObject);
    t.tp_flags = Py_TPFLAGS_DEFAULT;
    t.tp_doc = "Quantizer_Uniform(step)\n--\n\n";
    t.tp_getset = uniform_getset;
    t.tp_base = &quantizer_type_object;
    t.tp_new = uniform_new;
    return t;
}();

PyTypeObject lossless_type_object = [] {
    PyTypeObject t = blank_type();
    t.tp_name = "Quantizer_Lossless";
    t.tp_basicsize = sizeof(QuantizerObject);
    t.tp_flags = Py_TPFLAGS_DEFAULT;
    t.tp_doc = "Quantizer_Lossless()\n--\n\n";
    t.tp_as_mapping = &lossless_mapping;
    t.tp_base = &quantizer_type_object;
    t.tp_new = lossless_new;
    return t;
}();

// Takes over the reference to value. It writes to tp_dict directly because setattr refuses static
// types, and PyType_Modified then drops cached lookups that would miss the new entry.
void set_class_attr(PyTypeObject* type, const char* name, PyObject* value) {
    Ref v(check(value));
    check(PyDict_SetItemString(type->tp_dict, name, v.get()) == 0);
    PyType_Modified(type);
}

// Set only after every step has succeeded, so a call after a failure runs the whole sequence
// again.
bool ready = false;

}  // namespace

// PyType_Ready has to come before set_class_attr, which needs the tp_dict that it creates.
PyTypeObject* quantizer_type() {
    if (ready) return &quantizer_type_object;
    check(PyType_Ready(&quantizer_type_object) == 0);
    check(PyType_Ready(&uniform_type_object) == 0);
    check(PyType_Ready(&lossless_type_object) == 0);
    set_class_attr(&quantizer_type_object, "Uniform", Py_NewRef(&uniform_type_object));
    set_class_attr(&quantizer_type_object, "Lossless", Py_NewRef(&lossless_type_object));
    // Lets a class pattern such as Uniform(s) bind step by position. The empty tuple below gives
    // Lossless no positional patterns.
    set_class_attr(&uniform_type_object, "__match_args__", Py_BuildValue("(s)", "step"));
    set_class_attr(&lossless_type_object, "__match_args__", PyTuple_New(0));
    ready = true;
    return &quantizer_type_object;
}

// Goes through quantizer_type(), so the classes are readied before the type check, and a failure
// there throws PythonErrorSet. For Lossless the returned step is 0.
std::optional<QuantizerChoice> quantizer_choice(PyObject* o) {
    if (!PyObject_TypeCheck(o, quantizer_type())) return std::nullopt;
    const auto* q = reinterpret_cast<const QuantizerObject*>(o);
    return QuantizerChoice{q->tag == kUniform, q->step};
}

}  // namespace morvex::py
