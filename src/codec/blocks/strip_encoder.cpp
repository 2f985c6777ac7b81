// Strip encoding of a block with one wavelet level. The forward level gives
// band rows in order: lo row i (T row i) and hi row i (T row L + i). The lo
// rows go straight to their rows of the store, the strip's hi rows just
// below them (where the next strip's lo rows will go), so that a strip of G
// band indices is row-fitted as 2G lanes of one pass without a copy. Its hi
// rows are final then and go to the bottom parts' records at once; its lo
// rows (the column segments, rows below H = floor(h / 2)) stay in the store,
// adding their terms to the column lag sums. After the last strip the column
// taps come from the sums, and the store is read once more, left columns then
// right columns, for the column residuals of the top parts. T row H of an
// odd h is a lo row outside the column segments but the first record of the
// bottom parts: it is coded apart and placed first.
#include "codec/blocks/strip_encoder.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "codec/blocks/block_common.hpp"
#include "core/entropy/coded_array.hpp"
#include "core/failure.hpp"
#include "core/bytes/le.hpp"
#include "core/prediction/lpctool.hpp"
#include "core/scratch.hpp"
#include "core/try.hpp"
#include "core/wavelet/level_stream.hpp"

namespace morvex::blocks {
namespace {

struct Workspace {
    std::vector<std::int32_t> store;  // lo rows of the block, row-fitted, and a strip's hi rows below them
    std::vector<std::int32_t> stage;  // the forward level's rows
    std::vector<std::int32_t> residuals;
    std::vector<double> lags, taps, coefs;
    std::vector<std::uint8_t> bottom[2], first[2];  // bottom parts' records; T row H's (odd h)
    LpcSegmentScratch fit;
};

Workspace& workspace() {
    thread_local Workspace ws;
    return ws;
}

// Appends one residual part: its u32 length, the coded array's header of
// rows x cols, then `records` (the rows' records, in order).
std::expected<void, GeneralError> append_part(std::vector<std::uint8_t>& out, std::size_t rows, std::size_t cols,
                                              const std::vector<std::uint8_t>& first,
                                              const std::vector<std::uint8_t>& records) {
    const std::size_t at = out.size();
    out.resize(at + 4);
    append_coded_array_header(out, rows, cols);
    out.insert(out.end(), first.begin(), first.end());
    out.insert(out.end(), records.begin(), records.end());
    return finish_part(out, at);
}

}  // namespace

std::expected<void, GeneralError> finish_part(std::vector<std::uint8_t>& out, std::size_t at) {
    const std::size_t len = out.size() - at - 4;
    if (len > std::numeric_limits<std::uint32_t>::max())
        return std::unexpected(GeneralError::message("residual part of " + std::to_string(len) +
                                                     " bytes does not fit its 32-bit length field"));
    le::store_u32(&out[at], static_cast<std::uint32_t>(len));
    return {};
}

bool encodes_in_strips(std::size_t h, std::size_t w, const CodecParams& p) {
    if (h < 2 || w < 2 || !four_parts(p) || dwt_levels_applied(h, w, p.levels) != 1) return false;
    return col_segment(h, p) == h / 2;  // every lo row above T row H in the column segments
}

std::expected<void, GeneralError> encode_residuals_in_strips(std::size_t h, std::size_t w, const CodecParams& p,
                                                             RowSource source, void* ctx, std::vector<std::uint8_t>& out,
                                                             double* row_coefs, double* col_coefs,
                                                             const CallStop* stop) {
    if (!encodes_in_strips(h, w, p)) fail("encode_residuals_in_strips: parameters of the whole-block path");
    const std::size_t L = (h + 1) / 2, H = h / 2, wh = w / 2;
    const std::size_t cn = col_segment(h, p), rn = row_segment(w, p);
    const LpcParams lp = lpc_params(p);
    const std::size_t order = static_cast<std::size_t>(p.order), p1 = order + 1;
    const std::size_t K = std::min(order, cn - 1);  // cn >= 1: h >= 2
    const std::size_t m = order < cn ? order : 0;   // taps the column residuals use
    const std::size_t G = strip_bands(w);
    Workspace& ws = workspace();
    const ReleaseLarge release{ws.store};  // a huge block does not keep its store
    std::int32_t* store = grown(ws.store, (L + G) * w);
    double* tab = grown(ws.coefs, 2 * G * p1);
    double* lags = grown(ws.lags, (K + 1) * w);
    std::fill(lags, lags + (K + 1) * w, 0.0);
    for (auto* v : {&ws.bottom[0], &ws.bottom[1], &ws.first[0], &ws.first[1]}) v->clear();
    const std::size_t cols[2] = {wh, w - wh};

    ForwardLevelStream forward(h, w, source, ctx, ws.stage);
    for (std::size_t b0 = 0; b0 < L; b0 += G) {
        if (stopped(stop)) return std::unexpected(GeneralError::interrupted());
        const std::size_t g = std::min(G, L - b0);
        const std::size_t gh = b0 >= H ? 0 : std::min(g, H - b0);
        std::int32_t* strip = store + b0 * w;
        const auto lo = View2D<std::int32_t>::contiguous(strip, g, w);
        const auto hi = View2D<std::int32_t>::contiguous(strip + g * w, gh, w);
        forward.next(lo, hi);
        // Row fits of the 2G rows, their coefficients to rows b0 .. and L + b0 ...
        if (rn != 0) {
            lpc_fit_segments(strip, g + gh, rn, static_cast<std::ptrdiff_t>(w), 1, lp, tab, p1, ws.fit);
            std::memcpy(row_coefs + b0 * p1, tab, g * p1 * sizeof(double));
            std::memcpy(row_coefs + (L + b0) * p1, tab + g * p1, gh * p1 * sizeof(double));
        }
        // Lo rows below H add to the column sums (every lo row below H is in
        // the column segments: cn = H); T row H is coded apart.
        const std::size_t top = b0 >= H ? 0 : std::min(g, H - b0);
        lpc_accumulate_lags(strip, static_cast<std::ptrdiff_t>(w), b0, top, w, K, lags, w);
        for (std::size_t q = top; q < g; ++q)
            for (int s = 0; s < 2; ++s)
                MORVEX_TRY(append_row_record(ws.first[s], lo.row(q) + s * wh, cols[s], b0 + q - H));
        for (std::size_t q = 0; q < gh; ++q)
            for (int s = 0; s < 2; ++s)
                MORVEX_TRY(append_row_record(ws.bottom[s], hi.row(q) + s * wh, cols[s], L - H + b0 + q));
    }

    // Column taps, then the top parts from the store: the left columns
    // (top left), then the right ones (top right), a strip at a time.
    double* taps = grown(ws.taps, std::max<std::size_t>(order * w, 1));
    // The recursion costs (order + 1)^2 per column; columns are independent.
    const bool fitted = in_slices(w, slice_segments(w, p1 * p1, stop), stop, [&](std::size_t c, std::size_t n) {
        lpc_taps_of_lags(lags + c, w, n, cn, lp, col_coefs + c * p1, p1, taps + c, w, ws.fit);
    });
    if (!fitted) return std::unexpected(GeneralError::interrupted());
    std::int32_t* res = grown(ws.residuals, 2 * G * w);
    for (int s = 0; s < 2; ++s) {
        const std::size_t c0 = s * wh, n = cols[s];
        const std::size_t at = out.size();
        out.resize(at + 4);
        append_coded_array_header(out, H, n);
        for (std::size_t t0 = 0; t0 < H; t0 += 2 * G) {
            if (stopped(stop)) return std::unexpected(GeneralError::interrupted());
            const std::size_t count = std::min(2 * G, H - t0);
            lpc_residuals_into(store + t0 * w + c0, static_cast<std::ptrdiff_t>(w), res, static_cast<std::ptrdiff_t>(n),
                               t0, count, n, taps + c0, w, m);
            for (std::size_t q = 0; q < count; ++q)
                MORVEX_TRY(append_row_record(out, res + q * n, n, t0 + q));
        }
        MORVEX_TRY(finish_part(out, at));
    }
    for (int s = 0; s < 2; ++s)
        MORVEX_TRY(append_part(out, h - H, cols[s], ws.first[s], ws.bottom[s]));
    return {};
}

}  // namespace morvex::blocks
