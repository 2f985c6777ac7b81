// Steps of the fit, open to tests and benchmarks: the residual step (the
// kernel of simd::active(); every variant gives the same bits), the
// autocorrelation and the recursion.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/prediction/lpctool.hpp"

namespace morvex::lpc_kernels {

// x[t] = x[t] + F(t) for t = m .. n - 1, with F(t) computed from taps[0 .. m)
// (c[1] .. c[m]) and xd, the input samples as doubles (xd[i] == x[i] on entry).
// REQUIRES: 1 <= m < n (checked: InternalFailure).
void residuals(std::int32_t* x, const double* xd, std::size_t n, const double* taps, std::size_t m);

// r[0 .. p] = the autocorrelation of xd[0 .. n), n >= 1: lag k for k <= n - 1
// is the sum of xd[i] * xd[i + k] from 0.0 in increasing i; higher lags 0.0.
// n = 0 ends the call with InternalFailure.
void autocorrelation(const double* xd, std::size_t n, std::size_t p, double* r);

// Levinson-Durbin on r[0 .. p] into the prediction-error filter a[0 .. p]
// (a[0] = 1.0; entries the recursion does not reach stay 0.0); a_prev is
// p + 1 doubles of scratch. K = min(p, n - 1) for the autocorrelation of n
// samples: the lags above K are 0.0. For one- and two-sample segments
// (K = 0, 1) the steps that cannot change the result are skipped: nothing is
// left for one sample, and two thirds of the O(p^2) work for two.
void levinson_durbin(const double* r, std::size_t p, std::size_t K, double* a, double* a_prev);

}  // namespace morvex::lpc_kernels
