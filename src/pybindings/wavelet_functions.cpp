// fwd_dwt_txfm_1d ... inv_dwt_txfm_2d_levels: the integer wavelet transform on
// a private copy of an int32 NumPy array. The result is a new NumPy-owned
// array of the same shape, Fortran-ordered when the argument was
// Fortran-contiguous (and not C-contiguous), C-ordered otherwise.
#include <array>

#include "core/wavelet/wavelet.hpp"
#include "pybindings/frame.hpp"
#include "pybindings/registry.hpp"

namespace morvex::py {
namespace {

constexpr const char* kArray1 = "PyArray<int32, 1>";
constexpr const char* kArray2 = "PyArray<int32, 2>";
constexpr std::array<const char*, 1> kX = {"x"};
constexpr std::array<const char*, 2> kXLevels = {"x", "levels"};

// Op works in place on a pointer, a length and a stride. Running it on the result array, after the
// copy, leaves the caller's data unchanged.
template <void (*Op)(std::int32_t*, std::size_t, std::ptrdiff_t)>
PyObject* transform_1d(const char* name, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        PyObject* a[1];
        collect({name, kX, 1}, args, nargs, kwnames, a);
        const ArrayIn<std::int32_t> x = to_array<std::int32_t>(a[0], "x", 1, kArray1);
        // A 1-D argument is treated as a single row, so its length is in shape[1], not shape[0].
        const npy_intp dims[1] = {static_cast<npy_intp>(x.shape[1])};
        // Ref owns the new array, so it is released if a later step throws; release() hands it to
        // the caller at the end.
        Ref out(new_array(1, dims, NPY_INT32, false));
        auto* dst = static_cast<std::int32_t*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(out.get())));
        const View2D<const std::int32_t> src = x.view2d();
        // The copy goes through the view, so the result is packed even when the source elements
        // are not adjacent. That is why Op can use a stride of 1.
        copy_view(src, View2D<std::int32_t>::contiguous(dst, 1, src.cols));
        Op(dst, src.cols, 1);
        return out.release();
    });
}

// Serves the four 2-D functions. Op takes a view and a level count, and the row-major view it gets
// is either the result itself or a temporary.
template <class Op>
PyObject* transform_2d(const char* name, bool with_levels, PyObject* const* args, Py_ssize_t nargs,
                       PyObject* kwnames, Op op) {
    return guarded([&]() -> PyObject* {
        // The second slot is filled and read only when with_levels is true.
        PyObject* a[2] = {nullptr, nullptr};
        if (with_levels) {
            collect({name, kXLevels, 2}, args, nargs, kwnames, a);
        } else {
            collect({name, kX, 1}, args, nargs, kwnames, a);
        }
        const ArrayIn<std::int32_t> x = to_array<std::int32_t>(a[0], "x", 2, kArray2);
        // Converted after the array, so when both arguments are bad the array's error is the one
        // reported.
        const std::uint64_t levels = with_levels ? to_u64(a[1], "levels") : 0;
        const View2D<const std::int32_t> src = x.view2d();
        // An array can be contiguous in both orders, for example one of shape 4 x 1. It then
        // counts as C-ordered and takes the direct path.
        const bool fortran = x.f_contiguous && !x.c_contiguous;
        const npy_intp dims[2] = {static_cast<npy_intp>(src.rows), static_cast<npy_intp>(src.cols)};
        Ref out(new_array(2, dims, NPY_INT32, fortran));
        auto* dst = static_cast<std::int32_t*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(out.get())));
        if (!fortran) {
            const auto view = View2D<std::int32_t>::contiguous(dst, src.rows, src.cols);
            copy_view(src, view);
            // The result is already row-major here, so the transform runs in it without a
            // temporary.
            op(view, levels);
        } else {
            // Transform a row-major copy, then lay it out column by column.
            Array2D<std::int32_t> work(src.rows, src.cols);
            copy_view(src, work.view());
            op(work.view(), levels);
            // The destination strides are 1 between rows and src.rows between columns. In a 2 x 3
            // result, element (1, 2) lands at 1 * 1 + 2 * 2 = 5, the last slot.
            copy_view(std::as_const(work).view(),
                      View2D<std::int32_t>(dst, src.rows, src.cols, 1, static_cast<std::ptrdiff_t>(src.rows)));
        }
        return out.release();
    });
}

PyObject* fwd_1d(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return transform_1d<fwd_dwt_txfm_1d>("fwd_dwt_txfm_1d", args, nargs, kwnames);
}
PyObject* inv_1d(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return transform_1d<inv_dwt_txfm_1d>("inv_dwt_txfm_1d", args, nargs, kwnames);
}
PyObject* fwd_2d(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    // The lambda drops the level count, which is 0 here, to fit the signature transform_2d calls.
    return transform_2d("fwd_dwt_txfm_2d", false, args, nargs, kwnames,
                        [](View2D<std::int32_t> v, std::uint64_t) { fwd_dwt_txfm_2d(v); });
}
PyObject* inv_2d(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return transform_2d("inv_dwt_txfm_2d", false, args, nargs, kwnames,
                        [](View2D<std::int32_t> v, std::uint64_t) { inv_dwt_txfm_2d(v); });
}
PyObject* fwd_levels(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return transform_2d("fwd_dwt_txfm_2d_levels", true, args, nargs, kwnames, fwd_dwt_txfm_2d_levels);
}
PyObject* inv_levels(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return transform_2d("inv_dwt_txfm_2d_levels", true, args, nargs, kwnames, inv_dwt_txfm_2d_levels);
}

// These flags tell the interpreter to pass an argument vector, a count and a tuple of keyword
// names. They must match the real signatures, because the casts in the table hide a mismatch from
// the compiler.
constexpr int kFlags = METH_FASTCALL | METH_KEYWORDS;

// Function objects keep pointers to these entries, so the table needs static storage. It is read
// as a span and therefore has no null terminator. In each doc string, the text before the "--"
// line supplies the signature shown by Python's introspection.
PyMethodDef defs[] = {
    {"fwd_dwt_txfm_1d", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fwd_1d)), kFlags,
     "fwd_dwt_txfm_1d(x)\n--\n\nWavelet Transforms"},
    {"inv_dwt_txfm_1d", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(inv_1d)), kFlags,
     "inv_dwt_txfm_1d(x)\n--\n\n"},
    {"fwd_dwt_txfm_2d", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fwd_2d)), kFlags,
     "fwd_dwt_txfm_2d(x)\n--\n\n"},
    {"inv_dwt_txfm_2d", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(inv_2d)), kFlags,
     "inv_dwt_txfm_2d(x)\n--\n\n"},
    {"fwd_dwt_txfm_2d_levels", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fwd_levels)), kFlags,
     "fwd_dwt_txfm_2d_levels(x, levels)\n--\n\n"},
    {"inv_dwt_txfm_2d_levels", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(inv_levels)), kFlags,
     "inv_dwt_txfm_2d_levels(x, levels)\n--\n\n"},
};

}  // namespace

// The span is mutable because PyCMethod_New takes a non-const PyMethodDef pointer.
std::span<PyMethodDef> wavelet_functions() { return defs; }

}  // namespace morvex::py
