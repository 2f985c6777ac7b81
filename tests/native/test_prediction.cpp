#include <climits>
#include <cstdio>
#include <cmath>
#include <cstring>
#include <algorithm>
#include <limits>
#include <random>
#include <vector>

#include "check.hpp"
#include "core/failure.hpp"
#include "core/prediction/lpctool.hpp"
#include "core/prediction/prediction.hpp"
#include "core/wavelet/wavelet.hpp"

using namespace morvex;

namespace {

using Rows = std::vector<std::vector<std::int32_t>>;

template <class T>
Array2D<T> make(const std::vector<std::vector<T>>& rows) {
    Array2D<T> a(rows.size(), rows.empty() ? 0 : rows[0].size());
    for (std::size_t i = 0; i < a.rows(); ++i)
        for (std::size_t j = 0; j < a.cols(); ++j) a(i, j) = rows[i][j];
    return a;
}

template <class T>
Array2D<T> copy_of(const Array2D<T>& a) {
    Array2D<T> b(a.rows(), a.cols());
    copy_view(View2D<const T>(a.view()), b.view());
    return b;
}

template <class T>
bool equal(const Array2D<T>& a, const Array2D<T>& b) {
    if (a.rows() != b.rows() || a.cols() != b.cols()) return false;
    for (std::size_t i = 0; i < a.rows(); ++i)
        for (std::size_t j = 0; j < a.cols(); ++j)
            if (a(i, j) != b(i, j)) return false;
    return true;
}

LpcParams params(std::uint64_t order, std::uint64_t levels, std::uint64_t row_levels) {
    LpcParams p;
    p.order = order;
    p.levels = levels;
    p.row_levels = row_levels;
    return p;
}

// The encoder's side of steps 3 to 5 of a block: forward transform, a fit on
// every row segment, then on every column segment of the rows' residuals; the
// coefficients leave through their stored bytes and come back on the grid.
struct Encoded {
    Array2D<std::int32_t> T;
    Array2D<double> row_coefs, col_coefs;
};

Encoded encode_like_block(const Array2D<std::int32_t>& block, const LpcParams& p) {
    const std::size_t h = block.rows(), w = block.cols(), k = p.order + 1;
    Encoded e{copy_of(block), Array2D<double>(h, k), Array2D<double>(w, k)};
    fwd_dwt_txfm_2d_levels(e.T.view(), p.levels);
    const std::size_t ws = w >> (p.row_levels % 64), hs = h >> (p.levels % 64);
    for (std::size_t i = 0; i < h; ++i) {
        std::vector<std::int32_t> seg(e.T.row(i), e.T.row(i) + ws);
        const LpcFit f = lpc_fit(seg, p);
        for (std::size_t j = 0; j < f.coefs.size(); ++j) e.row_coefs(i, j) = f.coefs[j];
        for (std::size_t t = 0; t < f.residuals.size(); ++t) e.T(i, t) = f.residuals[t];
    }
    for (std::size_t j = 0; j < w; ++j) {
        std::vector<std::int32_t> seg;
        for (std::size_t t = 0; t < hs; ++t) seg.push_back(e.T(t, j));
        const LpcFit f = lpc_fit(seg, p);
        for (std::size_t c = 0; c < f.coefs.size(); ++c) e.col_coefs(j, c) = f.coefs[c];
        for (std::size_t t = 0; t < f.residuals.size(); ++t) e.T(t, j) = f.residuals[t];
    }
    const CoefGrid g = CoefGrid::of(p);
    for (Array2D<double>* a : {&e.row_coefs, &e.col_coefs})
        for (std::size_t i = 0; i < a->size(); ++i) a->data()[i] = g.value_of_byte(g.byte_of(a->data()[i]));
    return e;
}

// The plain statement of the reconstruction, one segment at a time through
// lpc_reconstruct: the reference the block-level kernels must match.
void reference_reconstruct(View2D<std::int32_t> T, const LpcParams& p, View2D<const double> rc,
                           View2D<const double> cc) {
    const std::size_t hs = T.rows >> (p.levels % 64), ws = T.cols >> (p.row_levels % 64);
    for (std::size_t j = 0; j < T.cols; ++j) {
        std::vector<std::int32_t> seg;
        std::vector<double> c;
        for (std::size_t t = 0; t < hs; ++t) seg.push_back(T(t, j));
        for (std::size_t k = 0; k < cc.cols; ++k) c.push_back(cc(j, k));
        const auto y = lpc_reconstruct(p.order, seg, c);
        for (std::size_t t = 0; t < hs; ++t) T(t, j) = y[t];
    }
    for (std::size_t i = 0; i < T.rows; ++i) {
        std::vector<std::int32_t> seg;
        std::vector<double> c;
        for (std::size_t t = 0; t < ws; ++t) seg.push_back(T(i, t));
        for (std::size_t k = 0; k < rc.cols; ++k) c.push_back(rc(i, k));
        const auto y = lpc_reconstruct(p.order, seg, c);
        for (std::size_t t = 0; t < ws; ++t) T(i, t) = y[t];
    }
    inv_dwt_txfm_2d_levels(T, p.levels);
}

std::int32_t random_sample(std::mt19937_64& rng, int kind) {
    constexpr std::int32_t pick[] = {INT32_MIN, INT32_MAX, 0, -1, 1};
    switch (kind) {
        case 0: return static_cast<std::int32_t>(rng() % 61) - 30;
        case 1: return static_cast<std::int32_t>(static_cast<std::uint32_t>(rng()));
        default: return pick[rng() % 5];
    }
}

// Coefficients of any kind: grid values, values far off the grid (sums
// beyond int32), NaN and infinities.
double random_coef(std::mt19937_64& rng, const CoefGrid& g) {
    switch (rng() % 8) {
        case 0: return std::numeric_limits<double>::quiet_NaN();
        case 1: return (rng() & 1 ? 1 : -1) * std::numeric_limits<double>::infinity();
        case 2: return static_cast<double>(static_cast<std::int64_t>(rng() % 2001) - 1000) * 0.37;
        case 3: return std::ldexp(static_cast<double>(static_cast<std::int64_t>(rng() % 2001) - 1000), -11);
        default: return g.value(static_cast<std::uint32_t>(rng() % 256));
    }
}

}  // namespace

