#include "chunks/chunk.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>

#include "chunks/convert.hpp"
#include "codec/params/record.hpp"
#include "codec/pool/configure.hpp"
#include "codec/pool/pool.hpp"
#include "codec/quantizer/uniform_quantizer.hpp"
#include "codec/stream/stream.hpp"
#include "core/checksum/crc32c.hpp"
#include "core/le_bytes.hpp"

namespace morvex {
namespace {

constexpr std::uint8_t kSampleTypeSection = 0x82;
constexpr std::uint8_t kLayoutSection = 0x83;
constexpr std::uint8_t kMissingSection = 0x84;
constexpr std::uint8_t kKnownSections[] = {kSampleTypeSection, kLayoutSection, kMissingSection};

CodecError error(std::string text) { return CodecError::other(GeneralError::message(std::move(text))); }
CodecError format_error(std::string text) { return CodecError::format(std::move(text)); }

std::string shape_text(std::span<const std::uint64_t> dims) {
    std::string s = "(";
    for (std::size_t i = 0; i < dims.size(); ++i) s += (i ? ", " : "") + std::to_string(dims[i]);
    return s + (dims.size() == 1 ? ",)" : ")");
}

// The container's framing, walked with a check before every read, so that
// read_stream() cannot meet a short stream afterwards.
std::expected<std::size_t, CodecError> container_end(std::span<const std::uint8_t> s) {
    const std::uint64_t n = s.size();
    auto short_at = [&](std::uint64_t need) {
        return format_error("stream ends early: " + std::to_string(need) + " bytes needed, " + std::to_string(n) +
                            " given");
    };
    if (n < 4) return std::unexpected(short_at(4));
    if (std::memcmp(s.data(), "MORV", 4) != 0) return std::unexpected(format_error("bad magic"));
    if (n < 9) return std::unexpected(short_at(9));
    if (s[4] != 1) return std::unexpected(format_error("unsupported version"));
    const std::uint64_t P = le::load_u32(&s[5]);
    if (P < kParamRecordSize)
        return std::unexpected(format_error("parameter record of " + std::to_string(P) + " bytes, at least 17 needed"));
    const std::uint64_t k = 9 + P;
    if (n < k + 5) return std::unexpected(short_at(k + 5));
    if (s[k] != 1 && s[k] != 2) return std::unexpected(format_error("unknown quantizer kind"));
    const std::uint64_t Q = le::load_u32(&s[k + 1]);
    if (s[k] == 1 && Q != 4)
        return std::unexpected(format_error("uniform quantizer record of " + std::to_string(Q) + " bytes, not 4"));
    const std::uint64_t r = k + 5 + Q;
    if (n < r + 12) return std::unexpected(short_at(r + 12));
    const std::uint64_t L = le::load_u32(&s[r + 8]);
    if (n < r + 12 + L) return std::unexpected(short_at(r + 12 + L));
    return static_cast<std::size_t>(r + 12 + L);
}

std::uint64_t checked_product(std::uint64_t a, std::uint64_t b) {
    std::uint64_t p;
    return __builtin_mul_overflow(a, b, &p) ? std::numeric_limits<std::uint64_t>::max() : p;
}

}  // namespace

void set_up_pool(std::uint64_t threads) { (void)configure(CodecParams{}, threads); }

std::uint32_t parallel_crc32c(std::span<const std::uint8_t> bytes) {
    constexpr std::size_t kPiece = std::size_t{1} << 20;
    if (bytes.size() < 2 * kPiece) return crc32c(bytes);
    const std::size_t pieces = (bytes.size() + kPiece - 1) / kPiece;
    auto crcs = parallel_map(pieces, [&](std::size_t i) -> std::expected<std::uint32_t, int> {
        return crc32c(bytes.subspan(i * kPiece, std::min(kPiece, bytes.size() - i * kPiece)));
    });
    std::uint32_t crc = 0;
    for (std::size_t i = 0; i < pieces; ++i)
        crc = crc32c_combine(crc, (*crcs)[i], std::min(kPiece, bytes.size() - i * kPiece));
    return crc;
}

// ---------------------------------------------------------------------------------------------
// Encode

void EncodedChunk::write(std::uint8_t* out) const {
    std::memcpy(out, header_.data(), header_.size());
    section_.write(out + header_.size());
    trailer_.write(out + header_.size() + section_.size(), checksum_, crc_before_trailer_);
}

std::vector<std::uint8_t> EncodedChunk::bytes() const {
    std::vector<std::uint8_t> b(size());
    write(b.data());
    return b;
}

std::expected<EncodedChunk, CodecError> encode_chunk(const ChunkInput& in, const ChunkSettings& s) {
    if (in.dims.size() != in.byte_strides.size())
        fail("encode_chunk: " + std::to_string(in.dims.size()) + " dimensions but " +
             std::to_string(in.byte_strides.size()) + " strides");
    const std::string type_name(sample_type_name(in.type));
    std::optional<UniformQuantizer> quantizer;
    if (is_float(in.type)) {
        if (!s.step) return std::unexpected(error(type_name + " samples need a step (the uniform quantizer's step)"));
        const float step32 = static_cast<float>(*s.step);
        if (!(std::isfinite(*s.step) && *s.step > 0 && std::isfinite(step32) && step32 > 0))
            return std::unexpected(error("step must be a positive finite number (in single precision), got " +
                                         number_text(*s.step)));
        quantizer = UniformQuantizer{step32};
    } else if (s.step) {
        return std::unexpected(error("a step applies to float32 and float64 samples; " + type_name +
                                     " samples are coded losslessly without one"));
    }
    auto layout = choose_layout(in.dims, s.layout);
    if (!layout) return std::unexpected(layout.error());
    // The caller's settings must fit the stream even where a fold replaces the block size.
    if (auto asked = encode_params(CodecParams::for_encoder(s.block_rows, s.block_cols, s.levels, s.order)); !asked)
        return std::unexpected(asked.error());
    const auto [block_rows, block_cols] = block_size_for(*layout, s.block_rows, s.block_cols);
    const CodecParams params = CodecParams::for_encoder(block_rows, block_cols, s.levels, s.order);
    const auto record = encode_params(params);
    if (!record) return std::unexpected(record.error());
    std::array<std::uint8_t, 4> qrecord{};
    if (quantizer) qrecord = quantizer->write();
    const StreamHeader header{*record, quantizer ? QuantizerKind::Uniform : QuantizerKind::Lossless,
                              quantizer ? std::span<const std::uint8_t>(qrecord) : std::span<const std::uint8_t>(),
                              layout->coded_rows, layout->coded_cols};
    if (auto fits = stream_size(header, 0); !fits) return std::unexpected(fits.error());
    const CodecConfig config = configure(params, s.threads);

    auto coded = code_samples(in, *layout, quantizer ? &*quantizer : nullptr, s.missing);
    if (!coded) return std::unexpected(coded.error());
    std::expected<BlockSection, GeneralError> section =
        coded->int_view     ? encode_blocks(config, *coded->int_view)
        : coded->float_view ? encode_blocks(config, *coded->float_view, *quantizer)
        : quantizer         ? encode_blocks(config, std::as_const(coded->owned).view())
                            : encode_blocks(config, std::as_const(coded->owned).view());
    if (!section) return std::unexpected(CodecError::other(std::move(section).error()));
    coded->owned = Array2D<std::int32_t>();

    EncodedChunk chunk;
    const std::uint64_t section_size = section->size();
    const auto total = stream_size(header, section_size);
    if (!total) return std::unexpected(total.error());
    chunk.header_.resize(*total - section_size);
    write_stream_header(header, section_size, chunk.header_.data());
    chunk.section_ = std::move(*section);

    const std::uint8_t code = static_cast<std::uint8_t>(in.type);
    chunk.trailer_.add(kSampleTypeSection, std::span<const std::uint8_t>(&code, 1));
    chunk.trailer_.add(kLayoutSection, layout_section(*layout));
    if (!coded->missing.empty())
        chunk.trailer_.add(kMissingSection, MissingValues::from_runs(coded->missing).section(in.type));
    chunk.checksum_ = s.checksum;
    if (s.checksum) {
        // The records' CRCs on the pool, joined in order behind the header's and the count's.
        const auto& records = chunk.section_.records;
        auto crcs = parallel_map(records.size(), [&](std::size_t i) -> std::expected<std::uint32_t, int> {
            return crc32c(records[i]);
        });
        std::uint8_t count[4];
        le::store_u32(count, static_cast<std::uint32_t>(records.size()));
        std::uint32_t crc = crc32c(count, crc32c(chunk.header_));
        for (std::size_t i = 0; i < records.size(); ++i) crc = crc32c_combine(crc, (*crcs)[i], records[i].size());
        chunk.crc_before_trailer_ = crc;
    }
    return chunk;
}

// ---------------------------------------------------------------------------------------------
// Reading

std::expected<ChunkInfo, CodecError> read_chunk_info(std::span<const std::uint8_t> stream) {
    auto end = container_end(stream);
    if (!end) return std::unexpected(end.error());
    auto view = read_stream(stream);  // cannot meet a short stream any more
    if (!view) return std::unexpected(view.error());
    ChunkInfo info;
    info.params = view->params;
    info.uniform = view->kind == QuantizerKind::Uniform;
    if (info.uniform) info.step = UniformQuantizer::read(view->quantizer_record).step;
    info.coded_rows = view->rows;
    info.coded_cols = view->cols;
    info.container_size = *end;
    info.section_offset = static_cast<std::size_t>(view->section.data() - stream.data());
    info.block_count = view->section.size() >= 4 ? le::load_u32(view->section.data()) : 0;
    auto trailer = read_trailer(stream, *end);
    if (!trailer) return std::unexpected(trailer.error());
    info.trailer = std::move(*trailer);
    if (auto k = check_known_sections(info.trailer, kKnownSections); !k) return std::unexpected(k.error());

    info.type = info.uniform ? SampleType::Float64 : SampleType::Int32;
    if (const TrailerSection* t = info.trailer.find(kSampleTypeSection)) {
        const auto type = t->payload.size() == 1 ? sample_type_from_code(t->payload[0]) : std::nullopt;
        if (!type) return std::unexpected(error("corrupt sample-type section"));
        info.type = *type;
        info.type_recorded = true;
    }
    if (is_float(info.type) != info.uniform)
        return std::unexpected(error(std::string("corrupt stream: ") + (info.uniform ? "a uniform" : "a lossless") +
                                     " stream cannot hold " + std::string(sample_type_name(info.type)) + " samples"));
    if (const TrailerSection* l = info.trailer.find(kLayoutSection)) {
        auto layout = read_layout_section(l->payload);
        if (!layout) return std::unexpected(layout.error());
        info.layout = std::move(*layout);
        info.layout_recorded = true;
    } else {
        const std::uint64_t dims[2] = {info.coded_rows, info.coded_cols};
        auto layout = Layout::make(LayoutKind::Plain, dims);
        if (!layout) return std::unexpected(layout.error());
        info.layout = std::move(*layout);
    }
    if (info.layout.coded_rows != info.coded_rows || info.layout.coded_cols != info.coded_cols)
        return std::unexpected(error("corrupt stream: the layout of shape " + shape_text(info.layout.dims) +
                                     " does not match the coded shape (" + std::to_string(info.coded_rows) + ", " +
                                     std::to_string(info.coded_cols) + ")"));
    if (const TrailerSection* m = info.trailer.find(kMissingSection)) {
        if (!is_float(info.type))
            return std::unexpected(error("corrupt stream: missing values recorded for integer samples"));
        auto missing = MissingValues::read_section(m->payload, info.type, info.layout.samples);
        if (!missing) return std::unexpected(missing.error());
        info.missing = std::move(*missing);
    }
    return info;
}

std::expected<void, CodecError> check_chunk(const ChunkInfo& info, const ChunkExpectation& expect) {
    if (expect.type && *expect.type != info.type)
        return std::unexpected(error("the stream holds " + std::string(sample_type_name(info.type)) +
                                     " samples, expected " + std::string(sample_type_name(*expect.type))));
    if (expect.shape && *expect.shape != info.layout.dims)
        return std::unexpected(error("the stream holds an array of shape " + shape_text(info.layout.dims) +
                                     ", expected " + shape_text(*expect.shape)));
    const std::uint64_t coded = checked_product(info.coded_rows, info.coded_cols);
    if (expect.max_samples && std::max(coded, info.layout.samples) > *expect.max_samples)
        return std::unexpected(error("the stream declares " + std::to_string(std::max(coded, info.layout.samples)) +
                                     " samples, more than the limit of " + std::to_string(*expect.max_samples)));
    return {};
}

// ---------------------------------------------------------------------------------------------
// Decode

namespace {

std::expected<void, CodecError> verify(std::span<const std::uint8_t> stream, const ChunkInfo& info,
                                       const DecodeOptions& options) {
    if (!options.verify_checksum || !info.trailer.checksum_algorithm) return {};
    if (*info.trailer.checksum_algorithm != kChecksumCrc32c) return check_checksum(info.trailer, 0);
    return check_checksum(info.trailer, parallel_crc32c(stream.first(info.trailer.checksum_covers)));
}

std::span<const std::uint8_t> block_section(std::span<const std::uint8_t> stream, const ChunkInfo& info) {
    return stream.subspan(info.section_offset, info.container_size - info.section_offset);
}

// The coded int32 array (the quantized values of a uniform stream).
std::expected<Array2D<std::int32_t>, CodecError> decode_coded(std::span<const std::uint8_t> stream,
                                                              const ChunkInfo& info, const CodecConfig& config) {
    auto coded = decode_blocks(config, block_section(stream, info), info.coded_rows, info.coded_cols);
    if (!coded) return std::unexpected(CodecError::other(std::move(coded).error()));
    return std::move(*coded);
}

std::expected<void, CodecError> prepare(std::span<const std::uint8_t> stream, const ChunkInfo& info,
                                        const ChunkExpectation& expect, const DecodeOptions& options) {
    if (auto c = check_chunk(info, expect); !c) return c;
    return verify(stream, info, options);
}

}  // namespace

std::expected<void, CodecError> decode_chunk(std::span<const std::uint8_t> stream, const ChunkOutput& out,
                                             const DecodeOptions& options) {
    auto info = read_chunk_info(stream);
    if (!info) return std::unexpected(info.error());
    return decode_chunk(stream, *info, out, options);
}

std::expected<void, CodecError> decode_chunk(std::span<const std::uint8_t> stream, const ChunkInfo& info,
                                             const ChunkOutput& out, const DecodeOptions& options) {
    ChunkExpectation expect;
    expect.type = out.type;
    expect.shape = std::vector<std::uint64_t>(out.dims.begin(), out.dims.end());
    expect.max_samples = options.max_samples;
    if (auto p = prepare(stream, info, expect, options); !p) return p;
    const CodecConfig config = configure(info.params, options.threads);
    auto coded = decode_coded(stream, info, config);
    if (!coded) return std::unexpected(coded.error());
    const std::optional<UniformQuantizer> q = info.step ? std::optional(UniformQuantizer{*info.step}) : std::nullopt;
    if (auto n = narrow_samples(*coded, info.layout, info.type, q ? &*q : nullptr, out.data); !n) return n;
    restore_missing(info.missing, info.type, out.data);
    return {};
}

void DecodedChunk::Free::operator()(void* p) const { std::free(p); }

std::expected<DecodedChunk, CodecError> decode_chunk_owned(std::span<const std::uint8_t> stream, const ChunkInfo& info,
                                                           const ChunkExpectation& expect, const DecodeOptions& options) {
    ChunkExpectation e = expect;
    if (options.max_samples && (!e.max_samples || *options.max_samples < *e.max_samples)) e.max_samples = options.max_samples;
    if (auto p = prepare(stream, info, e, options); !p) return std::unexpected(p.error());
    const CodecConfig config = configure(info.params, options.threads);
    DecodedChunk out;
    out.type = info.type;
    out.dims = info.layout.dims;
    const bool plain = info.layout.kind == LayoutKind::Plain;
    if (plain && info.type == SampleType::Float64) {
        // Each block task dequantizes its own block into the result.
        auto values = decode_blocks(config, block_section(stream, info), info.coded_rows, info.coded_cols,
                                    UniformQuantizer{*info.step});
        if (!values) return std::unexpected(CodecError::other(std::move(values).error()));
        restore_missing(info.missing, info.type, values->data());
        out.buffer.reset(values->release());
        return out;
    }
    auto coded = decode_coded(stream, info, config);
    if (!coded) return std::unexpected(coded.error());
    if (plain && info.type == SampleType::Int32) {
        out.buffer.reset(coded->release());
        return out;
    }
    const std::uint64_t bytes = checked_product(info.layout.samples, sample_size(info.type));
    if (bytes > std::numeric_limits<std::size_t>::max()) throw std::bad_alloc();
    void* buffer = std::malloc(static_cast<std::size_t>(bytes));
    if (buffer == nullptr) throw std::bad_alloc();
    out.buffer.reset(buffer);
    const std::optional<UniformQuantizer> q = info.step ? std::optional(UniformQuantizer{*info.step}) : std::nullopt;
    if (auto n = narrow_samples(*coded, info.layout, info.type, q ? &*q : nullptr, buffer); !n)
        return std::unexpected(n.error());
    restore_missing(info.missing, info.type, buffer);
    return out;
}

}  // namespace morvex
