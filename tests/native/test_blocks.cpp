// The block payload: encode_block against a plain reference built from the core stages, decode_block
// on every payload check in its order (with payloads crafted part by part), and round trips over
// shapes, strides and parameter combinations that the encoder of this system never writes.
#include <climits>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "check.hpp"
#include "child_process.hpp"
#include "codec/blocks/blocks.hpp"
#include "core/entropy/coded_array.hpp"
#include "core/prediction/lpctool.hpp"
#include "core/wavelet/wavelet.hpp"

using namespace morvex;

namespace {

using Bytes = std::vector<std::uint8_t>;
using Rows = std::vector<std::vector<std::int32_t>>;

CodecParams params(std::uint64_t levels, std::uint64_t order, bool remove_row_means = true) {
    CodecParams p;
    p.levels = p.row_levels = levels;
    p.order = order;
    p.remove_row_means = remove_row_means;
    return p;
}

Array2D<std::int32_t> make(const Rows& rows) {
    Array2D<std::int32_t> a(rows.size(), rows[0].size());
    for (std::size_t i = 0; i < a.rows(); ++i)
        for (std::size_t j = 0; j < a.cols(); ++j) a(i, j) = rows[i][j];
    return a;
}

Rows rows_of(View2D<const std::int32_t> v) {
    Rows r(v.rows, std::vector<std::int32_t>(v.cols));
    for (std::size_t i = 0; i < v.rows; ++i)
        for (std::size_t j = 0; j < v.cols; ++j) r[i][j] = v(i, j);
    return r;
}
Rows rows_of(const Array2D<std::int32_t>& a) { return rows_of(a.view()); }

void put32(Bytes& b, std::size_t at, std::uint32_t v) {
    for (int k = 0; k < 4; ++k) b[at + k] = static_cast<std::uint8_t>(v >> (8 * k));
}
std::uint32_t get32(const Bytes& b, std::size_t at) {
    return std::uint32_t{b[at]} | std::uint32_t{b[at + 1]} << 8 | std::uint32_t{b[at + 2]} << 16 |
           std::uint32_t{b[at + 3]} << 24;
}
void append32(Bytes& b, std::uint32_t v) {
    b.resize(b.size() + 4);
    put32(b, b.size() - 4, v);
}
void append(Bytes& b, const Bytes& more) { b.insert(b.end(), more.begin(), more.end()); }

Bytes enc(View2D<const std::int32_t> block, const CodecParams& p) {
    auto r = encode_block(block, p);
    if (!r) {
        ::morvex::testing::record_failure(__FILE__, __LINE__, "encode_block: " + r.error().display());
        throw ::morvex::testing::Abort{};
    }
    return *r;
}
Bytes enc(const Array2D<std::int32_t>& a, const CodecParams& p) { return enc(a.view(), p); }

// The decoded block, or the display text of the error prefixed with "error: ".
struct Decoded {
    bool ok = false;
    Rows rows;
    std::string error;
    bool io = false, bitstream = false;
};
Decoded dec(const Bytes& payload, std::size_t h, std::size_t w, const CodecParams& p) {
    Decoded d;
    auto r = decode_block(3, payload, h, w, p);
    if (r) {
        d.ok = true;
        d.rows = rows_of(r->block);
        if (r->index != 3) d.error = "wrong index";
    } else {
        d.error = r.error().display();
        d.io = r.error().io() != nullptr;
        d.bitstream = r.error().bitstream() != nullptr;
    }
    return d;
}

// The four sections of a payload, and the payload rebuilt from them with a header that fits them.
struct Payload {
    Bytes residual, offsets, row, col;
    Bytes bytes() const {
        Bytes b;
        append32(b, static_cast<std::uint32_t>(residual.size()));
        append32(b, static_cast<std::uint32_t>(offsets.size()));
        append32(b, static_cast<std::uint32_t>(row.size()));
        append32(b, static_cast<std::uint32_t>(col.size()));
        append(b, residual);
        append(b, offsets);
        append(b, row);
        append(b, col);
        return b;
    }
};
Payload split(const Bytes& b) {
    const std::size_t S = get32(b, 0), M = get32(b, 4), R = get32(b, 8), C = get32(b, 12);
    REQUIRE(b.size() == 16 + S + M + R + C);
    auto at = b.begin() + 16;
    Payload p;
    p.residual.assign(at, at + S);
    p.offsets.assign(at + S, at + S + M);
    p.row.assign(at + S + M, at + S + M + R);
    p.col.assign(at + S + M + R, at + S + M + R + C);
    return p;
}

std::vector<Bytes> parts_of(const Bytes& residual) {
    std::vector<Bytes> parts;
    for (std::size_t pos = 0; pos < residual.size();) {
        const std::size_t n = get32(residual, pos);
        parts.emplace_back(residual.begin() + pos + 4, residual.begin() + pos + 4 + n);
        pos += 4 + n;
    }
    return parts;
}
Bytes join_parts(const std::vector<Bytes>& parts) {
    Bytes b;
    for (const auto& p : parts) {
        append32(b, static_cast<std::uint32_t>(p.size()));
        append(b, p);
    }
    return b;
}

Bytes coded(const Rows& rows) {
    Array2D<std::int32_t> a = make(rows);
    auto r = compress_residuals(a.view());
    REQUIRE(r.has_value());
    return *r;
}
// A coded array of the given shape whose samples are all 0 (every row record empty).
Bytes coded_zeros(std::uint32_t rows, std::uint32_t cols) {
    Bytes b;
    append32(b, rows);
    append32(b, cols);
    for (std::uint32_t i = 0; i < rows; ++i) append32(b, 0);
    return b;
}
std::string shape_of(const Bytes& coded_array) {
    auto s = scan_coded_array(coded_array);
    if (!s) return "invalid";
    return std::to_string(s->rows) + "x" + std::to_string(s->cols);
}
Rows values_of(const Bytes& coded_array) {
    auto a = decompress_residuals(coded_array);
    REQUIRE(a.has_value());
    return rows_of(*a);
}

// The payload as the block format describes it, built step by step from the core stages.
Bytes reference_payload(View2D<const std::int32_t> block, const CodecParams& p) {
    const std::size_t h = block.rows, w = block.cols, p1 = static_cast<std::size_t>(p.order) + 1;
    Array2D<std::int32_t> t(h, w);
    copy_view(block, t.view());
    std::vector<std::int32_t> off;
    if (p.remove_row_means) {
        for (std::size_t i = 0; i < h; ++i) {
            std::int64_t s = 0;
            for (std::size_t j = 0; j < w; ++j) s += t(i, j);
            const auto m32 = static_cast<std::int32_t>(s / static_cast<std::int64_t>(w));
            off.push_back(m32 >> 4);
            for (std::size_t j = 0; j < w; ++j)
                t(i, j) = wrap_sub(t(i, j), static_cast<std::int32_t>(static_cast<std::uint32_t>(off[i]) << 4));
        }
    }
    fwd_dwt_txfm_2d_levels(t.view(), p.levels);
    LpcParams lp;
    lp.order = p.order;
    lp.coef_min = p.coef_min;
    lp.coef_max = p.coef_max;
    lp.coef_bits = p.coef_bits;
    lp.levels = p.levels;
    lp.row_levels = p.row_levels;
    std::vector<double> rc(h * p1, 0.0), cc(w * p1, 0.0);
    const std::size_t rn = w >> (p.row_levels % 64), cn = h >> (p.levels % 64);
    for (std::size_t i = 0; i < h; ++i) {
        std::vector<std::int32_t> seg(t.row(i), t.row(i) + rn);
        const LpcFit f = lpc_fit(seg, lp);
        for (std::size_t k = 0; k < f.coefs.size(); ++k) rc[i * p1 + k] = f.coefs[k];
        for (std::size_t k = 0; k < f.residuals.size(); ++k) t(i, k) = f.residuals[k];
    }
    for (std::size_t j = 0; j < w; ++j) {
        std::vector<std::int32_t> seg;
        for (std::size_t i = 0; i < cn; ++i) seg.push_back(t(i, j));
        const LpcFit f = lpc_fit(seg, lp);
        for (std::size_t k = 0; k < f.coefs.size(); ++k) cc[j * p1 + k] = f.coefs[k];
        for (std::size_t k = 0; k < f.residuals.size(); ++k) t(k, j) = f.residuals[k];
    }
    Payload out;
    const View2D<const std::int32_t> tv = t.view();
    std::vector<View2D<const std::int32_t>> parts;
    if (p.levels != 0 && p.row_levels != 0) {
        const std::size_t hh = h / 2, wh = w / 2;
        parts = {tv.sub(0, 0, hh, wh), tv.sub(0, wh, hh, w - wh), tv.sub(hh, 0, h - hh, wh),
                 tv.sub(hh, wh, h - hh, w - wh)};
    } else {
        parts = {tv};
    }
    for (auto part : parts) {
        auto c = compress_residuals(part);
        REQUIRE(c.has_value());
        append32(out.residual, static_cast<std::uint32_t>(c->size()));
        append(out.residual, *c);
    }
    if (p.remove_row_means) {
        std::vector<std::int32_t> d(h);
        for (std::size_t i = 0; i < h; ++i) d[i] = i == 0 ? off[0] : wrap_sub(off[i], off[i - 1]);
        auto c = compress_residuals(View2D<const std::int32_t>::contiguous(d.data(), h, 1));
        REQUIRE(c.has_value());
        out.offsets = *c;
    }
    const CoefGrid grid = CoefGrid::of(lp);
    for (double c : rc) out.row.push_back(grid.byte_of(c));
    for (double c : cc) out.col.push_back(grid.byte_of(c));
    return out.bytes();
}

Bytes all(std::size_t n, std::uint8_t v) { return Bytes(n, v); }

}  // namespace

