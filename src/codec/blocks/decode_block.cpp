// Block decoder. Every check of the payload runs before any sample is
// decoded: the header and section bounds, the framing of each residual part
// (decoding a coded array can fail only on its framing, so a scan finds every
// error the decoder would, in the same order), the assembled residual size
// and tiling, the row-offset section and the coefficient lengths. Only then
// are the parts decoded into a per-thread working array and rebuilt there;
// the last inverse wavelet level writes the finished rows, offsets added
// (and dequantized for a uniform stream), straight into the output. An int32
// block above 2^22 samples is rebuilt in place in the output instead, so a
// huge block never needs a second block-sized array.
#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <type_traits>
#include <vector>

#include "codec/blocks/block_common.hpp"
#include "codec/blocks/blocks.hpp"
#include "codec/blocks/row_offsets.hpp"
#include "codec/blocks/strip_decoder.hpp"
#include "core/bytes/cursor.hpp"
#include "core/entropy/coded_array.hpp"
#include "core/prediction/lpctool.hpp"
#include "core/prediction/prediction.hpp"
#include "core/simd/intrinsics.hpp"
#include "core/try.hpp"
#include "core/wavelet/wavelet.hpp"

namespace morvex {
namespace {

struct Part {
    std::span<const std::uint8_t> bytes;
    CodedArrayShape shape;
};

struct Workspace {
    std::vector<std::int32_t> t;  // the residual array, rebuilt in place
    std::vector<double> row_coefs;
    std::vector<double> col_coefs;
    std::vector<std::int32_t> offsets;
};

Workspace& workspace() {
    thread_local Workspace ws;
    return ws;
}

std::string u(std::uint64_t v) { return std::to_string(v); }

// Reads the residual section part after part, validating each coded array.
std::expected<void, GeneralError> read_parts(std::span<const std::uint8_t> section, std::size_t count, Part* parts) {
    ByteCursor c(section);
    for (std::size_t k = 0; k < count; ++k) {
        const auto bytes = c.try_u32_prefixed();
        if (!bytes) return std::unexpected(GeneralError::io_eof());
        parts[k].bytes = *bytes;
        MORVEX_TRY_ASSIGN(parts[k].shape, scan_coded_array(parts[k].bytes));
    }
    return {};
}

// Coefficient bytes to grid values (level min(b, Q)), `p1` per segment.
std::expected<void, GeneralError> read_coefs(std::span<const std::uint8_t> bytes, std::size_t segments,
                                            std::uint64_t p1, const CoefGrid& grid, const char* what,
                                            const char* dim, std::vector<double>& out) {
    if (bytes.size() != segments * p1)
        return std::unexpected(GeneralError::message(std::string(what) + " decoded length " + u(bytes.size()) +
                                                     " != " + dim + "(" + u(segments) + ") * (order+1)(" + u(p1) +
                                                     ")"));
    std::array<double, 256> table;
    for (std::uint32_t b = 0; b < 256; ++b) table[b] = grid.value(std::min(b, grid.q));
    out.resize(bytes.size());
    for (std::size_t k = 0; k < bytes.size(); ++k) out[k] = table[bytes[k]];
    return {};
}


// Adds the row offsets to finished rows and hands them to the output.
template <class Out>
struct FinishedRows {
    const std::vector<std::int32_t>* offsets;
    Out* out;
    std::size_t w;
    static void next(void* ctx, std::size_t r, std::int32_t* row) {
        auto* self = static_cast<FinishedRows*>(ctx);
        if (r < self->offsets->size()) blocks::add_offset(row, self->w, (*self->offsets)[r]);
        self->out->store(r, row);
    }
};

// An output block at least this large is written with non-temporal stores:
// it is far larger than a core's share of the cache and is not read again
// while the decoder runs, so its lines need not be read in first nor push
// the working array out of the cache.
constexpr std::size_t kStreamedOutputBytes = std::size_t{1} << 20;

// dst[0, n) = src[0, n), the aligned middle with non-temporal stores.
// REQUIRES: a fence (finish_streamed_rows) before another thread reads dst.
void stream_row(std::int32_t* dst, const std::int32_t* src, std::size_t n) {
#if MORVEX_SIMD_X86
    std::size_t j = 0;
    for (; j < n && (reinterpret_cast<std::uintptr_t>(dst + j) & 15) != 0; ++j) dst[j] = src[j];
    for (; j + 4 <= n; j += 4)
        _mm_stream_si128(reinterpret_cast<__m128i*>(dst + j), _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + j)));
    for (; j < n; ++j) dst[j] = src[j];
#else
    std::memcpy(dst, src, n * sizeof(std::int32_t));
#endif
}