TEST(prediction_two_by_three_example) {
    Array2D<std::int32_t> T = make<std::int32_t>({{10, 5, 6}, {16, 8, 8}});
    const Array2D<double> rc = make<double>({{1.0, -0.6529411764705882}, {1.0, -0.6647058823529411}});
    const Array2D<double> cc =
        make<double>({{1.0, -0.39411764705882346}, {1.0, -0.39411764705882346}, {1.0, -0.4176470588235295}});
    // The coefficients are the decoder's values of the stored bytes.
    const CoefGrid g = CoefGrid::of(LpcParams{});
    CHECK_EQ(rc(0, 1), g.value_of_byte(72));
    CHECK_EQ(rc(1, 1), g.value_of_byte(71));
    CHECK_EQ(cc(0, 1), g.value_of_byte(94));
    CHECK_EQ(cc(2, 1), g.value_of_byte(92));
    const Array2D<std::int32_t> out = reconstruct_block(std::move(T), params(1, 0, 0), rc, cc);
    CHECK(equal(out, make<std::int32_t>({{10, 12, 14}, {20, 23, 26}})));

    // And the encoder's side produces exactly these residuals and bytes.
    const Encoded e = encode_like_block(make<std::int32_t>({{10, 12, 14}, {20, 23, 26}}), params(1, 0, 0));
    CHECK(equal(e.T, make<std::int32_t>({{10, 5, 6}, {16, 8, 8}})));
    CHECK_EQ(e.row_coefs(0, 1), rc(0, 1));
    CHECK_EQ(e.row_coefs(1, 1), rc(1, 1));
    CHECK_EQ(e.col_coefs(0, 1), cc(0, 1));
    CHECK_EQ(e.col_coefs(1, 1), cc(1, 1));
    CHECK_EQ(e.col_coefs(2, 1), cc(2, 1));
}

