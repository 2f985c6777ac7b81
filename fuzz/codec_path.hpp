// The encode and decode roads of MorvexCoder below the Python surface, for the
// fuzz targets and the seed generator.
// In (decode): stream bytes. Out: the int32 array (and, for a uniform stream,
//   the float64 array), or the CodecError that decode raises as ValueError.
//   Internal failures travel as InternalFailure, as in the module.
// In (encode): an int32 array (or float64 with a step) and the coding
//   parameters. Out: the stream bytes that MorvexCoder.encode returns.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "codec/error.hpp"
#include "codec/grid/drivers.hpp"
#include "codec/quantizer/uniform_quantizer.hpp"
#include "codec/stream/stream.hpp"
#include "codec/pool/configure.hpp"
#include "codec/params/record.hpp"
#include "core/array.hpp"

namespace morvex::fuzz {

// The pool the targets run on: two workers, so that parallel phases (and
// their first-error slot) are exercised, not just the single-block path.
inline constexpr std::uint64_t kThreads = 2;

struct Decoded {
    QuantizerKind kind = QuantizerKind::Lossless;
    Array2D<std::int32_t> ints;
    Array2D<double> values;  // uniform streams only
};

// decode(stream) of the module, step by step. A stream whose header declares
// more than `max_samples` samples stops after the header steps (read_stream,
// configure, the quantizer record) and returns nullopt.
inline std::expected<std::optional<Decoded>, CodecError> decode_stream(std::span<const std::uint8_t> bytes,
                                                                       std::uint64_t max_samples) {
    auto stream = read_stream(bytes);
    if (!stream) return std::unexpected(stream.error());
    const CodecConfig config = configure(stream->params, kThreads);
    std::optional<UniformQuantizer> quantizer;
    if (stream->kind == QuantizerKind::Uniform) quantizer = UniformQuantizer::read(stream->quantizer_record);
    if (static_cast<std::uint64_t>(stream->rows) * stream->cols > max_samples) return std::nullopt;
    auto ints = decode_blocks(config, stream->section, stream->rows, stream->cols);
    if (!ints) return std::unexpected(CodecError::other(std::move(ints).error()));
    Decoded d{stream->kind, std::move(*ints), {}};
    if (quantizer) {
        d.values = Array2D<double>(stream->rows, stream->cols);
        quantizer->dequantize(std::as_const(d.ints).view(), d.values.view());
    }
    return d;
}

// encode(data, quantizer, blocksize, levels, order) of the module for int32
// data (Lossless) or data already quantized with `step` (Uniform).
inline std::expected<std::vector<std::uint8_t>, CodecError> encode_stream(View2D<const std::int32_t> data,
                                                                          const CodecParams& params,
                                                                          std::optional<float> step) {
    auto record = encode_params(params);
    if (!record) return std::unexpected(record.error());
    std::array<std::uint8_t, 4> qrecord{};
    if (step) qrecord = UniformQuantizer{*step}.write();
    const StreamHeader header{*record, step ? QuantizerKind::Uniform : QuantizerKind::Lossless,
                              step ? std::span<const std::uint8_t>(qrecord) : std::span<const std::uint8_t>(),
                              data.rows, data.cols};
    if (auto fits = stream_size(header, 0); !fits) return std::unexpected(fits.error());
    const CodecConfig config = configure(params, kThreads);
    auto section = encode_blocks(config, data);
    if (!section) return std::unexpected(CodecError::other(std::move(section).error()));
    auto total = stream_size(header, section->size());
    if (!total) return std::unexpected(total.error());
    std::vector<std::uint8_t> out(*total);
    const std::size_t at = write_stream_header(header, section->size(), out.data());
    section->write(out.data() + at);
    return out;
}

}  // namespace morvex::fuzz
