/*
 * Frames coded blocks as a stream and takes streams apart again, leaving the sample work to the
 * block drivers. The encode overloads differ only in the lambda and the optional quantizer they
 * hand to one builder, which fixes the order of checks, configuration, coding and sizing. Decoding
 * parses the frame into a StreamView first, then either has the drivers allocate the result or
 * goes through decode_into, which matches the caller's view against the frame before configuring.
 * Both directions hold a CallSetup for the length of the block work and ask it afterwards whether
 * the call was stopped, so a result is handed out only if no stop was requested by then.
 */
#include "codec/coder.hpp"

#include <array>
#include <string>
#include <type_traits>
#include <utility>

#include "codec/pool/configure.hpp"
#include "codec/pool/stop.hpp"
#include "codec/quantizer/uniform_quantizer.hpp"
#include "core/bytes/cursor.hpp"
#include "core/failure.hpp"
#include "core/try.hpp"

namespace morvex {
namespace {

// The configuration step of one call, and the call's stop when its options ask for one.
struct CallSetup {
    // configure sees the parameters, thread count and notices but not the stop hooks; those are
    // attached in the body, once both members exist.
    CallSetup(const CodecParams& params, const CoderOptions& options)
        : stop(options.stop), config(configure(params, options.threads, options.notices)) {
        // The pointer leads into this same object, so a CallSetup has to stay where it was
        // constructed, and alive, for as long as the block coder uses config. Without hooks the
        // field keeps what configure gave it.
        if (options.stop.any()) config.stop = &stop;
    }
    // A call whose stop was requested fails, even when its last blocks were done by then: its
    // poll has taken the request (a Python front end has the exception set).
    std::expected<void, CodecError> not_stopped() const {
        if (stop.requested()) return std::unexpected(CodecError(GeneralError::interrupted()));
        return {};
    }
    // Declared ahead of config, so it is destroyed after it: config may hold a pointer to this
    // member and must not outlive it.
    CallStop stop;
    CodecConfig config;
};

}  // namespace

// Builds an EncodedStream from its parts (the class keeps them private).
struct EncodedStreamBuilder {
    // The steps before and after the block coder `encode(config)`.
    template <class EncodeBlocks>
    static std::expected<EncodedStream, CodecError> run(std::uint64_t rows, std::uint64_t cols,
                                                        const CodecParams& params, const CoderOptions& options,
                                                        std::optional<UniformQuantizer> quantizer,
                                                        EncodeBlocks encode) {
        // Filled field by field; an early return drops it, including blocks already coded. The
        // steps after the shape check read fields set before it, because header() is built from
        // them.
        EncodedStream s;
        MORVEX_TRY_ASSIGN(s.param_record_, encode_params(params));
        // The presence of a quantizer is what decides the kind. In the lossless case
        // quantizer_record_ keeps its initial bytes, and header() leaves them out of the frame.
        s.kind_ = quantizer ? QuantizerKind::Uniform : QuantizerKind::Lossless;
        if (quantizer) s.quantizer_record_ = quantizer->write();
        s.rows_ = rows;
        s.cols_ = cols;
        // The shape must fit its 32-bit fields before any block is coded.
        MORVEX_TRY(stream_size(s.header(), 0));
        // Comes after the parameter and shape checks, so a call that fails them never reaches
        // configure.
        CallSetup call(params, options);
        MORVEX_TRY_ASSIGN(s.section_, encode(call.config));
        MORVEX_TRY(call.not_stopped());
        // The earlier stream_size call used a section length of 0 because the real one was
        // unknown. This one checks the actual length and gives the byte count that to_vector
        // allocates and callers of write must provide.
        MORVEX_TRY_ASSIGN(s.size_, stream_size(s.header(), s.section_.size()));
        return s;
    }
};

// The quantizer span points into this object's own array, so the returned header is usable only
// while the EncodedStream exists and is not moved. The array is 4 bytes long for both kinds; a
// length of 0 is what marks a lossless frame as having no record.
StreamHeader EncodedStream::header() const {
    const std::size_t qlen = kind_ == QuantizerKind::Uniform ? quantizer_record_.size() : 0;
    return {param_record_, kind_, std::span<const std::uint8_t>(quantizer_record_.data(), qlen), rows_, cols_};
}

// `out` must have room for size() bytes. The header writer returns how many bytes it used, and the
// section starts right behind them.
void EncodedStream::write(std::uint8_t* out) const {
    const std::size_t at = write_stream_header(header(), section_.size(), out);
    section_.write(out + at);
}

// The section length goes into the header before any record is freed. Afterwards the records are
// gone, so neither this method nor write can produce the stream again.
void EncodedStream::write_and_release(std::uint8_t* out) {
    const std::size_t at = write_stream_header(header(), section_.size(), out);
    section_.write_and_release(out + at);
}

// Callable only on an rvalue, since the call uses up the object's block records.
std::vector<std::uint8_t> EncodedStream::to_vector() && {
    std::vector<std::uint8_t> out(size_);
    write_and_release(out.data());
    return out;
}

// Passing nullopt selects the lossless kind. The lambda may capture by reference because run calls
// it before returning.
std::expected<EncodedStream, CodecError> encode_stream(View2D<const std::int32_t> data, const CodecParams& params,
                                                       const CoderOptions& options) {
    return EncodedStreamBuilder::run(data.rows, data.cols, params, options, std::nullopt,
                                     [&](const CodecConfig& config) { return encode_blocks(config, data); });
}

// One quantizer object supplies both the stored record and the block coding, so the step in the
// frame is the step the samples were divided into.
std::expected<EncodedStream, CodecError> encode_stream(View2D<const double> data, float step,
                                                       const CodecParams& params, const CoderOptions& options) {
    const UniformQuantizer quantizer{step};
    return EncodedStreamBuilder::run(
        data.rows, data.cols, params, options, quantizer,
        [&](const CodecConfig& config) { return encode_blocks(config, data, quantizer); });
}

// Samples stay float32 up to the block driver; no float64 copy of the array is made here.
std::expected<EncodedStream, CodecError> encode_stream(View2D<const float> data, float step,
                                                       const CodecParams& params, const CoderOptions& options) {
    const UniformQuantizer quantizer{step};
    return EncodedStreamBuilder::run(
        data.rows, data.cols, params, options, quantizer,
        [&](const CodecConfig& config) { return encode_blocks(config, data, quantizer); });
}

// The body is visible only in this source, so other sources can link only against the
// instantiations listed below. A further sample type needs its own line there.
template <NarrowSample T>
std::expected<EncodedStream, CodecError> encode_stream(View2D<const T> data, const CodecParams& params,
                                                       const CoderOptions& options) {
    return EncodedStreamBuilder::run(data.rows, data.cols, params, options, std::nullopt,
                                     [&](const CodecConfig& config) { return encode_blocks(config, data); });
}

template std::expected<EncodedStream, CodecError> encode_stream(View2D<const std::int8_t>, const CodecParams&,
                                                                const CoderOptions&);
template std::expected<EncodedStream, CodecError> encode_stream(View2D<const std::uint8_t>, const CodecParams&,
                                                                const CoderOptions&);
template std::expected<EncodedStream, CodecError> encode_stream(View2D<const std::int16_t>, const CodecParams&,
                                                                const CoderOptions&);
template std::expected<EncodedStream, CodecError> encode_stream(View2D<const std::uint16_t>, const CodecParams&,
                                                                const CoderOptions&);

// Adds the frame's size for an empty section to the worst-case section size, using the same
// parameter encoding and shape check as encode_stream, so that bad input fails in the same way.
std::expected<std::uint64_t, CodecError> encode_bound(std::uint64_t rows, std::uint64_t cols,
                                                      const CodecParams& params, QuantizerKind kind) {
    MORVEX_TRY_ASSIGN(const auto record, encode_params(params));
    // The step is not an argument of this function. A Uniform header still has to be sized with a
    // 4-byte record, as encode_stream stores one; a lossless header gets an empty span.
    const std::array<std::uint8_t, 4> step{};
    const StreamHeader header{record, kind,
                              kind == QuantizerKind::Uniform ? std::span<const std::uint8_t>(step)
                                                             : std::span<const std::uint8_t>(),
                              rows, cols};
    MORVEX_TRY_ASSIGN(const std::uint64_t frame, stream_size(header, 0));
    MORVEX_TRY_ASSIGN(const std::uint64_t section, block_section_bound(rows, cols, params));
    // Compared before adding, because the unsigned sum would wrap. With a frame of 40 and a
    // section of UINT64_MAX - 10, the limit is UINT64_MAX - 40, so the result is UINT64_MAX; the
    // plain sum would have come out as 29.
    return section > UINT64_MAX - frame ? UINT64_MAX : frame + section;
}

std::expected<StreamInfo, CodecError> read_stream_info(std::span<const std::uint8_t> stream) {
    MORVEX_TRY_ASSIGN(const StreamView v, read_stream(stream));
    StreamInfo info;
    info.kind = v.kind;
    // The length is tested before the record is read, so a Uniform stream with a record of another
    // size still yields its info, with `step` left empty.
    if (v.kind == QuantizerKind::Uniform && v.quantizer_record.size() == 4)
        info.step = UniformQuantizer::read(v.quantizer_record).step;
    // This offset and the section's are pointer differences, which works because the view's spans
    // point into `stream` itself and not into copies.
    info.quantizer_record_offset = static_cast<std::size_t>(v.quantizer_record.data() - stream.data());
    info.quantizer_record_length = v.quantizer_record.size();
    info.rows = v.rows;
    info.cols = v.cols;
    info.params = v.params;
    info.block_count = ByteCursor(v.section).try_u32();
    info.section_offset = static_cast<std::size_t>(v.section.data() - stream.data());
    info.section_length = v.section.size();
    // Relative to the start of `stream`, like the offsets: a section at 40 with length 100 ends at
    // 140.
    info.section_end = info.section_offset + info.section_length;
    return info;
}

namespace {

// Names the element by stream kind, not by the output's own type, so a mismatch message says int32
// for an int8 output and float64 for a float32 one.
const char* element_name(QuantizerKind kind) { return kind == QuantizerKind::Uniform ? "float64" : "int32"; }

std::string shape_text(std::uint64_t rows, std::uint64_t cols) {
    return std::to_string(rows) + " x " + std::to_string(cols);
}

// Decodes into `out` of element type T (int32 for Lossless, float64 for Uniform).
template <class T>
std::expected<void, CodecError> decode_into(const StreamView& stream, View2D<T> out, const CoderOptions& options) {
    // The expected kind follows from T alone: double and float require a Uniform stream, int32 and
    // the narrow integers a lossless one.
    constexpr bool uniform = std::is_floating_point_v<T>;
    constexpr QuantizerKind kind = uniform ? QuantizerKind::Uniform : QuantizerKind::Lossless;
    // Tested before configuration and decoding, so a mismatch leaves the output untouched.
    if (stream.kind != kind || stream.rows != out.rows || stream.cols != out.cols)
        return std::unexpected(CodecError::output_mismatch(
            "the stream holds a " + shape_text(stream.rows, stream.cols) + " " + element_name(stream.kind) +
            " array, the output is " + shape_text(out.rows, out.cols) + " " + element_name(kind)));
    CallSetup call(stream.params, options);
    const CodecConfig& config = call.config;
    // Called with one quantizer or with none. The pack expands to that many extra arguments, so
    // one body serves both kinds of driver call.
    const auto decode = [&](auto... quantizer) -> std::expected<void, CodecError> {
        // The blocks are written straight into the caller's memory here, without an intermediate
        // array; an error midway leaves the blocks finished so far in place.
        if (out.rows_contiguous()) {
            MORVEX_TRY(decode_blocks_into(config, stream.section, quantizer..., out));
            return {};
        }
        // The whole-array driver yields int32 or float64, so the other element types have no
        // detour through a copy. `if constexpr` also keeps that copy from being compiled for them.
        // No return follows fail, so this branch depends on it not returning.
        if constexpr (NarrowSample<T> || std::is_same_v<T, float>) {
            fail("decode_stream: a narrow output's rows must be contiguous");
        } else {
            // Rows with gaps (a column-major output, a column step): decoded
            // whole, then copied.
            MORVEX_TRY_ASSIGN(const auto whole,
                              decode_blocks(config, stream.section, stream.rows, stream.cols, quantizer...));
            // Reached only if the whole decode succeeded, so a decode error on this path leaves
            // `out` unchanged. The price is a second array of full size until the copy is done.
            copy_view(whole.view(), out);
            return {};
        }
    };
    // Chosen at compile time, so the lambda is instantiated only with the arguments that suit T.
    // The record is read after configuration, the same order as in the overload that returns an
    // array.
    if constexpr (kind == QuantizerKind::Uniform) {
        MORVEX_TRY(decode(UniformQuantizer::read(stream.quantizer_record)));
    } else {
        MORVEX_TRY(decode());
    }
    // May fail although `out` is completely written, when the stop came in during the last blocks
    // or the copy.
    return call.not_stopped();
}

}  // namespace

// The view refers to `bytes`, which therefore have to stay valid until the call returns.
std::expected<DecodedArray, CodecError> decode_stream(std::span<const std::uint8_t> bytes,
                                                      const CoderOptions& options) {
    MORVEX_TRY_ASSIGN(const StreamView stream, read_stream(bytes));
    return decode_stream(stream, options);
}

// The stream's kind picks the alternative of the returned variant: float64 for Uniform, int32
// otherwise. There is no output to compare with, so the shape is taken from the frame.
std::expected<DecodedArray, CodecError> decode_stream(const StreamView& stream, const CoderOptions& options) {
    CallSetup call(stream.params, options);
    const CodecConfig& config = call.config;
    if (stream.kind == QuantizerKind::Uniform) {
        const UniformQuantizer quantizer = UniformQuantizer::read(stream.quantizer_record);
        // Each block task dequantizes its own block into the result.
        MORVEX_TRY_ASSIGN(auto values, decode_blocks(config, stream.section, stream.rows, stream.cols, quantizer));
        // Checked before the array is wrapped, so a stopped call frees it instead of returning it.
        // The move on return avoids copying the samples.
        MORVEX_TRY(call.not_stopped());
        return DecodedArray(std::move(values));
    }
    MORVEX_TRY_ASSIGN(auto ints, decode_blocks(config, stream.section, stream.rows, stream.cols));
    MORVEX_TRY(call.not_stopped());
    return DecodedArray(std::move(ints));
}

// The frame is parsed first, so a malformed stream is reported as such even if the output's shape
// would not have matched either.
std::expected<void, CodecError> decode_stream(std::span<const std::uint8_t> bytes, View2D<std::int32_t> out,
                                              const CoderOptions& options) {
    MORVEX_TRY_ASSIGN(const StreamView stream, read_stream(bytes));
    return decode_into(stream, out, options);
}

std::expected<void, CodecError> decode_stream(std::span<const std::uint8_t> bytes, View2D<double> out,
                                              const CoderOptions& options) {
    MORVEX_TRY_ASSIGN(const StreamView stream, read_stream(bytes));
    return decode_into(stream, out, options);
}

// Shares the Uniform path with float64, but a view whose rows have gaps ends in fail instead of
// the copy.
std::expected<void, CodecError> decode_stream(std::span<const std::uint8_t> bytes, View2D<float> out,
                                              const CoderOptions& options) {
    MORVEX_TRY_ASSIGN(const StreamView stream, read_stream(bytes));
    return decode_into(stream, out, options);
}

template <NarrowSample T>
std::expected<void, CodecError> decode_stream(std::span<const std::uint8_t> bytes, View2D<T> out,
                                              const CoderOptions& options) {
    MORVEX_TRY_ASSIGN(const StreamView stream, read_stream(bytes));
    return decode_into(stream, out, options);
}

// The overloads from here on start at the kind and shape check; the frame's own checks are left to
// whoever read the StreamView.
std::expected<void, CodecError> decode_stream(const StreamView& stream, View2D<std::int32_t> out,
                                              const CoderOptions& options) {
    return decode_into(stream, out, options);
}

std::expected<void, CodecError> decode_stream(const StreamView& stream, View2D<double> out,
                                              const CoderOptions& options) {
    return decode_into(stream, out, options);
}

std::expected<void, CodecError> decode_stream(const StreamView& stream, View2D<float> out,
                                              const CoderOptions& options) {
    return decode_into(stream, out, options);
}

template <NarrowSample T>
std::expected<void, CodecError> decode_stream(const StreamView& stream, View2D<T> out,
                                              const CoderOptions& options) {
    return decode_into(stream, out, options);
}

// Each narrow type is instantiated twice, here for a parsed view and below for raw bytes. A new
// type needs both lines, or callers of the missing form will not link.
template std::expected<void, CodecError> decode_stream(const StreamView&, View2D<std::int8_t>, const CoderOptions&);
template std::expected<void, CodecError> decode_stream(const StreamView&, View2D<std::uint8_t>, const CoderOptions&);
template std::expected<void, CodecError> decode_stream(const StreamView&, View2D<std::int16_t>, const CoderOptions&);
template std::expected<void, CodecError> decode_stream(const StreamView&, View2D<std::uint16_t>, const CoderOptions&);

template std::expected<void, CodecError> decode_stream(std::span<const std::uint8_t>, View2D<std::int8_t>,
                                                       const CoderOptions&);
template std::expected<void, CodecError> decode_stream(std::span<const std::uint8_t>, View2D<std::uint8_t>,
                                                       const CoderOptions&);
template std::expected<void, CodecError> decode_stream(std::span<const std::uint8_t>, View2D<std::int16_t>,
                                                       const CoderOptions&);
template std::expected<void, CodecError> decode_stream(std::span<const std::uint8_t>, View2D<std::uint16_t>,
                                                       const CoderOptions&);

}  // namespace morvex
