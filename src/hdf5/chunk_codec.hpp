// One HDF5 chunk as one Morvex stream. In: the chunk's bytes, its sample type and shape (from the
// filter's client data), the coding settings. Out: the stream, and back into the chunk's bytes.
//   int8 .. uint16, int32: widened to int32 exactly, coded without loss, narrowed back with a
//     range check; uint32 only when every value fits int32.
//   float32, float64: widened to float64 and coded with the uniform quantizer (a step is
//     required); a NaN or an infinity is refused.
//   Layout: a chunk of 2 or more dimensions is rows = product of the leading dimensions by
//     cols = the last one; a 1-D chunk of n samples is folded into ceil(n / w) rows of
//     w = ceil(sqrt(n)) columns, the last row padded with its last sample (w depends on n alone).
//   The stream carries a trailer: the sample type (section 0x82), the layout (0x83: kind 0 plain
//   or 1 fold, ndim, the dims as u64, for a fold its width as u64) and a CRC32C checksum, all of
//   which decode checks against what the dataset says before any block is decoded.
// This is the filter's own copy of the widening and fold rules until the shared chunk layer
// (src/chunks) takes them over; the stream layout above is the one agreed for it.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace morvex::h5 {

enum class SampleType : std::uint8_t { Int8 = 1, UInt8, Int16, UInt16, Int32, UInt32, Float32, Float64 };

std::size_t sample_size(SampleType t);
const char* sample_name(SampleType t);
bool is_float(SampleType t);

struct ChunkSettings {
    std::optional<double> step;  // required for float samples, refused for integers
    std::uint64_t block_rows = 1000, block_cols = 1000, levels = 1, order = 1;
};

// REQUIRES: `data` holds product(dims) samples of type t; 1 <= dims.size() <= 32.
std::expected<std::vector<std::uint8_t>, std::string> encode_chunk(const void* data, SampleType t,
                                                                   std::span<const std::uint64_t> dims,
                                                                   const ChunkSettings& settings);

// Fills `out` (product(dims) samples of type t) from a stream of encode_chunk; any mismatch with
// t and dims, a damaged stream or a decoded value outside t's range is an error.
std::expected<void, std::string> decode_chunk(std::span<const std::uint8_t> stream, void* out, SampleType t,
                                              std::span<const std::uint64_t> dims);

}  // namespace morvex::h5
