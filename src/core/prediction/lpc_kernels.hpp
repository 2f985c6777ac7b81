// Steps of the fit, open to tests and benchmarks: the instruction-set
// variants of the residual step (lpc_fit uses lanes::best(); every variant
// gives the same bits) and the autocorrelation.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/prediction/lane_ops.hpp"
#include "core/prediction/lpctool.hpp"

namespace morvex::lpc_kernels {

// x[t] = x[t] + F(t) for t = m .. n - 1, with F(t) computed from taps[0 .. m)
// (c[1] .. c[m]) and xd, the input samples as doubles (xd[i] == x[i] on entry).
// REQUIRES: 1 <= m < n; supported(isa). Both are checked (InternalFailure).
void residuals_with(lanes::Isa isa, std::int32_t* x, const double* xd, std::size_t n, const double* taps,
                    std::size_t m);

// r[0 .. p] = the autocorrelation of xd[0 .. n), n >= 1: lag k for k <= n - 1
// is the sum of xd[i] * xd[i + k] from 0.0 in increasing i; higher lags 0.0.
// n = 0 ends the call with InternalFailure.
void autocorrelation(const double* xd, std::size_t n, std::size_t p, double* r);

// Levinson-Durbin on r[0 .. p] into the prediction-error filter a[0 .. p]
// (a[0] = 1.0; entries the recursion does not reach stay 0.0); a_prev is
// p + 1 doubles of scratch.
void levinson_durbin(const double* r, std::size_t p, double* a, double* a_prev);

// lpc_fit_segments with the given variant. REQUIRES: supported(isa) (checked).
void fit_segments_with(lanes::Isa isa, std::int32_t* base, std::size_t count, std::size_t n,
                       std::ptrdiff_t segment_stride, std::ptrdiff_t sample_stride, const LpcParams& p,
                       double* coefs, std::size_t coef_stride, LpcSegmentScratch& scratch);

}  // namespace morvex::lpc_kernels
