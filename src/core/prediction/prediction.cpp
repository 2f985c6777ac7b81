#include "core/prediction/prediction.hpp"

#include <string>
#include <vector>

#include "core/failure.hpp"
#include "core/prediction/kernels.hpp"
#include "core/wavelet/wavelet.hpp"

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define MORVEX_PREDICTION_X86 1
#endif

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

namespace scalar_kernels {
struct Ops {
    static constexpr std::size_t W = 1;
    static double load_i(const std::int32_t* p) { return static_cast<double>(*p); }
    static double load_d(const double* p) { return *p; }
    static void store_d(double* p, double v) { *p = v; }
    static double mul(double a, double b) { return a * b; }
    static double add(double a, double b) { return a + b; }
    static void sub_round_store(std::int32_t* y, double s) { *y = wrap_sub(*y, round_to_i32(s)); }
};
#include "core/prediction/lanes.inc"
}  // namespace scalar_kernels

#ifdef MORVEX_PREDICTION_X86
// SSE2 is part of x86-64: no dispatch needed.
namespace sse2_kernels {
struct Ops {
    static constexpr std::size_t W = 2;
    using D = __m128d;
    static D load_i(const std::int32_t* p) {
        return _mm_cvtepi32_pd(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)));
    }
    static D load_d(const double* p) { return _mm_loadu_pd(p); }
    static void store_d(double* p, D v) { _mm_storeu_pd(p, v); }
    static D mul(D a, D b) { return _mm_mul_pd(a, b); }
    static D add(D a, D b) { return _mm_add_pd(a, b); }
    // round_to_i32 per lane: NaN -> +0.0, clamp, truncate, then add 1 or
    // subtract 1 where the exact fractional part reaches one half.
    static void sub_round_store(std::int32_t* y, D s) {
        s = _mm_and_pd(s, _mm_cmpord_pd(s, s));
        s = _mm_max_pd(s, _mm_set1_pd(-2147483648.0));
        s = _mm_min_pd(s, _mm_set1_pd(2147483647.0));
        const __m128i t = _mm_cvttpd_epi32(s);
        const D f = _mm_sub_pd(s, _mm_cvtepi32_pd(t));
        const __m128i up = _mm_castpd_si128(_mm_cmpge_pd(f, _mm_set1_pd(0.5)));    // -1 where f >= 0.5
        const __m128i down = _mm_castpd_si128(_mm_cmple_pd(f, _mm_set1_pd(-0.5)));  // -1 where f <= -0.5
        const __m128i adj = _mm_shuffle_epi32(_mm_sub_epi64(down, up), _MM_SHUFFLE(3, 3, 2, 0));
        const __m128i r = _mm_add_epi32(t, adj);
        __m128i* py = reinterpret_cast<__m128i*>(y);
        _mm_storel_epi64(py, _mm_sub_epi32(_mm_loadl_epi64(py), r));
    }
};
#include "core/prediction/lanes.inc"
}  // namespace sse2_kernels

#pragma GCC push_options
#pragma GCC target("avx2")
// AVX2 only (no FMA): the same operations four lanes at a time.
namespace avx2_kernels {
struct Ops {
    static constexpr std::size_t W = 4;
    using D = __m256d;
    static D load_i(const std::int32_t* p) {
        return _mm256_cvtepi32_pd(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
    }
    static D load_d(const double* p) { return _mm256_loadu_pd(p); }
    static void store_d(double* p, D v) { _mm256_storeu_pd(p, v); }
    static D mul(D a, D b) { return _mm256_mul_pd(a, b); }
    static D add(D a, D b) { return _mm256_add_pd(a, b); }
    static void sub_round_store(std::int32_t* y, D s) {
        s = _mm256_and_pd(s, _mm256_cmp_pd(s, s, _CMP_ORD_Q));
        s = _mm256_max_pd(s, _mm256_set1_pd(-2147483648.0));
        s = _mm256_min_pd(s, _mm256_set1_pd(2147483647.0));
        const __m128i t = _mm256_cvttpd_epi32(s);
        const D f = _mm256_sub_pd(s, _mm256_cvtepi32_pd(t));
        const __m256i up = _mm256_castpd_si256(_mm256_cmp_pd(f, _mm256_set1_pd(0.5), _CMP_GE_OQ));
        const __m256i down = _mm256_castpd_si256(_mm256_cmp_pd(f, _mm256_set1_pd(-0.5), _CMP_LE_OQ));
        const __m256i adj64 = _mm256_sub_epi64(down, up);
        const __m128i adj = _mm256_castsi256_si128(
            _mm256_permutevar8x32_epi32(adj64, _mm256_setr_epi32(0, 2, 4, 6, 0, 2, 4, 6)));
        const __m128i r = _mm_add_epi32(t, adj);
        __m128i* py = reinterpret_cast<__m128i*>(y);
        _mm_storeu_si128(py, _mm_sub_epi32(_mm_loadu_si128(py), r));
    }
};
#include "core/prediction/lanes.inc"
}  // namespace avx2_kernels
#pragma GCC pop_options
#endif

using prediction_kernels::Isa;

using RebuildFn = void (*)(std::int32_t*, std::ptrdiff_t, std::size_t, std::size_t, const double*, std::size_t,
                           std::size_t);

RebuildFn kernel_of(Isa isa) {
    switch (isa) {
#ifdef MORVEX_PREDICTION_X86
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
#ifdef MORVEX_PREDICTION_X86
    // Unit time stride (the row pass of a row-major block): 4 by 4 transposes.
    if (p.time_stride == 1) {
        for (; l + 4 <= k; l += 4) {
            std::int32_t* seg[4];
            for (std::size_t q = 0; q < 4; ++q) seg[q] = p.base + static_cast<std::ptrdiff_t>(s0 + l + q) * p.lane_stride;
            std::size_t t = 0;
            for (; t + 4 <= p.n; t += 4) {
                __m128i v[4];
                if (to_tile) {
                    for (std::size_t q = 0; q < 4; ++q) v[q] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(seg[q] + t));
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

Isa detect_best() {
#ifdef MORVEX_PREDICTION_X86
    return __builtin_cpu_supports("avx2") ? Isa::avx2 : Isa::sse2;
#else
    return Isa::scalar;
#endif
}

}  // namespace

namespace prediction_kernels {

bool supported(Isa isa) {
    switch (isa) {
        case Isa::scalar: return true;
#ifdef MORVEX_PREDICTION_X86
        case Isa::sse2: return true;
        case Isa::avx2: return __builtin_cpu_supports("avx2");
#endif
        default: return false;
    }
}

Isa best() {
    static const Isa isa = detect_best();
    return isa;
}

const char* name(Isa isa) {
    switch (isa) {
        case Isa::scalar: return "scalar";
        case Isa::sse2: return "sse2";
        case Isa::avx2: return "avx2";
    }
    return "?";
}

void reconstruct_block_inplace_with(Isa isa, View2D<std::int32_t> T, const LpcParams& params,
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

    inv_dwt_txfm_2d_levels(T, params.levels);
}

}  // namespace prediction_kernels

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
