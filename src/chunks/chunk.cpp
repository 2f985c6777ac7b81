/*
 * Turns typed N-D arrays into self-describing compressed streams and back. Encoding checks the
 * settings, picks a 2-D layout, hands the samples to the block coder and holds the container and
 * its trailer apart until the caller has room for both. Reading fills one ChunkInfo from the
 * header first and the trailer second, since the trailer is found at the container's end and
 * judged against its shape. Decoding takes that info through limits, expectations and checksum
 * before touching the samples, then picks the shortest route into the output buffer. Two steps
 * close each decode that succeeds: the uint32 offset is undone where there is one, and missing
 * values are put back last.
 */
#include "chunks/chunk.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <type_traits>
#include <variant>

#include "chunks/convert.hpp"
#include "chunks/format2.hpp"
#include "codec/format2/format.hpp"
#include "codec/params/record.hpp"
#include "codec/pool/configure.hpp"
#include "codec/pool/pool.hpp"
#include "codec/quantizer/uniform_quantizer.hpp"
#include "codec/stream/stream.hpp"
#include "core/bytes/cursor.hpp"
#include "core/checksum/crc32c.hpp"
#include "core/try.hpp"

namespace morvex {
namespace {

constexpr std::uint8_t kSampleTypeSection = 0x82;
constexpr std::uint8_t kLayoutSection = 0x83;
constexpr std::uint8_t kMissingSection = 0x84;
// The section ids read_trailer_info passes to check_known_sections; a section newly written by the
// encoder has to be listed here as well as read there.
constexpr std::uint8_t kKnownSections[] = {kSampleTypeSection, kLayoutSection, kMissingSection};

ChunkError argument(std::string text) { return ChunkError::argument(std::move(text)); }
ChunkError corrupt(std::string text) { return ChunkError::corrupt(std::move(text)); }

// Formats a shape as a Python tuple for error texts: {2, 3} gives "(2, 3)", {5} gives "(5,)" with
// its trailing comma, and no dimensions give "()".
std::string shape_text(std::span<const std::uint64_t> dims) {
    std::string s = "(";
    for (std::size_t i = 0; i < dims.size(); ++i) s += (i ? ", " : "") + std::to_string(dims[i]);
    return s + (dims.size() == 1 ? ",)" : ")");
}

// Saturates at 2^64 - 1 instead of wrapping. 2^40 x 2^40 would wrap to 0 and slip under a limit;
// saturated, it compares as larger than the limits it is held against.
std::uint64_t checked_product(std::uint64_t a, std::uint64_t b) {
    std::uint64_t p;
    return __builtin_mul_overflow(a, b, &p) ? std::numeric_limits<std::uint64_t>::max() : p;
}

}  // namespace

// Default parameters stand in because no chunk is known yet; the result of configure is dropped.
void set_up_pool(std::uint64_t threads) { (void)configure(CodecParams{}, threads); }

std::uint32_t parallel_crc32c(std::span<const std::uint8_t> bytes, std::uint32_t crc) {
    // Pieces are 1 MiB. Below two full pieces the input is summed in one pass on the calling
    // thread, which also covers empty input.
    constexpr std::size_t kPiece = std::size_t{1} << 20;
    if (bytes.size() < 2 * kPiece) return crc32c(bytes, crc);
    // Rounds up, so 2.5 MiB makes 3 pieces, the last of 0.5 MiB; the std::min below cuts that last
    // piece to the bytes left.
    const std::size_t pieces = (bytes.size() + kPiece - 1) / kPiece;
    // Pieces are summed independently, without the incoming crc, so they can run in any order; the
    // loop below joins them.
    auto crcs = parallel_map(pieces, [&](std::size_t i) -> std::expected<std::uint32_t, int> {
        return crc32c(bytes.subspan(i * kPiece, std::min(kPiece, bytes.size() - i * kPiece)));
    });
    // Joining must go from the first piece to the last, starting from the caller's crc, and needs
    // the length of the piece being appended. That gives the same value as one pass over the whole
    // input.
    for (std::size_t i = 0; i < pieces; ++i)
        crc = crc32c_combine(crc, (*crcs)[i], std::min(kPiece, bytes.size() - i * kPiece));
    return crc;
}

// ---------------------------------------------------------------------------------------------
// Encode

void EncodedChunk::write(std::uint8_t* out) const {
    // An empty format2_ marks a version 1 chunk, the same test container_size() uses, so the bytes
    // written and the trailer's position agree.
    if (format2_.empty()) stream_.write(out);
    else std::memcpy(out, format2_.data(), format2_.size());
    // Taken from the output buffer, so the container must already be written there. With the
    // checksum off, 0 is passed along with the false flag.
    const std::uint32_t crc = checksum_ ? parallel_crc32c({out, container_size()}) : 0;
    trailer_.write(out + container_size(), checksum_, crc);
}

std::vector<std::uint8_t> EncodedChunk::bytes() const {
    std::vector<std::uint8_t> b(size());
    write(b.data());
    return b;
}

// Settings are checked from cheap to costly, and for format 1 the samples are first read in
// code_samples. The step and the coefficient range are checked ahead of the format branch, so both
// formats refuse bad ones.
std::expected<EncodedChunk, ChunkError> encode_chunk(const ChunkInput& in, const ChunkSettings& s) {
    // A mismatch here is a broken caller rather than bad user input, so it goes to fail() and not
    // into a ChunkError.
    if (in.dims.size() != in.byte_strides.size())
        fail("encode_chunk: " + std::to_string(in.dims.size()) + " dimensions but " +
             std::to_string(in.byte_strides.size()) + " strides");
    const std::string type_name(sample_type_name(in.type));
    std::optional<float> step;
    if (is_float(in.type)) {
        if (!s.step) return std::unexpected(argument(type_name + " samples need a step (the uniform quantizer's step)"));
        const float step32 = static_cast<float>(*s.step);
        // Tested in both precisions because the coder works with the float value: a step of 1e-60
        // is positive as a double but rounds to 0 in single precision and is refused.
        if (!(std::isfinite(*s.step) && *s.step > 0 && std::isfinite(step32) && step32 > 0))
            return std::unexpected(argument("step must be a positive finite number (in single precision), got " +
                                         number_text(*s.step)));
        step = step32;
    } else if (s.step) {
        return std::unexpected(argument("a step applies to float32 and float64 samples; " + type_name +
                                     " samples are coded losslessly without one"));
    }
    // The coder fits the taps on the grid of the recorded (f32) range, as every decoder reads it;
    // only values within float's range are converted.
    constexpr double kFloatMax = std::numeric_limits<float>::max();
    const auto fits_f32 = [&](double x) { return std::isfinite(x) && std::fabs(x) <= kFloatMax; };
    const bool range_fits = fits_f32(s.coef_min) && fits_f32(s.coef_max);
    // The zeros are placeholders that avoid converting an out-of-range double; range_fits is false
    // then, so the test below refuses the range and prints the original values.
    const float coef_min = range_fits ? static_cast<float>(s.coef_min) : 0.0f;
    const float coef_max = range_fits ? static_cast<float>(s.coef_max) : 0.0f;
    // Order is compared after rounding: 1.0 and 1.0 + 1e-12 differ as doubles but are both 1.0f,
    // an empty range, and are refused.
    if (!(range_fits && coef_min < coef_max))
        return std::unexpected(argument("coefficient range must be two finite numbers, min < max in single precision, "
                                     "got (" + number_text(s.coef_min) + ", " + number_text(s.coef_max) + ")"));
    // Version 2 leaves here with the step already in single precision; its own encoder fills the
    // EncodedChunk.
    if (s.format == 2) return encode_chunk_v2(in, s, step);
    if (s.format != 1) return std::unexpected(argument("format must be 1 or 2, got " + std::to_string(s.format)));
    MORVEX_TRY_ASSIGN(const Layout layout, choose_layout(in.dims, s.layout));
    // The caller's settings must fit the stream even where a fold replaces the block size, and the
    // coded shape must fit the stream's shape fields, all before a sample is read.
    MORVEX_TRY(encoding(encode_params(CodecParams::for_encoder(s.block_rows, s.block_cols, s.levels, s.order))));
    // For a folded layout this can replace the caller's block size, so the parameters are built a
    // second time from the result.
    const auto [block_rows, block_cols] = block_size_for(layout, s.block_rows, s.block_cols, s.order);
    CodecParams params = CodecParams::for_encoder(block_rows, block_cols, s.levels, s.order);
    // for_encoder is not given the range, so it is set afterwards, as the rounded values checked
    // above.
    params.coef_min = coef_min;
    params.coef_max = coef_max;
    // Called for its error alone: the parts are empty, and the size it returns is dropped.
    MORVEX_TRY(encoding(stream_size({{}, {}, {}, layout.coded_rows, layout.coded_cols}, 0)));
    const CoderOptions options{s.threads, Notices::Write, s.stop};
    (void)configure(params, s.threads);  // the conversion below runs on the pool as well

    // NarrowViews lets the result refer to the caller's samples instead of a converted copy, so
    // the input must stay readable until encode_stream returns.
    MORVEX_TRY_ASSIGN(CodedSamples coded, code_samples(in, layout, step, s.missing, InPlace::NarrowViews));
    MORVEX_TRY_ASSIGN(
        EncodedStream stream,
        encoding(coded.narrow_view    ? std::visit([&](auto v) { return encode_stream(v, params, options); }, *coded.narrow_view)
                 : coded.float32_view ? encode_stream(*coded.float32_view, *step, params, options)
                 : coded.int_view     ? encode_stream(*coded.int_view, params, options)
                 : coded.float_view   ? encode_stream(*coded.float_view, *step, params, options)
                 : step               ? encode_stream(std::as_const(coded.floats).view(), *step, params, options)
                                      : encode_stream(std::as_const(coded.ints).view(), params, options)));
    // The stream is complete, so the converted arrays are released before the chunk is put
    // together. coded.missing and coded.uint32_offset are still needed below.
    coded.ints = Array2D<std::int32_t>();
    coded.floats = Array2D<double>();

    EncodedChunk chunk;
    chunk.stream_ = std::move(stream);
    // Known only after code_samples has seen the values: a uint32 chunk holding 3000000000 exceeds
    // 2^31 - 1, is coded as 852516352, and must be recorded with the offset or a reader would
    // return that smaller number.
    const std::uint8_t code = recorded_type_code({in.type, coded.uint32_offset});
    chunk.trailer_.add(kSampleTypeSection, std::span<const std::uint8_t>(&code, 1));
    chunk.trailer_.add(kLayoutSection, layout_section(layout));
    // Left out when there are no missing runs; the reader refuses this section on integer samples.
    if (!coded.missing.empty())
        chunk.trailer_.add(kMissingSection, MissingValues::from_runs(coded.missing).section(in.type));
    chunk.checksum_ = s.checksum;
    return chunk;
}

// ---------------------------------------------------------------------------------------------
// Reading

static std::expected<ChunkInfo, ChunkError> read_trailer_info(std::span<const std::uint8_t> stream, ChunkInfo info,
                                                              bool checksum_promised);

std::expected<ChunkInfo, ChunkError> read_chunk_info(std::span<const std::uint8_t> stream) {
    ChunkInfo info;
    // The length test must come first, as it covers the four magic bytes and the version byte at
    // index 4. Input that is too short or of another version falls through to probe_stream, which
    // reports on it.
    if (stream.size() >= 5 && std::memcmp(stream.data(), "MORV", 4) == 0 && stream[4] == format2::kVersion) {
        MORVEX_TRY_ASSIGN(const std::uint8_t flags, read_container_v2(stream, info));
        // The container's own flag says whether a checksummed trailer was written, so its loss can
        // be detected here.
        return read_trailer_info(stream, std::move(info), flags & format2::kFlagChecksummedTrailer);
    }
    // The frame holds views into the stream, so the returned info is usable only while those bytes
    // stay alive and unchanged.
    MORVEX_TRY_ASSIGN(info.frame, decoding(probe_stream(stream)));
    const StreamView& frame = info.frame;
    info.params = frame.params;
    info.uniform = frame.kind == QuantizerKind::Uniform;
    if (info.uniform) info.step = UniformQuantizer::read(frame.quantizer_record).step;  // 4 bytes, probed
    info.coded_rows = frame.rows;
    info.coded_cols = frame.cols;
    // A pointer difference works because the section is a view into this same stream. A section of
    // 100 bytes starting at offset 40 gives a container size of 140, which is where the trailer is
    // looked for.
    info.section_offset = static_cast<std::size_t>(frame.section.data() - stream.data());
    info.container_size = info.section_offset + frame.section.size();
    // The section opens with its block count; a section too short to hold one is reported as 0
    // blocks here rather than as an error.
    info.block_count = ByteCursor(frame.section).try_u32().value_or(0);
    if (info.params.block_rows == 0 || info.params.block_cols == 0)
        return std::unexpected(corrupt("corrupt stream: block size (" + std::to_string(info.params.block_rows) + ", " +
                                     std::to_string(info.params.block_cols) + ")"));
    // The container tells only lossless from uniform, so these are the widest readings; a
    // sample-type section may refine them.
    info.type = info.uniform ? SampleType::Float64 : SampleType::Int32;
    // Version 1 has no flag that promises a trailer. Its absence passes here, and check_chunk
    // decides by the legacy option.
    return read_trailer_info(stream, std::move(info), false);
}

// The trailer and what it records, checked against the container's part of `info`.
static std::expected<ChunkInfo, ChunkError> read_trailer_info(std::span<const std::uint8_t> stream, ChunkInfo info,
                                                              bool checksum_promised) {
    // Needs container_size, which both container readers must have set by now.
    MORVEX_TRY_ASSIGN(info.trailer, decoding(read_trailer(stream, info.container_size)));
    MORVEX_TRY(decoding(check_known_sections(info.trailer, kKnownSections)));
    if (checksum_promised && !info.trailer.checksum_algorithm)
        return std::unexpected(corrupt("corrupt stream: the trailer with its checksum is missing"));

    if (const TrailerSection* t = info.trailer.find(kSampleTypeSection)) {
        const auto type = t->payload.size() == 1 ? recorded_type_from_code(t->payload[0]) : std::nullopt;
        // For version 1 the trailer is the authority on the type. A version 2 container has
        // already stated its type and offset, so the section may only repeat them.
        if (!type || (info.version != 1 && (type->type != info.type || type->uint32_offset != info.uint32_offset)))
            return std::unexpected(corrupt("corrupt sample-type section"));
        info.type = type->type;
        info.uint32_offset = type->uint32_offset;
        info.type_recorded = true;
    }
    // Checked after the section was applied, so it covers recorded and default types alike. The
    // decode paths rely on it when they take uniform to mean float.
    if (is_float(info.type) != info.uniform)
        return std::unexpected(corrupt(std::string("corrupt stream: ") + (info.uniform ? "a uniform" : "a lossless") +
                                       " stream cannot hold " + std::string(sample_type_name(info.type)) + " samples"));
    if (const TrailerSection* l = info.trailer.find(kLayoutSection)) {
        MORVEX_TRY_ASSIGN(info.layout, read_layout_section(l->payload));
        info.layout_recorded = true;
    } else {
        const std::uint64_t dims[2] = {info.coded_rows, info.coded_cols};
        // These dimensions come from the stream, not the caller, so a refusal is refiled as
        // corrupt.
        MORVEX_TRY_ASSIGN(info.layout, refiled(ErrorKind::Corrupt, Layout::make(LayoutKind::Plain, dims)));
    }
    if (info.layout.coded_rows != info.coded_rows || info.layout.coded_cols != info.coded_cols)
        return std::unexpected(corrupt("corrupt stream: the layout of shape " + shape_text(info.layout.dims) +
                                     " does not match the coded shape (" + std::to_string(info.coded_rows) + ", " +
                                     std::to_string(info.coded_cols) + ")"));
    // A fold's padding is less than its samples, so no writer makes a coded array of more than
    // twice the chunk: the chunk's shape bounds what decoding allocates.
    if (const std::uint64_t coded = checked_product(info.coded_rows, info.coded_cols); coded / 2 > info.layout.samples)
        return std::unexpected(corrupt("corrupt stream: a coded array of " + std::to_string(coded) +
                                       " samples for a chunk of " + std::to_string(info.layout.samples)));
    if (const TrailerSection* m = info.trailer.find(kMissingSection)) {
        if (!is_float(info.type))
            return std::unexpected(corrupt("corrupt stream: missing values recorded for integer samples"));
        // Must follow the layout, whose sample count bounds the recorded positions;
        // restore_missing later writes at them.
        MORVEX_TRY_ASSIGN(info.missing, MissingValues::read_section(m->payload, info.type, info.layout.samples));
    }
    return info;
}

std::expected<void, ChunkError> check_chunk(const ChunkInfo& info, const ChunkExpectation& expect,
                                            const DecodeOptions& options) {
    // What the header declares first, so that a hostile stream is refused for it whatever else it is.
    const std::uint64_t coded = checked_product(info.coded_rows, info.coded_cols);
    // The larger of the two counts, because fold padding can make the coded array bigger than the
    // chunk: 12 coded samples for a chunk of 10 count as 12.
    const std::uint64_t samples = std::max(coded, info.layout.samples);
    // Only an unset option means no limit here. A stored 0 would refuse a stream of one sample, so
    // a front end that takes 0 as unlimited must leave the option unset.
    if (options.max_samples && samples > *options.max_samples)
        return std::unexpected(ChunkError::limit("the stream declares " + std::to_string(samples) +
                                                 " samples, more than the limit of " + std::to_string(*options.max_samples) +
                                                 " (max_samples, --max-samples: raise it, or lift it with 0)"));
    // 1000 x 1000 coded samples at order 7 cost 8,000,000 steps. The product saturates, so huge
    // declared shapes still exceed a set limit.
    const std::uint64_t work = checked_product(coded, info.params.order + 1);
    if (options.max_work && work > *options.max_work)
        return std::unexpected(ChunkError::limit(
            "decoding the stream costs " + std::to_string(work) + " sample steps (" + std::to_string(info.coded_rows) +
            " x " + std::to_string(info.coded_cols) + " samples x (order " + std::to_string(info.params.order) +
            " + 1)), more than the limit of " + std::to_string(*options.max_work) +
            " (max_work, --max-work: raise it, or lift it with 0)"));
    if (!info.trailer.present && !options.legacy)
        return std::unexpected(ChunkError::format(
            "the stream has no trailer: it ends at its block section, as a stream cut there does; streams "
            "written without one (by MorvexCoder, or before the trailer existed) are read as legacy streams "
            "(legacy=True, morvex decompress --legacy)"));
    // The stream may be perfectly valid here; it is the caller's expectation that fails, hence an
    // argument error and not a corrupt one.
    if (expect.type && *expect.type != info.type)
        return std::unexpected(argument("the stream holds " + std::string(sample_type_name(info.type)) +
                                     " samples, expected " + std::string(sample_type_name(*expect.type))));
    if (expect.shape && *expect.shape != info.layout.dims)
        return std::unexpected(argument("the stream holds an array of shape " + shape_text(info.layout.dims) +
                                     ", expected " + shape_text(*expect.shape)));
    return {};
}

// ---------------------------------------------------------------------------------------------
// Decode

namespace {

std::expected<void, ChunkError> verify(std::span<const std::uint8_t> stream, const ChunkInfo& info,
                                       const DecodeOptions& options) {
    if (!options.verify_checksum || !info.trailer.checksum_algorithm) return {};
    // For another algorithm no bytes are summed; check_checksum gets a dummy 0 and decides from
    // the trailer.
    if (*info.trailer.checksum_algorithm != kChecksumCrc32c) return decoding(check_checksum(info.trailer, 0));
    return decoding(check_checksum(info.trailer, parallel_crc32c(stream.first(info.trailer.checksum_covers))));
}

// The coded array of the stream: int32 samples (lossless) or float64 ones (uniform).
std::expected<DecodedArray, ChunkError> decode_coded(std::span<const std::uint8_t> stream, const ChunkInfo& info,
                                                     const DecodeOptions& options) {
    // decode_coded_v2 takes no thread count, so the pool is configured beforehand; version 1
    // passes the count in its CoderOptions.
    if (info.version == format2::kVersion) {
        (void)configure(CodecParams{}, options.threads);
        return decoding(decode_coded_v2(stream, options.stop));
    }
    return decoding(decode_stream(info.frame, CoderOptions{options.threads, Notices::Write, options.stop}));
}

std::expected<void, ChunkError> narrow(const DecodedArray& coded, const Layout& layout, SampleType type, void* out) {
    return std::visit([&](const auto& a) { return narrow_samples(a, layout, type, out); }, coded);
}

// uint32 samples decoded as int32 in their own buffer (the same bits for
// values up to 2^31 - 1): a negative value is a corrupt stream.
std::expected<void, ChunkError> check_uint32(const std::int32_t* v, std::uint64_t n) {
    // Scans for the minimum without stopping early, and searches for the offending value only on
    // failure. For 5, -3, -7 the minimum is -7, but the error names -3, the first negative value.
    std::int32_t least = 0;
    for (std::uint64_t i = 0; i < n; ++i) least = v[i] < least ? v[i] : least;
    if (least >= 0) return {};
    const std::int32_t* first = std::find_if(v, v + n, [](std::int32_t x) { return x < 0; });
    return std::unexpected(corrupt("corrupt stream: decoded value " + std::to_string(*first) + " does not fit uint32"));
}

// A plain version-1 chunk of a narrow integer type or of float32 decodes
// straight into its buffer, each block narrowed as it is finished; nullopt
// for any other.
std::optional<std::expected<void, ChunkError>> decode_narrow(const ChunkInfo& info, void* out,
                                                             const CoderOptions& coder) {
    // Returning nullopt means nothing was written to out, so the caller is free to take another
    // route with the same buffer.
    if (info.version != 1 || info.layout.kind != LayoutKind::Plain) return std::nullopt;
    const std::size_t r = info.coded_rows, c = info.coded_cols;
    if (info.uniform) {
        if (info.type != SampleType::Float32) return std::nullopt;
        return decoding(decode_stream(info.frame, View2D<float>::contiguous(static_cast<float*>(out), r, c), coder));
    }
    // The pointer argument carries just the element type and is not dereferenced; the samples go
    // to out.
    const auto into = [&](auto* p) -> std::optional<std::expected<void, ChunkError>> {
        using T = std::remove_pointer_t<decltype(p)>;
        return decoding(decode_stream(info.frame, View2D<T>::contiguous(static_cast<T*>(out), r, c), coder));
    };
    switch (info.type) {
        case SampleType::Int8: return into(static_cast<std::int8_t*>(nullptr));
        case SampleType::UInt8: return into(static_cast<std::uint8_t*>(nullptr));
        case SampleType::Int16: return into(static_cast<std::int16_t*>(nullptr));
        case SampleType::UInt16: return into(static_cast<std::uint16_t*>(nullptr));
        // Int32 and UInt32 end here: they need no narrowing, and the callers have their own direct
        // routes for them.
        default: return std::nullopt;
    }
}

// The type the coded array narrows to: uint32 coded with the offset takes every int32 value, narrowed
// as int32 into its buffer and then moved back by 2^31 (flip_uint32_offset).
SampleType coded_as(const ChunkInfo& info) { return info.uint32_offset ? SampleType::Int32 : info.type; }

// Header checks run before the checksum, so a stream refused for its size, type or shape is not
// read through first.
std::expected<void, ChunkError> prepare(std::span<const std::uint8_t> stream, const ChunkInfo& info,
                                        const ChunkExpectation& expect, const DecodeOptions& options) {
    MORVEX_TRY(check_chunk(info, expect, options));
    return verify(stream, info, options);
}

}  // namespace

std::expected<void, ChunkError> decode_chunk(std::span<const std::uint8_t> stream, const ChunkOutput& out,
                                             const DecodeOptions& options) {
    MORVEX_TRY_ASSIGN(const ChunkInfo info, read_chunk_info(stream));
    return decode_chunk(stream, info, out, options);
}

std::expected<void, ChunkError> decode_chunk(std::span<const std::uint8_t> stream, const ChunkInfo& info,
                                             const ChunkOutput& out, const DecodeOptions& options) {
    ChunkExpectation expect;
    expect.type = out.type;
    // Matching the stream's type and shape to the caller's is what guarantees that the writes
    // below fit out.data.
    expect.shape = std::vector<std::uint64_t>(out.dims.begin(), out.dims.end());
    MORVEX_TRY(prepare(stream, info, expect, options));
    const CoderOptions coder{options.threads, Notices::Write, options.stop};
    const SampleType coded_type = coded_as(info);
    // uint32 without the offset is read as int32 too: the same bits for its values.
    const bool as_int32 = coded_type == SampleType::Int32 || coded_type == SampleType::UInt32;
    // Includes uint32 coded with the offset, since coded_as gives Int32 for it. Version 2 uint32
    // without the offset takes the last branch, through narrow.
    if (info.version == format2::kVersion && info.layout.kind == LayoutKind::Plain && coded_type == SampleType::Int32) {
        (void)configure(CodecParams{}, options.threads);
        MORVEX_TRY(decoding(decode_coded_v2(stream, static_cast<std::int32_t*>(out.data), options.stop)));
    } else if (info.version == 1 && info.layout.kind == LayoutKind::Plain &&
               (as_int32 || coded_type == SampleType::Float64)) {
        // Straight into the caller's buffer.
        const std::size_t r = info.coded_rows, c = info.coded_cols;
        MORVEX_TRY(decoding(
            as_int32
                ? decode_stream(info.frame, View2D<std::int32_t>::contiguous(static_cast<std::int32_t*>(out.data), r, c), coder)
                : decode_stream(info.frame, View2D<double>::contiguous(static_cast<double*>(out.data), r, c), coder)));
        // Reached only without the offset; with it, coded_type is Int32 and negative values are
        // legitimate.
        if (coded_type == SampleType::UInt32)
            MORVEX_TRY(check_uint32(static_cast<const std::int32_t*>(out.data), info.layout.samples));
    } else if (auto in_place = decode_narrow(info, out.data, coder)) {
        MORVEX_TRY(std::move(*in_place));
    } else {
        // The general route, for folded layouts and the remaining version 2 types: decode into a
        // temporary array, then narrow it into the caller's shape.
        MORVEX_TRY_ASSIGN(const DecodedArray coded, decode_coded(stream, info, options));
        MORVEX_TRY(narrow(coded, info.layout, coded_type, out.data));
    }
    // Must follow decoding: a coded 852516352 becomes 3000000000 again. Missing values go in after
    // that, because decoding has written filler samples at their positions.
    if (info.uint32_offset) flip_uint32_offset(out.data, info.layout.samples);
    restore_missing(info.missing, info.type, out.data);
    return {};
}

void DecodedChunk::Free::operator()(void* p) const { std::free(p); }

std::expected<DecodedChunk, ChunkError> decode_chunk_owned(std::span<const std::uint8_t> stream, const ChunkInfo& info,
                                                           const ChunkExpectation& expect, const DecodeOptions& options) {
    MORVEX_TRY(prepare(stream, info, expect, options));
    DecodedChunk out;
    out.type = info.type;
    out.dims = info.layout.dims;
    // On overflow this is 2^64 - 1, which either fails the size_t test below or is more than
    // malloc can grant; both end as the out-of-memory error.
    const std::uint64_t bytes = checked_product(info.layout.samples, sample_size(info.type));
    const auto allocate = [&]() -> void* {
        return bytes > std::numeric_limits<std::size_t>::max() ? nullptr : std::malloc(static_cast<std::size_t>(bytes));
    };
    // The cases decode_narrow can serve, tested beforehand so that the buffer is allocated early
    // only for them. Other chunks may take over the decoder's own array and would not need it.
    if (info.version == 1 && info.layout.kind == LayoutKind::Plain &&
        (sample_size(info.type) < 4 || info.type == SampleType::Float32)) {
        void* buffer = allocate();
        if (buffer == nullptr) return std::unexpected(ChunkError(ErrorKind::Memory, "out of memory"));
        // Owned before decoding starts, so an early error return frees it.
        out.buffer.reset(buffer);
        if (auto in_place = decode_narrow(info, buffer, CoderOptions{options.threads, Notices::Write, options.stop})) {
            MORVEX_TRY(std::move(*in_place));
            restore_missing(info.missing, info.type, buffer);
            return out;
        }
    }
    MORVEX_TRY_ASSIGN(DecodedArray coded, decode_coded(stream, info, options));
    const SampleType coded_type = coded_as(info);
    // Version 2 uint32 without the offset is excluded and goes through narrow below.
    if (info.layout.kind == LayoutKind::Plain &&
        (coded_type == SampleType::Int32 || coded_type == SampleType::Float64 ||
         (coded_type == SampleType::UInt32 && info.version == 1))) {
        // The decoded array is the chunk: hand its buffer over.
        void* buffer = std::visit([](auto& a) -> void* { return a.release(); }, coded);
        // release() gave up the array's ownership, so the buffer is taken over at once; a failing
        // uint32 check below then still frees it, through std::free.
        out.buffer.reset(buffer);
        if (coded_type == SampleType::UInt32)
            MORVEX_TRY(check_uint32(static_cast<const std::int32_t*>(buffer), info.layout.samples));
        if (info.uint32_offset) flip_uint32_offset(buffer, info.layout.samples);
        restore_missing(info.missing, info.type, buffer);
        return out;
    }
    // Reuses a buffer allocated above if there is one. The decoded array stays alive as the
    // source, so both are in memory during the narrowing.
    void* buffer = out.buffer ? out.buffer.get() : allocate();
    if (buffer == nullptr) return std::unexpected(ChunkError(ErrorKind::Memory, "out of memory"));
    if (!out.buffer) out.buffer.reset(buffer);
    // Narrows to coded_type rather than info.type: offset samples must land as int32 before the
    // flip turns them into uint32.
    MORVEX_TRY(narrow(coded, info.layout, coded_type, buffer));
    if (info.uint32_offset) flip_uint32_offset(buffer, info.layout.samples);
    restore_missing(info.missing, info.type, buffer);
    return out;
}

}  // namespace morvex
