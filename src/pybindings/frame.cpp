/*
 * Turns Python call arguments into C++ values and C++ failures into pending Python errors. Both
 * collect overloads lay out the positional arguments, then place the keywords, then let finish
 * look for surplus and gaps, so a bad keyword is reported before either of those. A failing
 * conversion sets a Python error and throws PythonErrorSet, which raise_current_exception later
 * leaves pending. Array arguments must pass is_array_of before borrow_array, which reads them
 * without checking the element type again.
 */
#include "pybindings/frame.hpp"

#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "core/failure.hpp"

namespace morvex::py {
namespace {

// Shifts a count by one for methods: encode, with 2 required names out of 5, reads "from 3 to 6".
std::size_t shown(const Signature& sig, std::size_t n) { return n + (sig.counts_self ? 1 : 0); }

[[noreturn]] void raise_type_error(const std::string& message) {
    PyErr_SetString(PyExc_TypeError, message.c_str());
    throw PythonErrorSet{};
}

// "{callable}() takes N positional arguments but M were given"
[[noreturn]] void too_many_positional(const Signature& sig, std::size_t given) {
    const std::size_t total = sig.names.size();
    std::string count;
    bool plural;
    // A range is worded as plural whatever its numbers; a fixed count is singular only at one.
    // decode has one name plus self, so it reports "2 positional arguments".
    if (sig.required < total) {
        count = "from " + std::to_string(shown(sig, sig.required)) + " to " + std::to_string(shown(sig, total));
        plural = true;
    } else {
        count = std::to_string(shown(sig, total));
        plural = shown(sig, total) != 1;
    }
    const std::size_t g = shown(sig, given);
    raise_type_error(std::string(sig.callable) + "() takes " + count + " positional argument" + (plural ? "s" : "") +
                     " but " + std::to_string(g) + (g == 1 ? " was" : " were") + " given");
}

// "{callable}() missing 2 required positional arguments: 'a' and 'b'"
[[noreturn]] void missing(const Signature& sig, const std::vector<const char*>& names) {
    std::string list;
    for (std::size_t i = 0; i < names.size(); ++i) {
        // Two names join as 'a' and 'b'; three as 'a', 'b', and 'c'.
        if (i > 0) list += names.size() == 2 ? " and " : (i + 1 == names.size() ? ", and " : ", ");
        list += "'";
        list += names[i];
        list += "'";
    }
    raise_type_error(std::string(sig.callable) + "() missing " + std::to_string(names.size()) +
                     " required positional argument" + (names.size() == 1 ? "" : "s") + ": " + list);
}

void place_keyword(const Signature& sig, PyObject* key, PyObject* value, std::size_t nargs, PyObject** out) {
    if (!PyUnicode_Check(key)) raise_type_error(std::string(sig.callable) + "() keywords must be strings");
    for (std::size_t j = 0; j < sig.names.size(); ++j) {
        if (PyUnicode_CompareWithASCIIString(key, sig.names[j]) != 0) continue;
        // The first test catches a name already filled by position, the second one filled by an
        // earlier keyword.
        if (j < nargs || out[j] != nullptr)
            raise_type_error(std::string(sig.callable) + "() got multiple values for argument '" + sig.names[j] + "'");
        out[j] = value;
        return;
    }
    // A key that has no UTF-8 form, such as one with a lone surrogate, ends the call with its
    // encoding error instead.
    const char* k = PyUnicode_AsUTF8(key);
    if (k == nullptr) throw PythonErrorSet{};
    raise_type_error(std::string(sig.callable) + "() got an unexpected keyword argument '" + k + "'");
}

// Runs once every argument is placed. Surplus positional arguments were never copied to out, so
// only nargs reveals them; optional slots may stay null for the caller to default.
void finish(const Signature& sig, std::size_t nargs, PyObject** out) {
    if (nargs > sig.names.size()) too_many_positional(sig, nargs);
    std::vector<const char*> absent;
    for (std::size_t j = 0; j < sig.required; ++j)
        if (out[j] == nullptr) absent.push_back(sig.names[j]);
    if (!absent.empty()) missing(sig, absent);
}

// Returns a copy because the UTF-8 text belongs to q, which is released on return. If the
// qualified name can't be had, its error is cleared and the plain type name is used.
std::string type_qualname(PyObject* o) {
    Ref q(PyType_GetQualName(Py_TYPE(o)));
    if (q) {
        if (const char* s = PyUnicode_AsUTF8(q.get())) return s;
    }
    PyErr_Clear();
    return Py_TYPE(o)->tp_name;
}

// Re-raises a pending TypeError as the argument error; other classes pass on.
[[noreturn]] void conversion_failed(const char* name) {
    if (PyErr_ExceptionMatches(PyExc_TypeError)) {
        PyObject *type, *value, *tb;
        // Fetching clears the pending error and hands over its references, which the three Refs
        // then own. Normalizing makes value an exception instance, so its string is the message: a
        // str passed for levels gives "argument 'levels': 'str' object cannot be interpreted as an
        // integer".
        PyErr_Fetch(&type, &value, &tb);
        PyErr_NormalizeException(&type, &value, &tb);
        Ref t(type), v(value), b(tb);
        Ref reason(v ? PyObject_Str(v.get()) : PyUnicode_FromString(""));
        if (!reason) throw PythonErrorSet{};
        PyErr_Format(PyExc_TypeError, "argument '%s': %U", name, reason.get());
    }
    throw PythonErrorSet{};
}

// Created once and kept for the life of the process; a failed creation leaves null, so the next
// call tries again.
PyObject* internal_failure_type() {
    static PyObject* type = nullptr;
    if (type == nullptr) type = PyErr_NewException(kInternalFailureName, PyExc_BaseException, nullptr);
    return type;
}

// The name must match the one array_from_buffer gives the capsule, or the lookup yields null and
// the buffer is never freed.
void free_capsule(PyObject* capsule) {
    std::free(PyCapsule_GetPointer(capsule, "morvex.buffer"));
}

}  // namespace

void collect(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, PyObject** out) {
    const std::size_t n = static_cast<std::size_t>(nargs);
    for (std::size_t j = 0; j < sig.names.size(); ++j) out[j] = j < n ? args[j] : nullptr;
    if (kwnames != nullptr) {
        const Py_ssize_t nk = PyTuple_GET_SIZE(kwnames);
        // Keyword values follow the positional ones in args: with nargs 2, the first keyword's
        // value is args[2].
        for (Py_ssize_t i = 0; i < nk; ++i) place_keyword(sig, PyTuple_GET_ITEM(kwnames, i), args[nargs + i], n, out);
    }
    finish(sig, n, out);
}

void collect(const Signature& sig, PyObject* args, PyObject* kwargs, PyObject** out) {
    const std::size_t n = args ? static_cast<std::size_t>(PyTuple_GET_SIZE(args)) : 0;
    for (std::size_t j = 0; j < sig.names.size(); ++j)
        out[j] = j < n ? PyTuple_GET_ITEM(args, static_cast<Py_ssize_t>(j)) : nullptr;
    if (kwargs != nullptr) {
        PyObject *key, *value;
        Py_ssize_t pos = 0;
        while (PyDict_Next(kwargs, &pos, &key, &value)) place_keyword(sig, key, value, n, out);
    }
    finish(sig, n, out);
}

std::uint64_t to_u64(PyObject* o, const char* name) {
    // Accepts int and anything with __index__, such as NumPy integers, but refuses floats.
    Ref index(PyNumber_Index(o));
    if (!index) conversion_failed(name);
    const unsigned long long v = PyLong_AsUnsignedLongLong(index.get());
    // All ones is both the failure marker and the valid value 2^64-1, so the error state decides.
    // A negative or too large number raises OverflowError, which conversion_failed passes on
    // unchanged.
    if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) conversion_failed(name);
    return v;
}