TEST(blocks_row_offsets_lower_every_row_by_its_coarse_mean) {
    // levels 0 and order 0: the residual part holds the lowered samples themselves.
    const auto a = make({{100, 101, 102, 103}, {-1, -2, -1, -2}, {1000, 1000, 1000, 1000}});
    const Bytes b = enc(a, params(0, 0));
    const Payload p = split(b);
    const auto parts = parts_of(p.residual);
    REQUIRE(parts.size() == 1);
    CHECK_EQ(values_of(parts[0]), (Rows{{4, 5, 6, 7}, {15, 14, 15, 14}, {8, 8, 8, 8}}));
    // off = 6, -1, 62, stored as the deltas 6, -7, 63 in a 3 by 1 array.
    CHECK_EQ(values_of(p.offsets), (Rows{{6}, {-7}, {63}}));
    CHECK_EQ(p.row, all(3, 213));
    CHECK_EQ(p.col, all(4, 213));
    CHECK_EQ(dec(b, 3, 4, params(0, 0)).rows, rows_of(a));

    const auto b2 = make({{-1, -2}});
    const Payload p2 = split(enc(b2, params(0, 0)));
    CHECK_EQ(values_of(parts_of(p2.residual)[0]), (Rows{{15, 14}}));
    CHECK_EQ(values_of(p2.offsets), (Rows{{-1}}));

    // Without remove_row_means: M = 0 and nothing is lowered.
    const Payload p3 = split(enc(a, params(0, 0, false)));
    CHECK(p3.offsets.empty());
    CHECK_EQ(values_of(parts_of(p3.residual)[0]), rows_of(a));

    // Row sums beyond 32 bits and the extreme means.
    const auto big = make({{INT32_MAX, INT32_MAX, INT32_MAX}, {INT32_MIN, INT32_MIN, INT32_MIN}, {INT32_MIN, INT32_MAX, 0}});
    const Bytes bb = enc(big, params(0, 0));
    CHECK_EQ(values_of(parts_of(split(bb).residual)[0]),
             (Rows{{15, 15, 15}, {0, 0, 0}, {INT32_MIN, INT32_MAX, 0}}));
    CHECK_EQ(dec(bb, 3, 3, params(0, 0)).rows, rows_of(big));
}

