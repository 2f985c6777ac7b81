// libmorvex: the C functions of include/morvex.h over the codec's array-to-stream coder.
// In: C arguments (pointers, shapes, strides, settings). Out: a status code, the message of a
// failure in a per-thread buffer, and the stream or the samples in the caller's memory.
// Every function is noexcept: InternalFailure, std::bad_alloc and any other exception end here as
// a status; nothing is printed (the configuration step runs with Notices::Quiet).
#include "morvex.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <optional>
#include <string>
#include <string_view>

#include "codec/coder.hpp"
#include "codec/quantizer/uniform_quantizer.hpp"
#include "core/failure.hpp"
#include "core/try.hpp"

namespace {

using namespace morvex;

// The message of the last failed call on this thread. A fixed array: no allocation can fail while
// a failure is reported, and a thread that ends leaves nothing to destroy.
constexpr std::size_t kMessageCapacity = 1024;
thread_local char t_message[kMessageCapacity] = "";

void set_message(std::string_view a, std::string_view b = {}) noexcept {
    const std::size_t n = std::min(a.size(), kMessageCapacity - 1);
    if (n != 0) std::memcpy(t_message, a.data(), n);
    const std::size_t m = std::min(b.size(), kMessageCapacity - 1 - n);
    if (m != 0) std::memcpy(t_message + n, b.data(), m);
    t_message[n + m] = '\0';
}

morvex_status failed(morvex_status status, std::string_view a, std::string_view b = {}) noexcept {
    set_message(a, b);
    return status;
}

// A failure carried out of the codec as a value: its status and display text.
struct Failure {
    morvex_status status;
    std::string message;
};

template <class T>
using Result = std::expected<T, Failure>;

// CodecError::Other is the block layer's error: bad samples on encode, a damaged stream on decode.
// The library gives the coder no stop hook, so Interrupted never arises here.
Failure from_codec(const CodecError& e, morvex_status other) {
    switch (e.kind()) {
        case CodecError::Kind::IntegerConversion: return {MORVEX_ERROR_PARAMETER, e.display()};
        case CodecError::Kind::Format:
        case CodecError::Kind::Unsupported: return {MORVEX_ERROR_FORMAT, e.display()};
        case CodecError::Kind::OutputMismatch: return {MORVEX_ERROR_MISMATCH, e.display()};
        case CodecError::Kind::Other:
        case CodecError::Kind::Interrupted: break;
    }
    return {other, e.display()};
}

// The coder's result, its error as a Failure.
template <class T>
Result<T> coded(std::expected<T, CodecError> r, morvex_status other) {
    if (!r) return std::unexpected(from_codec(r.error(), other));
    if constexpr (std::is_void_v<T>) {
        return {};
    } else {
        return std::move(*r);
    }
}

// Runs one C call: a Failure value becomes its status and message, an exception the status of
// its kind with the text the Python module shows for it.
template <class F>
morvex_status guarded(F&& body) noexcept {
    try {
        Result<void> r = body();
        if (!r) return failed(r.error().status, r.error().message);
        return MORVEX_OK;
    } catch (const InternalFailure& e) {
        return failed(MORVEX_ERROR_INTERNAL, e.message());
    } catch (const std::bad_alloc&) {
        return failed(MORVEX_ERROR_MEMORY, "out of memory");
    } catch (const std::exception& e) {
        return failed(MORVEX_ERROR_INTERNAL, "unexpected internal error: ", e.what());
    } catch (...) {
        return failed(MORVEX_ERROR_INTERNAL, "unexpected internal error");
    }
}

Failure argument(std::string message) { return {MORVEX_ERROR_ARGUMENT, std::move(message)}; }

morvex_params settings(const morvex_params* p) {
    if (p != nullptr) return *p;
    morvex_params d = MORVEX_PARAMS_INIT;
    return d;
}

CodecParams codec_params(const morvex_params& p) {
    return CodecParams::for_encoder(p.block_rows, p.block_cols, p.levels, p.order);
}

CoderOptions options(std::uint64_t threads) { return {threads, Notices::Quiet}; }

template <class T>
Result<EncodedStream> encode(const T* data, std::uint64_t rows, std::uint64_t cols, std::ptrdiff_t rs,
                             std::ptrdiff_t cs, const double* step, const morvex_params* p) {
    if (data == nullptr && rows != 0 && cols != 0) return std::unexpected(argument("data is a null pointer"));
    const morvex_params s = settings(p);
    const View2D<const T> view(data, rows, cols, rs, cs);
    if constexpr (std::is_same_v<T, double>) {
        return coded(encode_stream(view, static_cast<float>(*step), codec_params(s), options(s.threads)),
                     MORVEX_ERROR_DATA);
    } else {
        return coded(encode_stream(view, codec_params(s), options(s.threads)), MORVEX_ERROR_DATA);
    }
}

template <class T>
morvex_status encode_into(const T* data, std::uint64_t rows, std::uint64_t cols, std::ptrdiff_t rs, std::ptrdiff_t cs,
                          const double* step, const morvex_params* p, void* dst, std::size_t capacity,
                          std::size_t* dst_size) noexcept {
    return guarded([&]() -> Result<void> {
        if (dst_size == nullptr) return std::unexpected(argument("dst_size is a null pointer"));
        MORVEX_TRY_ASSIGN(EncodedStream e, encode(data, rows, cols, rs, cs, step, p));
        const std::size_t n = e.size();
        *dst_size = n;
        if (n > capacity)
            return std::unexpected(Failure{MORVEX_ERROR_BUFFER, "destination of " + std::to_string(capacity) +
                                                                    " bytes is too small for the stream of " +
                                                                    std::to_string(n) + " bytes"});
        if (dst == nullptr) return std::unexpected(argument("dst is a null pointer"));
        e.write_and_release(static_cast<std::uint8_t*>(dst));
        return {};
    });
}

template <class T>
morvex_status encode_alloc(const T* data, std::uint64_t rows, std::uint64_t cols, std::ptrdiff_t rs,
                           std::ptrdiff_t cs, const double* step, const morvex_params* p, void** dst,
                           std::size_t* dst_size) noexcept {
    if (dst != nullptr) *dst = nullptr;
    return guarded([&]() -> Result<void> {
        if (dst == nullptr || dst_size == nullptr) return std::unexpected(argument("dst or dst_size is a null pointer"));
        MORVEX_TRY_ASSIGN(EncodedStream e, encode(data, rows, cols, rs, cs, step, p));
        const std::size_t n = e.size();
        void* buffer = std::malloc(n);
        if (buffer == nullptr) throw std::bad_alloc();
        e.write_and_release(static_cast<std::uint8_t*>(buffer));
        *dst = buffer;
        *dst_size = n;
        return {};
    });
}

std::span<const std::uint8_t> bytes_of(const void* src, std::size_t size) {
    return {static_cast<const std::uint8_t*>(src), size};
}

Result<StreamInfo> read(const void* src, std::size_t size) {
    if (src == nullptr && size != 0) return std::unexpected(argument("src is a null pointer"));
    return coded(read_stream_info(bytes_of(src, size)), MORVEX_ERROR_CORRUPT);
}

const char* sample_name(QuantizerKind k) { return k == QuantizerKind::Uniform ? "float64" : "int32"; }

template <class T>
morvex_status decode_into(const void* src, std::size_t size, T* dst, std::size_t count,
                          std::uint64_t threads) noexcept {
    return guarded([&]() -> Result<void> {
        MORVEX_TRY_ASSIGN(const StreamInfo stream, read(src, size));
        constexpr QuantizerKind want = std::is_same_v<T, double> ? QuantizerKind::Uniform : QuantizerKind::Lossless;
        if (stream.kind != want)
            return std::unexpected(Failure{MORVEX_ERROR_MISMATCH, std::string("the stream holds ") +
                                                                      sample_name(stream.kind) + " samples, not " +
                                                                      sample_name(want)});
        const std::uint64_t n = std::uint64_t{stream.rows} * stream.cols;
        if (n > count)
            return std::unexpected(Failure{MORVEX_ERROR_BUFFER, "destination of " + std::to_string(count) +
                                                                    " samples is too small for the stream's " +
                                                                    std::to_string(stream.rows) + " x " +
                                                                    std::to_string(stream.cols)});
        if (dst == nullptr && n != 0) return std::unexpected(argument("dst is a null pointer"));
        return coded(decode_stream(bytes_of(src, size), View2D<T>::contiguous(dst, stream.rows, stream.cols),
                                   options(threads)),
                     MORVEX_ERROR_CORRUPT);
    });
}

}  // namespace

