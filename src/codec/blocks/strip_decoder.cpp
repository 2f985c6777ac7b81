// Strip decoding of a block. With one wavelet level a strip is G band
// indices: G lo rows of the residual array T (rows b .. b + G) and their G hi
// rows (rows L + b ..), each taken from its row records, the lo rows that
// belong to the column segments rebuilt with the rebuilt rows above them as
// their history, all 2G rows row-rebuilt as 2G lanes of one pass, then fed to
// the streamed inverse level, which hands the finished rows to the sink.
// Without a wavelet a strip is 2G consecutive rows and goes to the sink as
// soon as it is rebuilt. Strip buffer: [m history rows | lo rows | hi rows].
#include "codec/blocks/strip_decoder.hpp"

#include <algorithm>
#include <cstring>
#include <vector>

#include "codec/blocks/block_common.hpp"
#include "core/entropy/golomb_rice/row_decoder.hpp"
#include "core/entropy/row_records.hpp"
#include "core/failure.hpp"
#include "core/prediction/prediction.hpp"
#include "core/scratch.hpp"
#include "core/wavelet/level_stream.hpp"

namespace morvex::blocks {
namespace {

struct Workspace {
    std::vector<std::int32_t> strip;
    std::vector<double> coefs;
    std::vector<std::int32_t> stage;
    std::vector<std::int32_t> band;  // the low-low band of several levels
};

Workspace& workspace() {
    thread_local Workspace ws;
    return ws;
}

// Decodes `count` records of `rec` into rows dst.row(0 ..) at columns
// [c0, c0 + n), two rows at a time.
void decode_rows(RecordCursor& rec, std::size_t count, View2D<std::int32_t> dst, std::size_t c0, std::size_t n) {
    std::size_t q = 0;
    for (; q + 2 <= count; q += 2) {
        const golomb_rice::RowPayload a = rec.next_row();
        const golomb_rice::RowPayload b = rec.next_row();
        golomb_rice::decode_row_pair(a, dst.row(q) + c0, b, dst.row(q + 1) + c0, n);
    }
    if (q < count) golomb_rice::decode_row(rec.next_row(), dst.row(q) + c0, n);
}

// Consecutive rows of the residual array T from their records, starting at
// row `first`. The parts tile T with the top-left part's shape r0 by c0 (the
// encoder splits at h / 2 and w / 2, the decoder takes the parts' shapes):
// row i < r0 is the top-left and top-right records i, a later row the bottom
// records i - r0. One part alone is the whole array (r0 = h, c0 = w).
class RowStream {
public:
    RowStream(const StripBlock& b, std::size_t r0, std::size_t c0, std::size_t first)
        : w_(b.w), c0_(c0), r0_(r0), row_(first), tl_(b.parts[0]), tr_(b.parts[b.nparts == 4 ? 1 : 0]),
          bl_(b.parts[b.nparts == 4 ? 2 : 0]), br_(b.parts[b.nparts == 4 ? 3 : 0]) {
        // Walk to the records of row `first`.
        for (std::size_t i = 0; i < std::min(first, r0); ++i) {
            (void)tl_.next_row();
            if (b.nparts == 4) (void)tr_.next_row();
        }
        for (std::size_t i = r0; i < first; ++i) {
            (void)bl_.next_row();
            (void)br_.next_row();
        }
    }

    // The next dst.rows rows, in order.
    void next(View2D<std::int32_t> dst) {
        const std::size_t top = row_ >= r0_ ? 0 : std::min(dst.rows, r0_ - row_);
        decode_rows(tl_, top, dst, 0, c0_);
        if (c0_ < w_) decode_rows(tr_, top, dst, c0_, w_ - c0_);
        const std::size_t bottom = dst.rows - top;
        if (bottom > 0) {
            const View2D<std::int32_t> rest = dst.sub(top, 0, bottom, w_);
            decode_rows(bl_, bottom, rest, 0, c0_);
            decode_rows(br_, bottom, rest, c0_, w_ - c0_);
        }
        row_ += dst.rows;
    }

private:
    std::size_t w_, c0_, r0_, row_;
    RecordCursor tl_, tr_, bl_, br_;
};

// The column pass on the rows of a strip that belong to the column segments,
// with the strip buffer's history rows in front; then the last m rebuilt rows
// become the history of the next strip.
struct ColumnHistory {
    std::size_t m;      // taps of the column segments (rows of history kept)
    std::size_t held = 0;

