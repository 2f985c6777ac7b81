#include "core/prediction/prediction.hpp"

#include <string>
#include <vector>

#include "core/failure.hpp"
#include "core/prediction/lane_ops.hpp"
#include "core/prediction/reconstruct_kernels.hpp"
#include "core/wavelet/wavelet.hpp"

// Both passes rebuild many independent segments at once. The segments of a
// pass are lanes advancing together through their sample index t: sample t of
// lane l is at y[t * ld + l], tap j of lane l at taps[(j - 1) * tp + l]. Every
// lane computes its own prediction value exactly as the scalar rule does (its
// products summed in increasing j, one IEEE operation at a time, no FMA);
// lanes only share the loop, so the result does not depend on the vector
// width. The first product is not added to 0.0: 0.0 + c * x differs from
// c * x only in the sign of a zero, which the rounding to an integer cannot see.

namespace morvex {
namespace {

// Lanes per accumulator chunk of the general-order kernel.
constexpr std::size_t kAccLanes = 256;
// Segments gathered per tile when a pass's segments do not sit side by side
// (the row pass of a row-major block): enough independent chains to hide the
// latency of one prediction step.
constexpr std::size_t kTileLanes = 32;

#define MORVEX_LANE_KERNELS "core/prediction/reconstruct_lanes.inc"
#include "core/prediction/lane_variants.inc"

using lanes::Isa;

using RebuildFn = void (*)(std::int32_t*, std::ptrdiff_t, std::size_t, std::size_t, const double*, std::size_t,
                           std::size_t);

RebuildFn kernel_of(Isa isa) {
    switch (isa) {
#ifdef MORVEX_LANES_X86
        case Isa::sse2: return sse2_kernels::rebuild_lanes;
        case Isa::avx2: return avx2_kernels::rebuild_lanes;
#endif
        default: return scalar_kernels::rebuild_lanes;
    }
}

// Taps 1..m of coefficient rows [r0, r0 + lanes) in the lane layout with
// pitch tp.
void gather_taps(View2D<const double> coefs, std::size_t r0, std::size_t lanes, std::size_t m, double* out,
                 std::size_t tp) {
    for (std::size_t j = 1; j <= m; ++j)
        for (std::size_t l = 0; l < lanes; ++l) out[(j - 1) * tp + l] = coefs(r0 + l, j);
}

// One pass: `count` segments of n samples, segment s starting at
// base + s * lane_stride, its sample t at + t * time_stride; segment s uses
// coefficient row s with m taps. REQUIRES: count >= 1, 1 <= m < n.
struct Pass {
    std::int32_t* base;
    std::size_t count, n;
    std::ptrdiff_t lane_stride, time_stride;
    View2D<const double> coefs;
    std::size_t m;
};

// Copies segments [s0, s0 + k) of a pass into the tile (sample t of segment
// s0 + l at tile[t * kTileLanes + l]), or back when `to_tile` is false.
void move_tile(const Pass& p, std::size_t s0, std::size_t k, std::int32_t* tile, bool to_tile) {
    std::size_t l = 0;
#ifdef MORVEX_LANES_X86
    // Unit time stride (the row pass of a row-major block): 4 by 4 transposes.
    if (p.time_stride == 1) {
        for (; l + 4 <= k; l += 4) {
            std::int32_t* seg[4];
            for (std::size_t q = 0; q < 4; ++q)
                seg[q] = p.base + static_cast<std::ptrdiff_t>(s0 + l + q) * p.lane_stride;
            std::size_t t = 0;
            for (; t + 4 <= p.n; t += 4) {
                __m128i v[4];
                if (to_tile) {
                    for (std::size_t q = 0; q < 4; ++q)
                        v[q] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(seg[q] + t));
                } else {
                    for (std::size_t q = 0; q < 4; ++q)
                        v[q] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(tile + (t + q) * kTileLanes + l));
                }
                const __m128i a = _mm_unpacklo_epi32(v[0], v[1]), b = _mm_unpacklo_epi32(v[2], v[3]);
                const __m128i c = _mm_unpackhi_epi32(v[0], v[1]), d = _mm_unpackhi_epi32(v[2], v[3]);
                const __m128i o[4] = {_mm_unpacklo_epi64(a, b), _mm_unpackhi_epi64(a, b), _mm_unpacklo_epi64(c, d),
                                      _mm_unpackhi_epi64(c, d)};
                if (to_tile) {
                    for (std::size_t q = 0; q < 4; ++q)
                        _mm_storeu_si128(reinterpret_cast<__m128i*>(tile + (t + q) * kTileLanes + l), o[q]);
                } else {
                    for (std::size_t q = 0; q < 4; ++q) _mm_storeu_si128(reinterpret_cast<__m128i*>(seg[q] + t), o[q]);
                }
            }
            for (; t < p.n; ++t)
                for (std::size_t q = 0; q < 4; ++q) {
                    std::int32_t& x = tile[t * kTileLanes + l + q];
                    if (to_tile) x = seg[q][t]; else seg[q][t] = x;
                }
        }
    }
#endif
    for (; l < k; ++l) {
        std::int32_t* seg = p.base + static_cast<std::ptrdiff_t>(s0 + l) * p.lane_stride;
        for (std::size_t t = 0; t < p.n; ++t) {
            std::int32_t& x = tile[t * kTileLanes + l];
            std::int32_t& y = seg[static_cast<std::ptrdiff_t>(t) * p.time_stride];
            if (to_tile) x = y; else y = x;
        }
    }
}

