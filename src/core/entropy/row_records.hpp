// The header and row records of a coded array, one record after another, for
// the decoders of the coded array and for a decoder that takes the rows of
// several coded arrays in its own order (the strip decoder).
// In: the bytes of a coded array that passed scan_coded_array.
// Out: its shape, then each record's payload and k byte, in row order.
#pragma once

#include <cstdint>
#include <span>

#include "core/bytes/cursor.hpp"
#include "core/entropy/golomb_rice/row_decoder.hpp"

namespace morvex {

// The reads are still checked, so a call with bytes that were not scanned
// ends as InternalFailure instead of reading outside them.
class RecordCursor {
public:
    explicit RecordCursor(std::span<const std::uint8_t> bytes) : c_(bytes) {
        ByteCursor header(c_.take(8));
        rows_ = header.i32();
        cols_ = header.i32();
    }
    std::int64_t rows() const { return rows_; }
    std::int64_t cols() const { return cols_; }

    golomb_rice::RowPayload next_row() {
        const std::uint32_t head = c_.u32();  // k, then the 24-bit payload length
        const auto payload = c_.take(head >> 8);
        return {payload.data(), payload.size(), static_cast<std::uint8_t>(head)};
    }

private:
    ByteCursor c_;
    std::int64_t rows_ = 0;
    std::int64_t cols_ = 0;
};

}  // namespace morvex
