#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "check.hpp"
#include "core/prediction/lpc_kernels.hpp"
#include "core/prediction/lpctool.hpp"

using namespace morvex;

namespace {

using Seg = std::vector<std::int32_t>;
using Coefs = std::vector<double>;

bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

bool same_bits(const Coefs& a, const Coefs& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (!same_bits(a[i], b[i])) return false;
    return true;
}

LpcParams with_order(std::uint64_t order, std::uint8_t coef_bits = 8) {
    LpcParams p;
    p.order = order;
    p.coef_bits = coef_bits;
    return p;
}

// The coefficients as a decoder sees them: through their stored byte and back.
Coefs through_bytes(const Coefs& c, const CoefGrid& g) {
    Coefs out;
    for (double v : c) out.push_back(g.value_of_byte(g.byte_of(v)));
    return out;
}

// A segment of one of several kinds: small values, full range, only the
// extremes and zero, or a smooth curve with noise.
Seg random_segment(std::mt19937_64& rng, std::size_t n) {
    Seg x(n);
    const int kind = static_cast<int>(rng() % 4);
    const double phase = static_cast<double>(rng() % 1000), period = 2.0 + static_cast<double>(rng() % 60);
    const double amp = std::ldexp(1.0, static_cast<int>(rng() % 31));
    for (std::size_t i = 0; i < n; ++i) {
        switch (kind) {
            case 0: x[i] = static_cast<std::int32_t>(rng() % 201) - 100; break;
            case 1: x[i] = static_cast<std::int32_t>(static_cast<std::uint32_t>(rng())); break;
            case 2: {
                constexpr std::int32_t pick[] = {INT32_MIN, INT32_MAX, 0, INT32_MIN + 1, INT32_MAX - 1};
                x[i] = pick[rng() % 5];
                break;
            }
            default: {
                const double v = amp * std::sin((static_cast<double>(i) + phase) / period) +
                                 static_cast<double>(static_cast<int>(rng() % 17) - 8);
                x[i] = static_cast<std::int32_t>(std::fmax(-2147483648.0, std::fmin(2147483647.0, v)));
            }
        }
    }
    return x;
}

}  // namespace

TEST(lpc_grid_levels_and_values) {
    const CoefGrid g = CoefGrid::of(LpcParams{});
    CHECK_EQ(g.q, 255u);
    CHECK(same_bits(g.step, 3.0 / 255.0));
    CHECK(same_bits(g.value(0), -1.5));
    CHECK(same_bits(g.value(85), -0.5));
    CHECK(same_bits(g.value(170), 0.5));
    CHECK(same_bits(g.value(255), 1.5));
    CHECK(same_bits(g.value(127), -0.00588235294117645));
    CHECK(same_bits(g.value(128), 0.00588235294117645));
    CHECK(same_bits(g.value_of_byte(213), 1.0058823529411764));

    struct Case {
        double c;
        std::uint32_t level;
    };
    const Case cases[] = {
        {-1.5, 0},   {-0.5, 85},  {0.0, 128}, {-0.0, 128}, {1.0, 213}, {1.5, 255},
        {1.6, 255},  {-1.6, 0},   {1e300, 255}, {-1e300, 0},
        {std::numeric_limits<double>::infinity(), 255},
        {-std::numeric_limits<double>::infinity(), 0},
        {std::numeric_limits<double>::quiet_NaN(), 0},
    };
    for (const Case& k : cases) {
        CHECK_EQ(g.level(k.c), k.level);
        CHECK_EQ(static_cast<unsigned>(g.byte_of(k.c)), k.level);
    }
    // Every value on the grid maps back to its own level and byte.
    for (std::uint32_t l = 0; l <= 255; ++l) {
        CHECK_EQ(g.level(g.value(l)), l);
        CHECK(same_bits(g.value_of_byte(static_cast<std::uint8_t>(l)), g.value(l)));
    }
}