TEST(blocks_two_by_three_example) {
    const auto a = make({{10, 12, 14}, {20, 23, 26}});
    const CodecParams p = params(0, 1, false);
    const Bytes b = enc(a, p);
    const Payload s = split(b);
    CHECK_EQ(get32(b, 4), 0u);
    CHECK_EQ(s.row, (Bytes{213, 72, 213, 71}));
    CHECK_EQ(s.col, (Bytes{213, 94, 213, 94, 213, 92}));
    const auto parts = parts_of(s.residual);
    REQUIRE(parts.size() == 1);
    CHECK_EQ(values_of(parts[0]), (Rows{{10, 5, 6}, {16, 8, 8}}));
    CHECK_EQ(b.size(), 16 + s.residual.size() + 4 + 6);
    const Decoded d = dec(b, 2, 3, p);
    CHECK(d.ok);
    CHECK_EQ(d.rows, rows_of(a));
}

TEST(blocks_residual_parts_split_at_the_half_sizes) {
    struct Case {
        std::size_t h, w;
        std::uint64_t levels, row_levels;
        std::vector<std::string> shapes;
    };
    const Case cases[] = {
        {1, 8, 1, 1, {"0x4", "0x4", "1x4", "1x4"}},
        {8, 1, 1, 1, {"4x0", "4x1", "4x0", "4x1"}},
        {1, 1, 1, 1, {"0x0", "0x1", "1x0", "1x1"}},
        {5, 5, 1, 1, {"2x2", "2x3", "3x2", "3x3"}},
        {6, 7, 0, 0, {"6x7"}},
        {6, 7, 1, 0, {"6x7"}},
        {6, 7, 0, 1, {"6x7"}},
        {6, 7, 3, 2, {"3x3", "3x4", "3x3", "3x4"}},
        {6, 7, 64, 64, {"3x3", "3x4", "3x3", "3x4"}},
        {2, 3, 255, 200, {"1x1", "1x2", "1x1", "1x2"}},
    };
    std::mt19937 rng(11);
    for (const Case& c : cases) {
        Array2D<std::int32_t> a(c.h, c.w);
        for (std::size_t i = 0; i < c.h; ++i)
            for (std::size_t j = 0; j < c.w; ++j) a(i, j) = static_cast<std::int32_t>(rng() % 2001) - 1000;
        CodecParams p = params(c.levels, 1);
        p.row_levels = c.row_levels;
        const Bytes b = enc(a, p);
        std::vector<std::string> shapes;
        for (const auto& part : parts_of(split(b).residual)) shapes.push_back(shape_of(part));
        CHECK_EQ(shapes, c.shapes);
        CHECK(b == reference_payload(a.view(), p));
        const Decoded d = dec(b, c.h, c.w, p);
        CHECK(d.ok);
        CHECK_EQ(d.rows, rows_of(a));
    }
}

TEST(blocks_empty_segments_keep_their_coefficients_at_zero) {
    std::mt19937 rng(2);
    Array2D<std::int32_t> row(1, 9), col(9, 1), five(3, 5);
    for (std::size_t j = 0; j < 9; ++j) row(0, j) = col(j, 0) = static_cast<std::int32_t>(rng() % 100);
    for (std::size_t i = 0; i < 3; ++i)
        for (std::size_t j = 0; j < 5; ++j) five(i, j) = static_cast<std::int32_t>(rng() % 100);
    // h = 1: every column segment is empty (1 >> 1 = 0), so col_coefs are all 0.0, byte 128.
    CHECK_EQ(split(enc(row, params(1, 2))).col, all(9 * 3, 128));
    CHECK_EQ(split(enc(row, params(2, 0))).col, all(9, 128));
    // w = 1: every row segment is empty.
    CHECK_EQ(split(enc(col, params(1, 2))).row, all(9 * 3, 128));
    // order 0: one coefficient per segment, the leading 1.0 of a non-empty one.
    const Payload z = split(enc(five, params(1, 0)));
    CHECK_EQ(z.row, all(3, 213));
    CHECK_EQ(z.col, all(5, 213));
    // levels 0 with a 1 by 9 block: whole rows, but the 1-sample columns are still predicted.
    const Payload l0 = split(enc(row, params(0, 0)));
    CHECK_EQ(l0.col, all(9, 213));
}

