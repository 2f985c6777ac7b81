// Linear prediction of one segment of int32 samples, with taps rounded onto a
// grid of one-byte levels. In: a segment and LpcParams (fit), or residuals and
// coefficients (reconstruct). Out: order + 1 coefficients (1.0, then the taps on
// the grid) and one residual per sample, or the rebuilt samples.
//
// Encoder and decoder must obtain the same integer prediction value from the
// same taps and samples, on every machine: the sum runs in a fixed order from
// 0.0, each product rounded (no FMA, no reassociation), then it is rounded half
// away from zero and saturated to int32 (NaN -> 0). Sample arithmetic wraps
// modulo 2^32.
//
// Coefficient widths (`coef_bits`): the grid has Q = 2^coef_bits - 1 levels
// above level 0 for coef_bits < 32 and Q = 0 otherwise, and a level is stored
// as one byte. Levels are computed by the same rule for every width:
//   - 1..8: every level fits the byte; this is the normal case (8 in use).
//   - 9..31: the grid is finer than a byte can hold. The fit caps every tap
//     level at 255, so the taps it uses are exactly the ones a decoder reads
//     back from the stored bytes (whose level min(b, Q) is b) and the round
//     trip stays exact; taps above level 255 are stored as level 255.
//   - 0 and >= 32: Q = 0, the step is infinite and the only level is 0, whose
//     value coef_min + 0 * inf is NaN. Every prediction value is then 0, so
//     residuals equal the samples, in the fit and in the decoder alike.
// REQUIRES for the fit: coef_min <= coef_max, neither NaN. Other bounds give
// defined, deterministic (but meaningless) taps; nothing reads out of bounds.
//
// Names: p = LpcParams::order; c[0..p] = coefficients, c[1..p] the taps;
// m = taps in use (p in the fit, min(p, len(c) - 1) in reconstruction);
// K = highest autocorrelation lag, r = autocorrelation, E = error energy and
// k = reflection coefficient of the recursion, a = prediction-error filter;
// Q = CoefGrid::q; F(t) = prediction_value; e = residuals, y = rebuilt samples.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace morvex {

struct LpcParams {
    std::uint64_t order = 1;  // p, previous samples used per prediction
    double coef_min = -1.5;
    double coef_max = 1.5;
    std::uint8_t coef_bits = 8;
    std::uint64_t levels = 1;      // wavelet levels; cuts column segments (block level)
    std::uint64_t row_levels = 1;  // cuts row segments (block level)
};

// The quantization grid of the taps: level L has the value coef_min + L * step.
struct CoefGrid {
    double coef_min = -1.5;
    double coef_max = 1.5;
    double step = 0.0;    // max(coef_max - coef_min, 2^-52) / Q
    std::uint32_t q = 0;  // Q, the highest level

    // Highest level the fit uses: what one stored byte can hold.
    static constexpr std::uint32_t kMaxStoredLevel = 255;

    static CoefGrid of(const LpcParams& p);

    // coef_min + double(level) * step, each operation rounded to double.
    double value(std::uint32_t level) const { return coef_min + static_cast<double>(level) * step; }
    // Clamp into [coef_min, coef_max] (NaN stays NaN), (c - coef_min) / step,
    // round half away from zero, saturate to uint32 (negatives and NaN -> 0).
    std::uint32_t level(double c) const {
        // Clamp without std::clamp: NaN passes through, and inverted bounds
        // stay defined (the fit's REQUIRES excludes them).
        if (c < coef_min) {
            c = coef_min;
        } else if (c > coef_max) {
            c = coef_max;
        }
        return round_to_u32((c - coef_min) / step);
    }
    // The tap value the fit uses for a coefficient c: the value of its level,
    // capped at kMaxStoredLevel.
    double round_tap(double c) const {
        const std::uint32_t l = level(c);
        return value(l < kMaxStoredLevel ? l : kMaxStoredLevel);
    }
    // Rounds half away from zero and saturates to uint32; negatives and NaN
    // give 0. Below 2^32 truncation and the exact fractional part give the
    // rounding without a library call.
    static std::uint32_t round_to_u32(double x) {
        if (!(x > 0.0)) return 0;
        if (x >= 4294967295.0) return 4294967295u;
        const auto t = static_cast<std::uint64_t>(x);  // x < 2^32: exact truncation
        const double f = x - static_cast<double>(t);   // exact
        return static_cast<std::uint32_t>(t + (f >= 0.5 ? 1 : 0));
    }
    // The coefficient a decoder reads from a stored byte: value(min(b, Q)).
    double value_of_byte(std::uint8_t b) const { return value(b < q ? b : q); }
    // The stored byte of a coefficient: the low 8 bits of its level.
    std::uint8_t byte_of(double c) const { return static_cast<std::uint8_t>(level(c)); }
};

// Rounds half away from zero and saturates to int32; NaN gives 0. Clamping
// first is the same as saturating after rounding (rounding is monotone and
// keeps integers), and inside the range truncation plus the exact fractional
// part gives the rounding without a library call.
inline std::int32_t round_to_i32(double s) {
    s = (s == s) ? s : 0.0;
    s = s < -2147483648.0 ? -2147483648.0 : s;
    s = s > 2147483647.0 ? 2147483647.0 : s;
    const auto t = static_cast<std::int32_t>(s);  // toward zero, in range
    const double f = s - static_cast<double>(t);  // exact: |s| <= 2^31
    return t + static_cast<std::int32_t>(f >= 0.5) - static_cast<std::int32_t>(f <= -0.5);
}

