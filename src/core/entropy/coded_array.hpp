// The coded array: the Golomb-Rice byte form of one 2-D int32 array.
// In (encode): a read-only R x C int32 view whose rows are contiguous.
// Out (encode): header rows, cols (4 bytes each, little-endian), then R row
//      records: k (1 byte), payload length n (3 bytes), payload (n bytes).
// Decode runs the other way and reports damaged framing as BitstreamError.
//
// Decoding, in this order: fewer than 8 bytes -> Io; rows or cols negative as
// signed 32-bit -> Corrupted("negative array shape"); then per row record: no
// byte left -> Io; fewer than 3 bytes after the k byte -> Io; payload past the
// end -> Corrupted("payload overrun"). Bytes after the last record are
// ignored. Payloads shorter than their samples need are not an error: the
// missing bits are zeros.
//
// Size rule of decompress_residuals: the framing scan bounds R by the input
// (every record takes at least 4 bytes) but not C, since missing bits decode
// as zeros: a 12-byte input may declare 1 x (2^31 - 1) samples. The encoder
// spends at least one bit on every sample, so every array it writes declares
// at most 8 samples per input byte. decompress_residuals therefore allocates
// at most max(kFreeDecodeSamples, 8 * input length) samples and refuses a
// larger shape with Corrupted("array shape exceeds input"), after the framing
// scan (a damaged array keeps its own error) and before allocating. What it
// then allocates can still fail, as std::bad_alloc.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "core/array.hpp"
#include "core/byte_buffer.hpp"
#include "core/entropy/error.hpp"

namespace morvex {

// Each dimension of a coded array is stored in 4 bytes and read back as a
// signed 32-bit value.
inline constexpr std::size_t kMaxCodedDim = 0x7FFFFFFF;
// The payload length field has 24 bits.
inline constexpr std::uint64_t kMaxRowPayload = (std::uint64_t{1} << 24) - 1;
// Shapes up to this many samples decode whatever the input length.
inline constexpr std::uint64_t kFreeDecodeSamples = std::uint64_t{1} << 20;

// The longest code of one sample, on average over a row, with k as the
// encoder picks it: k = 31 leaves quotients of at most 1, so 33 bits a sample
// (reached by -2^31); a smaller k taken from the row mean leaves quotients
// that sum below 2C, one raised past it by the maximum rule below C, so a row
// of C samples never takes more than 33 C bits.
inline constexpr std::uint64_t kMaxSampleBits = 33;

// The largest payload the encoder writes for a row of `cols` samples: 33 bits
// a sample, capped at the length field (a longer row fails with RowTooLarge).
constexpr std::uint64_t max_row_payload(std::uint64_t cols) {
    const std::uint64_t bytes = (kMaxSampleBits * cols + 7) / 8;
    return bytes < kMaxRowPayload ? bytes : kMaxRowPayload;
}

// The largest coded array the encoder writes for a rows x cols array: the
// header and, per row, the 4-byte record head and the largest payload.
// REQUIRES: rows, cols <= kMaxCodedDim (then the bound stays below 2^56).
constexpr std::uint64_t coded_array_bound(std::uint64_t rows, std::uint64_t cols) {
    return 8 + rows * (4 + max_row_payload(cols));
}

// Encodes `a` as one coded array.
// REQUIRES (InternalFailure otherwise): when a has rows and more than one
// column, unit column stride ("row view must be contiguous (C-order)"); rows
// may be at any distance, also negative. Rows and cols at most kMaxCodedDim.
// Errors: RowTooLarge(n) when a row payload would take n >= 2^24 bytes.
std::expected<std::vector<std::uint8_t>, BitstreamError> compress_residuals(View2D<const std::int32_t> a);

// The same, appended to `out`. After an error (or an exception such as
// std::bad_alloc) `out` is as it was.
std::expected<void, BitstreamError> compress_residuals_append(View2D<const std::int32_t> a,
                                                              std::vector<std::uint8_t>& out);
// The same into a malloc-owned buffer, which can be handed on without a copy.
std::expected<void, BitstreamError> compress_residuals_append(View2D<const std::int32_t> a, ByteBuffer& out);

// A coded array written a row at a time (a strip encoder's form): the
// header of a rows x cols array, then exactly `rows` calls of
// append_row_record with the rows in order give the bytes of
// compress_residuals_append. A failing record leaves `out` as it was before
// that record; `row`, the record's row in its array, only names it in the
// InternalFailure of a row that changed while it was coded (as for
// compress_residuals_append). REQUIRES: rows, cols <= kMaxCodedDim
// (InternalFailure).
void append_coded_array_header(std::vector<std::uint8_t>& out, std::size_t rows, std::size_t cols);
std::expected<void, BitstreamError> append_row_record(std::vector<std::uint8_t>& out, const std::int32_t* x,
                                                      std::size_t cols, std::size_t row);

struct CodedArrayShape {
    std::int64_t rows;
    std::int64_t cols;
};

// Walks the header and every row record exactly as the decoder would and
// reports the first framing error (Io / Corrupted) in the decoder's order,
// without allocating anything. Samples are never an error (missing bits
// decode as 0), so a coded array that passes this scan always decodes.
std::expected<CodedArrayShape, BitstreamError> scan_coded_array(std::span<const std::uint8_t> bytes);

// scan_coded_array, then the size rule above.
std::expected<CodedArrayShape, BitstreamError> scan_coded_array_for_decode(std::span<const std::uint8_t> bytes);

// Decodes a coded array that passed scan_coded_array into dst (dst.rows/cols
// == its shape, any row stride, unit column stride). Writes every element.
// A shape or framing that does not match ends the call as InternalFailure.
void decode_coded_array_into(std::span<const std::uint8_t> bytes, View2D<std::int32_t> dst);

// scan + size rule + allocate + decode.
std::expected<Array2D<std::int32_t>, BitstreamError> decompress_residuals(std::span<const std::uint8_t> bytes);

}  // namespace morvex

namespace morvex {

// Decodes the first out.size() samples of a coded array that passed
// scan_coded_array, in row-major order, into `out`; REQUIRES out.size() <=
// rows * cols. Later samples are not decoded, so a short prefix of a huge
// declared shape costs only what it reads.
void decode_coded_array_prefix(std::span<const std::uint8_t> bytes, std::span<std::int32_t> out);

}  // namespace morvex