TEST(blocks_coefficient_bytes_follow_the_grid) {
    LpcParams lp;
    const CoefGrid g = CoefGrid::of(lp);
    CHECK_EQ(int{g.byte_of(0.0)}, 128);
    CHECK_EQ(int{g.byte_of(-1.5)}, 0);
    CHECK_EQ(int{g.byte_of(-0.5)}, 85);
    CHECK_EQ(int{g.byte_of(1.0)}, 213);
    CHECK_EQ(int{g.byte_of(1.5)}, 255);
    CHECK_EQ(int{g.byte_of(std::nan(""))}, 0);
    CHECK_EQ(int{g.byte_of(7.0)}, 255);
    CHECK_EQ(int{g.byte_of(-7.0)}, 0);
    CHECK_EQ(int{g.byte_of(std::numeric_limits<double>::infinity())}, 255);
    CHECK_EQ(int{g.byte_of(-std::numeric_limits<double>::infinity())}, 0);
    CHECK_EQ(g.value_of_byte(128), 0.00588235294117645);
    CHECK_EQ(g.value_of_byte(213), 1.0058823529411764);

    // coef_bits 0 or >= 32: Q = 0, every tap is NaN and stored as 0, every prediction is 0, so the
    // residuals are the samples; the decoder reads the same NaN taps back.
    const auto a = make({{5, -7, 9, 11}, {3, 1, -4, 1}, {5, 9, 2, 6}});
    for (std::uint8_t bits : {std::uint8_t{0}, std::uint8_t{32}, std::uint8_t{255}}) {
        CodecParams p = params(0, 2, false);
        p.coef_bits = bits;
        const Bytes b = enc(a, p);
        const Payload s = split(b);
        CHECK_EQ(s.row, all(9, 0));
        CHECK_EQ(s.col, all(12, 0));
        CHECK_EQ(values_of(parts_of(s.residual)[0]), rows_of(a));
        CHECK_EQ(dec(b, 3, 4, p).rows, rows_of(a));
    }
}

TEST(blocks_decoder_rejects_short_payloads_and_sections_past_the_end) {
    const auto a = make({{1, 2, 3, 4, 5}, {6, 7, 8, 9, 10}, {1, 3, 5, 7, 9}, {2, 4, 6, 8, 10}});
    const CodecParams p = params(1, 1);
    const Bytes b = enc(a, p);
    CHECK_EQ(dec(Bytes(b.begin(), b.begin() + 15), 4, 5, p).error, "Encoded block too small");
    CHECK_EQ(dec(Bytes{}, 4, 5, p).error, "Encoded block too small");
    // 16 zero bytes: S = 0, so reading the first part's length runs out: the bare I/O text.
    const Decoded z = dec(Bytes(16, 0), 4, 5, p);
    CHECK_EQ(z.error, "failed to fill whole buffer");
    CHECK(z.io);
    // Each of the four sections ending one byte past the payload, tested in order S, M, R, C. A
    // length one too large only moves the last end past the payload, so that one is named.
    const char* names[4] = {"residual", "row-offset", "row_coefs", "col_coefs"};
    std::size_t before = 16;  // where section k starts
    for (int k = 0; k < 4; ++k) {
        Bytes c = b;
        put32(c, 4 * k, static_cast<std::uint32_t>(b.size() - before + 1));
        before += get32(b, 4 * k);
        const Decoded d = dec(c, 4, 5, p);
        CHECK(!d.ok && !d.io && !d.bitstream);
        CHECK(d.error.find(names[k]) != std::string::npos);
        Bytes huge = b;
        put32(huge, 4 * k, 0xFFFFFFFFu);
        const Decoded dh = dec(huge, 4, 5, p);
        CHECK(dh.error.find(names[k]) != std::string::npos);
        Bytes one = b;
        put32(one, 4 * k, get32(one, 4 * k) + 1);
        CHECK(dec(one, 4, 5, p).error.find("col_coefs") != std::string::npos);
    }
    // All four lengths at their maximum: the first section is named; no 32-bit sum wraps.
    Bytes m = b;
    for (int k = 0; k < 4; ++k) put32(m, 4 * k, 0xFFFFFFFFu);
    CHECK(dec(m, 4, 5, p).error.find("residual") != std::string::npos);
    // A payload that ends exactly after col_coefs is fine; its header alone is not.
    CHECK(dec(b, 4, 5, p).ok);
}

