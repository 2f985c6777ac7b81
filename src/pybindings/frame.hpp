// The call frame shared by every function and method of morvex.compute:
// argument collection with the host's wording, parameter conversions with the
// argument error "argument '{name}': {reason}", read-only array borrows,
// result arrays, and the one place where C++ failures and codec errors
// become Python exceptions. Only src/pybindings includes Python.h.
#pragma once

#include "pybindings/numpy_api.hpp"

#include <cstddef>
#include <cstdint>
#include <exception>
#include <expected>
#include <optional>
#include <span>
#include <type_traits>
#include <string>
#include <utility>

#include "codec/error.hpp"
#include "core/array.hpp"

namespace morvex::py {

// An owned reference. Null means "no object" (or a Python error is set).
class Ref {
public:
    Ref() = default;
    explicit Ref(PyObject* owned) : p_(owned) {}
    static Ref borrow(PyObject* p) {
        Py_XINCREF(p);
        return Ref(p);
    }
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    Ref(Ref&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
    Ref& operator=(Ref&& o) noexcept {
        if (this != &o) {
            Py_XDECREF(p_);
            p_ = std::exchange(o.p_, nullptr);
        }
        return *this;
    }
    ~Ref() { Py_XDECREF(p_); }

    PyObject* get() const { return p_; }
    PyObject* release() { return std::exchange(p_, nullptr); }
    explicit operator bool() const { return p_ != nullptr; }

private:
    PyObject* p_ = nullptr;
};

// A zeroed static type object with its reference count set, to be filled in
// slot by slot and readied with PyType_Ready.
inline PyTypeObject blank_type() {
    PyTypeObject t{};
    Py_SET_REFCNT(reinterpret_cast<PyObject*>(&t), 1);
    return t;
}

// Thrown below a binding function when a Python exception is already set; the
// guard at the function's boundary then returns NULL.
struct PythonErrorSet {};

// Throws PythonErrorSet unless `ok`.
inline void check(bool ok) {
    if (!ok) throw PythonErrorSet{};
}
inline PyObject* check(PyObject* p) {
    if (p == nullptr) throw PythonErrorSet{};
    return p;
}

// Parameter list of one callable, in text-signature order.
struct Signature {
    const char* callable;             // "MorvexCoder.encode", "fwd_dwt_txfm_1d", ...
    std::span<const char* const> names;
    std::size_t required;             // the first `required` names have no default
    bool counts_self = false;         // methods: counts as the host counts `self`
};

// Collects positional and keyword arguments into out[0..names.size()),
// borrowed, nullptr for an optional argument left out. On a missing, surplus,
// duplicate or unexpected argument raises TypeError in the host's wording and
// throws PythonErrorSet.
void collect(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, PyObject** out);
// The same for the tuple-and-dict convention of type constructors.
void collect(const Signature& sig, PyObject* args, PyObject* kwargs, PyObject** out);

// Parameter conversions. Each raises the argument error for a TypeError of the
// host's conversion and passes every other exception on unchanged, then throws
// PythonErrorSet.
std::uint64_t to_u64(PyObject* o, const char* name);
double to_f64(PyObject* o, const char* name);
std::pair<std::uint64_t, std::uint64_t> to_u64_pair(PyObject* o, const char* name);
// Requires `bytes` (or a subclass).
std::span<const std::uint8_t> to_bytes(PyObject* o, const char* name);

// TypeError "argument '{name}': '{type}' object cannot be converted to '{cls}'".
[[noreturn]] void raise_cannot_convert(PyObject* o, const char* name, const char* cls);

// A read-only borrow of a NumPy array argument. The view covers the array's
// memory in place whenever its data is aligned and its strides are whole
// elements; otherwise it covers an aligned copy held by the borrow.
template <class T>
struct ArrayIn {
    Ref array;  // the argument itself, or the aligned copy
    const T* data = nullptr;
    std::size_t shape[2] = {1, 1};
    std::ptrdiff_t strides[2] = {0, 0};  // in elements
    bool c_contiguous = false;
    bool f_contiguous = false;
    // Whether every row of the argument itself (not of an aligned copy) sits
    // in adjacent memory: one column or fewer, or a column stride of one element.
    bool rows_adjacent = true;

