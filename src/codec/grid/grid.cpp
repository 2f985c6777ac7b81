/*
 * Splits an array into row-major blocks: the constructor rejects zero rows or block sizes and
 * fixes the counts per axis, from which extent derives a block's rectangle.
 */
#include "codec/grid/grid.hpp"

#include <algorithm>
#include <string>

#include "core/failure.hpp"

namespace morvex {
namespace {

// Unlike (a + b - 1) / b, this cannot wrap for large a.
std::uint64_t ceil_div(std::uint64_t a, std::uint64_t b) { return a / b + (a % b != 0); }

}  // namespace

BlockGrid::BlockGrid(std::uint64_t rows, std::uint64_t cols, std::uint64_t block_rows, std::uint64_t block_cols)
    : rows_(rows), cols_(cols), br_(block_rows), bc_(block_cols) {
    if (rows == 0) fail("Expected positive size, got " + std::to_string(rows) + ". Perhaps the data array is empty?");
    if (block_rows == 0) fail("block grid: block_rows is 0 (the row step must be positive)");
    if (block_cols == 0) fail("block grid: block_cols is 0 (the column step must be positive)");
    n_r_ = ceil_div(rows, block_rows);
    n_c_ = ceil_div(cols, block_cols);
}

BlockExtent BlockGrid::extent(std::uint64_t i) const {
    // With cols 2500 and block_cols 1000, n_c_ is 3, so i = 5 gives c0 = 2000 and w = 500.
    const std::uint64_t r0 = (i / n_c_) * br_, c0 = (i % n_c_) * bc_;
    return {r0, c0, std::min(br_, rows_ - r0), std::min(bc_, cols_ - c0)};
}

}  // namespace morvex
