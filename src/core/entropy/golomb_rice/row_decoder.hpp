// Golomb-Rice decoding of one row.
// In: the payload bytes of a row record, its k byte and the sample count C.
// Out: C int32 samples; bits missing at the end of a short payload read as 0
//      (see BitReader), so decoding never fails.
#pragma once

#include <cstddef>
#include <cstdint>

namespace morvex::golomb_rice {

// Decodes `count` samples from payload[0, len) into dst[0, count). Uses
// k' = min(k, 32); each sample is the inverse zigzag of the low 32 bits of
// (q << k') | r. Writes every element of dst.
void decode_row(const std::uint8_t* payload, std::size_t len, unsigned k, std::int32_t* dst, std::size_t count);

}  // namespace morvex::golomb_rice
