// Series blocks: each row of the block is a channel, coded with a per-channel
// shift of unused low bits, windowed linear prediction over lanes (the
// channel, or its 8 segments when it is longer than 64 K samples) and
// partitioned Rice residuals, interleaved by window across groups of 8 lanes.
// In (encode): a block of int32 samples. Out: the payload (kind byte
//   included) and the largest prediction order it uses.
// In (decode): the payload after its kind byte, the stream's max order and
//   the block's place in the output. Out: the samples, or a text saying what
//   is corrupt.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "core/array.hpp"

namespace morvex::format2 {

void encode_series_block(View2D<const std::int32_t> block, unsigned window_log2, std::vector<std::uint8_t>& out,
                         unsigned& max_order);

// REQUIRES: out.col_stride == 1.
std::expected<void, std::string> decode_series_block(std::span<const std::uint8_t> body, View2D<std::int32_t> out,
                                                     unsigned max_order);

}  // namespace morvex::format2
