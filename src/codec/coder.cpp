#include "codec/coder.hpp"

#include <array>
#include <string>
#include <type_traits>
#include <utility>

#include "codec/pool/configure.hpp"
#include "codec/quantizer/uniform_quantizer.hpp"
#include "core/le_bytes.hpp"

namespace morvex {

// Builds an EncodedStream from its parts (the class keeps them private).
struct EncodedStreamBuilder {
    // The steps before and after the block coder `encode(config)`.
    template <class EncodeBlocks>
    static std::expected<EncodedStream, CodecError> run(std::uint64_t rows, std::uint64_t cols,
                                                        const CodecParams& params, const CoderOptions& options,
                                                        std::optional<UniformQuantizer> quantizer,
                                                        EncodeBlocks encode) {
        auto record = encode_params(params);
        if (!record) return std::unexpected(record.error());
        EncodedStream s;
        s.param_record_ = *record;
        s.kind_ = quantizer ? QuantizerKind::Uniform : QuantizerKind::Lossless;
        if (quantizer) s.quantizer_record_ = quantizer->write();
        s.rows_ = rows;
        s.cols_ = cols;
        // The shape must fit its 32-bit fields before any block is coded.
        if (auto fits = stream_size(s.header(), 0); !fits) return std::unexpected(fits.error());
        const CodecConfig config = configure(params, options.threads);
        auto section = encode(config);
        if (!section) return std::unexpected(CodecError::other(std::move(section).error()));
        s.section_ = std::move(*section);
        auto total = stream_size(s.header(), s.section_.size());
        if (!total) return std::unexpected(total.error());
        s.size_ = *total;
        return s;
    }
};

StreamHeader EncodedStream::header() const {
    const std::size_t qlen = kind_ == QuantizerKind::Uniform ? quantizer_record_.size() : 0;
    return {param_record_, kind_, std::span<const std::uint8_t>(quantizer_record_.data(), qlen), rows_, cols_};
}

void EncodedStream::write(std::uint8_t* out) const {
    const std::size_t at = write_stream_header(header(), section_.size(), out);
    section_.write(out + at);
}

void EncodedStream::write_and_release(std::uint8_t* out) {
    const std::size_t at = write_stream_header(header(), section_.size(), out);
    section_.write_and_release(out + at);
}

std::vector<std::uint8_t> EncodedStream::to_vector() && {
    std::vector<std::uint8_t> out(size_);
    write_and_release(out.data());
    return out;
}

std::expected<EncodedStream, CodecError> encode_stream(View2D<const std::int32_t> data, const CodecParams& params,
                                                       const CoderOptions& options) {
    return EncodedStreamBuilder::run(data.rows, data.cols, params, options, std::nullopt,
                                     [&](const CodecConfig& config) { return encode_blocks(config, data); });
}

std::expected<EncodedStream, CodecError> encode_stream(View2D<const double> data, float step,
                                                       const CodecParams& params, const CoderOptions& options) {
    const UniformQuantizer quantizer{step};
    return EncodedStreamBuilder::run(
        data.rows, data.cols, params, options, quantizer,
        [&](const CodecConfig& config) { return encode_blocks(config, data, quantizer); });
}

std::expected<std::uint64_t, CodecError> encode_bound(std::uint64_t rows, std::uint64_t cols,
                                                      const CodecParams& params, QuantizerKind kind) {
    auto record = encode_params(params);
    if (!record) return std::unexpected(record.error());
    const std::array<std::uint8_t, 4> step{};
    const StreamHeader header{*record, kind,
                              kind == QuantizerKind::Uniform ? std::span<const std::uint8_t>(step)
                                                             : std::span<const std::uint8_t>(),
                              rows, cols};
    auto frame = stream_size(header, 0);
    if (!frame) return std::unexpected(frame.error());
    auto section = block_section_bound(rows, cols, params);
    if (!section) return std::unexpected(CodecError::other(std::move(section).error()));
    return *section > UINT64_MAX - *frame ? UINT64_MAX : *frame + *section;
}

std::expected<StreamInfo, CodecError> read_stream_info(std::span<const std::uint8_t> stream) {
    auto v = read_stream(stream);
    if (!v) return std::unexpected(v.error());
    StreamInfo info;
    info.kind = v->kind;
    if (v->kind == QuantizerKind::Uniform && v->quantizer_record.size() == 4)
        info.step = UniformQuantizer::read(v->quantizer_record).step;
    info.rows = v->rows;
    info.cols = v->cols;
    info.params = v->params;
    if (v->section.size() >= 4) info.block_count = le::load_u32(v->section.data());
    info.section_offset = static_cast<std::size_t>(v->section.data() - stream.data());
    info.section_length = v->section.size();
    info.section_end = info.section_offset + info.section_length;
    return info;
}

namespace {

const char* element_name(QuantizerKind kind) { return kind == QuantizerKind::Uniform ? "float64" : "int32"; }

std::string shape_text(std::uint64_t rows, std::uint64_t cols) {
    return std::to_string(rows) + " x " + std::to_string(cols);
}

// Decodes into `out` of element type T (int32 for Lossless, float64 for Uniform).
template <class T>
std::expected<void, CodecError> decode_into(std::span<const std::uint8_t> bytes, View2D<T> out,
                                            const CoderOptions& options) {
    constexpr QuantizerKind kind = std::is_same_v<T, double> ? QuantizerKind::Uniform : QuantizerKind::Lossless;
    auto stream = read_stream(bytes);
    if (!stream) return std::unexpected(stream.error());
    if (stream->kind != kind || stream->rows != out.rows || stream->cols != out.cols)
        return std::unexpected(CodecError::output_mismatch(
            "the stream holds a " + shape_text(stream->rows, stream->cols) + " " + element_name(stream->kind) +
            " array, the output is " + shape_text(out.rows, out.cols) + " " + element_name(kind)));
    const CodecConfig config = configure(stream->params, options.threads);
    const auto decode = [&](auto... quantizer) -> std::expected<void, CodecError> {
        if (out.rows_contiguous()) {
            auto r = decode_blocks_into(config, stream->section, quantizer..., out);
            if (!r) return std::unexpected(CodecError::other(std::move(r).error()));
            return {};
        }
        // Rows with gaps (a column-major output, a column step): decoded
        // whole, then copied.
        auto whole = decode_blocks(config, stream->section, stream->rows, stream->cols, quantizer...);
        if (!whole) return std::unexpected(CodecError::other(std::move(whole).error()));
        copy_view(std::as_const(*whole).view(), out);
        return {};
    };
    if constexpr (kind == QuantizerKind::Uniform) {
        return decode(UniformQuantizer::read(stream->quantizer_record));
    } else {
        return decode();
    }
}

}  // namespace

std::expected<DecodedArray, CodecError> decode_stream(std::span<const std::uint8_t> bytes,
                                                      const CoderOptions& options) {
    auto stream = read_stream(bytes);
    if (!stream) return std::unexpected(stream.error());
    const CodecConfig config = configure(stream->params, options.threads);
    if (stream->kind == QuantizerKind::Uniform) {
        const UniformQuantizer quantizer = UniformQuantizer::read(stream->quantizer_record);
        // Each block task dequantizes its own block into the result.
        auto values = decode_blocks(config, stream->section, stream->rows, stream->cols, quantizer);
        if (!values) return std::unexpected(CodecError::other(std::move(values).error()));
        return DecodedArray(std::move(*values));
    }
    auto ints = decode_blocks(config, stream->section, stream->rows, stream->cols);
    if (!ints) return std::unexpected(CodecError::other(std::move(ints).error()));
    return DecodedArray(std::move(*ints));
}

std::expected<void, CodecError> decode_stream(std::span<const std::uint8_t> bytes, View2D<std::int32_t> out,
                                              const CoderOptions& options) {
    return decode_into(bytes, out, options);
}

std::expected<void, CodecError> decode_stream(std::span<const std::uint8_t> bytes, View2D<double> out,
                                              const CoderOptions& options) {
    return decode_into(bytes, out, options);
}

}  // namespace morvex