TEST(blocks_decoder_reports_residual_part_defects) {
    const auto a = make({{1, 2, 3, 4, 5}, {6, 7, 8, 9, 10}, {1, 3, 5, 7, 9}, {2, 4, 6, 8, 10}});
    const CodecParams p4 = params(1, 1), p1 = params(0, 1);
    const Payload s4 = split(enc(a, p4)), s1 = split(enc(a, p1));
    const auto parts4 = parts_of(s4.residual);
    REQUIRE(parts4.size() == 4);
    auto with_parts = [](Payload s, const std::vector<Bytes>& parts) {
        s.residual = join_parts(parts);
        return s.bytes();
    };

    // Part length past the end of the section: the bare I/O text.
    Payload cut = s1;
    put32(cut.residual, 0, get32(cut.residual, 0) + 1);
    CHECK_EQ(dec(cut.bytes(), 4, 5, p1).error, "failed to fill whole buffer");
    // Four parts expected, the section ends after two (inside the third part's length field).
    Payload two = s4;
    two.residual = join_parts({parts4[0], parts4[1]});
    two.residual.push_back(7);
    const Decoded d2 = dec(two.bytes(), 4, 5, p4);
    CHECK_EQ(d2.error, "failed to fill whole buffer");
    CHECK(d2.io && !d2.bitstream);

    // A part that is not a valid coded array: the coder's own error, unchanged.
    const Bytes short_part = {1, 0, 0, 0, 5};
    const Bytes overrun = {1, 0, 0, 0, 4, 0, 0, 0, 0, 10, 0, 0, 0xFF};  // 1 x 4, payload 10 of 1 byte
    const Decoded e1 = dec(with_parts(s4, {parts4[0], short_part, parts4[2], parts4[3]}), 4, 5, p4);
    CHECK_EQ(e1.error, "I/O error: failed to fill whole buffer");
    CHECK(e1.bitstream);
    CHECK_EQ(dec(with_parts(s4, {parts4[0], parts4[1], overrun, parts4[3]}), 4, 5, p4).error,
             "Corrupted bit-stream: payload overrun");
    // The first failing part is reported, and only then the size of the whole.
    CHECK_EQ(dec(with_parts(s4, {parts4[0], overrun, short_part, coded_zeros(9, 9)}), 4, 5, p4).error,
             "Corrupted bit-stream: payload overrun");
    // Bytes after the last part are ignored.
    Payload extra = s4;
    append(extra.residual, Bytes{1, 2, 3, 4, 5, 6, 7, 8, 9});
    CHECK_EQ(dec(extra.bytes(), 4, 5, p4).rows, rows_of(a));

    // Sizes: one part of 3 by 5 for a 4 by 5 block.
    CHECK_EQ(dec(with_parts(s1, {coded_zeros(3, 5)}), 4, 5, p1).error, "residuals carry 15 samples, expected 4×5 = 20");
    // Four parts whose rectangle is 5 by 5 (the bottom-left part has 3 rows).
    CHECK_EQ(dec(with_parts(s4, {parts4[0], parts4[1], coded_zeros(3, 2), parts4[3]}), 4, 5, p4).error,
             "residuals carry 25 samples, expected 4×5 = 20");
    // A part declaring 1 x (2^31 - 1) samples in 12 bytes: refused by its size, nothing allocated.
    CHECK_EQ(dec(with_parts(s1, {coded_zeros(1, 0x7FFFFFFF)}), 4, 5, p1).error,
             "residuals carry 2147483647 samples, expected 4×5 = 20");
    // 4 x 5 = 20 samples in the wrong shape (5 by 4, or 2 by 10), and parts that do not tile.
    for (const Bytes& wrong : {coded_zeros(5, 4), coded_zeros(2, 10), coded_zeros(20, 1)}) {
        const Decoded d = dec(with_parts(s1, {wrong}), 4, 5, p1);
        CHECK(!d.ok && d.error.rfind("residuals carry", 0) != 0);
    }
    const std::vector<std::vector<Bytes>> untiled = {
        {parts4[0], coded_zeros(1, 3), parts4[2], parts4[3]},        // top right without 2 rows
        {parts4[0], parts4[1], parts4[2], coded_zeros(3, 2)},        // bottom right 3 x 2 for 2 x 3
        {parts4[0], parts4[1], coded_zeros(2, 1), coded_zeros(2, 4)},  // bottom parts shifted
    };
    for (const auto& parts : untiled) {
        const Decoded d = dec(with_parts(s4, parts), 4, 5, p4);
        CHECK(!d.ok && d.error.rfind("residuals carry", 0) != 0);
    }
    // The assembled shape decides, not the parts' own sizes: 4 by 5 out of 0 x 0, 0 x 5, 4 x 0, 4 x 5.
    const Decoded edge = dec(with_parts(s4, {coded_zeros(0, 0), coded_zeros(0, 5), coded_zeros(4, 0),
                                             coded_zeros(4, 5)}),
                             4, 5, p4);
    CHECK(edge.ok);
}

