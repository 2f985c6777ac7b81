// compress_residuals, decompress_residuals: the coded-array encoder and
// decoder on NumPy arrays. The input array is coded in place; the coded bytes
// go to a uint8 array without a copy, and the decoder writes straight into the
// NumPy-allocated int32 result. Coder failures raise the internal-failure
// exception "<function> failed: <debug form of the error>".
#include <array>

#include "core/entropy/coded_array.hpp"
#include "core/failure.hpp"
#include "pybindings/frame.hpp"
#include "pybindings/registry.hpp"

namespace morvex::py {
namespace {

constexpr const char* kCompressFailed = "compress_residuals failed";
constexpr const char* kDecompressFailed = "decompress_residuals failed";
constexpr std::array<const char*, 2> kCompressArgs = {"x", "_tail_cut"};
constexpr std::array<const char*, 1> kDecompressArgs = {"compressed"};

// Hands `buffer` to a new 1-D uint8 array; a failure of the host to create the
// array or its owner object becomes an internal failure naming the host error.
PyObject* bytes_to_array(ByteBuffer& buffer) {
    const npy_intp dims[1] = {static_cast<npy_intp>(buffer.size())};
    try {
        return array_from_buffer(buffer.release(), 1, dims, NPY_UINT8);
    } catch (const PythonErrorSet&) {
        PyObject *type, *value, *tb;
        PyErr_Fetch(&type, &value, &tb);
        PyErr_NormalizeException(&type, &value, &tb);
        Ref t(type), v(value), b(tb);
        Ref shown(v ? PyObject_Repr(v.get()) : nullptr);
        const char* text = shown ? PyUnicode_AsUTF8(shown.get()) : nullptr;
        if (text == nullptr) PyErr_Clear();
        fail_expect(kCompressFailed, std::string("cannot create the result array: ") + (text ? text : "unknown error"));
    }
}

PyObject* compress(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        PyObject* a[2];
        collect({"compress_residuals", kCompressArgs, 2}, args, nargs, kwnames, a);
        const ArrayIn<std::int32_t> x = to_array<std::int32_t>(a[0], "x", 2, "PyArray<int32, 2>");
        (void)to_f64(a[1], "_tail_cut");  // accepted for compatibility, no effect
        // The coder reads rows in place, so a misaligned argument (read through
        // an aligned copy) must still have adjacent rows of its own.
        if (x.shape[0] > 0 && !x.rows_adjacent) fail("row view must be contiguous (C-order)");
        ByteBuffer out;
        if (auto r = compress_residuals_append(x.view2d(), out); !r) fail_expect(kCompressFailed, r.error().debug());
        return bytes_to_array(out);
    });
}

PyObject* decompress(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        PyObject* a[1];
        collect({"decompress_residuals", kDecompressArgs, 1}, args, nargs, kwnames, a);
        const ArrayIn<std::uint8_t> c = to_array<std::uint8_t>(a[0], "compressed", 1, "PyArray<uint8, 1>");
        if (!c.c_contiguous) fail_expect(kDecompressFailed, "the compressed array is not contiguous");
        const std::span<const std::uint8_t> bytes(c.data, c.shape[1]);
        const auto shape = scan_coded_array_for_decode(bytes);
        if (!shape) fail_expect(kDecompressFailed, shape.error().debug());
        const npy_intp dims[2] = {static_cast<npy_intp>(shape->rows), static_cast<npy_intp>(shape->cols)};
        Ref out(new_array(2, dims, NPY_INT32, false));
        auto* dst = static_cast<std::int32_t*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(out.get())));
        decode_coded_array_into(bytes, View2D<std::int32_t>::contiguous(dst, static_cast<std::size_t>(dims[0]),
                                                                        static_cast<std::size_t>(dims[1])));
        return out.release();
    });
}

constexpr int kFlags = METH_FASTCALL | METH_KEYWORDS;

PyMethodDef defs[] = {
    {"compress_residuals", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(compress)), kFlags,
     "compress_residuals(x, _tail_cut)\n--\n\n"},
    {"decompress_residuals", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(decompress)), kFlags,
     "decompress_residuals(compressed)\n--\n\n"},
};

}  // namespace

std::span<PyMethodDef> residual_functions() { return defs; }

}  // namespace morvex::py
