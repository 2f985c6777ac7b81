// The parallel block drivers. In: a CodecConfig and an int32 array (encode)
// or a block section with the array shape (decode). Out: the block section
//   0 u32 B | B records of (u32 N, N payload bytes), block index 0 first
// or the decoded array. Blocks run on the process-wide pool, results are
// joined in block order, so the section never depends on the thread count.
// With a stop in the configuration (codec/pool/stop.hpp) no block starts once
// it is requested, a running block stops at its next slice, and the call
// fails with GeneralError::interrupted(); the calling thread runs the poll
// while it waits (and runs a long single block on the pool to be free to).
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "codec/blocks/blocks.hpp"
#include "codec/error.hpp"
#include "codec/quantizer/uniform_quantizer.hpp"
#include "codec/pool/configure.hpp"
#include "core/array.hpp"

namespace morvex {

// A block section kept as its records, written out once into the stream.
struct BlockSection {
    std::vector<std::vector<std::uint8_t>> records;  // each holds N, then the payload

    std::uint64_t size() const;           // 4 + the records' lengths
    void write(std::uint8_t* out) const;  // size() bytes; a large section is copied on the pool
    // The same, freeing each record once it is copied, so the section and
    // the stream it is written into are not both held whole.
    void write_and_release(std::uint8_t* out);
    std::vector<std::uint8_t> bytes() const;
};

// Asks the system to back the untouched buffer [p, p + bytes) with huge
// pages where it can (Linux; large buffers only): a fresh result array is
// then faulted in 2 MB at a time instead of 4 KB. Only a hint.
void advise_huge_pages(void* p, std::size_t bytes);

// Fails with "Empty data: expected non-empty input" for an array without rows
// or columns, or with the first block's error.
std::expected<BlockSection, GeneralError> encode_blocks(const CodecConfig& config, View2D<const std::int32_t> data);

// The same for float64 samples: every block task quantizes its own block as
// it copies it, so no quantized copy of the whole array exists. The section
// is the one of encode_blocks(config, quantizer.quantize(data)).
std::expected<BlockSection, GeneralError> encode_blocks(const CodecConfig& config, View2D<const double> data,
                                                        const UniformQuantizer& quantizer);

// The same for float32 samples, quantized as float64 (which holds them exactly).
std::expected<BlockSection, GeneralError> encode_blocks(const CodecConfig& config, View2D<const float> data,
                                                        const UniformQuantizer& quantizer);

// The same for narrow integer samples, widened row by row as each block task
// copies its block: the section of encode_blocks of the int32 array.
template <NarrowSample T>
std::expected<BlockSection, GeneralError> encode_blocks(const CodecConfig& config, View2D<const T> data);

// The largest block section encode_blocks writes for a rows by cols array:
// the count, and per block its length field and block_payload_bound of its
// extent (at most four distinct extents, so O(1)). Saturates at UINT64_MAX.
// Fails (or aborts) exactly as encode_blocks does before it codes a block.
// REQUIRES: block dimensions at most 65535, levels and order at most 255.
std::expected<std::uint64_t, GeneralError> block_section_bound(std::uint64_t rows, std::uint64_t cols,
                                                               const CodecParams& params);

// Decodes every block straight into `out` (its shape is the array's; unit
// column stride, any row stride); the block count is checked against the
// grid before anything is written. After a failure `out` is partly written.
std::expected<void, GeneralError> decode_blocks_into(const CodecConfig& config, std::span<const std::uint8_t> section,
                                                     View2D<std::int32_t> out);
// The same for a uniform stream, each block dequantized into `out`.
std::expected<void, GeneralError> decode_blocks_into(const CodecConfig& config, std::span<const std::uint8_t> section,
                                                     const UniformQuantizer& quantizer, View2D<double> out);

// The same into float32, each block's float64 values rounded (blocks.hpp).
std::expected<void, GeneralError> decode_blocks_into(const CodecConfig& config, std::span<const std::uint8_t> section,
                                                     const UniformQuantizer& quantizer, View2D<float> out);

// The same into narrow integers, each block narrowed with a range check as
// its rows are finished (blocks.hpp).
template <NarrowSample T>
std::expected<void, GeneralError> decode_blocks_into(const CodecConfig& config, std::span<const std::uint8_t> section,
                                                     View2D<T> out);

// Decodes every block straight into a new rows by cols array (every sample
// written by its block, so it is not zero-filled first); the block count is
// checked against the grid before the array is allocated.
// After a failure the partly written array is dropped, never returned.
std::expected<Array2D<std::int32_t>, GeneralError> decode_blocks(const CodecConfig& config,
                                                                 std::span<const std::uint8_t> section,
                                                                 std::uint64_t rows, std::uint64_t cols);

// A uniform stream: every block task decodes its block and writes it
// dequantized into the float64 result, so no int32 copy of the whole array
// exists. Equal to quantizer.dequantize(decode_blocks(...)).
std::expected<Array2D<double>, GeneralError> decode_blocks(const CodecConfig& config,
                                                          std::span<const std::uint8_t> section, std::uint64_t rows,
                                                          std::uint64_t cols, const UniformQuantizer& quantizer);

}  // namespace morvex
