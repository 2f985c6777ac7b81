// Coded-array decoder: a framing scan that finds every error before anything
// is allocated, then row-by-row decoding into the caller's array.
#include <algorithm>
#include <string>

#include "core/entropy/coded_array.hpp"
#include "core/entropy/golomb_rice/row_decoder.hpp"
#include "core/failure.hpp"

namespace morvex {
namespace {

std::int32_t read_i32(const std::uint8_t* p) {
    return static_cast<std::int32_t>(std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
                                     std::uint32_t{p[3]} << 24);
}

std::size_t read_u24(const std::uint8_t* p) {
    return std::size_t{p[0]} | std::size_t{p[1]} << 8 | std::size_t{p[2]} << 16;
}

// Walks the header and row records of a coded array that passed
// scan_coded_array. The reads are still checked, so a call with bytes that
// were not scanned ends as InternalFailure instead of reading outside them.
class RecordCursor {
public:
    explicit RecordCursor(std::span<const std::uint8_t> bytes) : p_(bytes.data()), len_(bytes.size()) {
        if (len_ < 8) fail_range_end(8, len_);
    }
    std::int64_t rows() const { return read_i32(p_); }
    std::int64_t cols() const { return read_i32(p_ + 4); }

    golomb_rice::RowPayload next_row() {
        if (len_ - pos_ < 4) fail_range_end(pos_ + 4, len_);
        const std::size_t n = read_u24(p_ + pos_ + 1);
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

}  // namespace

std::expected<CodedArrayShape, BitstreamError> scan_coded_array(std::span<const std::uint8_t> bytes) {
    const std::uint8_t* p = bytes.data();
    const std::size_t len = bytes.size();
    if (len < 8) return std::unexpected(BitstreamError::io_eof());
    const CodedArrayShape shape{read_i32(p), read_i32(p + 4)};
    if (shape.rows < 0 || shape.cols < 0) return std::unexpected(BitstreamError::corrupted("negative array shape"));
    // Each record takes at least 4 bytes, so this loop is bounded by the input.
    std::size_t pos = 8;
    for (std::int64_t i = 0; i < shape.rows; ++i) {
        if (pos >= len) return std::unexpected(BitstreamError::io_eof());
        if (len - pos - 1 < 3) return std::unexpected(BitstreamError::io_eof());
        const std::size_t n = read_u24(p + pos + 1);
        if (n > len - pos - 4) return std::unexpected(BitstreamError::corrupted("payload overrun"));
        pos += 4 + n;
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
    const auto shape = scan_coded_array_for_decode(bytes);
    if (!shape) return std::unexpected(shape.error());
    Array2D<std::int32_t> out(static_cast<std::size_t>(shape->rows), static_cast<std::size_t>(shape->cols));
    decode_coded_array_into(bytes, out.view());
    return out;
}

}  // namespace morvex
