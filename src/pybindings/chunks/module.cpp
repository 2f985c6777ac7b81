// morvex._chunks: the internal entry point of the adapters and the command
// line over the chunk layer (src/chunks). encode(array, ...) -> bytes,
// decode(buffer, ...) -> ndarray, info(buffer) -> dict, crc32c(buffer, value)
// -> int (a stream's checksum taken in pieces); hdf5_filter() and
// hdf5_last_error() for morvex.hdf5. It lives in the compiled module of
// morvex.compute, whose init registers it (register_chunks_module). Unlike
// morvex.compute, every call releases the interpreter lock while it codes:
// the arguments are checked and borrowed with the lock held (a reference or
// a buffer export keeps their memory alive), the pool is set up, then the
// coding runs unlocked, and the results become Python objects once the lock
// is held again. Another thread may write the input meanwhile; the coder then
// reads some values, never memory outside the array. A call from the main
// thread takes the lock back about every 10 ms to run the pending signal
// handlers, so Ctrl-C stops it with KeyboardInterrupt.
#include <array>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "chunks/chunk.hpp"
#include "core/failure.hpp"
#include "hdf5/filter.hpp"
#include "pybindings/frame.hpp"
#include "pybindings/registry.hpp"

namespace morvex::py {
namespace {

[[noreturn]] void raise(PyObject* type, const std::string& message) {
    PyErr_SetString(type, message.c_str());
    throw PythonErrorSet{};
}

// The exception of each kind: the stream's and the caller's errors are ValueError with the layer's
// text; a stopped call leaves the exception its poll met pending.
[[noreturn]] void raise_chunk_error(const ChunkError& e) {
    switch (e.kind()) {
        case ErrorKind::Interrupted: raise_interrupted();
        case ErrorKind::Internal:
            raise_internal_failure(e.display());
            throw PythonErrorSet{};
        case ErrorKind::Memory:
            PyErr_NoMemory();
            throw PythonErrorSet{};
        case ErrorKind::Argument:
        case ErrorKind::Format:
        case ErrorKind::Corrupt:
        case ErrorKind::Limit: break;
    }
    raise(PyExc_ValueError, e.display());
}

template <class T>
T value_or_raise(std::expected<T, ChunkError> v) {
    if (!v) raise_chunk_error(v.error());
    if constexpr (!std::is_void_v<T>) return std::move(*v);
}

// The poll of a call that codes with the lock released: it takes the lock back for the pending
// signal handlers (a handler's exception, KeyboardInterrupt for Ctrl-C, stops the call and stays
// set). Python runs them on its main thread only, so only a call from there polls; elsewhere the
// poll would only take the lock from the other threads a hundred times a second.
bool signal_raised_unlocked(void*) {
    const PyGILState_STATE state = PyGILState_Ensure();
    const bool raised = PyErr_CheckSignals() != 0;
    PyGILState_Release(state);
    return raised;
}

// With the lock held.
StopHooks stop_hooks() {
    Ref threading(check(PyImport_ImportModule("threading")));
    Ref main(check(PyObject_CallMethod(threading.get(), "main_thread", nullptr)));
    Ref ident(check(PyObject_GetAttrString(main.get(), "ident")));
    const unsigned long main_ident = PyLong_AsUnsignedLong(ident.get());
    if (PyErr_Occurred()) throw PythonErrorSet{};
    if (PyThread_get_thread_ident() != main_ident) return {};
    return {signal_raised_unlocked};
}

// A buffer export held for the call: the exporter cannot resize or free it meanwhile. The stream
// is read from a private copy unless it is a bytes object, whose bytes cannot change: any other
// buffer (a bytearray, an array, a read-only view of memory that is written elsewhere, as Zarr's
// chunk buffers can be) could be rewritten by another thread while the lock is released, and the
// decoders read their input as if it could not change; with the copy, the checksum covers exactly
// the bytes decoded. The copy costs a few percent of a decode (the stream is several times smaller
// than the array it decodes to, and copying runs at memory speed).
class BufferIn {
public:
    explicit BufferIn(PyObject* o) {
        if (PyObject_GetBuffer(o, &view_, PyBUF_SIMPLE) != 0) throw PythonErrorSet{};
        const auto* p = static_cast<const std::uint8_t*>(view_.buf);
        copied_ = !PyBytes_CheckExact(o);
        if (copied_) copy_.assign(p, p + view_.len);
    }
    BufferIn(const BufferIn&) = delete;
    BufferIn& operator=(const BufferIn&) = delete;
    ~BufferIn() { PyBuffer_Release(&view_); }
    std::span<const std::uint8_t> bytes() const {
        if (copied_) return copy_;
        return {static_cast<const std::uint8_t*>(view_.buf), static_cast<std::size_t>(view_.len)};
    }

private:
    Py_buffer view_{};
    bool copied_ = false;
    std::vector<std::uint8_t> copy_;
};

// Outside bytes end in ValueError, whatever failed: a broken internal expectation met while
// reading them (thrown, or carried back from a worker) is reported as a corrupt stream, not as the
// internal failure, which derives from BaseException and would escape the callers'
// `except Exception`.
template <class Fn>
auto reading(Fn&& fn) -> decltype(fn()) {
    try {
        auto r = fn();
        if (!r && r.error().kind() == ErrorKind::Internal)
            raise(PyExc_ValueError, "corrupt stream: " + r.error().display());
        return r;
    } catch (const InternalFailure& e) {
        raise(PyExc_ValueError, "corrupt stream: " + e.message());
    }
}

struct TypeEntry {
    int typenum;
    SampleType type;
};
constexpr TypeEntry kTypes[] = {
    {NPY_INT8, SampleType::Int8},     {NPY_UINT8, SampleType::UInt8},   {NPY_INT16, SampleType::Int16},
    {NPY_UINT16, SampleType::UInt16}, {NPY_INT32, SampleType::Int32},   {NPY_UINT32, SampleType::UInt32},
    {NPY_FLOAT32, SampleType::Float32}, {NPY_FLOAT64, SampleType::Float64},
};

int typenum_of(SampleType t) {
    for (const auto& e : kTypes)
        if (e.type == t) return e.typenum;
    return NPY_NOTYPE;
}

std::string dtype_text(PyArray_Descr* d) {
    Ref s(PyObject_Str(reinterpret_cast<PyObject*>(d)));
    const char* c = s ? PyUnicode_AsUTF8(s.get()) : nullptr;
    if (c == nullptr) {
        PyErr_Clear();
        return "?";
    }
    return c;
}

// The sample type of a dtype, or TypeError.
SampleType sample_type_of(PyArray_Descr* d) {
    for (const auto& e : kTypes) {
        if (!PyArray_EquivTypenums(d->type_num, e.typenum)) continue;
        if (!PyArray_ISNBO(d->byteorder))
            raise(PyExc_TypeError, "Morvex needs native byte order; got dtype " + dtype_text(d) +
                                       " (convert it with .astype('" + std::string(sample_type_name(e.type)) + "'))");
        return e.type;
    }
    raise(PyExc_TypeError, "Morvex cannot code " + dtype_text(d) +
                               " samples (it codes int8, uint8, int16, uint16, int32, uint32, float32 and float64)");
}

bool is_masked_array(PyObject* o) {
    Ref ma(PyImport_ImportModule("numpy.ma"));
    if (!ma) {
        PyErr_Clear();
        return false;
    }
    Ref cls(PyObject_GetAttrString(ma.get(), "MaskedArray"));
    if (!cls) {
        PyErr_Clear();
        return false;
    }
    const int r = PyObject_IsInstance(o, cls.get());
    check(r >= 0);
    return r == 1;
}

std::string text_arg(PyObject* o, const char* name) {
    if (!PyUnicode_Check(o)) raise_cannot_convert(o, name, "str");
    const char* s = PyUnicode_AsUTF8(o);
    check(s != nullptr);
    return s;
}

bool bool_arg(PyObject* o) {
    const int r = PyObject_IsTrue(o);
    check(r >= 0);
    return r == 1;
}

std::vector<std::uint64_t> shape_arg(PyObject* o) {
    std::vector<std::uint64_t> dims;
    if (PyIndex_Check(o)) {
        dims.push_back(to_u64(o, "shape"));
        return dims;
    }
    Ref seq(check(PySequence_Fast(o, "argument 'shape': expected a sequence of integers")));
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.get());
    for (Py_ssize_t i = 0; i < n; ++i) dims.push_back(to_u64(PySequence_Fast_GET_ITEM(seq.get(), i), "shape"));
    return dims;
}

// A pair of numbers given as a tuple or list of two.
std::pair<double, double> f64_pair(PyObject* o, const char* name) {
    if (!PyTuple_Check(o) && !PyList_Check(o)) raise_cannot_convert(o, name, "tuple");
    Ref seq(check(PySequence_Fast(o, name)));
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.get());
    if (n != 2) raise(PyExc_ValueError, std::string(name) + " must be (min, max), got " + std::to_string(n) + " values");
    return {to_f64(PySequence_Fast_GET_ITEM(seq.get(), 0), name), to_f64(PySequence_Fast_GET_ITEM(seq.get(), 1), name)};
}

