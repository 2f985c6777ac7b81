// Block encoder: row offsets, multi-level wavelet, row then column
// prediction, then the residual parts, the row offsets and the coefficient
// bytes, appended as one payload.
#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
#include <utility>
#include <vector>

#include "codec/blocks/block_common.hpp"
#include "codec/blocks/blocks.hpp"
#include "codec/blocks/strip_encoder.hpp"
#include "codec/blocks/row_offsets.hpp"
#include "codec/quantizer/uniform_quantizer.hpp"
#include "core/entropy/coded_array.hpp"
#include "core/prediction/lpctool.hpp"
#include "core/try.hpp"
#include "core/wavelet/wavelet.hpp"

namespace morvex {
namespace {

using le::store_u32;

// Per-thread buffers reused from block to block, so a block costs no page
// faults for its working array.
struct Workspace {
    std::vector<std::int32_t> t;
    std::vector<double> row_coefs;
    std::vector<double> col_coefs;
    std::vector<std::int32_t> offsets;
    LpcSegmentScratch lpc;
};

Workspace& workspace() {
    thread_local Workspace ws;
    return ws;
}

// The rows of an int32 block, copied.
struct CopiedRows {
    View2D<const std::int32_t> block;
    void operator()(std::size_t i, std::int32_t* row) const {
        const std::int32_t* src = block.row(i);
        if (block.col_stride == 1) {
            std::memcpy(row, src, block.cols * sizeof(std::int32_t));
        } else {
            for (std::size_t j = 0; j < block.cols; ++j) row[j] = src[static_cast<std::ptrdiff_t>(j) * block.col_stride];
        }
    }
};

// The rows of a float64 block, quantized.
struct QuantizedRows {
    View2D<const double> block;
    const UniformQuantizer* quantizer;
    void operator()(std::size_t i, std::int32_t* row) const {
        quantizer->quantize_row(block.row(i), block.col_stride, row, block.cols);
    }
};

// The rows of a float32 block, quantized as float64 in pieces.
struct QuantizedFloatRows {
    View2D<const float> block;
    const UniformQuantizer* quantizer;
    void operator()(std::size_t i, std::int32_t* row) const {
        constexpr std::size_t kPiece = 256;
        double wide[kPiece];
        const float* src = block.row(i);
        for (std::size_t j0 = 0; j0 < block.cols; j0 += kPiece) {
            const std::size_t n = std::min(kPiece, block.cols - j0);
            for (std::size_t j = 0; j < n; ++j) wide[j] = src[static_cast<std::ptrdiff_t>(j0 + j) * block.col_stride];
            quantizer->quantize_row(wide, 1, row + j0, n);
        }
    }
};

// The rows of a narrow integer block, widened.
template <class T>
struct WidenedRows {
    View2D<const T> block;
    void operator()(std::size_t i, std::int32_t* row) const {
        const T* src = block.row(i);
        if (block.col_stride == 1) {
            for (std::size_t j = 0; j < block.cols; ++j) row[j] = src[j];
        } else {
            for (std::size_t j = 0; j < block.cols; ++j) row[j] = src[static_cast<std::ptrdiff_t>(j) * block.col_stride];
        }
    }
};

// Writes row i of the block, lowered by its row offset (kept in off[i]) when
// remove_row_means is set; the row is lowered while it is still in the cache.
template <class Rows>
struct LoweredRows {
    Rows rows;
    std::size_t w;
    bool remove;
    std::int32_t* off;
    static void next(void* ctx, std::size_t i, std::int32_t* row) {
        auto* self = static_cast<LoweredRows*>(ctx);
        self->rows(i, row);
        if (self->remove) self->off[i] = blocks::lower_row(row, self->w);
    }
};

// Appends one part: its u32 length, then its coded array.
std::expected<void, GeneralError> append_part(View2D<const std::int32_t> part, std::vector<std::uint8_t>& out) {
    const std::size_t at = out.size();
    out.resize(at + 4);
    MORVEX_TRY(compress_residuals_append(part, out));
    return blocks::finish_part(out, at);
}

// The bytes of the coefficients. A block holds few distinct values (the
// leading 1.0 of every segment, grid values, 0.0 where a fit left nothing),
// so the bytes of the last two values met are kept: a byte depends on the
// value's bits alone.
void append_coef_bytes(const std::vector<double>& coefs, const CoefGrid& grid, std::vector<std::uint8_t>& out) {
    const std::size_t at = out.size();
    out.resize(at + coefs.size());
    std::uint64_t seen[2] = {0, 0};
    std::uint8_t bytes[2] = {grid.byte_of(0.0), grid.byte_of(0.0)};  // the bits 0 are 0.0
    for (std::size_t k = 0; k < coefs.size(); ++k) {
        const auto bits = std::bit_cast<std::uint64_t>(coefs[k]);
        if (bits == seen[0]) {
            out[at + k] = bytes[0];
        } else if (bits == seen[1]) {
            out[at + k] = bytes[1];
            std::swap(seen[0], seen[1]);
            std::swap(bytes[0], bytes[1]);
        } else {
            seen[1] = seen[0];
            bytes[1] = bytes[0];
            seen[0] = bits;
            bytes[0] = grid.byte_of(coefs[k]);
            out[at + k] = bytes[0];
        }
    }
}

// Steps 1-6 on a block-sized working array: one copy of the rows, lowered
// by their offsets, the wavelet, row and column prediction, the residual
// section appended to `out`.
template <class Rows>
std::expected<void, GeneralError> encode_whole(std::size_t h, std::size_t w, LoweredRows<Rows>& lowered,
                                               const CodecParams& p, std::vector<std::uint8_t>& out,
                                               const CallStop* stop) {
    const std::size_t p1 = static_cast<std::size_t>(p.order) + 1;
    Workspace& ws = workspace();
    const blocks::ReleaseLarge release{ws.t};

    // 1-3. One copy into a row-major working array, with the row offsets,
    // and the wavelet. The first level takes the lowered rows as they are
    // copied, so copy, offsets and that level are a single pass.
    ws.t.resize(h * w);
    const auto t = View2D<std::int32_t>::contiguous(ws.t.data(), h, w);
    if (p.levels >= 1 && h >= 2 && w >= 2) {
        fwd_dwt_txfm_2d_from_rows(t, LoweredRows<Rows>::next, &lowered);
        // The further levels work on the low-low band, as the multi-level
        // transform does after its first level.
        if (p.levels > 1 && !(h <= 2 && w <= 2))
            fwd_dwt_txfm_2d_levels(t.sub(0, 0, (h + 1) / 2, (w + 1) / 2), p.levels - 1);
    } else {
        for (std::size_t i = 0; i < h; ++i) LoweredRows<Rows>::next(&lowered, i, t.row(i));
        fwd_dwt_txfm_2d_levels(t, p.levels);
    }

    // 4. Row prediction over the leading w >> row_levels samples of each row.
    const LpcParams lp = blocks::lpc_params(p);
    // A fit costs its autocorrelation and residuals (n x (order + 1) each)
    // and its recursion ((order + 1)^2).
    const auto fit_work = [&](std::size_t n) { return (2 * std::uint64_t{n} + p1) * p1; };
    const std::size_t rn = blocks::row_segment(w, p);
    const bool rows_fitted = blocks::in_slices(h, blocks::slice_segments(h, fit_work(rn), stop), stop,
                                               [&](std::size_t r0, std::size_t n) {
        lpc_fit_segments(t.row(r0), n, rn, t.row_stride, 1, lp, ws.row_coefs.data() + r0 * p1, p1, ws.lpc);
    });
    if (!rows_fitted) return std::unexpected(GeneralError::interrupted());

    // 5. Column prediction over the leading h >> levels samples of each column,
    // on the rows' residuals: the columns of the row-major array sit side by
    // side and are fitted in place.
    const std::size_t cn = blocks::col_segment(h, p);
    const bool cols_fitted = blocks::in_slices(w, blocks::slice_segments(w, fit_work(cn), stop), stop,
                                               [&](std::size_t c0, std::size_t n) {
        lpc_fit_segments(t.data + c0, n, cn, 1, t.row_stride, lp, ws.col_coefs.data() + c0 * p1, p1, ws.lpc);
    });
    if (!cols_fitted || blocks::stopped(stop)) return std::unexpected(GeneralError::interrupted());

    // 6. Residual section.
    const View2D<const std::int32_t> tc = t;
    if (blocks::four_parts(p)) {
        const std::size_t hh = h / 2, wh = w / 2;
        for (auto part : {tc.sub(0, 0, hh, wh), tc.sub(0, wh, hh, w - wh), tc.sub(hh, 0, h - hh, wh),
                          tc.sub(hh, wh, h - hh, w - wh)}) {
            if (blocks::stopped(stop)) return std::unexpected(GeneralError::interrupted());
            MORVEX_TRY(append_part(part, out));
        }
    } else {
        MORVEX_TRY(append_part(tc, out));
    }
    return {};
}

// `rows(i, row)` writes row i of the block (int32 samples) into `row`.
template <class Rows>
std::expected<void, GeneralError> encode_into(std::size_t h, std::size_t w, Rows rows, const CodecParams& p,
                                              std::vector<std::uint8_t>& out, const CallStop* stop) {
    const std::size_t p1 = static_cast<std::size_t>(p.order) + 1;
    Workspace& ws = workspace();
    ws.offsets.resize(h);
    LoweredRows<Rows> lowered{rows, w, p.remove_row_means, ws.offsets.data()};
    ws.row_coefs.assign(h * p1, 0.0);
    ws.col_coefs.assign(w * p1, 0.0);

    // Header placeholders, patched once the section lengths are known.
    const std::size_t base = out.size();
    // Room for the raw size of the block: payloads rarely grow past it, so the
    // buffer is not moved while the parts are appended (a reserve of h * w / 4
    // moved it twice for typical sensor data). Pages that are never written
    // are never touched.
    out.reserve(base + blocks::kHeaderSize + h * w * sizeof(std::int32_t) + (h + w) * (p1 + 1) + 64);
    out.resize(base + blocks::kHeaderSize);

    // 1-6. Row offsets, wavelet, row and column prediction and the residual
    // section: strip by strip for the encoder's parameters, else on a
    // block-sized working array.
    if (blocks::encodes_in_strips(h, w, p)) {
        MORVEX_TRY(blocks::encode_residuals_in_strips(h, w, p, LoweredRows<Rows>::next, &lowered, out,
                                                      ws.row_coefs.data(), ws.col_coefs.data(), stop));
    } else {
        MORVEX_TRY(encode_whole(h, w, lowered, p, out, stop));
    }
    const std::size_t s_len = out.size() - base - blocks::kHeaderSize;

    // 7. Row offsets, delta-coded, as an h by 1 coded array.
    std::size_t m_len = 0;
    if (p.remove_row_means) {
        std::int32_t prev = 0;
        for (std::size_t i = 0; i < h; ++i) {
            const std::int32_t o = ws.offsets[i];
            ws.offsets[i] = static_cast<std::int32_t>(static_cast<std::uint32_t>(o) - static_cast<std::uint32_t>(prev));
            prev = o;
        }
        const std::size_t at = out.size();
        MORVEX_TRY(compress_residuals_append(View2D<const std::int32_t>::contiguous(ws.offsets.data(), h, 1), out));
        m_len = out.size() - at;
    }

    // 8. Coefficient bytes.
    const CoefGrid grid = CoefGrid::of(blocks::lpc_params(p));
    append_coef_bytes(ws.row_coefs, grid, out);
    append_coef_bytes(ws.col_coefs, grid, out);

    // 9. Header.
    constexpr std::size_t kMax = std::numeric_limits<std::uint32_t>::max();
    if (s_len > kMax || m_len > kMax || ws.row_coefs.size() > kMax || ws.col_coefs.size() > kMax)
        return std::unexpected(GeneralError::message("block payload section does not fit its 32-bit length field"));
    store_u32(&out[base], static_cast<std::uint32_t>(s_len));
    store_u32(&out[base + 4], static_cast<std::uint32_t>(m_len));
    store_u32(&out[base + 8], static_cast<std::uint32_t>(ws.row_coefs.size()));
    store_u32(&out[base + 12], static_cast<std::uint32_t>(ws.col_coefs.size()));
    return {};
}

// encode_into, `out` restored to its size before on failure.
template <class Rows>
std::expected<void, GeneralError> append_block(std::size_t h, std::size_t w, Rows rows, const CodecParams& params,
                                               std::vector<std::uint8_t>& out, const CallStop* stop) {
    const std::size_t before = out.size();
    auto r = encode_into(h, w, rows, params, out, stop);
    if (!r) out.resize(before);
    return r;
}

}  // namespace

std::expected<void, GeneralError> encode_block_append(View2D<const std::int32_t> block, const CodecParams& params,
                                                      std::vector<std::uint8_t>& out, const CallStop* stop) {
    return append_block(block.rows, block.cols, CopiedRows{block}, params, out, stop);
}

std::expected<void, GeneralError> encode_block_append(View2D<const double> block, const UniformQuantizer& quantizer,
                                                      const CodecParams& params, std::vector<std::uint8_t>& out,
                                                      const CallStop* stop) {
    return append_block(block.rows, block.cols, QuantizedRows{block, &quantizer}, params, out, stop);
}

std::expected<void, GeneralError> encode_block_append(View2D<const float> block, const UniformQuantizer& quantizer,
                                                      const CodecParams& params, std::vector<std::uint8_t>& out,
                                                      const CallStop* stop) {
    return append_block(block.rows, block.cols, QuantizedFloatRows{block, &quantizer}, params, out, stop);
}

template <NarrowSample T>
std::expected<void, GeneralError> encode_block_append(View2D<const T> block, const CodecParams& params,
                                                      std::vector<std::uint8_t>& out, const CallStop* stop) {
    return append_block(block.rows, block.cols, WidenedRows<T>{block}, params, out, stop);
}

template std::expected<void, GeneralError> encode_block_append(View2D<const std::int8_t>, const CodecParams&,
                                                               std::vector<std::uint8_t>&, const CallStop*);
template std::expected<void, GeneralError> encode_block_append(View2D<const std::uint8_t>, const CodecParams&,
                                                               std::vector<std::uint8_t>&, const CallStop*);
template std::expected<void, GeneralError> encode_block_append(View2D<const std::int16_t>, const CodecParams&,
                                                               std::vector<std::uint8_t>&, const CallStop*);
template std::expected<void, GeneralError> encode_block_append(View2D<const std::uint16_t>, const CodecParams&,
                                                               std::vector<std::uint8_t>&, const CallStop*);

std::uint64_t block_payload_bound(std::uint64_t h, std::uint64_t w, const CodecParams& params) {
    const auto part = [](std::uint64_t r, std::uint64_t c) { return 4 + coded_array_bound(r, c); };
    std::uint64_t n = blocks::kHeaderSize;
    if (blocks::four_parts(params)) {
        const std::uint64_t hh = h / 2, wh = w / 2;
        n += part(hh, wh) + part(hh, w - wh) + part(h - hh, wh) + part(h - hh, w - wh);
    } else {
        n += part(h, w);
    }
    if (params.remove_row_means) n += coded_array_bound(h, 1);
    return n + (h + w) * (params.order + 1);
}

std::expected<std::vector<std::uint8_t>, GeneralError> encode_block(View2D<const std::int32_t> block,
                                                                    const CodecParams& params) {
    std::vector<std::uint8_t> out;
    MORVEX_TRY(encode_block_append(block, params, out));
    return out;
}

}  // namespace morvex
