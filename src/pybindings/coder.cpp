// MorvexCoder: encode(data, quantizer, blocksize, levels, order) -> bytes and
// decode(stream) -> ndarray. Checks and converts the arguments, builds the
// coding parameters and hands the array or the stream to the codec's coder
// (codec/coder.hpp), which frames the stream straight into the new bytes
// object. The interpreter lock is held for the whole call; block work runs on
// the process-wide pool. While a call codes, it runs the interpreter's signal
// handlers about every 10 ms, so Ctrl-C stops it with KeyboardInterrupt (and
// any exception a handler raises propagates) within some tens of ms.
#include <array>
#include <cstdlib>

#include "codec/coder.hpp"
#include "pybindings/frame.hpp"
#include "pybindings/quantizer.hpp"
#include "pybindings/registry.hpp"

namespace morvex::py {
namespace {

struct CoderObject {
    PyObject_HEAD
    std::uint64_t threads;
};

constexpr std::array<const char*, 1> kThreads = {"threads"};
constexpr std::array<const char*, 5> kEncodeArgs = {"data", "quantizer", "blocksize", "levels", "order"};
constexpr std::array<const char*, 1> kDecodeArgs = {"stream"};

CoderOptions options_of(PyObject* self) {
    CoderOptions options{reinterpret_cast<CoderObject*>(self)->threads};
    options.stop.poll = pending_signal_raised;
    return options;
}

PyObject* coder_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        PyObject* a[1];
        collect({"MorvexCoder.__new__", kThreads, 0}, args, kwargs, a);
        const std::uint64_t threads = a[0] ? to_u64(a[0], "threads") : 1;
        PyObject* self = type->tp_alloc(type, 0);
        if (self != nullptr) reinterpret_cast<CoderObject*>(self)->threads = threads;
        return self;
    });
}

// The finished stream, written straight into a new bytes object.
PyObject* to_bytes_object(EncodedStream stream) {
    const std::size_t total = stream.size();
    Ref bytes(check(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(total))));
    auto* out = reinterpret_cast<std::uint8_t*>(PyBytes_AS_STRING(bytes.get()));
    advise_huge_pages(out, total);
    stream.write_and_release(out);
    return bytes.release();
}

PyObject* encode(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        PyObject* a[5];
        collect({"MorvexCoder.encode", kEncodeArgs, 2, true}, args, nargs, kwnames, a);
        const auto choice = quantizer_choice(a[1]);
        if (!choice) raise_cannot_convert(a[1], "quantizer", "Quantizer");
        const auto blocksize = a[2] ? to_u64_pair(a[2], "blocksize") : std::pair<std::uint64_t, std::uint64_t>{1000, 1000};
        const std::uint64_t levels = a[3] ? to_u64(a[3], "levels") : 1;
        const std::uint64_t order = a[4] ? to_u64(a[4], "order") : 1;
        const CoderOptions options = options_of(self);
        const CodecParams params = CodecParams::for_encoder(blocksize.first, blocksize.second, levels, order);

        // The parameter record is checked before the array is borrowed (which
        // may copy it), as it always was; encode_stream checks it again.
        if (!choice->uniform) {
            if (!is_array_of<std::int32_t>(a[0], 2)) raise_value_error("Expected int32 2D array for Lossless quantizer");
            value_or_raise(encode_params(params));
            const ArrayIn<std::int32_t> data = borrow_array<std::int32_t>(a[0]);
            return to_bytes_object(value_or_raise(encode_stream(data.view2d(), params, options)));
        }
        if (!is_array_of<double>(a[0], 2)) raise_value_error("Expected float64 2D array for Uniform quantizer");
        value_or_raise(encode_params(params));
        const ArrayIn<double> data = borrow_array<double>(a[0]);
        return to_bytes_object(value_or_raise(encode_stream(data.view2d(), choice->step, params, options)));
    });
}

// Hands a filled array to a new C-ordered NumPy array without copying.
template <class T>
PyObject* to_numpy(Array2D<T> values, int typenum) {
    const npy_intp dims[2] = {static_cast<npy_intp>(values.rows()), static_cast<npy_intp>(values.cols())};
    if (values.data() == nullptr) return new_array(2, dims, typenum, false);  // an empty array
    return array_from_buffer(values.release(), 2, dims, typenum);
}

PyObject* decode(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        PyObject* a[1];
        collect({"MorvexCoder.decode", kDecodeArgs, 1, true}, args, nargs, kwnames, a);
        const std::span<const std::uint8_t> bytes = to_bytes(a[0], "stream");
        DecodedArray decoded = value_or_raise(decode_stream(bytes, options_of(self)));
        if (auto* values = std::get_if<Array2D<double>>(&decoded)) return to_numpy(std::move(*values), NPY_FLOAT64);
        return to_numpy(std::get<Array2D<std::int32_t>>(std::move(decoded)), NPY_INT32);
    });
}

constexpr int kFlags = METH_FASTCALL | METH_KEYWORDS;

PyMethodDef coder_methods[] = {
    {"encode", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(encode)), kFlags,
     "encode($self, data, quantizer, blocksize=..., levels=1, order=1)\n--\n\n"
     "Encode a 2D array using Morvex.\n\n"
     "Parameters\n----------\n"
     "data : np.ndarray\n    float64 for Quantizer.Uniform, int32 for Quantizer.Lossless\n"
     "quantizer : Quantizer\n"
     "blocksize : (int, int), default (1000, 1000)\n"
     "levels : int, default 1\n"
     "order : int, default 1\n\n"
     "Returns\n-------\nbytes"},
    {"decode", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(decode)), kFlags,
     "decode(stream)\n--\n\n"
     "Decode a Morvex stream into a 2D numpy array (dtype inferred from bitstream).\n\n"
     "Returns\n-------\nnp.ndarray\n    float64 for Uniform streams, int32 for Lossless streams."},
    {nullptr, nullptr, 0, nullptr},
};

PyTypeObject coder_type_object = [] {
    PyTypeObject t = blank_type();
    t.tp_name = "MorvexCoder";
    t.tp_basicsize = sizeof(CoderObject);
    t.tp_flags = Py_TPFLAGS_DEFAULT;
    t.tp_doc = "MorvexCoder(threads=1)\n--\n\n";
    t.tp_methods = coder_methods;
    t.tp_new = coder_new;
    return t;
}();

}  // namespace

PyTypeObject* coder_type() {
    if (!(coder_type_object.tp_flags & Py_TPFLAGS_READY)) check(PyType_Ready(&coder_type_object) == 0);
    return &coder_type_object;
}

}  // namespace morvex::py