PyObject* tuple_of(std::span<const std::uint64_t> v) {
    Ref t(check(PyTuple_New(static_cast<Py_ssize_t>(v.size()))));
    for (std::size_t i = 0; i < v.size(); ++i)
        PyTuple_SET_ITEM(t.get(), static_cast<Py_ssize_t>(i), check(PyLong_FromUnsignedLongLong(v[i])));
    return t.release();
}

// ----- encode ---------------------------------------------------------------------------------

constexpr std::array<const char*, 11> kEncodeArgs = {"array",    "step",    "blocksize", "levels",
                                                     "order",    "threads", "checksum",  "missing",
                                                     "layout",   "coef_range", "format"};

PyObject* encode(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        PyObject* a[11];
        collect({"encode", kEncodeArgs, 1}, args, nargs, kwnames, a);
        check(ensure_numpy());
        if (!PyArray_Check(a[0])) raise_cannot_convert(a[0], "array", "numpy.ndarray");
        if (is_masked_array(a[0]))
            raise(PyExc_TypeError, "Morvex cannot code a masked array without losing its mask; fill the masked "
                                   "samples (for example with NaN for float data) or pass its .data");
        const Ref array = Ref::borrow(a[0]);
        auto* arr = reinterpret_cast<PyArrayObject*>(array.get());
        ChunkSettings s;
        const SampleType type = sample_type_of(PyArray_DESCR(arr));
        if (a[1] && a[1] != Py_None) s.step = to_f64(a[1], "step");
        if (a[2]) std::tie(s.block_rows, s.block_cols) = to_u64_pair(a[2], "blocksize");
        if (a[3]) s.levels = to_u64(a[3], "levels");
        if (a[4]) s.order = to_u64(a[4], "order");
        const std::uint64_t threads = a[5] ? to_u64(a[5], "threads") : 0;
        if (a[6]) s.checksum = bool_arg(a[6]);
        if (a[7]) {
            const std::string m = text_arg(a[7], "missing");
            if (m == "record") s.missing = MissingPolicy::Record;
            else if (m == "refuse") s.missing = MissingPolicy::Refuse;
            else raise(PyExc_ValueError, "missing must be 'record' or 'refuse', got '" + m + "'");
        }
        if (a[8]) {
            const std::string l = text_arg(a[8], "layout");
            if (l == "auto") s.layout = LayoutChoice::Auto;
            else if (l == "plain") s.layout = LayoutChoice::Plain;
            else if (l == "fold") s.layout = LayoutChoice::Fold;
            else if (l == "transpose") s.layout = LayoutChoice::TransposedFold;
            else raise(PyExc_ValueError, "layout must be 'auto', 'plain', 'fold' or 'transpose', got '" + l + "'");
        }
        if (a[9] && a[9] != Py_None) std::tie(s.coef_min, s.coef_max) = f64_pair(a[9], "coef_range");
        if (a[10]) {
            const std::uint64_t f = to_u64(a[10], "format");
            if (f != 1 && f != 2) raise(PyExc_ValueError, "format must be 1 or 2, got " + std::to_string(f));
            s.format = static_cast<unsigned>(f);
        }
        const int nd = PyArray_NDIM(arr);
        std::vector<std::uint64_t> dims(static_cast<std::size_t>(nd));
        std::vector<std::int64_t> strides(static_cast<std::size_t>(nd));
        for (int k = 0; k < nd; ++k) {
            dims[k] = static_cast<std::uint64_t>(PyArray_DIM(arr, k));
            strides[k] = PyArray_STRIDE(arr, k);
        }
        const ChunkInput input{PyArray_DATA(arr), type, dims, strides};
        // The environment is read here, with the lock held; the unlocked call finds the pool built.
        set_up_pool(threads);
        s.threads = 1;
        s.stop = stop_hooks();
        EncodedChunk chunk = value_or_raise(without_gil([&] { return encode_chunk(input, s); }));
        Ref bytes(check(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(chunk.size()))));
        auto* out = reinterpret_cast<std::uint8_t*>(PyBytes_AS_STRING(bytes.get()));
        without_gil([&] { chunk.write(out); });
        return bytes.release();
    });
}

