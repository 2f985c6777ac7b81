#include "core/prediction/lpctool.hpp"

#include <cmath>
#include <limits>
#include <string>

#include "core/failure.hpp"
#include "core/prediction/lane_ops.hpp"
#include "core/prediction/lpc_kernels.hpp"
#include "core/simd/isa.hpp"

namespace morvex {
namespace {

constexpr double kMinSpan = 0x1p-52;     // machine epsilon: keeps the step above 0
constexpr double kEnergyFloor = 1e-12;  // error energies below it end the recursion

// Lags [k0, k0 + G) of the autocorrelation, each its own sum in increasing i
// (G independent chains side by side): first over the indices every lag of
// the group has, then each lag's remaining terms, still in increasing i.
// REQUIRES: k0 + G <= n.
template <std::size_t G>
void lag_group(const double* xd, std::size_t n, std::size_t k0, double* r) {
    double s[G] = {};
    const std::size_t common = n - (k0 + G - 1);
    for (std::size_t i = 0; i < common; ++i) {
        const double xi = xd[i];
        const double* y = xd + i + k0;
        for (std::size_t q = 0; q < G; ++q) s[q] = s[q] + xi * y[q];
    }
    for (std::size_t q = 0; q < G; ++q) {
        const std::size_t k = k0 + q;
        for (std::size_t i = common; i + k < n; ++i) s[q] = s[q] + xd[i] * xd[i + k];
        r[k] = s[q];
    }
}

#define MORVEX_SIMD_KERNELS "core/prediction/residuals.inc"
#include "core/simd/variants.inc"

constexpr auto kResiduals = MORVEX_SIMD_DISPATCH(residuals);

}  // namespace

// Autocorrelation r[0..p] of xd[0..n), n >= 1: lags 0..min(p, n - 1), each
// summed from 0.0 in increasing index; the other lags are 0.0. Up to eight
// lags share one pass over the segment.
void lpc_kernels::autocorrelation(const double* xd, std::size_t n, std::size_t p, double* r) {
    if (n == 0) fail("lpc autocorrelation of an empty segment");
    const std::size_t K = p < n - 1 ? p : n - 1;
    for (std::size_t k = 0; k <= p; ++k) r[k] = 0.0;
    for (std::size_t k = 0; k <= K;) {
        const std::size_t left = K + 1 - k;
        if (left >= 8) {
            lag_group<8>(xd, n, k, r);
            k += 8;
        } else if (left >= 4) {
            lag_group<4>(xd, n, k, r);
            k += 4;
        } else if (left >= 2) {
            lag_group<2>(xd, n, k, r);
            k += 2;
        } else {
            lag_group<1>(xd, n, k, r);
            k += 1;
        }
    }
}

void lpc_kernels::levinson_durbin(const double* r, std::size_t p, std::size_t K, double* a, double* a_prev) {
    for (std::size_t j = 0; j <= p; ++j) a[j] = 0.0;
    a[0] = 1.0;
    if (p == 0) return;
    double E = r[0];
    if (std::fabs(r[0]) < kEnergyFloor) return;
    // One sample (K = 0): every k is (+0.0 - +0.0) / E = +0.0, so every step
    // leaves the filter at 1, 0, ..., 0, as it starts.
    if (K == 0) return;
    // Two samples (K = 1): step i adds a[j] * r[i - j] to acc in increasing
    // j, and the terms of the lags above 1 are a finite a[j] times 0.0, which
    // add +-0.0 to the +0.0 that acc holds until its term of lag 1; so that
    // term alone is added. The a[j] stay finite: r[1] = x0 * x1 and r[0] =
    // x0^2 + x1^2 give |r[1]| <= r[0] / 2 (up to rounding), a positive definite
    // Toeplitz matrix at every order, so every |k| < 1.
    const std::size_t lags = K == 1 ? 1 : p;  // the lags acc sums over
    for (std::size_t i = 1; i <= p; ++i) {
        double acc = 0.0;
        for (std::size_t j = i > lags ? i - lags : 1; j < i; ++j) acc = acc + a[j] * r[i - j];
        if (std::fabs(E) < kEnergyFloor) return;
        const double k = (r[i] - acc) / E;
        for (std::size_t j = 1; j < i; ++j) a_prev[j] = a[j];
        for (std::size_t j = 1; j < i; ++j) a[j] = a_prev[j] - k * a_prev[i - j];
        a[i] = k;
        if (i == p) return;
        const double kk = k * k;
        const double g = 1.0 - kk;
        E = E * g;
    }
}

void lpc_kernels::residuals(std::int32_t* x, const double* xd, std::size_t n, const double* taps, std::size_t m) {
    if (m == 0 || m >= n) fail("lpc residuals: " + std::to_string(m) + " taps for " + std::to_string(n) + " samples");
    kResiduals.active()(x, xd, n, taps, m);
}

CoefGrid CoefGrid::of(const LpcParams& p) {
    CoefGrid g;
    g.coef_min = p.coef_min;
    g.coef_max = p.coef_max;
    g.q = p.coef_bits < 32 ? static_cast<std::uint32_t>((std::uint64_t{1} << p.coef_bits) - 1) : 0;
    const double span = std::fmax(p.coef_max - p.coef_min, kMinSpan);
    g.step = span / static_cast<double>(g.q);  // +inf when Q = 0
    return g;
}

std::int32_t prediction_value(const double* taps, std::size_t m, const std::int32_t* x, std::size_t t) {
    double s = 0.0;
    for (std::size_t j = 1; j <= m; ++j) s = s + taps[j - 1] * static_cast<double>(x[t - j]);
    return round_to_i32(s);
}

void lpc_fit_inplace(std::span<std::int32_t> x, const LpcParams& params, double* coefs_out, LpcScratch& sc) {
    const std::size_t n = x.size();
    if (n == 0) return;
    if (params.order >= std::numeric_limits<std::size_t>::max() / sizeof(double) - 1)
        fail("prediction order too large: " + std::to_string(params.order));
    const auto p = static_cast<std::size_t>(params.order);

    if (sc.xd.size() < n) sc.xd.resize(n);
    if (sc.r.size() < p + 1) sc.r.resize(p + 1);
    if (sc.a.size() < p + 1) sc.a.resize(p + 1);
    if (sc.a_prev.size() < p + 1) sc.a_prev.resize(p + 1);
    double* xd = sc.xd.data();
    double* a = sc.a.data();
    for (std::size_t i = 0; i < n; ++i) xd[i] = static_cast<double>(x[i]);

    // Order 0 never reads r: the recursion is skipped.
    if (p != 0) lpc_kernels::autocorrelation(xd, n, p, sc.r.data());
    lpc_kernels::levinson_durbin(sc.r.data(), p, p < n - 1 ? p : n - 1, a, sc.a_prev.data());

    // Prediction-error filter -> taps: negate (entries left at 0.0 become
    // -0.0) and round onto the grid. a[0] stays exactly 1.0.
    const CoefGrid grid = CoefGrid::of(params);
    for (std::size_t j = 1; j <= p; ++j) a[j] = grid.round_tap(-a[j]);

    coefs_out[0] = a[0];
    for (std::size_t j = 1; j <= p; ++j) coefs_out[j] = a[j];

    if (p == 0 || p >= n) return;
    kResiduals.active()(x.data(), xd, n, a + 1, p);
}

LpcFit lpc_fit(std::span<const std::int32_t> x, const LpcParams& p) {
    LpcFit out;
    if (x.empty()) return out;
    if (p.order >= std::numeric_limits<std::size_t>::max() / sizeof(double) - 1)
        fail("prediction order too large: " + std::to_string(p.order));
    out.residuals.assign(x.begin(), x.end());
    out.coefs.resize(static_cast<std::size_t>(p.order) + 1);
    LpcScratch sc;
    lpc_fit_inplace(out.residuals, p, out.coefs.data(), sc);
    return out;
}

void lpc_reconstruct_inplace(std::uint64_t order, std::int32_t* y, std::size_t n, std::ptrdiff_t stride,
                             std::span<const double> c) {
    const std::size_t m = c.empty() ? 0 : (order < c.size() - 1 ? static_cast<std::size_t>(order) : c.size() - 1);
    if (m == 0 || m >= n) return;
    const double* taps = c.data() + 1;
    auto at = [&](std::size_t i) -> std::int32_t& { return y[static_cast<std::ptrdiff_t>(i) * stride]; };
    for (std::size_t t = m; t < n; ++t) {
        double s = 0.0;
        for (std::size_t j = 1; j <= m; ++j) s = s + taps[j - 1] * static_cast<double>(at(t - j));
        at(t) = wrap_sub(at(t), round_to_i32(s));
    }
}

std::vector<std::int32_t> lpc_reconstruct(std::uint64_t order, std::span<const std::int32_t> e,
                                          std::span<const double> c) {
    std::vector<std::int32_t> y(e.begin(), e.end());
    lpc_reconstruct_inplace(order, y.data(), y.size(), 1, c);
    return y;
}

}  // namespace morvex
