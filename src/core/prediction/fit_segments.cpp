// The batched fit: many segments at a time, each bit for bit as
// lpc_fit_inplace fits it. The autocorrelation of a single segment is a
// strictly ordered chain of additions per lag, bound by the latency of one
// addition; side by side, the chains of many segments fill the vector lanes
// and the pipeline while every chain keeps its own order.
#include <cstring>
#include <limits>
#include <string>

#include "core/failure.hpp"
#include "core/prediction/lane_ops.hpp"
#include "core/prediction/lpc_kernels.hpp"
#include "core/prediction/lpctool.hpp"
#include "core/prediction/tile.hpp"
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

struct Kernels {
    void (*autocorrelation)(const std::int32_t*, std::ptrdiff_t, std::size_t, std::size_t, std::size_t, double*,
                            std::size_t);
    void (*residuals)(std::int32_t*, std::ptrdiff_t, std::size_t, std::size_t, const double*, std::size_t,
                      std::size_t);
};

// The kernels of one variant, picked once per call.
Kernels kernels_of(simd::Isa isa) { return {kAutocorrelationLanes[isa], kResidualsLanes[isa]}; }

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
    double* rl = sc.r_lane.data();
    double* a = sc.a.data();
    double* taps = sc.taps.data();
    for (std::size_t l = 0; l < k; ++l) {
        for (std::size_t q = 0; q <= p; ++q) rl[q] = q <= K ? r[q * kGroup + l] : 0.0;
        lpc_kernels::levinson_durbin(rl, p, K, a, sc.a_prev.data());
        double* c = coefs + l * cstride;
        c[0] = a[0];
        for (std::size_t j = 1; j <= p; ++j) {
            const double v = grid.round_tap(-a[j]);  // 0.0 negates to -0.0, as in the single fit
            c[j] = v;
            taps[(j - 1) * kGroup + l] = v;
        }
    }
    if (p < n) kr.residuals(y, ld, n, k, taps, kGroup, p);
}

}  // namespace

void lpc_fit_segments(std::int32_t* base, std::size_t count, std::size_t n, std::ptrdiff_t seg_stride,
                      std::ptrdiff_t sample_stride, const LpcParams& params, double* coefs, std::size_t cstride,
                      LpcSegmentScratch& sc) {
    if (n == 0 || count == 0) return;
    if (params.order >= std::numeric_limits<std::size_t>::max() / sizeof(double) / kGroup - 1)
        fail("prediction order too large: " + std::to_string(params.order));
    const auto p = static_cast<std::size_t>(params.order);
    if (cstride < p + 1) fail("lpc fit: coefficient stride " + std::to_string(cstride) + " below order + 1");
    const Kernels kr = kernels_of(simd::active());
    const CoefGrid grid = CoefGrid::of(params);
    const std::size_t K = p < n - 1 ? p : n - 1;
    if (sc.r.size() < (K + 1) * kGroup) sc.r.resize((K + 1) * kGroup);
    if (sc.r_lane.size() < p + 1) sc.r_lane.resize(p + 1);
    if (sc.a.size() < p + 1) sc.a.resize(p + 1);
    if (sc.a_prev.size() < p + 1) sc.a_prev.resize(p + 1);
    if (sc.taps.size() < p * kGroup) sc.taps.resize(p * kGroup);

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