TEST(lpc_round_to_i32_matches_round_half_away_with_saturation) {
    auto reference = [](double s) -> std::int32_t {
        if (std::isnan(s)) return 0;
        const double r = std::round(s);
        if (r >= 2147483647.0) return INT32_MAX;
        if (r <= -2147483648.0) return INT32_MIN;
        return static_cast<std::int32_t>(r);
    };
    const double inf = std::numeric_limits<double>::infinity();
    const double fixed[] = {0.0, -0.0, 0.5, -0.5, 1.5, -1.5, 2.5, -2.5, 0.49999999999999994, -0.49999999999999994,
                            2147483646.5, 2147483646.49, 2147483647.0, 2147483647.5, 2147483648.0, -2147483647.5,
                            -2147483648.0, -2147483648.5, -2147483649.0, 1e300, -1e300, inf, -inf,
                            std::numeric_limits<double>::quiet_NaN(), 5e-324, 4503599627370495.5};
    for (double s : fixed) CHECK_EQ(round_to_i32(s), reference(s));
    std::mt19937_64 rng(7);
    for (int i = 0; i < 200000; ++i) {
        double s;
        if (i % 3 == 0) {
            s = static_cast<double>(static_cast<std::int64_t>(rng() % (1ull << 34)) - (1ll << 33)) / 2.0;
        } else {
            const std::uint64_t bits = rng();
            std::memcpy(&s, &bits, sizeof s);
            if (i % 3 == 1) s = std::ldexp(std::fmod(s, 1.0), static_cast<int>(rng() % 40));
        }
        if (round_to_i32(s) != reference(s)) {
            CHECK_EQ(round_to_i32(s), reference(s));
            break;
        }
    }
}

TEST(lpc_fit_known_segments) {
    struct Case {
        Seg x;
        std::uint64_t order;
        Coefs coefs;
        Seg residuals;
    };
    const double z = 0.00588235294117645;  // level 128, next to 0.0
    const Case cases[] = {
        {{10, 12, 14, 16, 18}, 1, {1.0, -0.7823529411764706}, {10, 4, 5, 5, 5}},
        {{0, 0, 0, 0, 0, 0}, 1, {1.0, z}, {0, 0, 0, 0, 0, 0}},
        {{0, 0, 0, 0, 0, 0}, 3, {1.0, z, z, z}, {0, 0, 0, 0, 0, 0}},
        {{7, 9}, 3, {1.0, -0.7, 0.4411764705882353, -0.21764705882352953}, {7, 9}},
        {{3, -4, 5}, 0, {1.0}, {3, -4, 5}},
        {{5}, 1, {1.0, z}, {5}},
        {{}, 2, {}, {}},
    };
    for (const Case& k : cases) {
        const LpcFit f = lpc_fit(k.x, with_order(k.order));
        CHECK(same_bits(f.coefs, k.coefs));
        CHECK_EQ(f.residuals, k.residuals);
        CHECK_EQ(lpc_reconstruct(k.order, f.residuals, f.coefs), k.x);
    }
    // The stored bytes of the first case, and its inverse with any leading value.
    const CoefGrid g = CoefGrid::of(LpcParams{});
    CHECK_EQ(static_cast<int>(g.byte_of(1.0)), 213);
    CHECK_EQ(static_cast<int>(g.byte_of(-0.7823529411764706)), 61);
    CHECK_EQ(lpc_reconstruct(1, Seg{10, 4, 5, 5, 5}, Coefs{123.0, -0.7823529411764706}), (Seg{10, 12, 14, 16, 18}));
    // Fewer coefficients than the order: only the taps present are used.
    CHECK_EQ(lpc_reconstruct(3, Seg{10, 4, 5, 5, 5}, Coefs{1.0, -0.7823529411764706}), (Seg{10, 12, 14, 16, 18}));
    CHECK_EQ(lpc_reconstruct(3, Seg{10, 4, 5}, Coefs{}), (Seg{10, 4, 5}));
}

TEST(lpc_fit_taps_beyond_the_grid_are_clamped) {
    // Slow and fast cosines of full amplitude: the order-2 fit wants a first tap
    // below -1.5 and above 1.5 respectively.
    const CoefGrid g = CoefGrid::of(LpcParams{});
    for (auto [period, level] : {std::pair{40.0, 0u}, std::pair{2.2, 255u}}) {
        Seg x;
        for (int t = 0; t < 200; ++t)
            x.push_back(static_cast<std::int32_t>(std::lround(2147483000.0 * std::cos(2 * M_PI * t / period))));
        const LpcFit f = lpc_fit(x, with_order(2));
        REQUIRE(f.coefs.size() == 3);
        CHECK_EQ(g.level(f.coefs[1]), level);
        CHECK(same_bits(f.coefs[1], g.value(level)));
        CHECK_EQ(lpc_reconstruct(2, f.residuals, f.coefs), x);
    }
}