// Orders the non-temporal stores before whatever the thread does next (the
// pool publishes the finished block with ordinary release operations, which
// do not order them).
void finish_streamed_rows() {
#if MORVEX_SIMD_X86
    _mm_sfence();
#endif
}

// Output rows of an int32 block, and of a float64 block (dequantized).
struct IntOut {
    View2D<std::int32_t> v;
    bool streamed = v.rows * v.cols * sizeof(std::int32_t) >= kStreamedOutputBytes && v.col_stride == 1;
    void store(std::size_t r, const std::int32_t* row) const {
        if (streamed) {
            stream_row(v.row(r), row, v.cols);
        } else {
            std::memcpy(v.row(r), row, v.cols * sizeof(std::int32_t));
        }
    }
    void finish() const {
        if (streamed) finish_streamed_rows();
    }
};

struct DoubleOut {
    View2D<double> v;
    const UniformQuantizer* quantizer;
    void store(std::size_t r, const std::int32_t* row) const { quantizer->dequantize_row(row, v.row(r), v.cols); }
    void finish() const {}
};

// Output rows of a float32 block: dequantized as float64 in pieces, then
// rounded; the first finite value that float32 cannot hold is kept.
struct FloatOut {
    View2D<float> v;
    const UniformQuantizer* quantizer;
    std::size_t bad_at = SIZE_MAX;
    double bad = 0;
    void store(std::size_t r, const std::int32_t* row) {
        constexpr std::size_t kPiece = 256;
        double wide[kPiece];
        float* dst = v.row(r);
        for (std::size_t j0 = 0; j0 < v.cols; j0 += kPiece) {
            const std::size_t n = std::min(kPiece, v.cols - j0);
            quantizer->dequantize_row(row + j0, wide, n);
            bool over = false;
            for (std::size_t j = 0; j < n; ++j) {
                dst[j0 + j] = static_cast<float>(wide[j]);
                over |= std::fabs(wide[j]) > static_cast<double>(std::numeric_limits<float>::max());
            }
            if (over && bad_at == SIZE_MAX) {
                for (std::size_t j = 0; j < n; ++j) {
                    if (std::fabs(wide[j]) > static_cast<double>(std::numeric_limits<float>::max()) &&
                        !std::isfinite(dst[j0 + j])) {
                        bad_at = r * v.cols + j0 + j;
                        bad = wide[j];
                        break;
                    }
                }
            }
        }
    }
    void finish() const {}
};

// Output rows of a narrow integer block: narrowed as they are written; the
// first value (in the block's row-major order) outside T's range is kept for
// the error after the block.
template <class T>
struct NarrowOut {
    static constexpr std::int32_t kLo = std::numeric_limits<T>::min(), kHi = std::numeric_limits<T>::max();
    View2D<T> v;
    std::size_t bad_at = SIZE_MAX;  // r * cols + j of that value
    std::int32_t bad = 0;
    void store(std::size_t r, const std::int32_t* row) {
        if (!narrow_row(row, v.row(r), v.cols)) return;
        for (std::size_t j = 0; j < v.cols; ++j) {
            if ((row[j] < kLo || row[j] > kHi) && r * v.cols + j < bad_at) {
                bad_at = r * v.cols + j;
                bad = row[j];
                break;
            }
        }
    }
    void finish() const {}
    // dst[0, n) = src[0, n) as T; true when a value falls outside T. The two
    // never overlap, which the compiler is told, so that it vectorises.
    static bool narrow_row(const std::int32_t* __restrict src, T* __restrict dst, std::size_t n) {
        std::int32_t lo = kLo, hi = kHi;
        for (std::size_t j = 0; j < n; ++j) {
            const std::int32_t x = src[j];
            lo = x < lo ? x : lo;
            hi = x > hi ? x : hi;
            dst[j] = static_cast<T>(x);
        }
        return lo < kLo || hi > kHi;
    }
};