// ----- decode ---------------------------------------------------------------------------------

constexpr std::array<const char*, 9> kDecodeArgs = {"buffer", "out",     "dtype",  "shape", "max_samples",
                                                    "max_work", "legacy", "verify", "threads"};

// A limit given to decode: None or 0 is none.
std::optional<std::uint64_t> limit_arg(PyObject* o, const char* name) {
    if (o == nullptr || o == Py_None) return std::nullopt;
    const std::uint64_t v = to_u64(o, name);
    return v == 0 ? std::nullopt : std::optional<std::uint64_t>(v);
}

PyObject* decode(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        PyObject* a[9];
        collect({"decode", kDecodeArgs, 1}, args, nargs, kwnames, a);
        check(ensure_numpy());
        const BufferIn buffer(a[0]);
        PyObject* out = a[1] && a[1] != Py_None ? a[1] : nullptr;
        ChunkExpectation expect;
        if (a[2] && a[2] != Py_None) {
            PyArray_Descr* d = nullptr;
            check(PyArray_DescrConverter(a[2], &d) == NPY_SUCCEED);
            Ref owned(reinterpret_cast<PyObject*>(d));
            expect.type = sample_type_of(d);
        }
        if (a[3] && a[3] != Py_None) expect.shape = shape_arg(a[3]);
        DecodeOptions options;
        options.max_samples = limit_arg(a[4], "max_samples");
        options.max_work = limit_arg(a[5], "max_work");
        if (a[6]) options.legacy = bool_arg(a[6]);
        if (a[7]) options.verify_checksum = bool_arg(a[7]);
        const std::uint64_t threads = a[8] ? to_u64(a[8], "threads") : 0;

        Ref out_ref;
        PyArrayObject* out_arr = nullptr;
        std::vector<std::uint64_t> out_dims;
        if (out) {
            if (!PyArray_Check(out)) raise_cannot_convert(out, "out", "numpy.ndarray");
            out_ref = Ref::borrow(out);
            out_arr = reinterpret_cast<PyArrayObject*>(out);
            if (!PyArray_IS_C_CONTIGUOUS(out_arr) || !PyArray_ISWRITEABLE(out_arr) || !PyArray_ISALIGNED(out_arr))
                raise(PyExc_ValueError, "out must be a writeable, aligned, C-contiguous array");
            const SampleType t = sample_type_of(PyArray_DESCR(out_arr));
            for (int k = 0; k < PyArray_NDIM(out_arr); ++k) out_dims.push_back(PyArray_DIM(out_arr, k));
            if (expect.type && *expect.type != t)
                raise(PyExc_ValueError, "out has dtype " + std::string(sample_type_name(t)) + ", but dtype " +
                                            std::string(sample_type_name(*expect.type)) + " was asked for");
            if (expect.shape && *expect.shape != out_dims)
                raise(PyExc_ValueError, "out has another shape than the one asked for");
            expect.type = t;
            expect.shape = out_dims;
        }
        const std::span<const std::uint8_t> bytes = buffer.bytes();
        const ChunkInfo info = value_or_raise(reading([&] { return read_chunk_info(bytes); }));
        // Every check against the caller's expectation and limits runs before anything is allocated.
        value_or_raise(check_chunk(info, expect, options));
        set_up_pool(threads);
        options.threads = 1;
        options.stop = stop_hooks();
        if (out_arr) {
            const ChunkOutput target{PyArray_DATA(out_arr), *expect.type, out_dims};
            value_or_raise(reading([&] { return without_gil([&] { return decode_chunk(bytes, info, target, options); }); }));
            return out_ref.release();
        }
        DecodedChunk chunk = value_or_raise(
            reading([&] { return without_gil([&] { return decode_chunk_owned(bytes, info, expect, options); }); }));
        std::vector<npy_intp> shape(chunk.dims.begin(), chunk.dims.end());
        return array_from_buffer(chunk.buffer.release(), static_cast<int>(shape.size()), shape.data(),
                                 typenum_of(chunk.type));
    });
}

