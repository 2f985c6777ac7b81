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

#include "codec/blocks/block_common.hpp"
#include "codec/grid/drivers.hpp"
#include "codec/grid/grid.hpp"
#include "codec/params/record.hpp"
#include "codec/pool/configure.hpp"
#include "codec/quantizer/uniform_quantizer.hpp"
#include "codec/stream/stream.hpp"
#include "core/entropy/coded_array.hpp"
#include "core/failure.hpp"
#include "core/le_bytes.hpp"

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
Failure from_codec(const CodecError& e, morvex_status other) {
    switch (e.kind()) {
        case CodecError::Kind::IntegerConversion: return {MORVEX_ERROR_PARAMETER, e.display()};
        case CodecError::Kind::Format: return {MORVEX_ERROR_FORMAT, e.display()};
        case CodecError::Kind::OutputMismatch: return {MORVEX_ERROR_MISMATCH, e.display()};
        case CodecError::Kind::Other: break;
    }
    return {other, e.display()};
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

// The largest payload of an h by w block: header, each residual part and the row offsets at the
// coded-array bound of their shapes, and the coefficient bytes.
std::uint64_t block_payload_bound(std::uint64_t h, std::uint64_t w, const CodecParams& params) {
    const auto coded = [](std::uint64_t r, std::uint64_t c) {
        const std::uint64_t row = std::min<std::uint64_t>((33 * c + 7) / 8, kMaxRowPayload);
        return 8 + r * (4 + row);
    };
    const auto part = [&](std::uint64_t r, std::uint64_t c) { return 4 + coded(r, c); };
    std::uint64_t n = blocks::kHeaderSize;
    if (blocks::four_parts(params)) {
        const std::uint64_t hh = h / 2, wh = w / 2;
        n += part(hh, wh) + part(hh, w - wh) + part(h - hh, wh) + part(h - hh, w - wh);
    } else {
        n += part(h, w);
    }
    if (params.remove_row_means) n += coded(h, 1);
    return n + (h + w) * (params.order + 1);
}

// The stream-size bound for a rows x cols array, after the checks encode makes before coding.
Result<std::uint64_t> stream_bound(QuantizerKind kind, std::uint64_t rows, std::uint64_t cols,
                                   const CodecParams& params) {
    const auto record = encode_params(params);
    if (!record) return std::unexpected(from_codec(record.error(), MORVEX_ERROR_DATA));
    const std::size_t q = kind == QuantizerKind::Uniform ? 4 : 0;
    const std::array<std::uint8_t, 4> qbytes{};
    const StreamHeader header{*record, kind, std::span(qbytes.data(), q), rows, cols};
    const auto head = stream_size(header, 0);
    if (!head) return std::unexpected(from_codec(head.error(), MORVEX_ERROR_DATA));
    if (rows == 0 || cols == 0) return std::unexpected(Failure{MORVEX_ERROR_DATA, "Empty data: expected non-empty input"});
    const BlockGrid grid(rows, cols, params.block_rows, params.block_cols);
    const std::uint64_t nr = grid.band_rows(), nc = grid.band_cols();
    const std::uint64_t br = params.block_rows, bc = params.block_cols;
    const std::uint64_t last_h = rows - (nr - 1) * br, last_w = cols - (nc - 1) * bc;
    const auto rec = [&](std::uint64_t h, std::uint64_t w) {
        return static_cast<unsigned __int128>(4 + block_payload_bound(h, w, params));
    };
    const unsigned __int128 total = *head + 4 + rec(br, bc) * (nr - 1) * (nc - 1) + rec(br, last_w) * (nr - 1) +
                                    rec(last_h, bc) * (nc - 1) + rec(last_h, last_w);
    if (total > std::numeric_limits<std::size_t>::max())
        return std::unexpected(Failure{MORVEX_ERROR_DATA, "the stream bound does not fit size_t"});
    return static_cast<std::uint64_t>(total);
}

// An encoded stream: the framed header and the block section, with its exact size.
struct Encoded {
    std::array<std::uint8_t, kParamRecordSize> record{};
    std::array<std::uint8_t, 4> qrecord{};
    QuantizerKind kind = QuantizerKind::Lossless;
    std::uint64_t rows = 0, cols = 0;
    BlockSection section;

    StreamHeader header() const {
        return {record, kind, std::span(qrecord.data(), kind == QuantizerKind::Uniform ? 4 : 0), rows, cols};
    }
    std::size_t size() const { return *stream_size(header(), section.size()); }
    void write(std::uint8_t* out) {
        const std::size_t at = write_stream_header(header(), section.size(), out);
        section.write_and_release(out + at);
    }
};

template <class T>
Result<Encoded> encode(const T* data, std::uint64_t rows, std::uint64_t cols, std::ptrdiff_t rs, std::ptrdiff_t cs,
                       const double* step, const morvex_params* p) {
    if (data == nullptr && rows != 0 && cols != 0) return std::unexpected(argument("data is a null pointer"));
    const morvex_params s = settings(p);
    const CodecParams params = codec_params(s);
    Encoded e;
    const auto record = encode_params(params);
    if (!record) return std::unexpected(from_codec(record.error(), MORVEX_ERROR_DATA));
    e.record = *record;
    e.rows = rows;
    e.cols = cols;
    std::optional<UniformQuantizer> quantizer;
    if (step) {
        quantizer = UniformQuantizer{static_cast<float>(*step)};
        e.kind = QuantizerKind::Uniform;
        e.qrecord = quantizer->write();
    }
    if (auto size = stream_size(e.header(), 0); !size) return std::unexpected(from_codec(size.error(), MORVEX_ERROR_DATA));
    const CodecConfig config = configure(params, s.threads, Notices::Quiet);
    const View2D<const T> view(data, rows, cols, rs, cs);
    std::expected<BlockSection, GeneralError> section;
    if constexpr (std::is_same_v<T, double>) {
        section = encode_blocks(config, view, *quantizer);
    } else {
        section = encode_blocks(config, view);
    }
    if (!section) return std::unexpected(Failure{MORVEX_ERROR_DATA, section.error().display()});
    e.section = std::move(*section);
    if (auto size = stream_size(e.header(), e.section.size()); !size)
        return std::unexpected(from_codec(size.error(), MORVEX_ERROR_DATA));
    return e;
}

template <class T>
morvex_status encode_into(const T* data, std::uint64_t rows, std::uint64_t cols, std::ptrdiff_t rs, std::ptrdiff_t cs,
                          const double* step, const morvex_params* p, void* dst, std::size_t capacity,
                          std::size_t* dst_size) noexcept {
    return guarded([&]() -> Result<void> {
        if (dst_size == nullptr) return std::unexpected(argument("dst_size is a null pointer"));
        auto e = encode(data, rows, cols, rs, cs, step, p);
        if (!e) return std::unexpected(std::move(e).error());
        const std::size_t n = e->size();
        *dst_size = n;
        if (n > capacity)
            return std::unexpected(Failure{MORVEX_ERROR_BUFFER, "destination of " + std::to_string(capacity) +
                                                                    " bytes is too small for the stream of " +
                                                                    std::to_string(n) + " bytes"});
        if (dst == nullptr) return std::unexpected(argument("dst is a null pointer"));
        e->write(static_cast<std::uint8_t*>(dst));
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
        auto e = encode(data, rows, cols, rs, cs, step, p);
        if (!e) return std::unexpected(std::move(e).error());
        const std::size_t n = e->size();
        void* buffer = std::malloc(n);
        if (buffer == nullptr) throw std::bad_alloc();
        e->write(static_cast<std::uint8_t*>(buffer));
        *dst = buffer;
        *dst_size = n;
        return {};
    });
}

Result<StreamView> read(const void* src, std::size_t size) {
    if (src == nullptr && size != 0) return std::unexpected(argument("src is a null pointer"));
    const auto* bytes = static_cast<const std::uint8_t*>(src);
    auto view = read_stream(std::span<const std::uint8_t>(bytes, size));
    if (!view) return std::unexpected(from_codec(view.error(), MORVEX_ERROR_CORRUPT));
    return *view;
}

const char* sample_name(QuantizerKind k) { return k == QuantizerKind::Uniform ? "float64" : "int32"; }

template <class T>
morvex_status decode_into(const void* src, std::size_t size, T* dst, std::size_t count,
                          std::uint64_t threads) noexcept {
    return guarded([&]() -> Result<void> {
        auto stream = read(src, size);
        if (!stream) return std::unexpected(std::move(stream).error());
        constexpr QuantizerKind want = std::is_same_v<T, double> ? QuantizerKind::Uniform : QuantizerKind::Lossless;
        if (stream->kind != want)
            return std::unexpected(Failure{MORVEX_ERROR_MISMATCH, std::string("the stream holds ") +
                                                                      sample_name(stream->kind) + " samples, not " +
                                                                      sample_name(want)});
        const std::uint64_t n = std::uint64_t{stream->rows} * stream->cols;
        if (n > count)
            return std::unexpected(Failure{MORVEX_ERROR_BUFFER, "destination of " + std::to_string(count) +
                                                                    " samples is too small for the stream's " +
                                                                    std::to_string(stream->rows) + " x " +
                                                                    std::to_string(stream->cols)});
        if (dst == nullptr && n != 0) return std::unexpected(argument("dst is a null pointer"));
        const CodecConfig config = configure(stream->params, threads, Notices::Quiet);
        if constexpr (std::is_same_v<T, double>) {
            const UniformQuantizer q = UniformQuantizer::read(stream->quantizer_record);
            auto values = decode_blocks(config, stream->section, stream->rows, stream->cols, q);
            if (!values) return std::unexpected(Failure{MORVEX_ERROR_CORRUPT, values.error().display()});
            if (n != 0) std::memcpy(dst, values->data(), n * sizeof(T));
        } else {
            auto values = decode_blocks(config, stream->section, stream->rows, stream->cols);
            if (!values) return std::unexpected(Failure{MORVEX_ERROR_CORRUPT, values.error().display()});
            if (n != 0) std::memcpy(dst, values->data(), n * sizeof(T));
        }
        return {};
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
        auto b = stream_bound(static_cast<QuantizerKind>(kind), rows, cols, codec_params(settings(params)));
        if (!b) return std::unexpected(std::move(b).error());
        *bound = static_cast<std::size_t>(*b);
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
        auto stream = read(src, src_size);
        if (!stream) return std::unexpected(std::move(stream).error());
        if (stream->section.size() < 4)
            return std::unexpected(Failure{MORVEX_ERROR_CORRUPT, GeneralError::io_eof().display()});
        morvex_info i{};
        i.kind = static_cast<int>(stream->kind);
        if (stream->kind == QuantizerKind::Uniform) i.step = UniformQuantizer::read(stream->quantizer_record).step;
        i.rows = stream->rows;
        i.cols = stream->cols;
        i.block_rows = stream->params.block_rows;
        i.block_cols = stream->params.block_cols;
        i.levels = stream->params.levels;
        i.row_levels = stream->params.row_levels;
        i.order = stream->params.order;
        i.block_count = le::load_u32(stream->section.data());
        i.stream_size = static_cast<std::uint64_t>(stream->section.data() + stream->section.size() -
                                                   static_cast<const std::uint8_t*>(src));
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
