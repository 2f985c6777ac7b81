// The interleaved tile of the batched kernels, shared by the fit and the
// reconstruction. In: `k` segments of n samples, segment s0 + l at
// base + (s0 + l) * seg_stride, its sample t at + t * sample_stride.
// Out: sample t of segment s0 + l at tile[t * kTileLanes + l] (or back).
// A pure copy: the same bytes whichever path moves them.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/simd/intrinsics.hpp"

namespace morvex::lanes {

// Segments per tile: enough independent chains to hide the latency of one
// prediction step.
inline constexpr std::size_t kTileLanes = 32;

// Copies segments [s0, s0 + k) into the tile, or back when `to_tile` is
// false. REQUIRES: k <= kTileLanes; the tile holds n * kTileLanes samples.
inline void move_tile(std::int32_t* base, std::size_t s0, std::size_t k, std::size_t n, std::ptrdiff_t seg_stride,
                      std::ptrdiff_t sample_stride, std::int32_t* tile, bool to_tile) {
    std::size_t l = 0;
#if MORVEX_SIMD_X86
    // Unit sample stride (the row segments of a row-major block): 4 by 4
    // transposes with the baseline's SSE2.
    if (sample_stride == 1) {
        for (; l + 4 <= k; l += 4) {
            std::int32_t* seg[4];
            for (std::size_t q = 0; q < 4; ++q) seg[q] = base + static_cast<std::ptrdiff_t>(s0 + l + q) * seg_stride;
            std::size_t t = 0;
            for (; t + 4 <= n; t += 4) {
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
            for (; t < n; ++t)
                for (std::size_t q = 0; q < 4; ++q) {
                    std::int32_t& x = tile[t * kTileLanes + l + q];
                    if (to_tile) x = seg[q][t]; else seg[q][t] = x;
                }
        }
    }
#endif
    for (; l < k; ++l) {
        std::int32_t* seg = base + static_cast<std::ptrdiff_t>(s0 + l) * seg_stride;
        for (std::size_t t = 0; t < n; ++t) {
            std::int32_t& x = tile[t * kTileLanes + l];
            std::int32_t& y = seg[static_cast<std::ptrdiff_t>(t) * sample_stride];
            if (to_tile) x = y; else y = x;
        }
    }
}

}  // namespace morvex::lanes
