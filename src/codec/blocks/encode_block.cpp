// Block encoder: row offsets, multi-level wavelet, row then column
// prediction, then the residual parts, the row offsets and the coefficient
// bytes, appended as one payload.
#include <limits>
#include <vector>

#include "codec/blocks/block_common.hpp"
#include "codec/blocks/blocks.hpp"
#include "core/entropy/coded_array.hpp"
#include "core/lpctool/lpctool.hpp"
#include "core/wavelet/wavelet.hpp"

namespace morvex {
namespace {

using blocks::put_u32;

// Per-thread buffers reused from block to block, so a block costs no page
// faults for its working array.
struct Workspace {
    std::vector<std::int32_t> t;
    std::vector<double> row_coefs;
    std::vector<double> col_coefs;
    std::vector<std::int32_t> segment;
    std::vector<std::int32_t> offsets;
    std::vector<std::uint8_t> payload;  // built here, then copied out at its exact size
    LpcScratch lpc;
};

Workspace& workspace() {
    thread_local Workspace ws;
    return ws;
}

// Lowers every row by its coarse offset off = (row mean truncated) >> 4,
// subtracting 16 * off, and returns the offsets.
void remove_row_offsets(View2D<std::int32_t> t, std::vector<std::int32_t>& off) {
    off.resize(t.rows);
    const auto w = static_cast<std::int64_t>(t.cols);
    for (std::size_t i = 0; i < t.rows; ++i) {
        std::int32_t* row = t.row(i);
        std::int64_t s = 0;
        for (std::size_t j = 0; j < t.cols; ++j) s += row[j];
        const auto m32 = static_cast<std::int32_t>(s / w);  // the mean lies within int32
        off[i] = m32 >> 4;
        const std::uint32_t cut = static_cast<std::uint32_t>(m32) & ~std::uint32_t{15};
        for (std::size_t j = 0; j < t.cols; ++j)
            row[j] = static_cast<std::int32_t>(static_cast<std::uint32_t>(row[j]) - cut);
    }
}

// Appends one part: its u32 length, then its coded array.
std::expected<void, GeneralError> append_part(View2D<const std::int32_t> part, std::vector<std::uint8_t>& out) {
    const std::size_t at = out.size();
    out.resize(at + 4);
    if (auto r = compress_residuals_append(part, out); !r) return std::unexpected(GeneralError(r.error()));
    const std::size_t len = out.size() - at - 4;
    if (len > std::numeric_limits<std::uint32_t>::max())
        return std::unexpected(GeneralError::message("residual part of " + std::to_string(len) +
                                                     " bytes does not fit its 32-bit length field"));
    put_u32(&out[at], static_cast<std::uint32_t>(len));
    return {};
}

void append_coef_bytes(const std::vector<double>& coefs, const CoefGrid& grid, std::vector<std::uint8_t>& out) {
    const std::size_t at = out.size();
    out.resize(at + coefs.size());
    for (std::size_t k = 0; k < coefs.size(); ++k) out[at + k] = grid.byte_of(coefs[k]);
}

std::expected<void, GeneralError> encode_into(View2D<const std::int32_t> block, const CodecParams& p,
                                              std::vector<std::uint8_t>& out) {
    const std::size_t h = block.rows, w = block.cols;
    const std::size_t p1 = static_cast<std::size_t>(p.order) + 1;
    Workspace& ws = workspace();

    // 1. One copy into a row-major working array.
    ws.t.resize(h * w);
    const auto t = View2D<std::int32_t>::contiguous(ws.t.data(), h, w);
    copy_view(block, t);

    // 2. Row offsets.
    if (p.remove_row_means) remove_row_offsets(t, ws.offsets);

    // 3. Wavelet.
    fwd_dwt_txfm_2d_levels(t, p.levels);

    // 4. Row prediction over the leading w >> row_levels samples of each row.
    const LpcParams lp = blocks::lpc_params(p);
    ws.row_coefs.assign(h * p1, 0.0);
    ws.col_coefs.assign(w * p1, 0.0);
    const std::size_t rn = blocks::row_segment(w, p);
    if (rn != 0) {
        for (std::size_t i = 0; i < h; ++i)
            lpc_fit_inplace(std::span<std::int32_t>(t.row(i), rn), lp, &ws.row_coefs[i * p1], ws.lpc);
    }

    // 5. Column prediction over the leading h >> levels samples of each column,
    // on the rows' residuals.
    const std::size_t cn = blocks::col_segment(h, p);
    if (cn != 0) {
        ws.segment.resize(cn);
        for (std::size_t j = 0; j < w; ++j) {
            for (std::size_t i = 0; i < cn; ++i) ws.segment[i] = t(i, j);
            lpc_fit_inplace(std::span<std::int32_t>(ws.segment.data(), cn), lp, &ws.col_coefs[j * p1], ws.lpc);
            for (std::size_t i = 0; i < cn; ++i) t(i, j) = ws.segment[i];
        }
    }

    // Header placeholders, patched once the section lengths are known.
    const std::size_t base = out.size();
    out.reserve(base + blocks::kHeaderSize + (h * w >= 4 ? h * w / 4 : 0) + (h + w) * (p1 + 1) + 64);
    out.resize(base + blocks::kHeaderSize);

    // 6. Residual section.
    const View2D<const std::int32_t> tc = t;
    if (blocks::four_parts(p)) {
        const std::size_t hh = h / 2, wh = w / 2;
        for (auto part : {tc.sub(0, 0, hh, wh), tc.sub(0, wh, hh, w - wh), tc.sub(hh, 0, h - hh, wh),
                          tc.sub(hh, wh, h - hh, w - wh)}) {
            if (auto r = append_part(part, out); !r) return r;
        }
    } else {
        if (auto r = append_part(tc, out); !r) return r;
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
        if (auto r = compress_residuals_append(View2D<const std::int32_t>::contiguous(ws.offsets.data(), h, 1), out);
            !r)
            return std::unexpected(GeneralError(r.error()));
        m_len = out.size() - at;
    }

    // 8. Coefficient bytes.
    const CoefGrid grid = CoefGrid::of(lp);
    append_coef_bytes(ws.row_coefs, grid, out);
    append_coef_bytes(ws.col_coefs, grid, out);

    // 9. Header.
    constexpr std::size_t kMax = std::numeric_limits<std::uint32_t>::max();
    if (s_len > kMax || m_len > kMax || ws.row_coefs.size() > kMax || ws.col_coefs.size() > kMax)
        return std::unexpected(GeneralError::message("block payload section does not fit its 32-bit length field"));
    put_u32(&out[base], static_cast<std::uint32_t>(s_len));
    put_u32(&out[base + 4], static_cast<std::uint32_t>(m_len));
    put_u32(&out[base + 8], static_cast<std::uint32_t>(ws.row_coefs.size()));
    put_u32(&out[base + 12], static_cast<std::uint32_t>(ws.col_coefs.size()));
    return {};
}

}  // namespace

// The payload is built in a per-thread buffer that keeps its capacity (and its pages) from block to
// block, then appended to `out` in one step: a fresh record grows once, to its exact size, instead of
// doubling through a series of copies.
std::expected<void, GeneralError> encode_block_append(View2D<const std::int32_t> block, const CodecParams& params,
                                                      std::vector<std::uint8_t>& out) {
    std::vector<std::uint8_t>& payload = workspace().payload;
    payload.clear();
    if (auto r = encode_into(block, params, payload); !r) return r;
    out.reserve(out.size() + payload.size());
    out.insert(out.end(), payload.begin(), payload.end());
    return {};
}

std::expected<std::vector<std::uint8_t>, GeneralError> encode_block(View2D<const std::int32_t> block,
                                                                    const CodecParams& params) {
    std::vector<std::uint8_t> out;
    if (auto r = encode_block_append(block, params, out); !r) return std::unexpected(r.error());
    return out;
}

}  // namespace morvex