TEST(prediction_segments_cover_the_leading_rows_and_columns) {
    // 8 by 8 with one level: the column pass covers rows 0..3, the row pass
    // columns 0..3; outside them the residuals pass straight to the inverse
    // transform. Tap 1.5 (level 255) makes every covered entry change.
    Array2D<std::int32_t> T(8, 8);
    for (std::size_t i = 0; i < 64; ++i) T.data()[i] = static_cast<std::int32_t>(i % 7) + 1;
    Array2D<double> rc(8, 2), cc(8, 2);
    for (std::size_t k = 0; k < 8; ++k) rc(k, 1) = cc(k, 1) = 1.5;
    Array2D<std::int32_t> expect = copy_of(T);
    // Column pass on rows 0..3, then row pass on columns 0..3, by hand.
    for (std::size_t j = 0; j < 8; ++j)
        for (std::size_t t = 1; t < 4; ++t) expect(t, j) -= round_to_i32(1.5 * expect(t - 1, j));
    for (std::size_t i = 0; i < 8; ++i)
        for (std::size_t t = 1; t < 4; ++t) expect(i, t) -= round_to_i32(1.5 * expect(i, t - 1));
    inv_dwt_txfm_2d_levels(expect.view(), 1);
    CHECK(equal(reconstruct_block(std::move(T), params(1, 1, 1), rc, cc), expect));
}

namespace {

// Three layouts of the same h by w residual array inside a larger buffer
// filled with a guard value: row-major with padded rows, transposed (column
// stride != 1, row stride 1), and every other column (no unit stride at all).
struct Layout {
    std::vector<std::int32_t> buf;
    View2D<std::int32_t> v;
};

Layout make_layout(int kind, std::size_t h, std::size_t w) {
    Layout L;
    if (kind == 0) {
        L.buf.assign((h + 1) * (w + 3), 99);
        L.v = View2D<std::int32_t>(L.buf.data() + 1, h, w, static_cast<std::ptrdiff_t>(w + 3), 1);
    } else if (kind == 1) {
        L.buf.assign(w * (h + 3), 99);
        L.v = View2D<std::int32_t>(L.buf.data() + 1, h, w, 1, static_cast<std::ptrdiff_t>(h + 3));
    } else {
        L.buf.assign(h * (2 * w + 1), 99);
        L.v = View2D<std::int32_t>(L.buf.data(), h, w, static_cast<std::ptrdiff_t>(2 * w + 1), 2);
    }
    return L;
}

// The view holds `expect` and nothing outside it was touched.
bool holds(const Layout& L, const Array2D<std::int32_t>& expect) {
    std::vector<std::int32_t> want(L.buf.size(), 99);
    View2D<std::int32_t> wv(want.data() + (L.v.data - L.buf.data()), L.v.rows, L.v.cols, L.v.row_stride,
                            L.v.col_stride);
    copy_view(expect.view(), wv);
    return want == L.buf;
}

// An h by w residual array of one kind of sample, with coefficient rows of
// k values of any kind.
struct RandomCase {
    Array2D<std::int32_t> T;
    Array2D<double> rc, cc;
};
// small_taps: only small grid taps (with hundreds of taps a NaN or a large
// one would leave every prediction saturated or 0).
RandomCase random_case(std::mt19937_64& rng, std::size_t h, std::size_t w, std::size_t k, const CoefGrid& g,
                       bool small_taps = false) {
    const int kind = static_cast<int>(rng() % 3);
    RandomCase c{Array2D<std::int32_t>(h, w), Array2D<double>(h, k), Array2D<double>(w, k)};
    for (std::size_t i = 0; i < c.T.size(); ++i) c.T.data()[i] = random_sample(rng, kind);
    const auto coef = [&] {
        return small_taps ? g.value(static_cast<std::uint32_t>(120 + rng() % 17)) : random_coef(rng, g);
    };
    for (std::size_t i = 0; i < c.rc.size(); ++i) c.rc.data()[i] = coef();
    for (std::size_t i = 0; i < c.cc.size(); ++i) c.cc.data()[i] = coef();
    return c;
}

}  // namespace

