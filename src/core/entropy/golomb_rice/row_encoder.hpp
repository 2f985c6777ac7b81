// Golomb-Rice coding of one row.
// In: C contiguous int32 samples.
// Out: the row's Rice parameter k, the exact payload length, and the payload
//      bit string (see rice_code.hpp for the code of one sample).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "core/entropy/golomb_rice/bit_writer.hpp"

namespace morvex::golomb_rice {

struct RowStats {
    std::uint64_t sum;  // S: sum of the zigzag values, saturating at 2^64 - 1
    std::uint32_t max;  // M: largest zigzag value, 0 for an empty row
};

// S and M of the row in one pass.
RowStats row_stats(const std::int32_t* x, std::size_t count);

// k = min(floor(log2(S / C)), 32), or 0 when C = 0 or S < C; then raised
// while k <= 31 and (M >> k) > kMaxUnaryBits. The result is at most 31, and
// every quotient of the row is then at most kMaxUnaryBits.
unsigned rice_parameter(RowStats stats, std::size_t count);

// The payload length in bytes: ceil((sum of (z >> k) + C * (k + 1)) / 8).
// REQUIRES: k == rice_parameter(row_stats(x, count), count).
std::uint64_t payload_bytes(const std::int32_t* x, std::size_t count, unsigned k);

// An upper bound of payload_bytes(x, count, k) from the row's stats alone:
// the quotients sum to at most S >> k, so the payload takes at most
// ceil((C * (k + 1) + (S >> k)) / 8) bytes. Saturates at UINT64_MAX.
// REQUIRES: k <= 32.
std::uint64_t payload_bytes_bound(RowStats stats, std::size_t count, unsigned k);

// Writes the payload of the row into `dst`, which has room for `room` bytes
// plus BitWriter::kSlackBytes, and returns its length in bytes; or nothing
// when the payload would take more than `room` bytes, after which the room's
// bytes hold no payload. With k as for payload_bytes() and a room of
// payload_bytes(x, count, k) bytes (or the bound above) the payload always
// fits, unless the samples change during the call: each sample is read once
// and its code checked against the room left, so nothing another thread
// writes into x meanwhile can move a write past the room.
// REQUIRES: k <= 31.
std::optional<std::size_t> encode_row(const std::int32_t* x, std::size_t count, unsigned k, std::uint8_t* dst,
                                      std::size_t room);

// row_stats, payload_bytes and encode_row run the kernels of
// simd::active(); every variant gives the same results.

}  // namespace morvex::golomb_rice