// 32-bit wrapping sample arithmetic, done on uint32_t (no signed overflow).
inline std::int32_t wrap_add(std::int32_t a, std::int32_t b) {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) + static_cast<std::uint32_t>(b));
}
inline std::int32_t wrap_sub(std::int32_t a, std::int32_t b) {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) - static_cast<std::uint32_t>(b));
}

// The prediction value F(t) with taps c[1..m] given at taps[0..m): s = 0.0,
// then s = s + c[j] * x[t - j] for j = 1..m in order, then round_to_i32(s).
// REQUIRES: t >= m; reads x[t - m .. t).
std::int32_t prediction_value(const double* taps, std::size_t m, const std::int32_t* x, std::size_t t);

struct LpcFit {
    std::vector<double> coefs;            // order + 1 values (empty for an empty segment)
    std::vector<std::int32_t> residuals;  // one per sample
};

// Fits a predictor of `p.order` taps to x (autocorrelation, Levinson-Durbin,
// taps negated and rounded onto the grid) and computes the residuals
// e[t] = x[t] + F(t) from the input samples; the first `order` samples, and
// the whole segment when order is 0 or at least its length, stay verbatim.
LpcFit lpc_fit(std::span<const std::int32_t> x, const LpcParams& p);

// Scratch buffers of lpc_fit_inplace, reused from call to call.
struct LpcScratch {
    std::vector<double> xd, r, a, a_prev;
};

// Allocation-free form of lpc_fit for the block encoder (once the scratch has
// grown): when x is non-empty, coefs_out[0 .. order] receives the coefficients;
// the residuals overwrite x. Same results as lpc_fit.
// REQUIRES: coefs_out has room for order + 1 doubles.
void lpc_fit_inplace(std::span<std::int32_t> x, const LpcParams& p, double* coefs_out, LpcScratch& scratch);

// Scratch buffers of lpc_fit_segments, reused from call to call.
struct LpcSegmentScratch {
    std::vector<double> r, r_lane, a, a_prev, taps;
    std::vector<std::int32_t> tile;
};

// lpc_fit_inplace on `count` segments of n samples each, many at a time:
// sample t of segment s is base[s * segment_stride + t * sample_stride].
// Segment s receives its coefficients at coefs[s * coef_stride ..
// s * coef_stride + order] (nothing when n = 0) and its residuals in place.
// Bit for bit the results of lpc_fit_inplace on each segment: the segments'
// sums are independent chains run side by side, each in its own fixed order.
// Segments side by side in memory (segment_stride 1: the columns of a
// row-major block) are fitted in place; others (the rows) go through a
// transposed tile of a few segments at a time.
// REQUIRES: coef_stride >= order + 1; segments do not overlap.
void lpc_fit_segments(std::int32_t* base, std::size_t count, std::size_t n, std::ptrdiff_t segment_stride,
                      std::ptrdiff_t sample_stride, const LpcParams& p, double* coefs, std::size_t coef_stride,
                      LpcSegmentScratch& scratch);

// The column fit of a coder that meets a block's rows a strip at a time, in
// three steps that together give lpc_fit_segments on `lanes` segments side
// by side (sample t of lane l at row t, column l), bit for bit:
//
// 1. lpc_accumulate_lags, for each strip of rows t0 .. t0 + count - 1 in
//    increasing order: the lag sums r[k * rp + l] (k = 0 .. K, where
//    K = min(order, n - 1) for segments of n samples; zeroed by the caller
//    before the first strip) gain x[t - k][l] * x[t][l] for every k <= t.
//    Row t is at x + (t - t0) * ld; rows back to t0 - K must be readable.
//    Each lag's sum gets its terms in increasing index from 0.0, each
//    product rounded, exactly as the whole-segment sums.
void lpc_accumulate_lags(const std::int32_t* x, std::ptrdiff_t ld, std::size_t t0, std::size_t count,
                         std::size_t lanes, std::size_t K, double* r, std::size_t rp);

// 2. lpc_taps_of_lags, once the n rows are in: the recursion and the grid
//    rounding of every lane: coefficients at coefs + l * cstride (order + 1
//    of them), and taps 1..order in the lane layout taps[(j - 1) * tp + l]
//    for step 3. Nothing for n = 0.
void lpc_taps_of_lags(const double* r, std::size_t rp, std::size_t lanes, std::size_t n, const LpcParams& params,
                      double* coefs, std::size_t cstride, double* taps, std::size_t tp, LpcSegmentScratch& scratch);

// 3. lpc_residuals_into, for strips of rows in any order: out[t] = x[t] +
//    F(t) from the input rows t - 1 .. t - m (rows t < m copied), written to
//    row t of out (out + (t - t0) * ldo) while x is only read; m = the taps
//    in use (order, or 0 when order >= n: then every row is copied).
void lpc_residuals_into(const std::int32_t* x, std::ptrdiff_t ld, std::int32_t* out, std::ptrdiff_t ldo,
                        std::size_t t0, std::size_t count, std::size_t lanes, const double* taps, std::size_t tp,
                        std::size_t m);

// Rebuilds the samples from residuals e with coefficients c (c[0] is never
// read): m = min(order, len(c) - 1) taps, 0 when c is empty; y[t] = e[t] for
// t < m, then y[t] = e[t] - F(t) from the rebuilt samples. m = 0 or m >= n
// returns e unchanged.
std::vector<std::int32_t> lpc_reconstruct(std::uint64_t order, std::span<const std::int32_t> e,
                                          std::span<const double> c);

// The same in place over y[i * stride], i = 0 .. n - 1 (stride in elements,
// may be negative).
void lpc_reconstruct_inplace(std::uint64_t order, std::int32_t* y, std::size_t n, std::ptrdiff_t stride,
                             std::span<const double> c);

}  // namespace morvex
