// Stream format version 2: the container around independent blocks of at
// most 2^20 samples, each stored raw, as one constant, or as a series block
// (rows are channels). docs/reference/stream-format-v2.md is the contract;
// this header holds its constants and the parameter record.
//   0 "MORV" | 4 u8 version 2 | 5 u32 P | 9 parameter record (P >= 11 bytes)
//   9+P u8 quantizer kind (1 uniform, 2 lossless) | u32 Q (4 or 0) | record
//   u32 rows | u32 cols | u32 L | block section (L bytes) | trailer
// Parameter record: u8 flags | u8 sample type | u32 block rows | u32 block
//   cols | u8 max order.
// Block section: one LEB128 length per block (row-major grid), then the
//   payloads in the same order.
#pragma once

#include <cstddef>
#include <cstdint>

namespace morvex::format2 {

inline constexpr std::uint8_t kVersion = 2;
inline constexpr std::size_t kRecordSize = 11;
inline constexpr std::uint64_t kMaxBlockSamples = std::uint64_t{1} << 20;

// Parameter record flags.
inline constexpr std::uint8_t kFlagChecksummedTrailer = 0x01;  // a trailer with a checksum section follows
inline constexpr std::uint8_t kKnownFlags = kFlagChecksummedTrailer;

enum class BlockKind : std::uint8_t { Raw = 0, Constant = 1, Series = 2, Image = 3 /* reserved */ };

// Series blocks.
inline constexpr unsigned kMinWindowLog2 = 10;
inline constexpr unsigned kMaxWindowLog2 = 13;
inline constexpr unsigned kDefaultWindowLog2 = 12;
inline constexpr std::uint64_t kSegmentThreshold = 65536;  // longer channels are cut into kSegments
inline constexpr unsigned kSegments = 8;
inline constexpr unsigned kLaneGroup = 8;

struct Record {
    std::uint8_t flags = 0;
    std::uint8_t sample_type = 5;  // the chunk layer's sample-type code (5 = int32)
    std::uint32_t block_rows = 1;
    std::uint32_t block_cols = 1;
    std::uint8_t max_order = 0;
};

}  // namespace morvex::format2