TEST(blocks_decoder_checks_coefficient_lengths_after_the_residuals_and_offsets) {
    const auto a = make({{1, 2, 3, 4, 5}, {6, 7, 8, 9, 10}, {1, 3, 5, 7, 9}, {2, 4, 6, 8, 10}});
    const CodecParams p = params(1, 1);
    const Payload s = split(enc(a, p));
    Payload r9 = s, c9 = s;
    r9.row.push_back(128);
    c9.col.pop_back();
    CHECK_EQ(dec(r9.bytes(), 4, 5, p).error, "row_coefs decoded length 9 != rows(4) * (order+1)(2)");
    CHECK_EQ(dec(c9.bytes(), 4, 5, p).error, "col_coefs decoded length 9 != cols(5) * (order+1)(2)");

    // Several defects: the first in the order sizes, bounds, parts, residual size, offsets, row_coefs,
    // col_coefs is reported.
    Payload both = r9;
    both.col.pop_back();
    CHECK_EQ(dec(both.bytes(), 4, 5, p).error, "row_coefs decoded length 9 != rows(4) * (order+1)(2)");
    Payload offsets_bad = both;
    offsets_bad.offsets = {1, 2, 3};
    CHECK_EQ(dec(offsets_bad.bytes(), 4, 5, p).error, "I/O error: failed to fill whole buffer");
    Payload size_bad = offsets_bad;
    auto parts = parts_of(size_bad.residual);
    parts[2] = coded_zeros(3, 2);
    size_bad.residual = join_parts(parts);
    CHECK_EQ(dec(size_bad.bytes(), 4, 5, p).error, "residuals carry 25 samples, expected 4×5 = 20");
    Payload part_bad = size_bad;
    parts[0] = {1, 2, 3};
    part_bad.residual = join_parts(parts);
    CHECK_EQ(dec(part_bad.bytes(), 4, 5, p).error, "I/O error: failed to fill whole buffer");
    Bytes bounds_bad = part_bad.bytes();
    put32(bounds_bad, 12, get32(bounds_bad, 12) + 1);
    CHECK(dec(bounds_bad, 4, 5, p).error.find("col_coefs") != std::string::npos);
    CHECK_EQ(dec(Bytes(bounds_bad.begin(), bounds_bad.begin() + 15), 4, 5, p).error, "Encoded block too small");

    // order 0 and a large order: the texts use order + 1.
    CodecParams p7 = params(1, 6);
    Payload s7 = split(enc(a, p7));
    s7.col.push_back(0);
    CHECK_EQ(dec(s7.bytes(), 4, 5, p7).error, "col_coefs decoded length 36 != cols(5) * (order+1)(7)");
    // Bytes after col_coefs are ignored.
    Bytes trailing = s.bytes();
    append(trailing, Bytes{9, 9, 9, 9, 9});
    CHECK_EQ(dec(trailing, 4, 5, p).rows, rows_of(a));
}

TEST(blocks_row_offsets_are_running_sums_of_the_stored_deltas) {
    const auto a = make({{1, 2, 3, 4}, {5, 6, 7, 8}, {9, 10, 11, 12}});
    const CodecParams off = params(0, 1, false), on = params(0, 1, true);
    Payload s = split(enc(a, off));
    REQUIRE(s.offsets.empty());
    auto plus = [&](std::vector<std::int32_t> add) {
        Rows r = rows_of(a);
        for (std::size_t i = 0; i < r.size(); ++i)
            for (auto& v : r[i]) v = static_cast<std::int32_t>(static_cast<std::uint32_t>(v) + static_cast<std::uint32_t>(add[i]) * 16u);
        return r;
    };
    // M = 0 with remove_row_means: no row changes.
    CHECK_EQ(dec(s.bytes(), 3, 4, on).rows, rows_of(a));
    // 1, 0, -2 give the offsets 1, 1, -1.
    s.offsets = coded({{1}, {0}, {-2}});
    CHECK_EQ(dec(s.bytes(), 3, 4, on).rows, plus({1, 1, -1}));
    // Without remove_row_means the section is skipped unread, even when it is not a coded array.
    CHECK_EQ(dec(s.bytes(), 3, 4, off).rows, rows_of(a));
    s.offsets = {0xFF, 0xFF, 0xFF};
    CHECK_EQ(dec(s.bytes(), 3, 4, off).rows, rows_of(a));
    CHECK_EQ(dec(s.bytes(), 3, 4, on).error, "I/O error: failed to fill whole buffer");
    // All samples in row-major order count; rows without an offset keep 0, extra offsets are ignored.
    s.offsets = coded({{2, -1}});
    CHECK_EQ(dec(s.bytes(), 3, 4, on).rows, plus({2, 1, 0}));
    s.offsets = coded({{1}, {1}, {1}, {1}, {1}});
    CHECK_EQ(dec(s.bytes(), 3, 4, on).rows, plus({1, 2, 3}));
    s.offsets = coded_zeros(7, 0);
    CHECK_EQ(dec(s.bytes(), 3, 4, on).rows, rows_of(a));
    // 16 * off wraps: off = 2^28 adds 2^32, nothing.
    s.offsets = coded({{1 << 28}, {-(1 << 28)}, {1 << 27}});
    CHECK_EQ(dec(s.bytes(), 3, 4, on).rows, plus({1 << 28, 0, 1 << 27}));
}

TEST(blocks_huge_row_offset_shape_costs_only_the_block_rows) {
    // A row-offset array declaring 1 x (2^31 - 1) samples in 13 bytes; its one payload byte 0x04 holds
    // the samples 1 (z = 2) and -3 (z = 5, the unary run cut by the end), then only zeros. Decoded
    // under an address-space cap far below the 8 GiB that the declared shape would need.
    const auto run = ::morvex::testing::run_in_child(
        [] {
            const auto a = make({{1, 2}, {3, 4}, {5, 6}, {7, 8}});
            Payload s = split(enc(a, params(0, 1, false)));
            s.offsets = {1, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0x7F, 0, 1, 0, 0, 0x04};
            auto r = decode_block(0, s.bytes(), 4, 2, params(0, 1, true));
            if (!r) return "error: " + r.error().display();
            const Rows want = {{17, 18}, {3 - 32, 4 - 32}, {5 - 32, 6 - 32}, {7 - 32, 8 - 32}};
            return rows_of(r->block) == want ? std::string() : std::string("wrong rows");
        },
        60, std::size_t{512} << 20);
    CHECK(run.exited_ok);
    CHECK_EQ(run.report, std::string());
}

