// Coded-array encoder: header, then one row record per row, each payload
// written in place into the output at its exact length.
#include <string>

#include "core/bytes/le.hpp"
#include "core/entropy/coded_array.hpp"
#include "core/entropy/golomb_rice/row_encoder.hpp"
#include "core/failure.hpp"
#include "core/try.hpp"

namespace morvex {
namespace {

using golomb_rice::BitWriter;

// Out is std::vector<std::uint8_t> or ByteBuffer: size(), data(), reserve()
// and resize(), where resize() may leave new bytes uninitialised.
template <class Out>
void append_header(Out& out, std::size_t rows, std::size_t cols) {
    if (rows > kMaxCodedDim || cols > kMaxCodedDim)
        fail("coded array shape " + std::to_string(rows) + " x " + std::to_string(cols) +
             " exceeds 2^31 - 1 in a dimension");
    const std::size_t start = out.size();
    out.resize(start + 8);
    le::store_u32(out.data() + start, static_cast<std::uint32_t>(rows));
    le::store_u32(out.data() + start + 4, static_cast<std::uint32_t>(cols));
}

// One row record: k, the 24-bit payload length, the payload.
// `row` names the row in the message of a failed room check.
template <class Out>
std::expected<void, BitstreamError> append_record(Out& out, const std::int32_t* x, std::size_t cols,
                                                  std::size_t row) {
    const golomb_rice::RowStats stats = golomb_rice::row_stats(x, cols);
    const unsigned k = golomb_rice::rice_parameter(stats, cols);
    // The payload goes into room of the bound from the stats (with k from
    // the row mean, S >> k < 2C, so the bound exceeds the exact length by at
    // most C / 4 bytes), so the row is read once more only to code it. Only
    // a bound past the length limit costs the exact count first, which then
    // decides the error before anything is written. The writer checks every
    // code against this room as it reads the row: the room comes from an
    // earlier read, and another thread may rewrite the caller's array in
    // between.
    std::uint64_t room = golomb_rice::payload_bytes_bound(stats, cols, k);
    if (room > kMaxRowPayload) {
        room = golomb_rice::payload_bytes(x, cols, k);
        if (room > kMaxRowPayload) return std::unexpected(BitstreamError::row_too_large(room));
    }
    const std::size_t at = out.size();
    out.resize(at + 4 + room + BitWriter::kSlackBytes);
    std::uint8_t* rec = out.data() + at;
    const auto coded = golomb_rice::encode_row(x, cols, k, rec + 4, static_cast<std::size_t>(room));
    if (!coded) fail("row " + std::to_string(row) + " of the array changed while it was being coded");
    const std::size_t n = *coded;
    le::store_u32(rec, static_cast<std::uint32_t>(k) | static_cast<std::uint32_t>(n << 8));
    out.resize(at + 4 + n);
    return {};
}

template <class Out>
std::expected<void, BitstreamError> append_coded_array(View2D<const std::int32_t> a, Out& out) {
    if (a.rows > 0 && !a.rows_contiguous()) fail("row view must be contiguous (C-order)");
    out.reserve(out.size() + 8 + a.rows * a.cols / 2);
    append_header(out, a.rows, a.cols);
    for (std::size_t i = 0; i < a.rows; ++i) {
        const std::int32_t* x = a.cols != 0 ? a.row(i) : nullptr;  // an empty row is never read
        MORVEX_TRY(append_record(out, x, a.cols, i));
    }
    return {};
}

// Leaves `out` as it was when the encoder fails with an error or an exception.
template <class Out>
std::expected<void, BitstreamError> append_or_restore(View2D<const std::int32_t> a, Out& out) {
    const std::size_t start = out.size();
    try {
        auto r = append_coded_array(a, out);
        if (!r) out.resize(start);
        return r;
    } catch (...) {
        out.resize(start);
        throw;
    }
}

}  // namespace

std::expected<void, BitstreamError> compress_residuals_append(View2D<const std::int32_t> a,
                                                              std::vector<std::uint8_t>& out) {
    return append_or_restore(a, out);
}

std::expected<void, BitstreamError> compress_residuals_append(View2D<const std::int32_t> a, ByteBuffer& out) {
    return append_or_restore(a, out);
}

void append_coded_array_header(std::vector<std::uint8_t>& out, std::size_t rows, std::size_t cols) {
    append_header(out, rows, cols);
}

std::expected<void, BitstreamError> append_row_record(std::vector<std::uint8_t>& out, const std::int32_t* x,
                                                      std::size_t cols, std::size_t row) {
    return append_record(out, cols != 0 ? x : nullptr, cols, row);
}

std::expected<std::vector<std::uint8_t>, BitstreamError> compress_residuals(View2D<const std::int32_t> a) {
    std::vector<std::uint8_t> out;
    MORVEX_TRY(append_coded_array(a, out));
    return out;
}

}  // namespace morvex
