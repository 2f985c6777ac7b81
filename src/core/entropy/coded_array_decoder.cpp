// Coded-array decoder: a framing scan that finds every error before anything
// is allocated, then row-by-row decoding into the caller's array.
#include <algorithm>
#include <string>

#include "core/bytes/cursor.hpp"
#include "core/entropy/coded_array.hpp"
#include "core/entropy/golomb_rice/row_decoder.hpp"
#include "core/failure.hpp"
#include "core/try.hpp"

namespace morvex {
namespace {

// Walks the header and row records of a coded array that passed
// scan_coded_array. The reads are still checked, so a call with bytes that
// were not scanned ends as InternalFailure instead of reading outside them.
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

}  // namespace

std::expected<CodedArrayShape, BitstreamError> scan_coded_array(std::span<const std::uint8_t> bytes) {
    ByteCursor c(bytes);
    if (!c.has(8)) return std::unexpected(BitstreamError::io_eof());
    const CodedArrayShape shape{c.i32(), c.i32()};
    if (shape.rows < 0 || shape.cols < 0) return std::unexpected(BitstreamError::corrupted("negative array shape"));
    // Each record takes at least 4 bytes, so this loop is bounded by the input.
    for (std::int64_t i = 0; i < shape.rows; ++i) {
        const auto head = c.try_u32();  // k, then the 24-bit payload length
        if (!head) return std::unexpected(BitstreamError::io_eof());
        if (!c.try_take(*head >> 8)) return std::unexpected(BitstreamError::corrupted("payload overrun"));
    }
    return shape;
}

std::expected<CodedArrayShape, BitstreamError> scan_coded_array_for_decode(std::span<const std::uint8_t> bytes) {
    auto shape = scan_coded_array(bytes);
    if (!shape) return shape;
    const std::uint64_t samples = static_cast<std::uint64_t>(shape->rows) * static_cast<std::uint64_t>(shape->cols);
    const std::uint64_t len = bytes.size();
    const std::uint64_t limit = std::max(kFreeDecodeSamples, len > UINT64_MAX / 8 ? UINT64_MAX : 8 * len);
    if (samples > limit) return std::unexpected(BitstreamError::corrupted("array shape exceeds input"));
    return shape;
}

void decode_coded_array_into(std::span<const std::uint8_t> bytes, View2D<std::int32_t> dst) {
    // The caller has scanned the bytes; these checks only keep a mismatched
    // call from touching memory outside `bytes` or `dst`.
    RecordCursor records(bytes);
    if (static_cast<std::int64_t>(dst.rows) != records.rows() || static_cast<std::int64_t>(dst.cols) != records.cols())
        fail("decode_coded_array_into: destination is " + std::to_string(dst.rows) + " x " +
             std::to_string(dst.cols) + ", the coded array " + std::to_string(records.rows()) + " x " +
             std::to_string(records.cols()));
    if (dst.rows > 0 && !dst.rows_contiguous()) fail("row view must be contiguous (C-order)");
    std::size_t i = 0;
    for (; i + 2 <= dst.rows; i += 2) {
        const golomb_rice::RowPayload a = records.next_row();
        const golomb_rice::RowPayload b = records.next_row();
        golomb_rice::decode_row_pair(a, dst.row(i), b, dst.row(i + 1), dst.cols);
    }
    if (i < dst.rows) golomb_rice::decode_row(records.next_row(), dst.row(i), dst.cols);
}

void decode_coded_array_prefix(std::span<const std::uint8_t> bytes, std::span<std::int32_t> out) {
    RecordCursor records(bytes);
    const std::int64_t rows = records.rows(), cols = records.cols();
    if (rows < 0 || cols < 0 || static_cast<std::uint64_t>(rows) * static_cast<std::uint64_t>(cols) < out.size())
        fail("decode_coded_array_prefix: " + std::to_string(out.size()) + " samples asked of a " +
             std::to_string(rows) + " x " + std::to_string(cols) + " coded array");
    // A sample's bits depend only on those before it in its row, so decoding
    // the first `take` samples of a row gives exactly those samples.
    std::size_t done = 0;
    for (std::int64_t i = 0; i < rows && done < out.size(); ++i) {
        const std::size_t take = std::min<std::size_t>(static_cast<std::size_t>(cols), out.size() - done);
        golomb_rice::decode_row(records.next_row(), out.data() + done, take);
        done += take;
    }
}

std::expected<Array2D<std::int32_t>, BitstreamError> decompress_residuals(std::span<const std::uint8_t> bytes) {
    MORVEX_TRY_ASSIGN(const CodedArrayShape shape, scan_coded_array_for_decode(bytes));
    Array2D<std::int32_t> out(static_cast<std::size_t>(shape.rows), static_cast<std::size_t>(shape.cols));
    decode_coded_array_into(bytes, out.view());
    return out;
}

}  // namespace morvex
