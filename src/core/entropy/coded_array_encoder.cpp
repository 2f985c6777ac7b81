// Coded-array encoder: header, then one row record per row, each payload
// written in place into the output at its exact length.
#include <string>

#include "core/entropy/coded_array.hpp"
#include "core/entropy/golomb_rice/row_encoder.hpp"
#include "core/failure.hpp"

namespace morvex {
namespace {

using golomb_rice::BitWriter;

void put_u32(std::uint8_t* p, std::uint32_t v) {
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
    p[2] = static_cast<std::uint8_t>(v >> 16);
    p[3] = static_cast<std::uint8_t>(v >> 24);
}

// Out is std::vector<std::uint8_t> or ByteBuffer: size(), data(), reserve()
// and resize(), where resize() may leave new bytes uninitialised.
template <class Out>
std::expected<void, BitstreamError> append_coded_array(View2D<const std::int32_t> a, Out& out) {
    if (a.rows > 0 && !a.rows_contiguous()) fail("row view must be contiguous (C-order)");
    if (a.rows > kMaxCodedDim || a.cols > kMaxCodedDim)
        fail("coded array shape " + std::to_string(a.rows) + " x " + std::to_string(a.cols) +
             " exceeds 2^31 - 1 in a dimension");

    const std::size_t start = out.size();
    out.reserve(start + 8 + a.rows * a.cols / 2);
    out.resize(start + 8);
    put_u32(out.data() + start, static_cast<std::uint32_t>(a.rows));
    put_u32(out.data() + start + 4, static_cast<std::uint32_t>(a.cols));

    const golomb_rice::Isa isa = golomb_rice::best_isa();
    for (std::size_t i = 0; i < a.rows; ++i) {
        const std::int32_t* x = a.cols != 0 ? a.row(i) : nullptr;  // an empty row is never read
        const unsigned k = golomb_rice::rice_parameter(golomb_rice::row_stats(x, a.cols, isa), a.cols);
        const std::uint64_t n = golomb_rice::payload_bytes(x, a.cols, k, isa);
        if (n > kMaxRowPayload) return std::unexpected(BitstreamError::row_too_large(n));
        const std::size_t at = out.size();
        out.resize(at + 4 + n + BitWriter::kSlackBytes);
        std::uint8_t* rec = out.data() + at;
        put_u32(rec, static_cast<std::uint32_t>(k) | static_cast<std::uint32_t>(n << 8));
        const std::size_t written = golomb_rice::encode_row(x, a.cols, k, rec + 4, isa);
        if (written != n) fail("encode_row wrote " + std::to_string(written) + " bytes, expected " + std::to_string(n));
        out.resize(at + 4 + n);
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

std::expected<std::vector<std::uint8_t>, BitstreamError> compress_residuals(View2D<const std::int32_t> a) {
    std::vector<std::uint8_t> out;
    if (auto r = append_coded_array(a, out); !r) return std::unexpected(std::move(r.error()));
    return out;
}

}  // namespace morvex
