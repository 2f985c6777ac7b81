// The coding parameters of one encode or decode call. Encode fills them from
// the caller's arguments; decode reads them from the stream's parameter record
// without range checks, so every stage that reads them is defined for every
// value the stored widths allow.
#pragma once

#include <cstdint>

namespace morvex {

struct CodecParams {
    std::uint64_t block_rows = 1000;  // stored as u16
    std::uint64_t block_cols = 1000;  // stored as u16
    std::uint64_t levels = 1;         // stored as u8: wavelet levels; cuts the column segments
    std::uint64_t row_levels = 1;     // stored as u8: cuts the row segments
    std::uint64_t order = 1;          // stored as u8: order + 1 coefficients per segment
    std::uint8_t coef_bits = 8;
    double coef_min = -1.5;  // stored as f32
    double coef_max = 1.5;   // stored as f32
    bool remove_row_means = true;

    // The parameters this system's encoder writes for the caller's arguments.
    static constexpr CodecParams for_encoder(std::uint64_t block_rows, std::uint64_t block_cols,
                                             std::uint64_t levels, std::uint64_t order) {
        CodecParams p;
        p.block_rows = block_rows;
        p.block_cols = block_cols;
        p.levels = levels;
        p.row_levels = levels;
        p.order = order;
        return p;
    }
};

}  // namespace morvex