    // rows: the strip's rows of the column segments, at buffer rows
    // [m, m + rows.rows) (rows.row(-k) is history row m - k).
    void rebuild(View2D<std::int32_t> rows, View2D<const double> col_coefs, std::uint64_t order) {
        if (m == 0 || rows.rows == 0) return;
        const std::size_t w = rows.cols;
        View2D<std::int32_t> with_history(rows.data - static_cast<std::ptrdiff_t>(held) * rows.row_stride,
                                          held + rows.rows, w, rows.row_stride, 1);
        reconstruct_column_strip(with_history, col_coefs, order);
        // Row by row, the view's columns only (it may be the right part of
        // the rows); every row moves up, so increasing order is safe.
        const std::size_t keep = std::min(m, held + rows.rows);
        for (std::size_t k = 0; k < keep; ++k)
            std::memmove(rows.data - static_cast<std::ptrdiff_t>(keep - k) * rows.row_stride,
                         with_history.row(held + rows.rows - keep + k), w * sizeof(std::int32_t));
        held = keep;
    }
};

// The coefficient rows of a strip's rows into one table: `lo` rows from
// row_coefs row b0 on, then `hi` rows from row L + b0 on.
View2D<const double> strip_coefs(const StripBlock& b, double* tab, std::size_t b0, std::size_t lo, std::size_t hi,
                                 std::size_t L) {
    const std::size_t p1 = b.row_coefs.cols;
    for (std::size_t q = 0; q < lo; ++q) std::memcpy(tab + q * p1, b.row_coefs.row(b0 + q), p1 * sizeof(double));
    for (std::size_t q = 0; q < hi; ++q)
        std::memcpy(tab + (lo + q) * p1, b.row_coefs.row(L + b0 + q), p1 * sizeof(double));
    return View2D<const double>::contiguous(tab, lo + hi, p1);
}

// The strip of band indices [b0, b0 + g) in the strip buffer: its g lo rows
// after the m history rows, then its gh hi rows (none from band H on).
struct BandStrip {
    std::size_t g, gh;
    View2D<std::int32_t> lo, hi;
};

BandStrip band_strip(std::int32_t* strip, std::size_t m, std::size_t w, std::size_t b0, std::size_t G, std::size_t L,
                     std::size_t H) {
    const std::size_t g = std::min(G, L - b0);
    const std::size_t gh = b0 >= H ? 0 : std::min(g, H - b0);
    return {g, gh, View2D<std::int32_t>::contiguous(strip + m * w, g, w),
            View2D<std::int32_t>::contiguous(strip + (m + g) * w, gh, w)};
}

// One wavelet level.
bool decode_one_level(const StripBlock& b, RowSink sink, void* ctx) {
    const CodecParams& p = *b.params;
    const std::size_t h = b.h, w = b.w, L = (h + 1) / 2, H = h / 2;
    const std::size_t cn = col_segment(h, p), rn = row_segment(w, p);
    const std::size_t m = static_cast<std::size_t>(p.order), p1 = m + 1;
    if (b.row_coefs.cols != p1 || b.row_coefs.col_stride != 1) fail("decode_in_strips: coefficient rows of order + 1");
    const std::size_t G = strip_bands(w);
    Workspace& ws = workspace();
    std::int32_t* strip = grown(ws.strip, (m + 2 * G) * w);
    double* tab = grown(ws.coefs, 2 * G * p1);

    RowStream lo_rows(b, b.r0, b.c0, 0), hi_rows(b, b.r0, b.c0, L);
    ColumnHistory history{m};
    InverseLevelStream inverse(h, w, sink, ctx, ws.stage);
    for (std::size_t b0 = 0; b0 < L; b0 += G) {
        if (stopped(b.stop)) return false;
        const auto [g, gh, lo, hi] = band_strip(strip, m, w, b0, G, L, H);
        lo_rows.next(lo);
        hi_rows.next(hi);
        if (b0 < cn) history.rebuild(lo.sub(0, 0, std::min(g, cn - b0), w), b.col_coefs, p.order);
        reconstruct_row_strip(View2D<std::int32_t>::contiguous(lo.data, g + gh, w), rn,
                              strip_coefs(b, tab, b0, g, gh, L), p.order);
        inverse.push(lo, hi);
    }
    inverse.finish();
    return true;
}

// Two or more levels, the parts split at h / 2 and w / 2. The deeper levels
// work on the first level's low-low band LL (lo rows 0 .. L, columns
// 0 .. Lw = ceil(w / 2)), which must be whole first: the lo rows' left
// parts are decoded into a buffer of L x Lw, column- and row-rebuilt there
// (the row segments end within LL, rn <= Lw), and the deeper levels are
// inverted on it. Then the first level streams as with one level: each lo
// row is its LL row and its right part, decoded from the top-right (or for
// T row H, bottom-right) record and column-rebuilt on those columns only;
// the hi rows as before. Every record is decoded once (for an odd w, the
// first sample of each top-right record twice).
bool decode_levels(const StripBlock& b, RowSink sink, void* ctx) {
    const CodecParams& p = *b.params;
    const std::size_t h = b.h, w = b.w, L = (h + 1) / 2, H = h / 2, Lw = (w + 1) / 2;
    const std::size_t r0 = b.r0, c0 = b.c0;  // H and w / 2
    const std::size_t cn = col_segment(h, p), rn = row_segment(w, p);
    const std::size_t m = static_cast<std::size_t>(p.order), p1 = m + 1;
    if (b.row_coefs.cols != p1 || b.row_coefs.col_stride != 1) fail("decode_in_strips: coefficient rows of order + 1");
    Workspace& ws = workspace();
    const ReleaseLarge release{ws.band};

    // The low-low band.
    const auto ll = View2D<std::int32_t>::contiguous(grown(ws.band, L * Lw), L, Lw);
    {
        RecordCursor tl(b.parts[0]), tr(b.parts[1]), bl(b.parts[2]), br(b.parts[3]);
        decode_rows(tl, r0, ll, 0, c0);
        decode_rows(tr, r0, ll, c0, Lw - c0);  // the first sample of each record for an odd w
        const View2D<std::int32_t> last = ll.sub(r0, 0, L - r0, Lw);  // T row H of an odd h
        decode_rows(bl, L - r0, last, 0, c0);
        decode_rows(br, L - r0, last, c0, Lw - c0);
    }
    // Its column and row passes, in slices of segments when the call can be
    // stopped (each segment is independent of the others in its pass).
    const std::size_t lc = std::min(cn, L);
    const bool rebuilt =
        in_slices(Lw, slice_segments(Lw, lc * p.order, b.stop), b.stop,
                  [&](std::size_t c, std::size_t n) {
                      reconstruct_column_strip(ll.sub(0, c, lc, n), b.col_coefs.sub(c, 0, n, p1), p.order);
                  }) &&
        in_slices(L, slice_segments(L, rn * p.order, b.stop), b.stop, [&](std::size_t r, std::size_t n) {
            reconstruct_row_strip(ll.sub(r, 0, n, Lw), rn, b.row_coefs.sub(r, 0, n, p1), p.order);
        });
    if (!rebuilt || stopped(b.stop)) return false;
    inv_dwt_txfm_2d_levels(ll, p.levels - 1);

    // The first level, in strips.
    const std::size_t G = strip_bands(w);
    std::int32_t* strip = grown(ws.strip, (m + 2 * G) * w);
    double* tab = grown(ws.coefs, 2 * G * p1);
    RecordCursor right_top(b.parts[1]), right_bottom(b.parts[3]);
    RowStream hi_rows(b, r0, c0, L);
    ColumnHistory history{m};
    const View2D<const double> right_coefs = b.col_coefs.sub(Lw, 0, w - Lw, b.col_coefs.cols);
    InverseLevelStream inverse(h, w, sink, ctx, ws.stage);
    for (std::size_t b0 = 0; b0 < L; b0 += G) {
        if (stopped(b.stop)) return false;
        const auto [g, gh, lo, hi] = band_strip(strip, m, w, b0, G, L, H);
        const std::size_t top = b0 >= r0 ? 0 : std::min(g, r0 - b0);
        decode_rows(right_top, top, lo, c0, w - c0);
        decode_rows(right_bottom, g - top, lo.sub(top, 0, g - top, w), c0, w - c0);
        for (std::size_t q = 0; q < g; ++q) std::memcpy(lo.row(q), ll.row(b0 + q), Lw * sizeof(std::int32_t));
        hi_rows.next(hi);
        if (b0 < cn) history.rebuild(lo.sub(0, Lw, std::min(g, cn - b0), w - Lw), right_coefs, p.order);
        reconstruct_row_strip(hi, rn, strip_coefs(b, tab, b0, 0, gh, L), p.order);
        inverse.push(lo, hi);
    }
    inverse.finish();
    return true;
}

// No wavelet: strips of consecutive rows straight to the sink.
bool decode_plain(const StripBlock& b, RowSink sink, void* ctx) {
    const CodecParams& p = *b.params;
    const std::size_t h = b.h, w = b.w;
    const std::size_t cn = col_segment(h, p), rn = row_segment(w, p);
    const std::size_t m = static_cast<std::size_t>(p.order);
    const std::size_t G = 2 * strip_bands(w);
    Workspace& ws = workspace();
    std::int32_t* strip = grown(ws.strip, (m + G) * w);
    RowStream stream(b, b.r0, b.c0, 0);
    ColumnHistory history{m};
    for (std::size_t r0 = 0; r0 < h; r0 += G) {
        if (stopped(b.stop)) return false;
        const std::size_t n = std::min(G, h - r0);
        const auto rows = View2D<std::int32_t>::contiguous(strip + m * w, n, w);
        stream.next(rows);
        if (r0 < cn) history.rebuild(rows.sub(0, 0, std::min(n, cn - r0), w), b.col_coefs, p.order);
        reconstruct_row_strip(rows, rn, b.row_coefs.sub(r0, 0, n, b.row_coefs.cols), p.order);
        for (std::size_t q = 0; q < n; ++q) sink(ctx, r0 + q, rows.row(q));
    }
    return true;
}

}  // namespace

bool decodes_in_strips(const StripBlock& b) {
    const CodecParams& p = *b.params;
    const std::size_t h = b.h, w = b.w;
    if (h == 0 || w == 0) return false;
    if (p.levels == 0) return true;
    if (h < 2 || w < 2 || col_segment(h, p) > (h + 1) / 2) return false;
    const std::uint64_t levels = dwt_levels_applied(h, w, p.levels);
    if (levels == 1) return true;
    // More levels: the low-low band is rebuilt whole, from parts split as
    // the encoder splits them, with row segments that end within it.
    return b.nparts == 4 && b.r0 == h / 2 && b.c0 == w / 2 && row_segment(w, p) <= (w + 1) / 2;
}

bool decode_in_strips(const StripBlock& b, RowSink sink, void* ctx) {
    if (!decodes_in_strips(b)) fail("decode_in_strips: parameters of the whole-block path");
    if (b.params->levels == 0) return decode_plain(b, sink, ctx);
    if (dwt_levels_applied(b.h, b.w, b.params->levels) == 1) return decode_one_level(b, sink, ctx);
    return decode_levels(b, sink, ctx);
}

}  // namespace morvex::blocks