TEST(lpc_prediction_saturates_and_residuals_wrap) {
    // Hand-made: tap 1.5 on 2^31 - 1 predicts beyond int32, saturating at
    // 2^31 - 1; the residual x + F wraps; reconstruction undoes both.
    const double tap = 1.5;
    const Seg x = {INT32_MAX, INT32_MAX, INT32_MIN, INT32_MIN, 0};
    CHECK_EQ(prediction_value(&tap, 1, x.data(), 1), INT32_MAX);
    CHECK_EQ(prediction_value(&tap, 1, x.data(), 3), INT32_MIN);
    CHECK_EQ(prediction_value(&tap, 1, x.data(), 4), INT32_MIN);
    Seg e = x;
    for (std::size_t t = 1; t < x.size(); ++t) e[t] = wrap_add(x[t], prediction_value(&tap, 1, x.data(), t));
    CHECK_EQ(e, (Seg{INT32_MAX, -2, -1, 0, INT32_MIN}));
    CHECK_EQ(lpc_reconstruct(1, e, Coefs{1.0, tap}), x);

    // A fitted predictor on a step between the extremes: s = 2^31 - 0.18...
    // rounds to 2^31 and saturates.
    const Seg step = {INT32_MAX, INT32_MAX, INT32_MAX, INT32_MAX, INT32_MAX,
                      INT32_MAX, INT32_MIN, INT32_MIN, INT32_MIN, INT32_MIN};
    const LpcFit f = lpc_fit(step, with_order(2));
    CHECK_EQ(prediction_value(f.coefs.data() + 1, 2, step.data(), 7), INT32_MAX);
    CHECK_EQ(f.residuals[7], -1);
    CHECK_EQ(lpc_reconstruct(2, f.residuals, f.coefs), step);
}

TEST(lpc_fit_then_reconstruct_is_exact_for_random_segments) {
    std::mt19937_64 rng(11);
    LpcScratch scratch;  // shared across sizes and orders, as the block encoder does
    int saturated = 0;
    for (int round = 0; round < 3000; ++round) {
        const std::uint64_t order = round % 50 == 0 ? 13 + rng() % 243 : rng() % 13;
        const std::size_t n = rng() % 4 == 0 ? rng() % 8 : rng() % 400;
        const Seg x = random_segment(rng, n);
        const LpcParams p = with_order(order);
        const LpcFit f = lpc_fit(x, p);
        REQUIRE(f.residuals.size() == n);
        REQUIRE(f.coefs.size() == (n == 0 ? 0 : order + 1));
        if (n == 0) continue;
        CHECK_EQ(f.coefs[0], 1.0);
        // The in-place form agrees bit for bit.
        Seg inplace = x;
        Coefs c2(order + 1, 42.0);
        lpc_fit_inplace(inplace, p, c2.data(), scratch);
        CHECK(same_bits(c2, f.coefs));
        CHECK_EQ(inplace, f.residuals);
        // The decoder's coefficients are the fit's, and undo it exactly.
        const Coefs dec = through_bytes(f.coefs, CoefGrid::of(p));
        CHECK(same_bits(Coefs(dec.begin() + 1, dec.end()), Coefs(f.coefs.begin() + 1, f.coefs.end())));
        const Seg y = lpc_reconstruct(order, f.residuals, dec);
        if (y != x) {
            CHECK_EQ(y, x);
            break;
        }
        // Residuals follow from the rule with the input samples.
        for (std::size_t t = order; t < n; ++t) {
            const std::int32_t F = prediction_value(f.coefs.data() + 1, order, x.data(), t);
            saturated += F == INT32_MAX || F == INT32_MIN;
            if (f.residuals[t] != wrap_add(x[t], F)) {
                CHECK_EQ(f.residuals[t], wrap_add(x[t], F));
                break;
            }
        }
        for (std::size_t t = 0; t < std::min<std::size_t>(order, n); ++t) CHECK_EQ(f.residuals[t], x[t]);
    }
    CHECK(saturated > 0);  // the extremes did reach the saturation
}

