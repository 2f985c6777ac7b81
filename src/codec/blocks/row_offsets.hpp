// The coarse row offsets of a block. In: one row of w int32 samples.
// Out: the row lowered by 16 * off with off = (row mean truncated) >> 4
// (encoder), or raised by 16 * off again (decoder), wrapping. Both run the
// kernels of simd::active(); every variant gives the same bits.
#pragma once

#include <cstddef>
#include <cstdint>

namespace morvex::blocks {

// Lowers the row by its offset and returns the offset. REQUIRES: w >= 1.
std::int32_t lower_row(std::int32_t* row, std::size_t w);

// row += 16 * off, wrapping.
void add_offset(std::int32_t* row, std::size_t w, std::int32_t off);

}  // namespace morvex::blocks