double to_f64(PyObject* o, const char* name) {
    if (PyFloat_CheckExact(o)) return PyFloat_AS_DOUBLE(o);
    const double v = PyFloat_AsDouble(o);
    // -1.0 is also a legitimate input, hence the second test.
    if (v == -1.0 && PyErr_Occurred()) conversion_failed(name);
    return v;
}

std::pair<std::uint64_t, std::uint64_t> to_u64_pair(PyObject* o, const char* name) {
    if (!PyTuple_Check(o)) raise_cannot_convert(o, name, "tuple");
    const Py_ssize_t n = PyTuple_GET_SIZE(o);
    if (n != 2) {
        PyErr_Format(PyExc_ValueError, "expected tuple of length 2, but got tuple of length %zd", n);
        throw PythonErrorSet{};
    }
    // Both items are reported under the tuple's name, and the first bad one ends the conversion.
    const std::uint64_t a = to_u64(PyTuple_GET_ITEM(o, 0), name);
    const std::uint64_t b = to_u64(PyTuple_GET_ITEM(o, 1), name);
    return {a, b};
}

// The span points into the bytes object itself, so it is valid only while the caller keeps o
// alive.
std::span<const std::uint8_t> to_bytes(PyObject* o, const char* name) {
    if (!PyBytes_Check(o)) raise_cannot_convert(o, name, "bytes");
    return {reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(o)), static_cast<std::size_t>(PyBytes_GET_SIZE(o))};
}

