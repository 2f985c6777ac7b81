// The block grid of an array: block origins in row-major order, each block
// clipped at the array edge. Counts are computed arithmetically, so a header
// that declares an enormous grid costs nothing until its count is checked.
#pragma once

#include <cstdint>

namespace morvex {

struct BlockExtent {
    std::uint64_t r0, c0;  // origin
    std::uint64_t h, w;    // size, clipped at the array edge
};

class BlockGrid {
public:
    // Aborts (internal failure) when rows is 0 ("Expected positive size, got
    // 0. Perhaps the data array is empty?") or a block dimension is 0. A grid
    // with cols = 0 is empty.
    BlockGrid(std::uint64_t rows, std::uint64_t cols, std::uint64_t block_rows, std::uint64_t block_cols);

    std::uint64_t band_rows() const { return n_r_; }  // ceil(rows / block_rows)
    std::uint64_t band_cols() const { return n_c_; }  // ceil(cols / block_cols)
    // The number of blocks, n_r * n_c, which may exceed 64 bits.
    unsigned __int128 count() const { return static_cast<unsigned __int128>(n_r_) * n_c_; }
    // Block i of the row-major order; REQUIRES i < count().
    BlockExtent extent(std::uint64_t i) const;

private:
    std::uint64_t rows_, cols_, br_, bc_, n_r_, n_c_;
};

}  // namespace morvex
