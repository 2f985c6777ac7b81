#include "core/prediction/prediction.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include "core/failure.hpp"
#include "core/prediction/lane_ops.hpp"
#include "core/prediction/tile.hpp"
#include "core/scratch.hpp"
#include "core/simd/isa.hpp"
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
// The in-place pass keeps the samples and taps of one step's m rows (12
// bytes per lane and tap) within this much of the cache, in groups of at
// least kCachedLanes lanes.
constexpr std::size_t kCachedPassBytes = std::size_t{1} << 18;
constexpr std::size_t kCachedLanes = 64;
// Segments gathered per tile when a pass's segments do not sit side by side
// (the row pass of a row-major block).
using lanes::kTileLanes;

#define MORVEX_SIMD_KERNELS "core/prediction/reconstruct_lanes.inc"
#include "core/simd/variants.inc"

constexpr auto kRebuildLanes = MORVEX_SIMD_DISPATCH(rebuild_lanes);

using RebuildFn = decltype(&isa_scalar::rebuild_lanes);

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

// The taps and tile of the passes, kept per thread from call to call: a
// block costs no allocation and no zero-fill of its scratch once they have
// grown.
struct PassScratch {
    std::vector<double> taps;
    std::vector<std::int32_t> tile;
};

PassScratch& pass_scratch() {
    thread_local PassScratch sc;
    return sc;
}

void run_pass(const Pass& p, RebuildFn rebuild) {
    std::vector<double>& taps = pass_scratch().taps;
    std::vector<std::int32_t>& tile = pass_scratch().tile;
    if (p.lane_stride == 1 || p.count == 1) {
        // Segments side by side (the column pass of a row-major block): in
        // place, one row step at a time, a group of them at a time whose m
        // rows of samples and taps stay in the cache (a wide block with many
        // taps would otherwise stream all of them from memory at every step).
        const std::size_t group = std::max<std::size_t>(kCachedLanes, kCachedPassBytes / (p.m * 12)) / 16 * 16;
        grown(taps, p.m * std::min(group, p.count));
        for (std::size_t s0 = 0; s0 < p.count; s0 += group) {
            const std::size_t k = std::min(group, p.count - s0);
            gather_taps(p.coefs, s0, k, p.m, taps.data(), k);
            rebuild(p.base + static_cast<std::ptrdiff_t>(s0) * p.lane_stride, p.time_stride, p.n, k, taps.data(), k,
                    p.m);
        }
        return;
    }
    // Otherwise up to kTileLanes segments at a time through an interleaved
    // tile: copied in, rebuilt, copied back (the first m samples of each
    // segment go back unchanged).
    grown(taps, p.m * kTileLanes);
    grown(tile, p.n * kTileLanes);
    for (std::size_t s0 = 0; s0 < p.count; s0 += kTileLanes) {
        const std::size_t k = p.count - s0 < kTileLanes ? p.count - s0 : kTileLanes;
        lanes::move_tile(p.base, s0, k, p.n, p.lane_stride, p.time_stride, tile.data(), true);
        gather_taps(p.coefs, s0, k, p.m, taps.data(), kTileLanes);
        rebuild(tile.data(), kTileLanes, p.n, k, taps.data(), kTileLanes, p.m);
        lanes::move_tile(p.base, s0, k, p.n, p.lane_stride, p.time_stride, tile.data(), false);
    }
}

// m = min(order, coefficient columns - 1), 0 without columns.
std::size_t taps_used(std::uint64_t order, const View2D<const double>& coefs) {
    if (coefs.cols == 0) return 0;
    return order < coefs.cols - 1 ? static_cast<std::size_t>(order) : coefs.cols - 1;
}

}  // namespace

void reconstruct_predictions_inplace(View2D<std::int32_t> T, const LpcParams& params, View2D<const double> row_coefs,
                                     View2D<const double> col_coefs) {
    const std::size_t h = T.rows, w = T.cols;
    if (row_coefs.rows < h)
        fail("reconstruct_block: " + std::to_string(row_coefs.rows) + " row coefficient rows for " +
             std::to_string(h) + " rows");
    if (col_coefs.rows < w)
        fail("reconstruct_block: " + std::to_string(col_coefs.rows) + " column coefficient rows for " +
             std::to_string(w) + " columns");
    const RebuildFn rebuild = kRebuildLanes.active();
    const std::size_t hs = h >> (params.levels % 64);
    const std::size_t ws = w >> (params.row_levels % 64);

    // Column pass: column segment j is T[0 .. hs, j].
    const std::size_t mc = taps_used(params.order, col_coefs);
    if (w != 0 && mc != 0 && mc < hs)
        run_pass(Pass{T.data, w, hs, T.col_stride, T.row_stride, col_coefs, mc}, rebuild);
    // Row pass, on the column pass's output: row segment i is T[i, 0 .. ws].
    const std::size_t mr = taps_used(params.order, row_coefs);
    if (h != 0 && mr != 0 && mr < ws)
        run_pass(Pass{T.data, h, ws, T.row_stride, T.col_stride, row_coefs, mr}, rebuild);
}

void reconstruct_column_strip(View2D<std::int32_t> rows, View2D<const double> coefs, std::uint64_t order) {
    if (coefs.rows < rows.cols)
        fail("reconstruct_column_strip: " + std::to_string(coefs.rows) + " coefficient rows for " +
             std::to_string(rows.cols) + " columns");
    const std::size_t m = taps_used(order, coefs);
    if (rows.cols == 0 || m == 0 || m >= rows.rows) return;
    run_pass(Pass{rows.data, rows.cols, rows.rows, rows.col_stride, rows.row_stride, coefs, m},
             kRebuildLanes.active());
}

void reconstruct_row_strip(View2D<std::int32_t> rows, std::size_t n, View2D<const double> coefs,
                           std::uint64_t order) {
    if (coefs.rows < rows.rows || n > rows.cols)
        fail("reconstruct_row_strip: " + std::to_string(coefs.rows) + " coefficient rows for " +
             std::to_string(rows.rows) + " rows, segments of " + std::to_string(n) + " in rows of " +
             std::to_string(rows.cols));
    const std::size_t m = taps_used(order, coefs);
    if (rows.rows == 0 || m == 0 || m >= n) return;
    run_pass(Pass{rows.data, rows.rows, n, rows.row_stride, rows.col_stride, coefs, m}, kRebuildLanes.active());
}

void reconstruct_block_inplace(View2D<std::int32_t> T, const LpcParams& params, View2D<const double> row_coefs,
                               View2D<const double> col_coefs) {
    reconstruct_predictions_inplace(T, params, row_coefs, col_coefs);
    inv_dwt_txfm_2d_levels(T, params.levels);
}

Array2D<std::int32_t> reconstruct_block(Array2D<std::int32_t> T, const LpcParams& params,
                                        const Array2D<double>& row_coefs, const Array2D<double>& col_coefs) {
    reconstruct_block_inplace(T.view(), params, row_coefs.view(), col_coefs.view());
    return T;
}

}  // namespace morvex
