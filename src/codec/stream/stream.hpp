// The stream container. In: the parameter record, the quantizer kind and
// record, the array shape and the block section. Out: one self-describing
// byte string, and back (the reader returns views into the caller's bytes).
//   0 "MORV" | 4 u8 version 1 | 5 u32 P | 9 parameter record (P bytes)
//   9+P u8 kind (1 Uniform, 2 Lossless) | 10+P u32 Q | 14+P quantizer record
//   14+P+Q u32 rows | u32 cols | u32 L | block section (L bytes) | ignored
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <span>

#include "codec/error.hpp"
#include "codec/params/codec_params.hpp"
#include "codec/params/record.hpp"

namespace morvex {

enum class QuantizerKind : std::uint8_t { Uniform = 1, Lossless = 2 };

// Everything the container holds around the block section.
struct StreamHeader {
    std::span<const std::uint8_t> param_record;
    QuantizerKind kind = QuantizerKind::Lossless;
    std::span<const std::uint8_t> quantizer_record;
    std::uint64_t rows = 0;
    std::uint64_t cols = 0;
};

// Byte length of the stream for a header and a block section of
// `section_size` bytes. Fails when rows, cols or the section length do not
// fit the 32-bit fields, so no truncated value is ever written.
std::expected<std::size_t, CodecError> stream_size(const StreamHeader& h, std::uint64_t section_size);

// Writes everything up to and including the block section length into `out`,
// which holds stream_size() bytes; returns the offset where the block section
// goes. Requires a header that passed stream_size().
std::size_t write_stream_header(const StreamHeader& h, std::uint64_t section_size, std::uint8_t* out);

struct StreamView {
    CodecParams params;
    QuantizerKind kind = QuantizerKind::Lossless;
    std::span<const std::uint8_t> quantizer_record;
    std::uint32_t rows = 0;
    std::uint32_t cols = 0;
    std::span<const std::uint8_t> section;
};

// Checks the stream field by field, each read preceded by its check:
// CodecError::Format for a wrong magic, version or quantizer kind; a stream
// that ends early is an internal failure naming the needed end or index and
// the available length. Nothing is copied.
std::expected<StreamView, CodecError> read_stream(std::span<const std::uint8_t> stream);

// The same view, and never a throw: every field is read once, each after its
// check, so the result describes exactly the bytes it was read from (the
// caller keeps them unchanged while it uses the view). Besides read_stream's
// errors, each a CodecError::Format: "stream ends early: N bytes needed, M
// given", "parameter record of N bytes, at least 17 needed", "uniform
// quantizer record of N bytes, not 4" (both of which read_stream leaves to
// the readers after it). Readers of outside bytes use this one.
std::expected<StreamView, CodecError> probe_stream(std::span<const std::uint8_t> stream);

}  // namespace morvex