// ----- info -----------------------------------------------------------------------------------

constexpr std::array<const char*, 2> kInfoArgs = {"buffer", "verify"};

void set_item(PyObject* dict, const char* key, PyObject* value) {
    Ref v(check(value));
    check(PyDict_SetItemString(dict, key, v.get()) == 0);
}

const char* layout_name(LayoutKind k) {
    switch (k) {
        case LayoutKind::Plain: return "plain";
        case LayoutKind::Fold: return "fold";
        case LayoutKind::TransposedFold: return "transpose";
    }
    return "?";
}

PyObject* info(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        PyObject* a[2];
        collect({"info", kInfoArgs, 1}, args, nargs, kwnames, a);
        const BufferIn buffer(a[0]);
        const bool verify = a[1] && bool_arg(a[1]);
        const std::span<const std::uint8_t> bytes = buffer.bytes();
        const ChunkInfo i = value_or_raise(reading([&] { return read_chunk_info(bytes); }));
        Ref d(check(PyDict_New()));
        PyObject* dict = d.get();
        set_item(dict, "format", PyLong_FromLong(i.version));
        set_item(dict, "kind", PyUnicode_FromString(i.uniform ? "uniform" : "lossless"));
        set_item(dict, "step", i.step ? PyFloat_FromDouble(*i.step) : Py_NewRef(Py_None));
        set_item(dict, "dtype", PyUnicode_FromString(std::string(sample_type_name(i.type)).c_str()));
        set_item(dict, "shape", tuple_of(i.layout.dims));
        const std::uint64_t coded[2] = {i.coded_rows, i.coded_cols};
        set_item(dict, "coded_shape", tuple_of(coded));
        set_item(dict, "layout", PyUnicode_FromString(layout_name(i.layout.kind)));
        set_item(dict, "fold_width",
                 i.layout.kind == LayoutKind::Plain ? Py_NewRef(Py_None) : PyLong_FromUnsignedLongLong(i.layout.width));
        const std::uint64_t block[2] = {i.params.block_rows, i.params.block_cols};
        set_item(dict, "blocksize", tuple_of(block));
        set_item(dict, "levels", PyLong_FromUnsignedLongLong(i.params.levels));
        set_item(dict, "row_levels", PyLong_FromUnsignedLongLong(i.params.row_levels));
        set_item(dict, "order", PyLong_FromUnsignedLongLong(i.params.order));
        set_item(dict, "coef_range", check(Py_BuildValue("(dd)", i.params.coef_min, i.params.coef_max)));
        set_item(dict, "block_count", PyLong_FromSize_t(i.block_count));
        set_item(dict, "samples", PyLong_FromUnsignedLongLong(i.layout.samples));
        set_item(dict, "section_offset", PyLong_FromSize_t(i.section_offset));
        set_item(dict, "container_size", PyLong_FromSize_t(i.container_size));
        set_item(dict, "stream_size", PyLong_FromSize_t(bytes.size()));
        set_item(dict, "trailer", PyBool_FromLong(i.trailer.present));
        set_item(dict, "trailer_version", i.trailer.present ? PyLong_FromLong(i.trailer.version) : Py_NewRef(Py_None));
        set_item(dict, "trailer_size", PyLong_FromSize_t(bytes.size() - i.container_size));
        Ref ids(check(PyList_New(0)));
        for (const auto& s : i.trailer.sections) {
            Ref id(check(PyLong_FromLong(s.id)));
            check(PyList_Append(ids.get(), id.get()) == 0);
        }
        set_item(dict, "sections", ids.release());
        set_item(dict, "type_recorded", PyBool_FromLong(i.type_recorded));
        set_item(dict, "layout_recorded", PyBool_FromLong(i.layout_recorded));
        set_item(dict, "missing", PyLong_FromUnsignedLongLong(i.missing.count()));
        const auto& alg = i.trailer.checksum_algorithm;
        set_item(dict, "checksum_algorithm",
                 !alg ? Py_NewRef(Py_None)
                      : *alg == kChecksumCrc32c ? PyUnicode_FromString("crc32c") : PyLong_FromLong(*alg));
        set_item(dict, "checksum", alg ? PyLong_FromUnsignedLong(i.trailer.checksum) : Py_NewRef(Py_None));
        set_item(dict, "checksum_covers", alg ? PyLong_FromSize_t(i.trailer.checksum_covers) : Py_NewRef(Py_None));
        if (verify) {
            PyObject* ok = Py_None;
            if (alg) {
                set_up_pool(0);
                const auto r = without_gil([&] {
                    return check_checksum(i.trailer, parallel_crc32c(bytes.first(i.trailer.checksum_covers)));
                });
                ok = r ? Py_True : Py_False;
            }
            set_item(dict, "checksum_ok", Py_NewRef(ok));
        }
        return d.release();
    });
}