void run_pass(const Pass& p, RebuildFn rebuild, std::vector<double>& taps, std::vector<std::int32_t>& tile) {
    if (p.lane_stride == 1 || p.count == 1) {
        // Segments side by side (the column pass of a row-major block): all
        // of them in place, one row step at a time.
        taps.resize(p.m * p.count);
        gather_taps(p.coefs, 0, p.count, p.m, taps.data(), p.count);
        rebuild(p.base, p.time_stride, p.n, p.count, taps.data(), p.count, p.m);
        return;
    }
    // Otherwise up to kTileLanes segments at a time through an interleaved
    // tile: copied in, rebuilt, copied back (the first m samples of each
    // segment go back unchanged).
    taps.resize(p.m * kTileLanes);
    tile.resize(p.n * kTileLanes);
    for (std::size_t s0 = 0; s0 < p.count; s0 += kTileLanes) {
        const std::size_t k = p.count - s0 < kTileLanes ? p.count - s0 : kTileLanes;
        move_tile(p, s0, k, tile.data(), true);
        gather_taps(p.coefs, s0, k, p.m, taps.data(), kTileLanes);
        rebuild(tile.data(), kTileLanes, p.n, k, taps.data(), kTileLanes, p.m);
        move_tile(p, s0, k, tile.data(), false);
    }
}

// m = min(order, coefficient columns - 1), 0 without columns.
std::size_t taps_used(std::uint64_t order, const View2D<const double>& coefs) {
    if (coefs.cols == 0) return 0;
    return order < coefs.cols - 1 ? static_cast<std::size_t>(order) : coefs.cols - 1;
}

}  // namespace

namespace prediction_kernels {

void reconstruct_predictions_inplace_with(Isa isa, View2D<std::int32_t> T, const LpcParams& params,
                                    View2D<const double> row_coefs, View2D<const double> col_coefs) {
    if (!supported(isa)) fail(std::string("reconstruct_block: kernel not supported here: ") + name(isa));
    const std::size_t h = T.rows, w = T.cols;
    if (row_coefs.rows < h)
        fail("reconstruct_block: " + std::to_string(row_coefs.rows) + " row coefficient rows for " +
             std::to_string(h) + " rows");
    if (col_coefs.rows < w)
        fail("reconstruct_block: " + std::to_string(col_coefs.rows) + " column coefficient rows for " +
             std::to_string(w) + " columns");
    const RebuildFn rebuild = kernel_of(isa);
    const std::size_t hs = h >> (params.levels % 64);
    const std::size_t ws = w >> (params.row_levels % 64);
    std::vector<double> taps;
    std::vector<std::int32_t> tile;

    // Column pass: column segment j is T[0 .. hs, j].
    const std::size_t mc = taps_used(params.order, col_coefs);
    if (w != 0 && mc != 0 && mc < hs)
        run_pass(Pass{T.data, w, hs, T.col_stride, T.row_stride, col_coefs, mc}, rebuild, taps, tile);
    // Row pass, on the column pass's output: row segment i is T[i, 0 .. ws].
    const std::size_t mr = taps_used(params.order, row_coefs);
    if (h != 0 && mr != 0 && mr < ws)
        run_pass(Pass{T.data, h, ws, T.row_stride, T.col_stride, row_coefs, mr}, rebuild, taps, tile);
}

}  // namespace prediction_kernels

void prediction_kernels::reconstruct_block_inplace_with(Isa isa, View2D<std::int32_t> T, const LpcParams& params,
                                                        View2D<const double> row_coefs, View2D<const double> col_coefs) {
    reconstruct_predictions_inplace_with(isa, T, params, row_coefs, col_coefs);
    inv_dwt_txfm_2d_levels(T, params.levels);
}

void reconstruct_predictions_inplace(View2D<std::int32_t> T, const LpcParams& params, View2D<const double> row_coefs,
                                     View2D<const double> col_coefs) {
    prediction_kernels::reconstruct_predictions_inplace_with(prediction_kernels::best(), T, params, row_coefs,
                                                             col_coefs);
}

void reconstruct_block_inplace(View2D<std::int32_t> T, const LpcParams& params, View2D<const double> row_coefs,
                               View2D<const double> col_coefs) {
    prediction_kernels::reconstruct_block_inplace_with(prediction_kernels::best(), T, params, row_coefs, col_coefs);
}

Array2D<std::int32_t> reconstruct_block(Array2D<std::int32_t> T, const LpcParams& params,
                                        const Array2D<double>& row_coefs, const Array2D<double>& col_coefs) {
    reconstruct_block_inplace(T.view(), params, row_coefs.view(), col_coefs.view());
    return T;
}

}  // namespace morvex
