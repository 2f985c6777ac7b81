// The 17-byte parameter record of a stream and its reader.
// In: CodecParams (writer) or the record bytes (reader). Out: the bytes, or
// CodecParams read field by field (no range checks; extra bytes skipped).
//   0 u16 block_rows | 2 u16 block_cols | 4 u8 levels | 5 u8 row_levels
//   6 u8 order | 7 u8 coef_bits | 8 f32 coef_min | 12 f32 coef_max
//   16 u8 remove_row_means
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <span>

#include "codec/error.hpp"
#include "codec/params/codec_params.hpp"

namespace morvex {

inline constexpr std::size_t kParamRecordSize = 17;

// Fails with CodecError::IntegerConversion when a block dimension exceeds
// 65535 or levels, row_levels or order exceed 255.
std::expected<std::array<std::uint8_t, kParamRecordSize>, CodecError> encode_params(const CodecParams& p);

// Reads the fields in record order; a record too short for a field is an
// internal failure naming that field, the bytes it needed and the length.
CodecParams read_params(std::span<const std::uint8_t> record);

}  // namespace morvex