void raise_cannot_convert(PyObject* o, const char* name, const char* cls) {
    const std::string t = type_qualname(o);
    PyErr_Format(PyExc_TypeError, "argument '%s': '%s' object cannot be converted to '%s'", name, t.c_str(), cls);
    throw PythonErrorSet{};
}

template <class T>
bool is_array_of(PyObject* o, int ndim) {
    check(ensure_numpy());
    if (!PyArray_Check(o)) return false;
    auto* a = reinterpret_cast<PyArrayObject*>(o);
    if (PyArray_NDIM(a) != ndim) return false;
    // This is a new reference, so the comparison result is saved before it is dropped.
    PyArray_Descr* want = PyArray_DescrFromType(type_num<T>());
    const bool same = PyArray_EquivTypes(PyArray_DESCR(a), want);
    Py_DECREF(want);
    return same;
}

// Expects one or two dimensions, since shape and strides have two slots.
template <class T>
ArrayIn<T> borrow_array(PyObject* o) {
    ArrayIn<T> in;
    auto* a = reinterpret_cast<PyArrayObject*>(o);
    const int nd = PyArray_NDIM(a);
    // Must be computed before a may be replaced by the copy, whose rows are always adjacent.
    if (nd == 2) in.rows_adjacent = PyArray_DIM(a, 1) <= 1 || PyArray_STRIDE(a, 1) == static_cast<npy_intp>(sizeof(T));
    bool whole = PyArray_ISALIGNED(a);
    // A float64 field in 12-byte records has stride 12, and 12 % 8 = 4 forces a copy; every second
    // float64 column has stride 16 and is read in place as 2 elements.
    for (int k = 0; k < nd; ++k) whole = whole && PyArray_STRIDE(a, k) % static_cast<npy_intp>(sizeof(T)) == 0;
    if (!whole) {
        // Misaligned data or strides that are not whole elements (a field of
        // a record array, a view into a byte buffer): read an aligned copy.
        in.array = Ref(check(PyArray_NewCopy(a, NPY_CORDER)));
        // From here on, data, shape, strides and the contiguity flags describe the copy.
        a = reinterpret_cast<PyArrayObject*>(in.array.get());
    } else {
        in.array = Ref::borrow(o);
    }
    in.data = static_cast<const T*>(PyArray_DATA(a));
    for (int k = 0; k < nd; ++k) {
        in.shape[k] = static_cast<std::size_t>(PyArray_DIM(a, k));
        // The division is exact after the check above, and a reversed float64 axis keeps its sign:
        // -8 bytes becomes -1.
        in.strides[k] = PyArray_STRIDE(a, k) / static_cast<npy_intp>(sizeof(T));
    }
    if (nd == 1) {
        // A 1-D array as one row.
        in.shape[1] = in.shape[0];
        // Slot 0 is overwritten only after it was moved to slot 1. Length 5 with stride 2 becomes
        // shape 1 by 5, strides 0 and 2.
        in.shape[0] = 1;
        in.strides[1] = in.strides[0];
        in.strides[0] = 0;
    }
    in.c_contiguous = PyArray_IS_C_CONTIGUOUS(a);
    in.f_contiguous = PyArray_IS_F_CONTIGUOUS(a);
    return in;
}

template <class T>
ArrayIn<T> to_array(PyObject* o, const char* name, int ndim, const char* cls) {
    if (!is_array_of<T>(o, ndim)) raise_cannot_convert(o, name, cls);
    return borrow_array<T>(o);
}