TEST(blocks_decode_into_a_strided_rectangle_writes_only_that_rectangle) {
    std::mt19937 rng(4);
    Array2D<std::int32_t> a(9, 7);
    for (std::size_t i = 0; i < 9; ++i)
        for (std::size_t j = 0; j < 7; ++j) a(i, j) = static_cast<std::int32_t>(rng());
    for (std::uint64_t levels : {0u, 1u, 2u}) {
        const CodecParams p = params(levels, 2);
        const Bytes b = enc(a, p);
        Array2D<std::int32_t> big(13, 12);
        for (std::size_t i = 0; i < 13; ++i)
            for (std::size_t j = 0; j < 12; ++j) big(i, j) = -777;
        auto r = decode_block_into(b, p, big.view().sub(2, 3, 9, 7));
        REQUIRE(r.has_value());
        for (std::size_t i = 0; i < 13; ++i)
            for (std::size_t j = 0; j < 12; ++j) {
                const bool inside = i >= 2 && i < 11 && j >= 3 && j < 10;
                CHECK_EQ(big(i, j), inside ? a(i - 2, j - 3) : -777);
            }
    }
}

TEST(blocks_round_trip_random_blocks_and_parameters) {
    std::mt19937_64 rng(20240601);
    auto pick = [&](auto const& v) { return v[rng() % v.size()]; };
    const std::vector<std::uint64_t> level_choices = {0, 1, 1, 2, 3, 64, 65, 255};
    const std::vector<std::uint64_t> order_choices = {0, 1, 1, 2, 3, 4, 5, 6, 17, 64, 255};
    const std::vector<std::uint8_t> bit_choices = {1, 2, 3, 4, 5, 6, 7, 8, 8, 8, 0, 9, 12, 31, 32, 200};
    const std::vector<std::pair<double, double>> ranges = {{-1.5, 1.5}, {-1.5, 1.5}, {-0.5, 0.5}, {-4.0, 4.0},
                                                           {0.0, 0.0},   {0.25, 0.25}, {-3.0, 1.0}, {-1e-3, 2.5}};
    int checked = 0;
    for (int round = 0; round < 1500; ++round) {
        const std::size_t h = 1 + rng() % 40, w = 1 + rng() % 40;
        // The samples live in a larger buffer, read through a view with gaps and possibly reversed.
        const std::size_t cs = 1 + rng() % 3, rs = w * cs + rng() % 5;
        std::vector<std::int32_t> buf(h * rs + 8);
        const int kind = static_cast<int>(rng() % 5);
        for (std::size_t k = 0; k < buf.size(); ++k) {
            switch (kind) {
                case 0: buf[k] = static_cast<std::int32_t>(rng() % 201) - 100; break;
                case 1: buf[k] = static_cast<std::int32_t>(rng()); break;
                case 2: buf[k] = (rng() & 1) ? INT32_MAX : INT32_MIN; break;
                case 3: buf[k] = static_cast<std::int32_t>(5000 * std::sin(0.01 * static_cast<double>(k))) + static_cast<std::int32_t>(rng() % 9); break;
                default: buf[k] = INT32_MAX - static_cast<std::int32_t>(rng() % 3); break;
            }
        }
        View2D<const std::int32_t> v(buf.data(), h, w, static_cast<std::ptrdiff_t>(rs), static_cast<std::ptrdiff_t>(cs));
        if (rng() & 1) v = View2D<const std::int32_t>(buf.data() + (h - 1) * rs, h, w, -static_cast<std::ptrdiff_t>(rs), static_cast<std::ptrdiff_t>(cs));
        if (rng() % 4 == 0) v = View2D<const std::int32_t>(buf.data() + (w - 1) * cs, h, w, static_cast<std::ptrdiff_t>(rs), -static_cast<std::ptrdiff_t>(cs));

        CodecParams p = params(pick(level_choices), pick(order_choices), rng() & 1);
        p.row_levels = (rng() % 3 == 0) ? pick(level_choices) : p.levels;
        if (rng() % 3 == 0) {
            p.coef_bits = pick(bit_choices);
            const auto range = pick(ranges);
            p.coef_min = range.first;
            p.coef_max = range.second;
        }
        const std::vector<std::int32_t> before = buf;
        const Bytes b = enc(v, p);
        CHECK(buf == before);  // the input is only read
        if (!(b == reference_payload(v, p))) {
            ::morvex::testing::record_failure(__FILE__, __LINE__,
                                              "payload differs from the reference: " + std::to_string(h) + "x" +
                                                  std::to_string(w) + " levels " + std::to_string(p.levels) +
                                                  " row_levels " + std::to_string(p.row_levels) + " order " +
                                                  std::to_string(p.order) + " bits " + std::to_string(p.coef_bits));
            continue;
        }
        const Decoded d = dec(b, h, w, p);
        if (!d.ok || d.rows != rows_of(v)) {
            ::morvex::testing::record_failure(__FILE__, __LINE__,
                                              "round trip failed (" + d.error + "): " + std::to_string(h) + "x" +
                                                  std::to_string(w) + " levels " + std::to_string(p.levels) +
                                                  " row_levels " + std::to_string(p.row_levels) + " order " +
                                                  std::to_string(p.order) + " bits " + std::to_string(p.coef_bits) +
                                                  " range " + std::to_string(p.coef_min) + ".." +
                                                  std::to_string(p.coef_max));
            continue;
        }
        ++checked;
    }
    CHECK_EQ(checked, 1500);
}

