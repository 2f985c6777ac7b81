// MorvexCoder: encode(data, quantizer, blocksize, levels, order) -> bytes and
// decode(stream) -> ndarray. Checks and converts the arguments, builds the
// coding parameters, runs the configuration step, quantizes float64 data,
// drives the parallel block coder and frames the stream. The interpreter lock
// is held for the whole call; block work runs on the process-wide pool.
#include <array>
#include <cstdlib>

#include "codec/grid/drivers.hpp"
#include "codec/quantizer/uniform_quantizer.hpp"
#include "codec/stream/stream.hpp"
#include "codec/pool/configure.hpp"
#include "codec/params/record.hpp"
#include "pybindings/frame.hpp"
#include "pybindings/quantizer.hpp"
#include "pybindings/registry.hpp"

namespace morvex::py {
namespace {

struct CoderObject {
    PyObject_HEAD
    std::uint64_t threads;
};

[[noreturn]] void raise_value_error(const std::string& message) {
    PyErr_SetString(PyExc_ValueError, message.c_str());
    throw PythonErrorSet{};
}

template <class T>
T value_or_raise(std::expected<T, CodecError> v) {
    if (!v) raise_value_error(v.error().display());
    return std::move(*v);
}

constexpr std::array<const char*, 1> kThreads = {"threads"};
constexpr std::array<const char*, 5> kEncodeArgs = {"data", "quantizer", "blocksize", "levels", "order"};
constexpr std::array<const char*, 1> kDecodeArgs = {"stream"};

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

// Frames the stream straight into a new bytes object.
PyObject* finish_stream(const CodecParams& params, QuantizerKind kind, std::span<const std::uint8_t> qrecord,
                        std::uint64_t rows, std::uint64_t cols, BlockSection section) {
    const auto record = value_or_raise(encode_params(params));
    const StreamHeader header{record, kind, qrecord, rows, cols};
    const std::uint64_t section_size = section.size();
    const std::size_t total = value_or_raise(stream_size(header, section_size));
    Ref bytes(check(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(total))));
    auto* out = reinterpret_cast<std::uint8_t*>(PyBytes_AS_STRING(bytes.get()));
    advise_huge_pages(out, total);
    const std::size_t at = write_stream_header(header, section_size, out);
    section.write_and_release(out + at);
    return bytes.release();
}

BlockSection section_or_raise(std::expected<BlockSection, GeneralError> section) {
    if (!section) raise_value_error(section.error().display());
    return std::move(*section);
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
        const std::uint64_t threads = reinterpret_cast<CoderObject*>(self)->threads;
        const CodecParams params = CodecParams::for_encoder(blocksize.first, blocksize.second, levels, order);

        if (!choice->uniform) {
            if (!is_array_of<std::int32_t>(a[0], 2)) raise_value_error("Expected int32 2D array for Lossless quantizer");
            value_or_raise(encode_params(params));
            const ArrayIn<std::int32_t> data = borrow_array<std::int32_t>(a[0]);
            value_or_raise(stream_size({{}, {}, {}, data.shape[0], data.shape[1]}, 0));
            const CodecConfig config = configure(params, threads);
            BlockSection section = section_or_raise(encode_blocks(config, data.view2d()));
            return finish_stream(params, QuantizerKind::Lossless, {}, data.shape[0], data.shape[1], std::move(section));
        }

        if (!is_array_of<double>(a[0], 2)) raise_value_error("Expected float64 2D array for Uniform quantizer");
        value_or_raise(encode_params(params));
        const UniformQuantizer quantizer{choice->step};
        const std::array<std::uint8_t, 4> qrecord = quantizer.write();
        const ArrayIn<double> data = borrow_array<double>(a[0]);
        value_or_raise(stream_size({{}, {}, {}, data.shape[0], data.shape[1]}, 0));
        const CodecConfig config = configure(params, threads);
        // Each block task quantizes its own block.
        BlockSection section = section_or_raise(encode_blocks(config, data.view2d(), quantizer));
        return finish_stream(params, QuantizerKind::Uniform, qrecord, data.shape[0], data.shape[1], std::move(section));
    });
}

// Hands a filled buffer to a new C-ordered NumPy array without copying.
template <class T>
PyObject* to_numpy(T* buffer, std::uint64_t rows, std::uint64_t cols, int typenum) {
    const npy_intp dims[2] = {static_cast<npy_intp>(rows), static_cast<npy_intp>(cols)};
    if (buffer == nullptr) return new_array(2, dims, typenum, false);  // an empty array
    return array_from_buffer(buffer, 2, dims, typenum);
}

PyObject* decode(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        PyObject* a[1];
        collect({"MorvexCoder.decode", kDecodeArgs, 1, true}, args, nargs, kwnames, a);
        const std::span<const std::uint8_t> bytes = to_bytes(a[0], "stream");
        const StreamView stream = value_or_raise(read_stream(bytes));
        const CodecConfig config = configure(stream.params, reinterpret_cast<CoderObject*>(self)->threads);

        std::optional<UniformQuantizer> quantizer;
        if (stream.kind == QuantizerKind::Uniform) quantizer = UniformQuantizer::read(stream.quantizer_record);
        if (quantizer) {
            // Each block task dequantizes its own block into the result.
            auto values = decode_blocks(config, stream.section, stream.rows, stream.cols, *quantizer);
            if (!values) raise_value_error(values.error().display());
            return to_numpy(values->release(), stream.rows, stream.cols, NPY_FLOAT64);
        }
        auto decoded = decode_blocks(config, stream.section, stream.rows, stream.cols);
        if (!decoded) raise_value_error(decoded.error().display());
        return to_numpy(decoded->release(), stream.rows, stream.cols, NPY_INT32);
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