// The templates are defined in this source file, so another element type needs its own lines here
// as well as a type_num specialization.
template bool is_array_of<std::int32_t>(PyObject*, int);
template bool is_array_of<std::uint8_t>(PyObject*, int);
template bool is_array_of<double>(PyObject*, int);
template ArrayIn<std::int32_t> borrow_array<std::int32_t>(PyObject*);
template ArrayIn<std::uint8_t> borrow_array<std::uint8_t>(PyObject*);
template ArrayIn<double> borrow_array<double>(PyObject*);
template ArrayIn<std::int32_t> to_array<std::int32_t>(PyObject*, const char*, int, const char*);
template ArrayIn<std::uint8_t> to_array<std::uint8_t>(PyObject*, const char*, int, const char*);
template ArrayIn<double> to_array<double>(PyObject*, const char*, int, const char*);

// buffer must not be null, as a capsule can't hold a null pointer; to_numpy sends empty arrays to
// new_array for that reason.
PyObject* array_from_buffer(void* buffer, int ndim, const npy_intp* dims, int typenum) {
    check(ensure_numpy());
    Ref capsule(PyCapsule_New(buffer, "morvex.buffer", free_capsule));
    if (!capsule) {
        // No capsule owns the buffer yet, so it is freed by hand; from here on, dropping the
        // capsule frees it, also when creating the array fails.
        std::free(buffer);
        throw PythonErrorSet{};
    }
    Ref arr(check(PyArray_SimpleNewFromData(ndim, const_cast<npy_intp*>(dims), typenum, buffer)));
    // PyArray_SetBaseObject steals the capsule reference, also on failure.
    check(PyArray_SetBaseObject(reinterpret_cast<PyArrayObject*>(arr.get()), capsule.release()) == 0);
    return arr.release();
}

PyObject* new_array(int ndim, const npy_intp* dims, int typenum, bool fortran) {
    check(ensure_numpy());
    // With null data NumPy allocates the memory itself, and a nonzero flags value then selects
    // Fortran order. The elements are not initialized.
    return check(PyArray_New(&PyArray_Type, ndim, const_cast<npy_intp*>(dims), typenum, nullptr, nullptr, 0,
                             fortran ? NPY_ARRAY_F_CONTIGUOUS : 0, nullptr));
}

void raise_value_error(const std::string& message) {
    PyErr_SetString(PyExc_ValueError, message.c_str());
    throw PythonErrorSet{};
}

void raise_interrupted() {
    if (!PyErr_Occurred()) PyErr_SetNone(PyExc_KeyboardInterrupt);
    throw PythonErrorSet{};
}

void raise_codec_error(const CodecError& e) {
    // Tested first so that the exception left by the signal handler isn't replaced by a
    // ValueError.
    if (e.kind() == CodecError::Kind::Interrupted) raise_interrupted();
    raise_value_error(e.display());
}

// Python runs signal handlers only on the main thread; a call from another thread gets false here.
bool pending_signal_raised(void*) { return PyErr_CheckSignals() != 0; }

// Returns normally instead of throwing PythonErrorSet, because raise_current_exception calls it
// under guarded, which is noexcept.
void raise_internal_failure(const std::string& message) {
    PyObject* type = internal_failure_type();
    if (type == nullptr) return;  // the error of creating the class is set
    // Malformed UTF-8 turns into replacement characters, so odd bytes can't hide the failure
    // message.
    Ref text(PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), "replace"));
    if (!text) return;
    PyErr_SetObject(type, text.get());
}

// Must be called from within a catch handler: the bare throw ends the process when no exception is
// being handled.
void raise_current_exception() {
    try {
        throw;
    } catch (const PythonErrorSet&) {
        // Returning NULL with no error set would make the interpreter raise SystemError, so a
        // failure is raised in its place.
        if (!PyErr_Occurred()) raise_internal_failure("a Python error was expected but none was set");
    } catch (const InternalFailure& e) {
        raise_internal_failure(e.message());
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const std::exception& e) {
        raise_internal_failure(std::string("unexpected internal error: ") + e.what());
    } catch (...) {
        raise_internal_failure("unexpected internal error");
    }
}

}  // namespace morvex::py