TEST(prediction_kernels_match_the_segment_by_segment_reference) {
    // Random residuals and coefficients of every kind (grid values, far off
    // the grid, NaN, infinities; int32 extremes), shapes, levels and orders,
    // also coefficient rows shorter or longer than order + 1, on three
    // layouts: every kernel variant gives the reference's bits. A few wide or
    // tall shapes cross the kernels' chunk and tile sizes, and a few deep ones
    // (orders above 230, more than 80 columns) the column groups of the pass.
    std::mt19937_64 rng(17);
    const auto kernels = testing::variants();
    for (int round = 0; round < 1500; ++round) {
        const bool big = round % 100 == 0, deep = round % 250 == 125;
        const std::size_t h = deep ? 240 + rng() % 60 : big ? 1 + rng() % 700 : 1 + rng() % 48;
        const std::size_t w = deep ? 81 + rng() % 120 : big ? 1 + rng() % 700 : 1 + rng() % 48;
        const std::uint64_t order = deep ? 230 + rng() % 26 : round % 40 == 0 ? rng() % 40 : rng() % 7;
        const std::uint64_t levels = deep ? 0 : rng() % 5 == 0 ? 64 + rng() % 3 : rng() % 4;
        const std::uint64_t row_levels = rng() % 3 == 0 ? rng() % 4 : levels;
        const std::size_t k = rng() % 6 == 0 ? rng() % (order + 3) : order + 1;
        const LpcParams p = params(order, levels, row_levels);
        const CoefGrid g = CoefGrid::of(p);
        const auto [T, rc, cc] = random_case(rng, h, w, k, g, deep);
        Array2D<std::int32_t> expect = copy_of(T);
        reference_reconstruct(expect.view(), p, rc.view(), cc.view());

        const Array2D<std::int32_t> got = reconstruct_block(copy_of(T), p, rc, cc);
        if (!equal(got, expect)) {
            CHECK(equal(got, expect));
            break;
        }
        // Coefficients through transposed views too.
        Array2D<double> rct(k, h), cct(k, w);
        for (std::size_t i = 0; i < h; ++i)
            for (std::size_t c = 0; c < k; ++c) rct(c, i) = rc(i, c);
        for (std::size_t i = 0; i < w; ++i)
            for (std::size_t c = 0; c < k; ++c) cct(c, i) = cc(i, c);
        const View2D<const double> rcv(rct.data(), h, k, 1, static_cast<std::ptrdiff_t>(h));
        const View2D<const double> ccv(cct.data(), w, k, 1, static_cast<std::ptrdiff_t>(w));
        bool same = true;
        for (const auto isa : kernels)
            for (int layout = 0; layout < 3; ++layout) {
                Layout L = make_layout(layout, h, w);
                copy_view(View2D<const std::int32_t>(T.view()), L.v);
                const bool transposed_coefs = (round + layout) % 2 == 1;
                const simd::ScopedIsa forced(isa);
                reconstruct_block_inplace(L.v, p, transposed_coefs ? rcv : rc.view(), transposed_coefs ? ccv : cc.view());
                if (!holds(L, expect)) {
                    same = false;
                    std::fprintf(stderr, "  kernel %s layout %d: %zux%zu order %llu levels %llu/%llu\n",
                                 simd::name(isa), layout, h, w, static_cast<unsigned long long>(order),
                                 static_cast<unsigned long long>(levels), static_cast<unsigned long long>(row_levels));
                }
            }
        if (!same) {
            CHECK(same);
            break;
        }
    }
}

TEST(prediction_block_round_trip_through_the_encoder_side) {
    std::mt19937_64 rng(23);
    for (int round = 0; round < 1200; ++round) {
        const std::size_t h = 1 + rng() % 40, w = 1 + rng() % 40;
        const std::uint64_t order = rng() % 5;
        const std::uint64_t levels = rng() % 6 == 0 ? 64 : rng() % 4;
        const std::uint64_t row_levels = rng() % 3 == 0 ? rng() % 4 : levels;
        const LpcParams p = params(order, levels, row_levels);
        Array2D<std::int32_t> block(h, w);
        const int kind = static_cast<int>(rng() % 4);
        for (std::size_t i = 0; i < h; ++i)
            for (std::size_t j = 0; j < w; ++j)
                block(i, j) = kind == 3 ? static_cast<std::int32_t>(1000 * std::sin(0.3 * i) + 700 * std::cos(0.2 * j) +
                                                                    static_cast<double>(rng() % 9))
                                        : random_sample(rng, kind);
        Encoded e = encode_like_block(block, p);
        const Array2D<std::int32_t> out = reconstruct_block(std::move(e.T), p, e.row_coefs, e.col_coefs);
        if (!equal(out, block)) {
            CHECK(equal(out, block));
            break;
        }
    }
}

