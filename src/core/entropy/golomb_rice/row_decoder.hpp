// Golomb-Rice decoding of one row, or of two rows at once.
// In: the payload bytes of a row record, its k byte and the sample count C.
// Out: C int32 samples; bits missing at the end of a short payload read as 0
//      (see BitReader), so decoding never fails.
#pragma once

#include <cstddef>
#include <cstdint>

namespace morvex::golomb_rice {

struct RowPayload {
    const std::uint8_t* bytes;
    std::size_t len;
    unsigned k;  // the record's k byte; decoding uses k' = min(k, 32)
};

// Decodes `count` samples of `row` into dst[0, count): each sample is the
// inverse zigzag of the low 32 bits of (q << k') | r. Writes every element.
void decode_row(RowPayload row, std::int32_t* dst, std::size_t count);

// Two rows of the same length decoded in one loop: their bit streams are
// independent, so the two dependency chains overlap. Same result as two
// decode_row calls.
void decode_row_pair(RowPayload a, std::int32_t* dst_a, RowPayload b, std::int32_t* dst_b, std::size_t count);

// Both run the kernels of simd::active(); every variant gives the same
// results.

}  // namespace morvex::golomb_rice