template <class T>
constexpr const char* narrow_name() {
    if constexpr (std::is_same_v<T, std::int8_t>) return "int8";
    else if constexpr (std::is_same_v<T, std::uint8_t>) return "uint8";
    else if constexpr (std::is_same_v<T, std::int16_t>) return "int16";
    else return "uint16";
}

// The column pass and then the row pass of the block's prediction, in slices
// of segments when the call can be stopped (block_common.hpp): columns are
// rebuilt a slice of them at a time (no row coefficients in that call), then
// rows (no column coefficients); each segment is independent of the others
// in its pass, so the result is the one of the whole passes. False once
// stopped.
bool reconstruct_in_slices(View2D<std::int32_t> t, const LpcParams& lp, View2D<const double> rc,
                           View2D<const double> cc, const CallStop* stop) {
    const std::size_t h = t.rows, w = t.cols;
    const std::uint64_t taps = lp.order;
    const std::size_t col_step = blocks::slice_segments(w, (h >> (lp.levels % 64)) * taps, stop);
    const std::size_t row_step = blocks::slice_segments(h, (w >> (lp.row_levels % 64)) * taps, stop);
    if (col_step == w && row_step == h) {
        if (blocks::stopped(stop)) return false;
        reconstruct_predictions_inplace(t, lp, rc, cc);
        return true;
    }
    const View2D<const double> no_row_coefs(rc.data, h, 0, rc.row_stride, rc.col_stride);
    const View2D<const double> no_col_coefs(cc.data, w, 0, cc.row_stride, cc.col_stride);
    return blocks::in_slices(w, col_step, stop, [&](std::size_t c0, std::size_t n) {
               reconstruct_predictions_inplace(t.sub(0, c0, h, n), lp, no_row_coefs, cc.sub(c0, 0, n, cc.cols));
           }) &&
           blocks::in_slices(h, row_step, stop, [&](std::size_t r0, std::size_t n) {
               reconstruct_predictions_inplace(t.sub(r0, 0, n, w), lp, rc.sub(r0, 0, n, rc.cols), no_col_coefs);
           });
}

// What a block's payload holds, every check made: the residual parts (still
// coded) and where they meet, with the row offsets and both coefficient sets
// decoded into the thread's workspace.
struct ParsedBlock {
    std::size_t nparts = 1;
    Part parts[4];
    std::size_t r0 = 0, c0 = 0;  // the rows and columns of part 0
    LpcParams lp;
    View2D<const double> row_coefs;
    View2D<const double> col_coefs;
};