TEST(lpc_other_coefficient_widths_round_trip_through_bytes) {
    // Widths a stream may carry besides 8: whatever the grid, the taps the fit
    // uses are the ones a decoder rebuilds from the stored bytes (levels capped
    // at 255; Q = 0 gives NaN taps and predictions of 0).
    std::mt19937_64 rng(5);
    for (int bits : {0, 1, 2, 4, 7, 8, 9, 12, 16, 31, 32, 64, 255}) {
        const LpcParams p = with_order(0, static_cast<std::uint8_t>(bits));
        const CoefGrid g = CoefGrid::of(p);
        CHECK_EQ(g.q, bits < 32 ? static_cast<std::uint32_t>((1ull << bits) - 1) : 0u);
        for (int round = 0; round < 60; ++round) {
            LpcParams pp = p;
            pp.order = 1 + rng() % 4;
            const Seg x = random_segment(rng, 1 + rng() % 100);
            const LpcFit f = lpc_fit(x, pp);
            const Coefs dec = through_bytes(f.coefs, g);
            for (std::size_t j = 1; j < f.coefs.size(); ++j) {
                CHECK(same_bits(dec[j], f.coefs[j]));
                if (g.q == 0) CHECK(std::isnan(f.coefs[j]));
            }
            if (g.q == 0) CHECK_EQ(f.residuals, x);
            CHECK_EQ(lpc_reconstruct(pp.order, f.residuals, dec), x);
        }
    }
}

TEST(lpc_reconstruct_inplace_on_strided_sequences) {
    std::mt19937_64 rng(3);
    for (int round = 0; round < 200; ++round) {
        const std::uint64_t order = rng() % 6;
        const std::size_t n = rng() % 60;
        const Seg x = random_segment(rng, n);
        const LpcFit f = lpc_fit(x, with_order(order));
        for (std::ptrdiff_t stride : {3, -2}) {
            const std::size_t span = n == 0 ? 1 : (n - 1) * static_cast<std::size_t>(std::abs(stride)) + 1;
            Seg buf(span + 2, 77);
            std::int32_t* first = stride > 0 ? buf.data() + 1 : buf.data() + span;
            for (std::size_t i = 0; i < n; ++i) first[static_cast<std::ptrdiff_t>(i) * stride] = f.residuals[i];
            Seg expect = buf;
            for (std::size_t i = 0; i < n; ++i)
                expect[static_cast<std::size_t>(first - buf.data() + static_cast<std::ptrdiff_t>(i) * stride)] = x[i];
            lpc_reconstruct_inplace(order, first, n, stride, f.coefs);
            CHECK_EQ(buf, expect);
        }
    }
}

TEST(lpc_residual_kernels_agree_with_the_scalar_rule) {
    // Every vector variant of the fit's residual step, on segments with the
    // int32 extremes and taps on and off the grid (NaN and infinities too),
    // gives x[t] + F(t) with F exactly as prediction_value computes it.
    std::mt19937_64 rng(29);
    const CoefGrid g = CoefGrid::of(LpcParams{});
    for (int round = 0; round < 2000; ++round) {
        const std::size_t m = round % 50 == 0 ? 1 + rng() % 40 : 1 + rng() % 6;
        const std::size_t n = m + 1 + rng() % 70;
        const Seg x = random_segment(rng, n);
        std::vector<double> xd(x.begin(), x.end()), taps(m);
        for (double& c : taps) {
            switch (rng() % 6) {
                case 0: c = std::numeric_limits<double>::quiet_NaN(); break;
                case 1: c = (rng() & 1 ? 1 : -1) * std::numeric_limits<double>::infinity(); break;
                case 2: c = static_cast<double>(static_cast<std::int64_t>(rng() % 4001) - 2000) / 8.0; break;
                default: c = g.value(static_cast<std::uint32_t>(rng() % 256));
            }
        }
        Seg expect = x;
        for (std::size_t t = m; t < n; ++t) expect[t] = wrap_add(x[t], prediction_value(taps.data(), m, x.data(), t));
        for (simd::Isa isa : testing::variants()) {
            const simd::ScopedIsa forced(isa);
            Seg got = x;
            lpc_kernels::residuals(got.data(), xd.data(), n, taps.data(), m);
            if (got != expect) {
                std::fprintf(stderr, "  kernel %s, m %zu, n %zu\n", simd::name(isa), m, n);
                CHECK_EQ(got, expect);
                return;
            }
        }
    }
}