TEST(prediction_short_coefficient_arrays_are_refused_before_any_write) {
    const Array2D<std::int32_t> T0 = make<std::int32_t>({{1, 2, 3}, {4, 5, 6}});
    struct Case {
        std::size_t row_rows, col_rows;
    };
    for (const Case k : {Case{1, 3}, Case{2, 2}, Case{0, 0}}) {
        Array2D<std::int32_t> T = copy_of(T0);
        Array2D<double> rc(k.row_rows, 2), cc(k.col_rows, 2);
        bool threw = false;
        try {
            reconstruct_block_inplace(T.view(), params(1, 0, 0), rc.view(), cc.view());
        } catch (const InternalFailure&) {
            threw = true;
        }
        CHECK(threw);
        CHECK(equal(T, T0));
    }
    // Zero coefficient columns: no taps, only the inverse transform runs.
    Array2D<std::int32_t> T = copy_of(T0);
    const Array2D<double> none_r(2, 0), none_c(3, 0);
    Array2D<std::int32_t> expect = copy_of(T0);
    inv_dwt_txfm_2d_levels(expect.view(), 1);
    CHECK(equal(reconstruct_block(std::move(T), params(3, 1, 1), none_r, none_c), expect));
}

TEST(prediction_passes_in_strips_equal_the_whole_block_passes) {
    // A strip decoder's order of work: column pass piece by piece, each piece
    // with the m rebuilt rows above it copied in front (the first piece
    // alone), then the row pass on the piece's rows; against
    // reconstruct_predictions_inplace on the whole block, under every
    // variant, with strips of 1 to 20 rows, orders 0 to 9 and coefficients of
    // every kind.
    std::mt19937_64 rng(23);
    for (int round = 0; round < 400; ++round) {
        const std::size_t h = 1 + rng() % 60, w = 1 + rng() % 60;
        const std::uint64_t order = rng() % 10;
        const std::uint64_t levels = rng() % 3, row_levels = rng() % 3;
        const std::size_t strip = 1 + rng() % 20;
        const LpcParams p = params(order, levels, row_levels);
        const CoefGrid g = CoefGrid::of(p);
        const std::size_t k = order + 1;
        const auto [T, rc, cc] = random_case(rng, h, w, k, g);
        Array2D<std::int32_t> expect = copy_of(T);
        {
            const simd::ScopedIsa reference(simd::Isa::scalar);
            reconstruct_predictions_inplace(expect.view(), p, rc.view(), cc.view());
        }
        const std::size_t hs = h >> (levels % 64), ws = w >> (row_levels % 64);
        const std::size_t m = static_cast<std::size_t>(order);
        for (simd::Isa isa : testing::variants()) {
            const simd::ScopedIsa forced(isa);
            Array2D<std::int32_t> got(h, w), buf(m + strip, w);
            std::size_t held = 0;  // rebuilt rows of the column pass in front of the piece
            for (std::size_t r0 = 0; r0 < h; r0 += strip) {
                const std::size_t n = std::min(strip, h - r0);
                for (std::size_t q = 0; q < n; ++q) std::memcpy(buf.row(held + q), T.row(r0 + q), w * 4);
                const std::size_t seg = r0 >= hs ? 0 : std::min(n, hs - r0);  // rows of the column segments
                if (seg > 0) reconstruct_column_strip(buf.view().sub(0, 0, held + seg, w), cc.view(), order);
                // The next piece's history: the last m column-pass rows (before the row pass).
                Array2D<std::int32_t> next_hist(m, w);
                const std::size_t total = held + n;
                for (std::size_t q = 0; q < m && q < total; ++q)
                    std::memcpy(next_hist.row(m - 1 - q), buf.row(total - 1 - q), w * 4);
                reconstruct_row_strip(buf.view().sub(held, 0, n, w), ws, rc.view().sub(r0, 0, n, k), order);
                for (std::size_t q = 0; q < n; ++q) std::memcpy(got.row(r0 + q), buf.row(held + q), w * 4);
                held = std::min(m, total);
                for (std::size_t q = 0; q < held; ++q) std::memcpy(buf.row(q), next_hist.row(m - held + q), w * 4);
            }
            if (!equal(got, expect)) {
                std::fprintf(stderr, "  kernel %s: %zux%zu order %llu levels %llu/%llu strip %zu\n", simd::name(isa),
                             h, w, static_cast<unsigned long long>(order), static_cast<unsigned long long>(levels),
                             static_cast<unsigned long long>(row_levels), strip);
                CHECK(false);
                return;
            }
        }
    }
}