// ----- crc32c ---------------------------------------------------------------------------------

constexpr std::array<const char*, 3> kCrcArgs = {"buffer", "value", "threads"};

PyObject* crc32c(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        PyObject* a[3];
        collect({"crc32c", kCrcArgs, 1}, args, nargs, kwnames, a);
        const BufferIn buffer(a[0]);
        const std::uint64_t value = a[1] ? to_u64(a[1], "value") : 0;
        if (value > 0xFFFFFFFFu) raise(PyExc_ValueError, "value must be a CRC32C, 0 to 2**32 - 1");
        const std::uint64_t threads = a[2] ? to_u64(a[2], "threads") : 0;
        set_up_pool(threads);
        const std::span<const std::uint8_t> bytes = buffer.bytes();
        const std::uint32_t crc =
            without_gil([&] { return parallel_crc32c(bytes, static_cast<std::uint32_t>(value)); });
        return PyLong_FromUnsignedLong(crc);
    });
}

// ----- the HDF5 filter -------------------------------------------------------------------------

constexpr std::array<const char*, 1> kFilterArgs = {"earlier"};

// The address of a filter class, for h5py.h5z.register_filter: the filter then runs in this
// module, on its pool, in whichever HDF5 library calls it (it finds that library's functions itself).
PyObject* hdf5_filter(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        PyObject* a[1];
        collect({"hdf5_filter", kFilterArgs, 0}, args, nargs, kwnames, a);
        const h5::H5Z_class2_t& c = a[0] && bool_arg(a[0]) ? h5::earlier_filter_class() : h5::filter_class();
        return PyLong_FromVoidPtr(const_cast<h5::H5Z_class2_t*>(&c));
    });
}

