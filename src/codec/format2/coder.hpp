// The version-2 coder: a 2-D int32 array (rows are channels) <-> a version-2
// container (everything before the trailer).
// In (encode): the coded array, the record's sample type and flags, the
//   quantizer kind and record. Out: the container bytes.
// In (decode): a stream whose header read_header() accepted, and an output
//   of the header's shape. Out: the samples, or a CodecError naming the block
//   and what is corrupt in it.
// Blocks are independent: both directions run them on the process-wide pool,
// and the stream never depends on the thread count.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "codec/error.hpp"
#include "codec/format2/format.hpp"
#include "codec/pool/stop.hpp"
#include "core/array.hpp"

namespace morvex::format2 {

struct Header {
    Record record;
    std::uint8_t quantizer_kind = 2;  // 1 uniform, 2 lossless
    std::span<const std::uint8_t> quantizer_record;
    std::uint32_t rows = 0;
    std::uint32_t cols = 0;
    std::size_t section_offset = 0;
    std::size_t section_end = 0;  // the trailer starts here
    std::uint64_t block_count = 0;
};

// The block size the encoder uses for a rows x cols array: whole rows of up
// to 2^20 samples, 8 channels per block where the rows are long, more where
// they are short.
std::pair<std::uint32_t, std::uint32_t> block_shape(std::uint64_t rows, std::uint64_t cols);

struct EncodeSettings {
    std::uint8_t flags = 0;
    std::uint8_t sample_type = 5;
    std::uint8_t quantizer_kind = 2;
    std::span<const std::uint8_t> quantizer_record;
    StopHooks stop = {};  // as CoderOptions::stop: checked before each block, polled while waiting
};

// REQUIRES: data.rows, data.cols in [1, 2^32). Fails only when stopped (CodecError::Interrupted).
std::expected<std::vector<std::uint8_t>, CodecError> encode(View2D<const std::int32_t> data,
                                                            const EncodeSettings& settings);

// Every framing check, in stream order; the block section's lengths are read
// by decode. `s` must hold the version byte 2 at offset 4.
std::expected<Header, CodecError> read_header(std::span<const std::uint8_t> s);

// REQUIRES: out is header.rows x header.cols with rows contiguous.
std::expected<void, CodecError> decode(std::span<const std::uint8_t> stream, const Header& header,
                                       View2D<std::int32_t> out, const StopHooks& stop = {});

}  // namespace morvex::format2
