// The row records of a coded array, one after another, for a decoder that
// takes the rows of several coded arrays in its own order (a strip decoder).
// In: the bytes of a coded array that passed scan_coded_array.
// Out: each record's payload and k byte, in row order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "core/entropy/golomb_rice/row_decoder.hpp"
#include "core/failure.hpp"

namespace morvex {

class RowRecords {
public:
    // REQUIRES: `bytes` passed scan_coded_array. The reads are still
    // checked, so bytes that did not end the call as InternalFailure instead
    // of a read outside them.
    explicit RowRecords(std::span<const std::uint8_t> bytes) : p_(bytes.data()), len_(bytes.size()) {
        if (len_ < 8) fail_range_end(8, len_);
    }

    // The next record. REQUIRES: one is left (checked).
    golomb_rice::RowPayload next() {
        if (len_ - pos_ < 4) fail_range_end(pos_ + 4, len_);
        const std::size_t n = std::size_t{p_[pos_ + 1]} | std::size_t{p_[pos_ + 2]} << 8 | std::size_t{p_[pos_ + 3]} << 16;
        if (len_ - pos_ - 4 < n) fail_range_end(pos_ + 4 + n, len_);
        const golomb_rice::RowPayload row{p_ + pos_ + 4, n, p_[pos_]};
        pos_ += 4 + n;
        return row;
    }

private:
    const std::uint8_t* p_;
    std::size_t len_;
    std::size_t pos_ = 8;
};

}  // namespace morvex