extern "C" {

#define MORVEX_STR2(x) #x
#define MORVEX_STR(x) MORVEX_STR2(x)

const char* morvex_version(void) {
    return MORVEX_STR(MORVEX_VERSION_MAJOR) "." MORVEX_STR(MORVEX_VERSION_MINOR) "." MORVEX_STR(MORVEX_VERSION_PATCH);
}

const char* morvex_last_error(void) {
    return t_message;
}

const char* morvex_status_name(int status) {
    switch (status) {
        case MORVEX_OK: return "MORVEX_OK";
        case MORVEX_ERROR_ARGUMENT: return "MORVEX_ERROR_ARGUMENT";
        case MORVEX_ERROR_PARAMETER: return "MORVEX_ERROR_PARAMETER";
        case MORVEX_ERROR_DATA: return "MORVEX_ERROR_DATA";
        case MORVEX_ERROR_FORMAT: return "MORVEX_ERROR_FORMAT";
        case MORVEX_ERROR_CORRUPT: return "MORVEX_ERROR_CORRUPT";
        case MORVEX_ERROR_INTERNAL: return "MORVEX_ERROR_INTERNAL";
        case MORVEX_ERROR_MISMATCH: return "MORVEX_ERROR_MISMATCH";
        case MORVEX_ERROR_BUFFER: return "MORVEX_ERROR_BUFFER";
        case MORVEX_ERROR_MEMORY: return "MORVEX_ERROR_MEMORY";
    }
    return "unknown status";
}

void morvex_params_init(morvex_params* params) {
    if (params != nullptr) *params = settings(nullptr);
}

morvex_status morvex_encode_bound(int kind, uint64_t rows, uint64_t cols, const morvex_params* params,
                                  size_t* bound) {
    return guarded([&]() -> Result<void> {
        if (bound == nullptr) return std::unexpected(argument("bound is a null pointer"));
        if (kind != MORVEX_KIND_UNIFORM && kind != MORVEX_KIND_LOSSLESS)
            return std::unexpected(argument("kind must be MORVEX_KIND_UNIFORM or MORVEX_KIND_LOSSLESS"));
        MORVEX_TRY_ASSIGN(const std::uint64_t b, coded(encode_bound(rows, cols, codec_params(settings(params)),
                                                                    static_cast<QuantizerKind>(kind)),
                                                       MORVEX_ERROR_DATA));
        if (b > std::numeric_limits<std::size_t>::max())
            return std::unexpected(Failure{MORVEX_ERROR_DATA, "the stream bound does not fit size_t"});
        *bound = static_cast<std::size_t>(b);
        return {};
    });
}

morvex_status morvex_encode_int32(const int32_t* data, uint64_t rows, uint64_t cols, ptrdiff_t row_stride,
                                  ptrdiff_t col_stride, const morvex_params* params, void* dst, size_t dst_capacity,
                                  size_t* dst_size) {
    return encode_into(data, rows, cols, row_stride, col_stride, nullptr, params, dst, dst_capacity, dst_size);
}

morvex_status morvex_encode_float64(const double* data, uint64_t rows, uint64_t cols, ptrdiff_t row_stride,
                                    ptrdiff_t col_stride, double step, const morvex_params* params, void* dst,
                                    size_t dst_capacity, size_t* dst_size) {
    return encode_into(data, rows, cols, row_stride, col_stride, &step, params, dst, dst_capacity, dst_size);
}

morvex_status morvex_encode_int32_alloc(const int32_t* data, uint64_t rows, uint64_t cols, ptrdiff_t row_stride,
                                        ptrdiff_t col_stride, const morvex_params* params, void** dst,
                                        size_t* dst_size) {
    return encode_alloc(data, rows, cols, row_stride, col_stride, nullptr, params, dst, dst_size);
}

morvex_status morvex_encode_float64_alloc(const double* data, uint64_t rows, uint64_t cols, ptrdiff_t row_stride,
                                          ptrdiff_t col_stride, double step, const morvex_params* params, void** dst,
                                          size_t* dst_size) {
    return encode_alloc(data, rows, cols, row_stride, col_stride, &step, params, dst, dst_size);
}

void morvex_free(void* buffer) {
    std::free(buffer);
}

morvex_status morvex_read_info(const void* src, size_t src_size, morvex_info* info) {
    return guarded([&]() -> Result<void> {
        if (info == nullptr) return std::unexpected(argument("info is a null pointer"));
        MORVEX_TRY_ASSIGN(const StreamInfo stream, read(src, src_size));
        if (!stream.block_count)
            return std::unexpected(Failure{MORVEX_ERROR_CORRUPT, GeneralError::io_eof().display()});
        morvex_info i{};
        i.kind = static_cast<int>(stream.kind);
        if (stream.kind == QuantizerKind::Uniform)
            i.step = UniformQuantizer::read(bytes_of(src, src_size)
                                                .subspan(stream.quantizer_record_offset,
                                                         stream.quantizer_record_length))
                         .step;
        i.rows = stream.rows;
        i.cols = stream.cols;
        i.block_rows = stream.params.block_rows;
        i.block_cols = stream.params.block_cols;
        i.levels = stream.params.levels;
        i.row_levels = stream.params.row_levels;
        i.order = stream.params.order;
        i.block_count = *stream.block_count;
        i.stream_size = stream.section_end;
        *info = i;
        return {};
    });
}

morvex_status morvex_decode_int32(const void* src, size_t src_size, int32_t* dst, size_t dst_count,
                                  uint64_t threads) {
    return decode_into(src, src_size, dst, dst_count, threads);
}

morvex_status morvex_decode_float64(const void* src, size_t src_size, double* dst, size_t dst_count,
                                    uint64_t threads) {
    return decode_into(src, src_size, dst, dst_count, threads);
}

}  // extern "C"
