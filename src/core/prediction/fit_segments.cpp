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

namespace morvex {
namespace {

// Lanes per group fitted together in place (accumulators of one lag: 512 bytes).
constexpr std::size_t kGroup = 64;
// Segments per transposed tile when segments are not side by side.
constexpr std::size_t kTile = 32;
static_assert(kTile <= kGroup);

#define MORVEX_LANE_KERNELS "core/prediction/fit_lanes.inc"
#include "core/prediction/lane_variants.inc"

struct Kernels {
    void (*autocorrelation)(const std::int32_t*, std::ptrdiff_t, std::size_t, std::size_t, std::size_t, double*,
                            std::size_t);
    void (*residuals)(std::int32_t*, std::ptrdiff_t, std::size_t, std::size_t, const double*, std::size_t,
                      std::size_t);
};

Kernels kernels_of(lanes::Isa isa) {
    switch (isa) {
#ifdef MORVEX_LANES_X86
        case lanes::Isa::sse2: return {sse2_kernels::autocorrelation_lanes, sse2_kernels::residuals_lanes};
        case lanes::Isa::avx2: return {avx2_kernels::autocorrelation_lanes, avx2_kernels::residuals_lanes};
#endif
        default: return {scalar_kernels::autocorrelation_lanes, scalar_kernels::residuals_lanes};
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
    double* rl = sc.r_lane.data();
    double* a = sc.a.data();
    double* taps = sc.taps.data();
    for (std::size_t l = 0; l < k; ++l) {
        for (std::size_t q = 0; q <= p; ++q) rl[q] = q <= K ? r[q * kGroup + l] : 0.0;
        lpc_kernels::levinson_durbin(rl, p, a, sc.a_prev.data());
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

// Copies segments [s0, s0 + k) into the tile (sample t of segment s0 + l at
// tile[t * kTile + l]), or back when `to_tile` is false.
void move_tile(std::int32_t* base, std::size_t s0, std::size_t k, std::size_t n, std::ptrdiff_t seg_stride,
               std::ptrdiff_t sample_stride, std::int32_t* tile, bool to_tile) {
    std::size_t l = 0;
#ifdef MORVEX_LANES_X86
    if (sample_stride == 1) {  // 4 by 4 transposes
        for (; l + 4 <= k; l += 4) {
            std::int32_t* seg[4];
            for (std::size_t q = 0; q < 4; ++q) seg[q] = base + static_cast<std::ptrdiff_t>(s0 + l + q) * seg_stride;
            std::size_t t = 0;
            for (; t + 4 <= n; t += 4) {
                __m128i v[4];
                for (std::size_t q = 0; q < 4; ++q)
                    v[q] = to_tile ? _mm_loadu_si128(reinterpret_cast<const __m128i*>(seg[q] + t))
                                   : _mm_loadu_si128(reinterpret_cast<const __m128i*>(tile + (t + q) * kTile + l));
                const __m128i a = _mm_unpacklo_epi32(v[0], v[1]), b = _mm_unpacklo_epi32(v[2], v[3]);
                const __m128i c = _mm_unpackhi_epi32(v[0], v[1]), d = _mm_unpackhi_epi32(v[2], v[3]);
                const __m128i o[4] = {_mm_unpacklo_epi64(a, b), _mm_unpackhi_epi64(a, b), _mm_unpacklo_epi64(c, d),
                                      _mm_unpackhi_epi64(c, d)};
                for (std::size_t q = 0; q < 4; ++q) {
                    if (to_tile)
                        _mm_storeu_si128(reinterpret_cast<__m128i*>(tile + (t + q) * kTile + l), o[q]);
                    else
                        _mm_storeu_si128(reinterpret_cast<__m128i*>(seg[q] + t), o[q]);
                }
            }
            for (; t < n; ++t)
                for (std::size_t q = 0; q < 4; ++q) {
                    std::int32_t& x = tile[t * kTile + l + q];
                    if (to_tile) x = seg[q][t]; else seg[q][t] = x;
                }
        }
    }
#endif
    for (; l < k; ++l) {
        std::int32_t* seg = base + static_cast<std::ptrdiff_t>(s0 + l) * seg_stride;
        for (std::size_t t = 0; t < n; ++t) {
            std::int32_t& x = tile[t * kTile + l];
            std::int32_t& y = seg[static_cast<std::ptrdiff_t>(t) * sample_stride];
            if (to_tile) x = y; else y = x;
        }
    }
}

}  // namespace

void lpc_kernels::fit_segments_with(lanes::Isa isa, std::int32_t* base, std::size_t count, std::size_t n,
                                    std::ptrdiff_t seg_stride, std::ptrdiff_t sample_stride, const LpcParams& params,
                                    double* coefs, std::size_t cstride, LpcSegmentScratch& sc) {
    if (!lanes::supported(isa)) fail(std::string("lpc fit: kernel not supported here: ") + lanes::name(isa));
    if (n == 0 || count == 0) return;
    if (params.order >= std::numeric_limits<std::size_t>::max() / sizeof(double) / kGroup - 1)
        fail("prediction order too large: " + std::to_string(params.order));
    const auto p = static_cast<std::size_t>(params.order);
    if (cstride < p + 1) fail("lpc fit: coefficient stride " + std::to_string(cstride) + " below order + 1");
    const Kernels kr = kernels_of(isa);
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
        move_tile(base, s0, k, n, seg_stride, sample_stride, sc.tile.data(), true);
        fit_group(kr, sc.tile.data(), kTile, n, k, p, grid, coefs + s0 * cstride, cstride, sc);
        move_tile(base, s0, k, n, seg_stride, sample_stride, sc.tile.data(), false);
    }
}

void lpc_fit_segments(std::int32_t* base, std::size_t count, std::size_t n, std::ptrdiff_t segment_stride,
                      std::ptrdiff_t sample_stride, const LpcParams& p, double* coefs, std::size_t coef_stride,
                      LpcSegmentScratch& scratch) {
    static const lanes::Isa isa = lanes::best();
    lpc_kernels::fit_segments_with(isa, base, count, n, segment_stride, sample_stride, p, coefs, coef_stride,
                                   scratch);
}

}  // namespace morvex