// The payload of an h x w block: header and section bounds, the framing of
// each residual part, their assembled shape and tiling, the row offsets and
// the coefficients, in that order (the order of the encoder's sections), so
// that a damaged payload always gives the same error.
std::expected<ParsedBlock, GeneralError> parse_payload(std::span<const std::uint8_t> payload, const CodecParams& p,
                                                       std::size_t h, std::size_t w, Workspace& ws) {
    // 1-2. Header and section bounds (64-bit sums of 32-bit lengths cannot wrap).
    ByteCursor c(payload);
    if (!c.has(blocks::kHeaderSize)) return std::unexpected(GeneralError::message("Encoded block too small"));
    const std::uint64_t lengths[4] = {c.u32(), c.u32(), c.u32(), c.u32()};  // S, M, R, C
    const std::uint64_t M = lengths[1];
    static constexpr const char* kSections[4] = {"residual", "row-offset", "row_coefs", "col_coefs"};
    std::span<const std::uint8_t> sections[4];
    for (int k = 0; k < 4; ++k) {
        const auto section = c.try_take(lengths[k]);
        if (!section)
            return std::unexpected(GeneralError::message(
                std::string("Encoded block truncated: the ") + kSections[k] + " section ends at byte " +
                u(c.offset() + lengths[k]) + " of a payload of " + u(payload.size()) + " bytes"));
        sections[k] = *section;
    }
    const auto [residuals, row_offsets, row_bytes, col_bytes] = sections;

    // 3. Residual parts, framing only.
    ParsedBlock b;
    b.nparts = blocks::four_parts(p) ? 4 : 1;
    MORVEX_TRY(read_parts(residuals, b.nparts, b.parts));

    // 4-5. The assembled shape must hold exactly h * w samples...
    const CodedArrayShape& a0 = b.parts[0].shape;
    const std::uint64_t rows = b.nparts == 4 ? a0.rows + b.parts[2].shape.rows : a0.rows;
    const std::uint64_t cols = b.nparts == 4 ? a0.cols + b.parts[1].shape.cols : a0.cols;
    if (rows * cols != static_cast<std::uint64_t>(h) * w)
        return std::unexpected(GeneralError::message("residuals carry " + u(rows * cols) + " samples, expected " +
                                                     u(h) + "\u00d7" + u(w) + " = " + u(static_cast<std::uint64_t>(h) * w)));
    // ...in h rows and w columns, with parts that tile that rectangle.
    if (rows != h || cols != w)
        return std::unexpected(GeneralError::message("residuals have shape " + u(rows) + "\u00d7" + u(cols) +
                                                     ", expected " + u(h) + "\u00d7" + u(w)));
    if (b.nparts == 4) {
        const auto &a1 = b.parts[1].shape, &a2 = b.parts[2].shape, &a3 = b.parts[3].shape;
        if (a1.rows != a0.rows || a2.cols != a0.cols || a3.rows != a2.rows || a3.cols != a1.cols)
            return std::unexpected(GeneralError::message(
                "residual parts do not tile the block: " + u(a0.rows) + "\u00d7" + u(a0.cols) + ", " + u(a1.rows) +
                "\u00d7" + u(a1.cols) + ", " + u(a2.rows) + "\u00d7" + u(a2.cols) + ", " + u(a3.rows) + "\u00d7" +
                u(a3.cols)));
    }
    b.r0 = static_cast<std::size_t>(a0.rows);
    b.c0 = static_cast<std::size_t>(a0.cols);

    // 6. Row offsets: only the first h samples of the section are ever used.
    ws.offsets.clear();
    if (p.remove_row_means && M > 0) {
        MORVEX_TRY_ASSIGN(const CodedArrayShape shape, scan_coded_array(row_offsets));
        const std::uint64_t total = static_cast<std::uint64_t>(shape.rows) * static_cast<std::uint64_t>(shape.cols);
        ws.offsets.resize(static_cast<std::size_t>(std::min<std::uint64_t>(total, h)));
        decode_coded_array_prefix(row_offsets, ws.offsets);
        std::uint32_t run = 0;
        for (auto& o : ws.offsets) {
            run += static_cast<std::uint32_t>(o);
            o = static_cast<std::int32_t>(run);
        }
    }

    // 7-9. Coefficients.
    b.lp = blocks::lpc_params(p);
    const CoefGrid grid = CoefGrid::of(b.lp);
    const std::uint64_t p1 = p.order + 1;
    MORVEX_TRY(read_coefs(row_bytes, h, p1, grid, "row_coefs", "rows", ws.row_coefs));
    MORVEX_TRY(read_coefs(col_bytes, w, p1, grid, "col_coefs", "cols", ws.col_coefs));
    const std::size_t p1s = static_cast<std::size_t>(p1);
    b.row_coefs = View2D<const double>::contiguous(ws.row_coefs.data(), h, p1s);
    b.col_coefs = View2D<const double>::contiguous(ws.col_coefs.data(), w, p1s);
    return b;
}

