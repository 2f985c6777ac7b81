// The instruction-set variants of the fit's residual step, for tests and
// benchmarks; lpc_fit uses lanes::best(). Every variant gives the same bits.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/lpctool/lane_ops.hpp"

namespace morvex::lpc_kernels {

// x[t] = x[t] + F(t) for t = m .. n - 1, with F(t) computed from taps[0 .. m)
// (c[1] .. c[m]) and xd, the input samples as doubles (xd[i] == x[i] on entry).
// REQUIRES: 1 <= m < n; supported(isa) (checked: InternalFailure otherwise).
void residuals_with(lanes::Isa isa, std::int32_t* x, const double* xd, std::size_t n, const double* taps,
                    std::size_t m);

}  // namespace morvex::lpc_kernels
