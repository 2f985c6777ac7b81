// Windowed linear prediction of one lane (a channel, or one of its segments).
// In: the lane's samples z[0..len) (history before index 0 is zero) and a
//   predictor: order p <= kMaxOrder, coefficients c[0..p) of `precision`
//   bits, shift k. Out (encode): residuals e_t = z_t - pred_t; (decode): the
//   samples rebuilt from the residuals, with the check that each lies in its
//   declared bit width.
//   pred_t = floor((sum_{i=1..p} c[i-1] * z_{t-i}) / 2^k), z_{t-i} = 0 before
//   the lane's start. Exact in 64 bits: |z| < 2^31, |c| < 2^14, p <= 32 keep
//   the sum below 2^50.
// The estimation (encoder only): autocorrelation of a tapered copy of the
// window, Levinson-Durbin up to the largest order, coefficients quantized
// with error feedback.
#pragma once

#include <cstddef>
#include <cstdint>

namespace morvex::series {

inline constexpr unsigned kMaxOrder = 32;
inline constexpr unsigned kMaxShift = 31;

struct Predictor {
    unsigned order = 0;
    unsigned precision = 12;  // 12 or 15
    unsigned shift = 0;
    std::int32_t coef[kMaxOrder] = {};
};

// Autocorrelation r[0..=max_lag] of x[0..n) tapered by a Tukey window.
void autocorrelation(const std::int32_t* x, std::size_t n, unsigned max_lag, double* r);

// Levinson-Durbin: a[p][0..p) are the order-p coefficients (x_t ~ sum a[p][i] x_{t-1-i}),
// err[p] the prediction error power, for p = 0..max_order. Returns the largest
// order reached (the recursion stops where the error vanishes or turns invalid).
unsigned levinson(const double* r, unsigned max_order, double (*a)[kMaxOrder], double* err);

// Quantizes a[0..p) to `precision`-bit coefficients with the largest shift that fits.
Predictor quantize(const double* a, unsigned p, unsigned precision);

// Residuals of z[t0..t1) (history from z[0..t0)): e[t - t0]. Returns false when a
// residual does not fit in 32 bits plus sign (the predictor is unusable).
bool residuals(const std::int32_t* z, std::size_t t0, std::size_t t1, const Predictor& pr, std::int64_t* e);

// Rebuilds z[t0..t1) from e[0..t1 - t0) given z[0..t0). Returns false when a
// rebuilt value lies outside [-2^(bits-1), 2^(bits-1)). REQUIRES 1 <= bits <= 32.
bool reconstruct(std::int32_t* z, std::size_t t0, std::size_t t1, const Predictor& pr, const std::int64_t* e,
                 unsigned bits);

}  // namespace morvex::series