// Steps 10-11 on a block-sized working array, for the parameters the strip
// decoder does not take: the parts decoded into their rectangles, then
// column prediction, row prediction and the wavelet undone, all but the
// first level in place and that level streamed into the output with the
// offsets added (16 * off, wrapping) as the rows come out. A block too large
// to keep a working array for (int32 output only) is rebuilt in place in the
// output instead, so its decode needs no second copy of it.
template <class Out>
std::expected<void, GeneralError> decode_whole(const ParsedBlock& b, const CodecParams& p, std::size_t h,
                                               std::size_t w, Out& sink, FinishedRows<Out>& finished, Workspace& ws,
                                               const CallStop* stop) {
    const bool in_place = std::is_same_v<Out, IntOut> && h * w > blocks::kKeptSamples;
    View2D<std::int32_t> out;
    if constexpr (std::is_same_v<Out, IntOut>) {
        if (in_place) out = sink.v;
    }
    if (!in_place) {
        ws.t.resize(h * w);
        out = View2D<std::int32_t>::contiguous(ws.t.data(), h, w);
    }
    if (b.nparts == 4) {
        const View2D<std::int32_t> rects[4] = {out.sub(0, 0, b.r0, b.c0), out.sub(0, b.c0, b.r0, w - b.c0),
                                               out.sub(b.r0, 0, h - b.r0, b.c0),
                                               out.sub(b.r0, b.c0, h - b.r0, w - b.c0)};
        for (std::size_t k = 0; k < 4; ++k) {
            if (blocks::stopped(stop)) return std::unexpected(GeneralError::interrupted());
            decode_coded_array_into(b.parts[k].bytes, rects[k]);
        }
    } else {
        decode_coded_array_into(b.parts[0].bytes, out);
    }

    if (!reconstruct_in_slices(out, b.lp, b.row_coefs, b.col_coefs, stop) || blocks::stopped(stop))
        return std::unexpected(GeneralError::interrupted());
    if (in_place) {
        inv_dwt_txfm_2d_levels(out, p.levels);
        for (std::size_t r = 0; r < ws.offsets.size() && r < h; ++r) blocks::add_offset(out.row(r), w, ws.offsets[r]);
    } else if (p.levels >= 1 && h >= 2 && w >= 2) {
        // The multi-level inverse: the levels below on the low-low band, when
        // the shape has them, then the first level.
        if (p.levels >= 2 && (h >= 3 || w >= 3))
            inv_dwt_txfm_2d_levels(out.sub(0, 0, (h + 1) / 2, (w + 1) / 2), p.levels - 1);
        inv_dwt_txfm_2d_to_rows(out, FinishedRows<Out>::next, &finished);
    } else {
        inv_dwt_txfm_2d_levels(out, p.levels);
        for (std::size_t r = 0; r < h; ++r) FinishedRows<Out>::next(&finished, r, out.row(r));
    }
    if (!in_place) sink.finish();
    return {};
}

