// The chunk layer's side of stream format version 2: a chunk -> its coded
// array (rows are channels) -> a version-2 container with the chunk layer's
// trailer, and back. The sample type travels in the parameter record; the
// trailer carries the layout (only when the chunk is not its own 2-D coded
// array), the missing values and the checksum, which the record's flag
// promises so that a cut trailer is refused.
#pragma once

#include <expected>
#include <optional>
#include <span>

#include "chunks/chunk.hpp"

namespace morvex {

// The layout of a format-2 chunk: rows are channels. The plain (P, L) form,
// or its transpose when P >= 2 L (a time x channel chunk); an explicit
// layout choice as for format 1.
std::expected<Layout, ChunkError> choose_layout_v2(std::span<const std::uint64_t> dims, LayoutChoice choice);

std::expected<EncodedChunk, ChunkError> encode_chunk_v2(const ChunkInput& in, const ChunkSettings& s,
                                                        std::optional<float> step);

// Fills the container's part of `info` (version, shape, quantizer, sizes,
// the recorded sample type); returns the record's flags.
std::expected<std::uint8_t, ChunkError> read_container_v2(std::span<const std::uint8_t> stream, ChunkInfo& info);

// The coded array: int32 (lossless) or float64 (uniform, dequantized).
std::expected<DecodedArray, CodecError> decode_coded_v2(std::span<const std::uint8_t> stream, const StopHooks& stop);
// Lossless streams straight into a contiguous int32 array of the coded shape.
std::expected<void, CodecError> decode_coded_v2(std::span<const std::uint8_t> stream, std::int32_t* out,
                                                const StopHooks& stop);

}  // namespace morvex