    View2D<const T> view2d() const { return View2D<const T>(data, shape[0], shape[1], strides[0], strides[1]); }
};

// The NumPy element type code of T.
template <class T>
constexpr int type_num();
template <>
constexpr int type_num<std::int32_t>() { return NPY_INT32; }
template <>
constexpr int type_num<std::uint8_t>() { return NPY_UINT8; }
template <>
constexpr int type_num<double>() { return NPY_FLOAT64; }

// True when `o` is an ndarray (or subclass) with `ndim` dimensions and a dtype
// equivalent to T in native byte order.
template <class T>
bool is_array_of(PyObject* o, int ndim);

// Borrows `o` as an array argument; refuses anything else with the argument
// error naming `name` (the {Class} of the message is `cls`).
template <class T>
ArrayIn<T> to_array(PyObject* o, const char* name, int ndim, const char* cls);

// Borrows an array already known to pass is_array_of.
template <class T>
ArrayIn<T> borrow_array(PyObject* o);

// A new NumPy array that takes over `buffer` (allocated with std::malloc or
// calloc) without copying; a capsule as the array's base frees it.
PyObject* array_from_buffer(void* buffer, int ndim, const npy_intp* dims, int typenum);

// A new NumPy-allocated array of the given shape and order.
PyObject* new_array(int ndim, const npy_intp* dims, int typenum, bool fortran);

// ValueError with `message`, then PythonErrorSet: the coder's input checks.
[[noreturn]] void raise_value_error(const std::string& message);

// A codec error as ValueError with its display text, nothing added; an
// interrupted call leaves the exception its poll met pending.
[[noreturn]] void raise_codec_error(const CodecError& e);

// The end of a call that its poll stopped: the exception a signal handler
// raised stays pending (KeyboardInterrupt if, oddly, none is).
[[noreturn]] void raise_interrupted();

// The poll of a codec call that holds the interpreter lock throughout
// (CoderOptions::poll): runs the interpreter's pending signal handlers and
// stops the call when one raised (KeyboardInterrupt for Ctrl-C), leaving
// that exception set. The coder runs it on the calling thread only.
bool pending_signal_raised(void*);

template <class T>
T value_or_raise(std::expected<T, CodecError> v) {
    if (!v) raise_codec_error(v.error());
    return std::move(*v);
}

// The qualified name of the internal-failure exception class, the one of every
// front end in the compiled module ("morvex.compute.InternalFailure").
extern const char kInternalFailureName[];

// Raises the internal-failure exception (derived from BaseException, created
// on first use) with `message`.
void raise_internal_failure(const std::string& message);

// Turns the C++ exception being handled into the matching Python exception:
// PythonErrorSet keeps the error already set, InternalFailure raises the
// internal-failure exception, std::bad_alloc raises MemoryError.
void raise_current_exception();

// Runs fn() with the interpreter lock released and returns its result; a C++
// exception thrown by fn is rethrown once the lock is held again, so the
// guard below converts it. fn must not touch any Python object.
template <class Fn>
auto without_gil(Fn&& fn) -> std::invoke_result_t<Fn&> {
    using R = std::invoke_result_t<Fn&>;
    std::exception_ptr failure;
    if constexpr (std::is_void_v<R>) {
        Py_BEGIN_ALLOW_THREADS
        try {
            fn();
        } catch (...) {
            failure = std::current_exception();
        }
        Py_END_ALLOW_THREADS
        if (failure) std::rethrow_exception(failure);
    } else {
        std::optional<R> result;
        Py_BEGIN_ALLOW_THREADS
        try {
            result.emplace(fn());
        } catch (...) {
            failure = std::current_exception();
        }
        Py_END_ALLOW_THREADS
        if (failure) std::rethrow_exception(failure);
        return std::move(*result);
    }
}

// Runs `fn` and converts any C++ exception; returns NULL after a failure.
template <class Fn>
PyObject* guarded(Fn&& fn) noexcept {
    try {
        return fn();
    } catch (...) {
        raise_current_exception();
        return nullptr;
    }
}

}  // namespace morvex::py