namespace {

// The fit's arithmetic in its plainest order: one lag at a time, the
// recursion as written. Any regrouping of these sums would change the taps
// (and so the streams) while keeping them invertible.
// The recursion as written, every step and every term, on r[0 .. p].
Coefs reference_filter(const std::vector<double>& r, std::size_t p) {
    std::vector<double> a(p + 1, 0.0);
    a[0] = 1.0;
    double E = r[0];
    if (!(std::fabs(r[0]) < 1e-12) && p != 0) {
        for (std::size_t i = 1; i <= p; ++i) {
            double acc = 0.0;
            for (std::size_t j = 1; j < i; ++j) acc = acc + a[j] * r[i - j];
            if (std::fabs(E) < 1e-12) break;
            const double k = (r[i] - acc) / E;
            const std::vector<double> prev = a;
            for (std::size_t j = 1; j < i; ++j) a[j] = prev[j] - k * prev[i - j];
            a[i] = k;
            if (i == p) break;
            E = E * (1.0 - k * k);
        }
    }
    return a;
}

Coefs reference_taps(const Seg& x, std::size_t p, const CoefGrid& g) {
    const std::size_t n = x.size(), K = std::min(p, n - 1);
    std::vector<double> r(p + 1, 0.0);
    for (std::size_t k = 0; k <= K; ++k) {
        double s = 0.0;
        for (std::size_t i = 0; i + k < n; ++i) s = s + static_cast<double>(x[i]) * static_cast<double>(x[i + k]);
        r[k] = s;
    }
    Coefs a = reference_filter(r, p);
    for (std::size_t j = 1; j <= p; ++j) a[j] = g.value(std::min(g.level(-a[j]), 255u));
    return a;
}

}  // namespace

TEST(lpc_fit_follows_the_fixed_summation_order) {
    // The autocorrelation bit for bit against one lag at a time, and the taps
    // against the plainest statement of the recursion. Full-range samples make
    // the sums round, so any regrouping shows in r (the coarse grid of the
    // taps hides most of it).
    std::mt19937_64 rng(31);
    const CoefGrid g = CoefGrid::of(LpcParams{});
    for (int round = 0; round < 1500; ++round) {
        const std::uint64_t order = round % 30 == 0 ? 20 + rng() % 60 : rng() % 20;
        const Seg x = random_segment(rng, 1 + rng() % 300);
        const std::size_t n = x.size(), p = order, K = std::min<std::size_t>(p, n - 1);
        const std::vector<double> xd(x.begin(), x.end());
        Coefs r(p + 1, -1.0), want(p + 1, 0.0);
        lpc_kernels::autocorrelation(xd.data(), n, p, r.data());
        for (std::size_t k = 0; k <= K; ++k) {
            double s = 0.0;
            for (std::size_t i = 0; i + k < n; ++i) s = s + xd[i] * xd[i + k];
            want[k] = s;
        }
        const LpcFit f = lpc_fit(x, with_order(order));
        if (!same_bits(r, want) || !same_bits(f.coefs, reference_taps(x, order, g))) {
            std::fprintf(stderr, "  order %llu, n %zu\n", static_cast<unsigned long long>(order), n);
            CHECK(same_bits(r, want));
            CHECK(same_bits(f.coefs, reference_taps(x, order, g)));
            break;
        }
    }
}

TEST(lpc_recursion_of_one_and_two_samples_skips_only_what_changes_nothing) {
    // The recursion skips every step for one sample and the zero lags of acc
    // for two: the filter, before any rounding, is the full recursion's bit
    // for bit (signs of zeros included), for the extreme samples and the
    // highest order the stream holds.
    std::mt19937_64 rng(41);
    const std::vector<std::int32_t> extremes = {0, 1, -1, 2, -3, 46341, -46341, INT32_MAX, INT32_MIN, INT32_MAX - 1};
    for (int round = 0; round < 600; ++round) {
        const std::size_t n = 1 + round % 2;
        Seg x(n);
        for (auto& v : x) v = rng() % 2 ? extremes[rng() % extremes.size()] : static_cast<std::int32_t>(rng() >> (32 + rng() % 32));
        if (round % 7 == 0 && n == 2) x[1] = rng() % 2 ? x[0] : -x[0];  // |r[1]| = r[0] / 2: the largest lag-1 share
        const std::size_t p = round % 5 == 0 ? 255 : 1 + rng() % 64;
        const std::vector<double> xd(x.begin(), x.end());
        std::vector<double> r(p + 1, -1.0), a(p + 1, -1.0), scratch(p + 1);
        lpc_kernels::autocorrelation(xd.data(), n, p, r.data());
        lpc_kernels::levinson_durbin(r.data(), p, n - 1, a.data(), scratch.data());
        const Coefs want = reference_filter(r, p);
        if (!same_bits(a, want)) {
            std::fprintf(stderr, "  n %zu, order %zu, x0 %d\n", n, p, x[0]);
            CHECK(same_bits(a, want));
            return;
        }
    }
}