PyObject* hdf5_last_error(PyObject*, PyObject*) {
    const char* m = h5::last_failure();
    return PyUnicode_DecodeUTF8(m, static_cast<Py_ssize_t>(std::strlen(m)), "replace");
}

constexpr int kFlags = METH_FASTCALL | METH_KEYWORDS;

PyMethodDef functions[] = {
    {"encode", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(encode)), kFlags,
     "encode(array, step=None, blocksize=(1000, 1000), levels=1, order=1, threads=0, checksum=True, "
     "missing='record', layout='auto', coef_range=(-1.5, 1.5))\n--\n\n"
     "Encode an N-D array of int8, uint8, int16, uint16, int32, uint32, float32 or\n"
     "float64 samples into a Morvex stream with a trailer. Float samples need a step; integers are coded\n"
     "losslessly. coef_range is the (min, max) of the prediction taps' grid, recorded in the stream.\n"
     "Releases the interpreter lock while coding."},
    {"decode", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(decode)), kFlags,
     "decode(buffer, out=None, dtype=None, shape=None, max_samples=None, max_work=None, legacy=False, verify=True, "
     "threads=0)\n--\n\n"
     "Decode a Morvex stream into an array of its recorded type and shape, or into `out`. The stream is\n"
     "checked against dtype, shape, out, max_samples and max_work (None or 0: no limit) before anything is\n"
     "allocated; a stream without a trailer is refused unless legacy is true; the checksum is verified\n"
     "when present (unless verify is false). Any buffer but bytes is copied first. Releases the\n"
     "interpreter lock while decoding."},
    {"info", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(info)), kFlags,
     "info(buffer, verify=False)\n--\n\n"
     "The header and trailer fields of a Morvex stream as a dict, without decoding; with verify, also\n"
     "'checksum_ok' (None when the stream has no checksum)."},
    {"crc32c", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(crc32c)), kFlags,
     "crc32c(buffer, value=0, threads=0)\n--\n\n"
     "The CRC32C of the buffer's bytes, continuing `value` (the CRC32C of the bytes before them), as the\n"
     "trailer's checksum is taken: a stream read in pieces gives its CRC piece by piece. Releases the\n"
     "interpreter lock."},
    {"hdf5_filter", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(hdf5_filter)), kFlags,
     "hdf5_filter(earlier=False)\n--\n\n"
     "The address of the Morvex HDF5 filter class (an H5Z_class2_t) for h5py.h5z.register_filter: the\n"
     "class new datasets are written with, or with earlier, the one of the first releases' filter ID."},
    {"hdf5_last_error", hdf5_last_error, METH_NOARGS,
     "hdf5_last_error()\n--\n\n"
     "The message of the HDF5 filter's last failure on this thread, \"\" when its last chunk here succeeded."},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT, "morvex._chunks",
    "Internal: typed N-D chunks to Morvex streams with a trailer (the adapters' and the command line's entry point).",
    0, functions, nullptr, nullptr, nullptr, nullptr,
};

}  // namespace

void register_chunks_module() {
    Ref module(check(PyModule_Create(&module_def)));
    // The limits that the command line and the numcodecs codec set by default.
    Ref max_samples(check(PyLong_FromUnsignedLongLong(kDefaultMaxSamples)));
    Ref max_work(check(PyLong_FromUnsignedLongLong(kDefaultMaxWork)));
    check(PyModule_AddObjectRef(module.get(), "DEFAULT_MAX_SAMPLES", max_samples.get()) == 0);
    check(PyModule_AddObjectRef(module.get(), "DEFAULT_MAX_WORK", max_work.get()) == 0);
    check(PyDict_SetItemString(PyImport_GetModuleDict(), "morvex._chunks", module.get()) == 0);
    if (PyObject* package = PyDict_GetItemString(PyImport_GetModuleDict(), "morvex"))
        check(PyObject_SetAttrString(package, "_chunks", module.get()) == 0);
}

}  // namespace morvex::py