// The decoder for any output: `out.store(r, row)` receives row r of the
// block (w int32 samples, offsets added). The payload is parsed and checked
// whole, then the block is rebuilt: strip by strip for the encoder's
// parameters, straight into the output, else on a working array.
template <class Out>
std::expected<void, GeneralError> decode_rows(std::span<const std::uint8_t> payload, const CodecParams& p,
                                              std::size_t h, std::size_t w, Out& sink, const CallStop* stop) {
    Workspace& ws = workspace();
    const blocks::ReleaseLarge release{ws.t};
    MORVEX_TRY_ASSIGN(const ParsedBlock parsed, parse_payload(payload, p, h, w, ws));
    FinishedRows<Out> finished{&ws.offsets, &sink, w};

    blocks::StripBlock b;
    b.h = h;
    b.w = w;
    b.params = &p;
    b.nparts = parsed.nparts;
    b.r0 = parsed.r0;
    b.c0 = parsed.c0;
    for (std::size_t k = 0; k < parsed.nparts; ++k) b.parts[k] = parsed.parts[k].bytes;
    b.row_coefs = parsed.row_coefs;
    b.col_coefs = parsed.col_coefs;
    b.stop = stop;
    if (!blocks::decodes_in_strips(b)) return decode_whole(parsed, p, h, w, sink, finished, ws, stop);
    if (!blocks::decode_in_strips(b, FinishedRows<Out>::next, &finished))
        return std::unexpected(GeneralError::interrupted());
    sink.finish();
    return {};
}

}  // namespace

std::expected<void, GeneralError> decode_block_into(std::span<const std::uint8_t> payload, const CodecParams& p,
                                                    View2D<std::int32_t> out, const CallStop* stop) {
    IntOut sink{out};
    return decode_rows(payload, p, out.rows, out.cols, sink, stop);
}

std::expected<void, GeneralError> decode_block_into(std::span<const std::uint8_t> payload, const CodecParams& p,
                                                    const UniformQuantizer& quantizer, View2D<double> out,
                                                    const CallStop* stop) {
    DoubleOut sink{out, &quantizer};
    return decode_rows(payload, p, out.rows, out.cols, sink, stop);
}

std::expected<void, GeneralError> decode_block_into(std::span<const std::uint8_t> payload, const CodecParams& p,
                                                    const UniformQuantizer& quantizer, View2D<float> out,
                                                    const CallStop* stop) {
    FloatOut sink{out, &quantizer};
    MORVEX_TRY(decode_rows(payload, p, out.rows, out.cols, sink, stop));
    if (sink.bad_at != SIZE_MAX) {
        char buf[64];
        const auto r = std::to_chars(buf, buf + sizeof buf, sink.bad);
        return std::unexpected(GeneralError::message("corrupt stream: decoded value " + std::string(buf, r.ptr) +
                                                     " does not fit float32"));
    }
    return {};
}

template <NarrowSample T>
std::expected<void, GeneralError> decode_block_into(std::span<const std::uint8_t> payload, const CodecParams& p,
                                                    View2D<T> out, const CallStop* stop) {
    NarrowOut<T> sink{out};
    MORVEX_TRY(decode_rows(payload, p, out.rows, out.cols, sink, stop));
    if (sink.bad_at != SIZE_MAX)
        return std::unexpected(GeneralError::message("corrupt stream: decoded value " + std::to_string(sink.bad) +
                                                     " does not fit " + narrow_name<T>()));
    return {};
}

template std::expected<void, GeneralError> decode_block_into(std::span<const std::uint8_t>, const CodecParams&,
                                                             View2D<std::int8_t>, const CallStop*);
template std::expected<void, GeneralError> decode_block_into(std::span<const std::uint8_t>, const CodecParams&,
                                                             View2D<std::uint8_t>, const CallStop*);
template std::expected<void, GeneralError> decode_block_into(std::span<const std::uint8_t>, const CodecParams&,
                                                             View2D<std::int16_t>, const CallStop*);
template std::expected<void, GeneralError> decode_block_into(std::span<const std::uint8_t>, const CodecParams&,
                                                             View2D<std::uint16_t>, const CallStop*);

std::expected<DecodedBlock, GeneralError> decode_block(std::uint64_t index, std::span<const std::uint8_t> payload,
                                                       std::size_t h, std::size_t w, const CodecParams& params) {
    DecodedBlock d{index, Array2D<std::int32_t>(h, w)};
    MORVEX_TRY(decode_block_into(payload, params, d.block.view()));
    return d;
}

}  // namespace morvex