TEST(lpc_fit_segments_matches_the_single_fit_bit_for_bit) {
    // The batched fit against lpc_fit_inplace segment by segment, with every
    // kernel variant: segments side by side (in place, groups and a ragged
    // last group), segments one after the other (through the tile, with
    // 4 by 4 transposes and a remainder), strided samples, orders 0 to 12 and
    // above the segment length, and every kind of sample, the extremes too.
    std::mt19937_64 rng(37);
    const std::size_t orders[] = {0, 1, 2, 3, 4, 5, 8, 12};
    for (int round = 0; round < 400; ++round) {
        const std::size_t order = orders[rng() % std::size(orders)];
        const std::size_t count = 1 + rng() % (round % 4 == 0 ? 150 : 40);
        const std::size_t n = rng() % 9 == 0 ? rng() % 4 : rng() % 90;
        const bool side_by_side = rng() & 1;
        const std::size_t pad = rng() % 3;  // extra samples between segments or rows
        const LpcParams p = with_order(order);
        const std::size_t p1 = order + 1;
        // Layout: side by side, sample t of segment s at t * (count + pad) + s;
        // one after the other, at s * (n + pad) + t.
        const std::ptrdiff_t seg_stride = side_by_side ? 1 : static_cast<std::ptrdiff_t>(n + pad);
        const std::ptrdiff_t sample_stride = side_by_side ? static_cast<std::ptrdiff_t>(count + pad) : 1;
        const std::size_t size = side_by_side ? (count + pad) * n : (n + pad) * count;
        Seg buf(size + 8);
        std::vector<Seg> segs(count);
        for (auto& s : segs) s = random_segment(rng, n);
        auto at = [&](std::size_t s, std::size_t t) -> std::int32_t& {
            return buf[static_cast<std::size_t>(static_cast<std::ptrdiff_t>(s) * seg_stride +
                                                static_cast<std::ptrdiff_t>(t) * sample_stride)];
        };
        for (auto& v : buf) v = static_cast<std::int32_t>(rng());
        for (std::size_t s = 0; s < count; ++s)
            for (std::size_t t = 0; t < n; ++t) at(s, t) = segs[s][t];

        Seg expect = buf;
        std::vector<double> expect_coefs(count * p1, -7.0);
        LpcScratch single;
        for (std::size_t s = 0; s < count; ++s) {
            Seg seg = segs[s];
            lpc_fit_inplace(seg, p, &expect_coefs[s * p1], single);
            for (std::size_t t = 0; t < n; ++t)
                expect[static_cast<std::size_t>(static_cast<std::ptrdiff_t>(s) * seg_stride +
                                                static_cast<std::ptrdiff_t>(t) * sample_stride)] = seg[t];
        }
        for (simd::Isa isa : testing::variants()) {
            const simd::ScopedIsa forced(isa);
            Seg got = buf;
            std::vector<double> coefs(count * p1, -7.0);
            LpcSegmentScratch sc;
            lpc_fit_segments(got.data(), count, n, seg_stride, sample_stride, p, coefs.data(), p1, sc);
            if (got != expect || !same_bits(coefs, expect_coefs)) {
                std::fprintf(stderr, "  kernel %s, order %zu, count %zu, n %zu, side by side %d\n", simd::name(isa),
                             order, count, n, side_by_side);
                CHECK_EQ(got, expect);
                CHECK(same_bits(coefs, expect_coefs));
                return;
            }
        }
    }
}

