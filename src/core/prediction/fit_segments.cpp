// The batched fit: many segments at a time, each bit for bit as
// lpc_fit_inplace fits it. The autocorrelation of a single segment is a
// strictly ordered chain of additions per lag, bound by the latency of one
// addition; side by side, the chains of many segments fill the vector lanes
// and the pipeline while every chain keeps its own order.
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "core/failure.hpp"
#include "core/prediction/lane_ops.hpp"
#include "core/prediction/lpc_kernels.hpp"
#include "core/prediction/lpctool.hpp"
#include "core/prediction/tile.hpp"
#include "core/scratch.hpp"
#include "core/simd/isa.hpp"

namespace morvex {
namespace {

// Lanes per group fitted together in place (accumulators of one lag: 512 bytes).
constexpr std::size_t kGroup = 64;
// Segments per transposed tile when segments are not side by side.
constexpr std::size_t kTile = lanes::kTileLanes;
static_assert(kTile <= kGroup);

#define MORVEX_SIMD_KERNELS "core/prediction/fit_lanes.inc"
#include "core/simd/variants.inc"

constexpr auto kAutocorrelationLanes = MORVEX_SIMD_DISPATCH(autocorrelation_lanes);
constexpr auto kResidualsLanes = MORVEX_SIMD_DISPATCH(residuals_lanes);
constexpr auto kAccumulateLanes = MORVEX_SIMD_DISPATCH(accumulate_lanes);
constexpr auto kResidualsIntoLanes = MORVEX_SIMD_DISPATCH(residuals_into_lanes);

struct Kernels {
    void (*autocorrelation)(const std::int32_t*, std::ptrdiff_t, std::size_t, std::size_t, std::size_t, double*,
                            std::size_t);
    void (*residuals)(std::int32_t*, std::ptrdiff_t, std::size_t, std::size_t, const double*, std::size_t,
                      std::size_t);
};

// The kernels of one variant, picked once per call.
Kernels kernels_of(simd::Isa isa) { return {kAutocorrelationLanes[isa], kResidualsLanes[isa]}; }

// The recursion and the rounding of every lane l < k from its lag sums
// r[q * rp + l], q <= K (higher lags 0.0): coefficients at coefs + l * cstride,
// taps 1..p also at taps[(j - 1) * tp + l]. REQUIRES: p >= 1.
void taps_of_sums(const double* r, std::size_t rp, std::size_t k, std::size_t K, std::size_t p, const CoefGrid& grid,
                  double* coefs, std::size_t cstride, double* taps, std::size_t tp, LpcSegmentScratch& sc) {
    if (K == 0) {
        // Segments of one sample: r[0] = x * x and every other lag 0.0, so
        // the recursion leaves every tap at 0.0 (or skips them, for x = 0):
        // each becomes the rounding of -0.0, whatever the sample.
        const double v = grid.round_tap(-0.0);
        for (std::size_t l = 0; l < k; ++l) {
            double* c = coefs + l * cstride;
            c[0] = 1.0;
            for (std::size_t j = 1; j <= p; ++j) {
                c[j] = v;
                taps[(j - 1) * tp + l] = v;
            }
        }
        return;
    }
    double* rl = sc.r_lane.data();
    double* a = sc.a.data();
    for (std::size_t l = 0; l < k; ++l) {
        for (std::size_t q = 0; q <= p; ++q) rl[q] = q <= K ? r[q * rp + l] : 0.0;
        lpc_kernels::levinson_durbin(rl, p, K, a, sc.a_prev.data());
        double* c = coefs + l * cstride;
        c[0] = a[0];
        for (std::size_t j = 1; j <= p; ++j) {
            const double v = grid.round_tap(-a[j]);  // 0.0 negates to -0.0, as in the single fit
            c[j] = v;
            taps[(j - 1) * tp + l] = v;
        }
    }
}

// Fits the k <= kGroup lanes y[t * ld + l], t < n, n >= 1, with p taps.
void fit_group(const Kernels& kr, std::int32_t* y, std::ptrdiff_t ld, std::size_t n, std::size_t k, std::size_t p,
               const CoefGrid& grid, double* coefs, std::size_t cstride, LpcSegmentScratch& sc) {
    if (p == 0) {  // the recursion is skipped: the filter is 1.0 alone, residuals = samples
        for (std::size_t l = 0; l < k; ++l) coefs[l * cstride] = 1.0;
        return;
    }
    const std::size_t K = p < n - 1 ? p : n - 1;
    double* r = sc.r.data();
    kr.autocorrelation(y, ld, n, k, K, r, kGroup);
    taps_of_sums(r, kGroup, k, K, p, grid, coefs, cstride, sc.taps.data(), kGroup, sc);
    if (p < n) kr.residuals(y, ld, n, k, sc.taps.data(), kGroup, p);
}

std::size_t checked_order(std::uint64_t order) {
    if (order >= std::numeric_limits<std::size_t>::max() / sizeof(double) / kGroup - 1)
        fail("prediction order too large: " + std::to_string(order));
    return static_cast<std::size_t>(order);
}

}  // namespace

void lpc_accumulate_lags(const std::int32_t* x, std::ptrdiff_t ld, std::size_t t0, std::size_t count,
                         std::size_t lanes, std::size_t K, double* r, std::size_t rp) {
    if (count == 0 || lanes == 0) return;
    if (lanes > rp) fail("lpc_accumulate_lags: " + std::to_string(lanes) + " lanes, sum pitch " + std::to_string(rp));
    kAccumulateLanes.active()(x, ld, t0, count, lanes, K, r, rp);
}

void lpc_taps_of_lags(const double* r, std::size_t rp, std::size_t lanes, std::size_t n, const LpcParams& params,
                      double* coefs, std::size_t cstride, double* taps, std::size_t tp, LpcSegmentScratch& sc) {
    if (n == 0 || lanes == 0) return;
    const std::size_t p = checked_order(params.order);
    if (cstride < p + 1) fail("lpc taps: coefficient stride " + std::to_string(cstride) + " below order + 1");
    if (p == 0) {
        for (std::size_t l = 0; l < lanes; ++l) coefs[l * cstride] = 1.0;
        return;
    }
    grown(sc.r_lane, p + 1);
    grown(sc.a, p + 1);
    grown(sc.a_prev, p + 1);
    const std::size_t K = p < n - 1 ? p : n - 1;
    taps_of_sums(r, rp, lanes, K, p, CoefGrid::of(params), coefs, cstride, taps, tp, sc);
}

void lpc_residuals_into(const std::int32_t* x, std::ptrdiff_t ld, std::int32_t* out, std::ptrdiff_t ldo,
                        std::size_t t0, std::size_t count, std::size_t lanes, const double* taps, std::size_t tp,
                        std::size_t m) {
    if (count == 0 || lanes == 0) return;
    if (m == 0) {
        for (std::size_t q = 0; q < count; ++q)
            std::memcpy(out + static_cast<std::ptrdiff_t>(q) * ldo, x + static_cast<std::ptrdiff_t>(q) * ld,
                        lanes * sizeof(std::int32_t));
        return;
    }
    kResidualsIntoLanes.active()(x, ld, out, ldo, t0, count, lanes, taps, tp, m);
}

void lpc_fit_segments(std::int32_t* base, std::size_t count, std::size_t n, std::ptrdiff_t seg_stride,
                      std::ptrdiff_t sample_stride, const LpcParams& params, double* coefs, std::size_t cstride,
                      LpcSegmentScratch& sc) {
    if (n == 0 || count == 0) return;
    const std::size_t p = checked_order(params.order);
    if (cstride < p + 1) fail("lpc fit: coefficient stride " + std::to_string(cstride) + " below order + 1");
    const Kernels kr = kernels_of(simd::active());
    const CoefGrid grid = CoefGrid::of(params);
    const std::size_t K = p < n - 1 ? p : n - 1;
    grown(sc.r, (K + 1) * kGroup);
    grown(sc.r_lane, p + 1);
    grown(sc.a, p + 1);
    grown(sc.a_prev, p + 1);
    grown(sc.taps, p * kGroup);

    if (seg_stride == 1 || count == 1) {
        for (std::size_t s0 = 0; s0 < count; s0 += kGroup) {
            const std::size_t k = count - s0 < kGroup ? count - s0 : kGroup;
            fit_group(kr, base + static_cast<std::ptrdiff_t>(s0) * seg_stride, sample_stride, n, k, p, grid, coefs + s0 * cstride, cstride, sc);
        }
        return;
    }
    if (sc.tile.size() < n * kTile) sc.tile.resize(n * kTile);
    for (std::size_t s0 = 0; s0 < count; s0 += kTile) {
        const std::size_t k = count - s0 < kTile ? count - s0 : kTile;
        lanes::move_tile(base, s0, k, n, seg_stride, sample_stride, sc.tile.data(), true);
        fit_group(kr, sc.tile.data(), kTile, n, k, p, grid, coefs + s0 * cstride, cstride, sc);
        lanes::move_tile(base, s0, k, n, seg_stride, sample_stride, sc.tile.data(), false);
    }
}

}  // namespace morvex