TEST(blocks_encode_append_keeps_what_was_there) {
    const auto a = make({{3, 1, 4}, {1, 5, 9}});
    const Bytes alone = enc(a, params(1, 1));
    Bytes out = {0xAA, 0xBB};
    REQUIRE(encode_block_append(a.view(), params(1, 1), out).has_value());
    CHECK_EQ(Bytes(out.begin(), out.begin() + 2), (Bytes{0xAA, 0xBB}));
    CHECK(Bytes(out.begin() + 2, out.end()) == alone);
}

TEST(blocks_encode_failure_leaves_the_output_as_it_was) {
    // One row of random full-range samples whose coded payload reaches 2^24 bytes.
    const std::size_t w = 4400000;
    Array2D<std::int32_t> a(1, w);
    std::mt19937 rng(9);
    for (std::size_t j = 0; j < w; ++j) a(0, j) = static_cast<std::int32_t>(rng());
    Bytes out = {1, 2, 3};
    auto r = encode_block_append(a.view(), params(0, 0, false), out);
    REQUIRE(!r.has_value());
    CHECK(r.error().display().rfind("Row too large: ", 0) == 0);
    CHECK(r.error().bitstream() != nullptr);
    CHECK_EQ(out, (Bytes{1, 2, 3}));
    // The next block on the same thread is not affected by the failed one.
    const auto small = make({{3, 1, 4}, {1, 5, 9}});
    CHECK(enc(small, params(1, 1)) == reference_payload(small.view(), params(1, 1)));
}

TEST(blocks_damaged_payloads_fail_cleanly_or_decode) {
    // Every byte of small payloads changed three ways, and every cut: each decode ends in a block or in
    // an error; the sanitizer build checks that nothing is read or written out of bounds.
    std::mt19937 rng(13);
    Array2D<std::int32_t> a(9, 7);
    for (std::size_t i = 0; i < 9; ++i)
        for (std::size_t j = 0; j < 7; ++j) a(i, j) = static_cast<std::int32_t>(rng() % 5000) - 2500;
    int errors = 0, decoded = 0;
    for (const CodecParams& p : {params(1, 1), params(0, 2), params(2, 0, false), params(64, 3)}) {
        const Bytes b = enc(a, p);
        for (std::size_t k = 0; k < b.size(); ++k) {
            for (int change = 0; change < 3; ++change) {
                Bytes c = b;
                c[k] = change == 0 ? 0 : change == 1 ? 0xFF : static_cast<std::uint8_t>(c[k] + 1);
                dec(c, 9, 7, p).ok ? ++decoded : ++errors;
            }
        }
        for (std::size_t n = 0; n < b.size(); ++n) {
            const Decoded d = dec(Bytes(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(n)), 9, 7, p);
            CHECK(!d.ok);
        }
    }
    CHECK(errors > 0 && decoded > 0);
}

TEST(blocks_wide_blocks_cross_many_strips) {
    // Wide blocks take few band rows per strip, so the strip coders cross many
    // strip boundaries, with orders above the strip height (the column
    // history then spans strips), odd sides and several levels: payload
    // against the plain reference and the round trip, under every variant.
    std::mt19937_64 rng(77);
    // (h, w, order, levels): with two or more levels the low-low band is
    // rebuilt whole, then the first level streams.
    const std::tuple<std::size_t, std::size_t, std::uint64_t, std::uint64_t> cases[] = {
        {101, 4099, 1, 1}, {67, 2050, 5, 1}, {33, 8200, 20, 1}, {2, 9000, 1, 1}, {3, 16385, 2, 1},
        {40, 3001, 0, 1},  {101, 4099, 2, 2}, {67, 2051, 4, 3}, {34, 8201, 1, 3}, {5, 9000, 3, 2}};
    for (const auto& [h, w, order, levels] : cases) {
        Array2D<std::int32_t> a(h, w);
        for (std::size_t i = 0; i < h; ++i)
            for (std::size_t j = 0; j < w; ++j)
                a(i, j) = static_cast<std::int32_t>(3000 * std::sin(0.003 * static_cast<double>(j) + 0.2 * static_cast<double>(i))) +
                          static_cast<std::int32_t>(rng() % 41) - 20 + static_cast<std::int32_t>(i * 1000);
        const CodecParams p = params(levels, order);
        const Bytes expect = reference_payload(a.view(), p);
        for (simd::Isa isa : testing::variants()) {
            const simd::ScopedIsa forced(isa);
            const Bytes b = enc(a, p);
            const Decoded d = dec(b, h, w, p);
            if (b != expect || !d.ok || d.rows != rows_of(a)) {
                ::morvex::testing::record_failure(__FILE__, __LINE__,
                                                  std::string(simd::name(isa)) + ": " + std::to_string(h) + "x" +
                                                      std::to_string(w) + " order " + std::to_string(order) +
                                                      " levels " + std::to_string(levels) +
                                                      (b != expect ? " payload differs" : " round trip failed"));
                return;
            }
        }
    }
}