TEST(lpc_grid_level_rounding_matches_the_library_rounding) {
    // The inline rounding of the levels against std::round with saturation,
    // at halves, near 0 and 2^32, for NaN, infinities and random values.
    auto reference = [](double x) -> std::uint32_t {
        x = std::round(x);
        if (!(x > 0.0)) return 0;
        if (x >= 4294967295.0) return 4294967295u;
        return static_cast<std::uint32_t>(x);
    };
    std::vector<double> xs = {0.0, -0.0, 0.49999999999999994, 0.5, 1.5, 2.5, 127.5, 212.5, 255.49999999999997,
                              -0.5, -0.3, -1e300, 1e300, 4294967294.4, 4294967294.5, 4294967294.9999995,
                              4294967295.0, 4294967295.5, 4294967296.0, 5e-324,
                              std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
                              std::numeric_limits<double>::quiet_NaN()};
    std::mt19937_64 rng(41);
    for (int i = 0; i < 20000; ++i) {
        const double base = static_cast<double>(rng() % 600) / 2.0;
        xs.push_back(std::nextafter(base, base + (rng() & 1 ? 1.0 : -1.0)));
        xs.push_back(std::ldexp(static_cast<double>(rng() >> 11), -static_cast<int>(rng() % 60)));
    }
    for (double x : xs) {
        if (CoefGrid::round_to_u32(x) != reference(x)) {
            std::fprintf(stderr, "  x = %.17g\n", x);
            CHECK_EQ(CoefGrid::round_to_u32(x), reference(x));
            return;
        }
    }
}

TEST(lpc_column_fit_in_strips_matches_the_whole_segment_fit) {
    // Lag sums accumulated strip by strip (strips of 1 to 17 rows, ragged),
    // the taps from them, and the residuals taken strip by strip out of
    // place, against lpc_fit_segments on the same columns in place, under
    // every variant: orders 0 to 12 and above the segment length, lanes in
    // register groups and a ragged rest, every kind of sample.
    std::mt19937_64 rng(41);
    const std::size_t orders[] = {0, 1, 2, 3, 4, 5, 8, 12};
    for (int round = 0; round < 300; ++round) {
        const std::size_t order = orders[rng() % std::size(orders)];
        const std::size_t lanes = 1 + rng() % (round % 4 == 0 ? 150 : 40);
        const std::size_t n = 1 + (rng() % 9 == 0 ? rng() % 4 : rng() % 90);
        const std::size_t strip = 1 + rng() % 17;
        const LpcParams p = with_order(order);
        const std::size_t p1 = order + 1, ld = lanes + rng() % 3;
        Seg x(n * ld + 3);
        for (std::size_t l = 0; l < lanes; ++l) {
            const Seg s = random_segment(rng, n);
            for (std::size_t t = 0; t < n; ++t) x[t * ld + l] = s[t];
        }
        Seg expect = x;
        std::vector<double> expect_coefs(lanes * p1, -7.0);
        {
            const simd::ScopedIsa reference(simd::Isa::scalar);
            LpcSegmentScratch sc;
            lpc_fit_segments(expect.data(), lanes, n, 1, static_cast<std::ptrdiff_t>(ld), p, expect_coefs.data(), p1,
                             sc);
        }
        const std::size_t K = std::min(order, n - 1), m = order < n ? order : 0;
        for (simd::Isa isa : testing::variants()) {
            const simd::ScopedIsa forced(isa);
            std::vector<double> r((K + 1) * lanes, 0.0), coefs(lanes * p1, -7.0), taps(order * lanes + 1);
            for (std::size_t t0 = 0; t0 < n; t0 += strip)
                lpc_accumulate_lags(x.data() + t0 * ld, static_cast<std::ptrdiff_t>(ld), t0, std::min(strip, n - t0),
                                    lanes, K, r.data(), lanes);
            LpcSegmentScratch sc;
            lpc_taps_of_lags(r.data(), lanes, lanes, n, p, coefs.data(), p1, taps.data(), lanes, sc);
            Seg got = x;
            for (std::size_t t0 = 0; t0 < n; t0 += strip) {  // out of place into `got`, x untouched
                lpc_residuals_into(x.data() + t0 * ld, static_cast<std::ptrdiff_t>(ld), got.data() + t0 * ld,
                                   static_cast<std::ptrdiff_t>(ld), t0, std::min(strip, n - t0), lanes, taps.data(),
                                   lanes, m);
            }
            if (got != expect || !same_bits(coefs, expect_coefs)) {
                std::fprintf(stderr, "  kernel %s, order %zu, lanes %zu, n %zu, strip %zu\n", simd::name(isa), order,
                             lanes, n, strip);
                CHECK_EQ(got, expect);
                CHECK(same_bits(coefs, expect_coefs));
                return;
            }
        }
    }
}
