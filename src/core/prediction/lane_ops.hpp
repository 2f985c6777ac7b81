// Vector forms of the prediction arithmetic, one struct per instruction set,
// each with W lanes: load/convert/multiply/add one IEEE operation per lane and
// round_to_i32 per lane, so a kernel written over them gives the scalar bits
// whatever the width. In: int32 samples and double taps. Out: int32 values.
// A kernel file compiled by core/simd/variants.inc takes the struct of its
// variant as `using Ops = lanes::OpsFor<kIsa>;`.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/prediction/lpctool.hpp"
#include "core/simd/intrinsics.hpp"
#include "core/simd/isa.hpp"

namespace morvex::lanes {

struct Scalar {
    static constexpr std::size_t W = 1;
    using D = double;
    using I = std::int32_t;
    static D load_d(const double* p) { return *p; }
    static void store_d(double* p, D v) { *p = v; }
    static D set1(double v) { return v; }
    static I load_i(const std::int32_t* p) { return *p; }
    static void store_i(std::int32_t* p, I v) { *p = v; }
    static D to_d(I v) { return static_cast<double>(v); }
    static D mul(D a, D b) { return a * b; }
    static D add(D a, D b) { return a + b; }
    static I round(D s) { return round_to_i32(s); }
    static I iadd(I a, I b) { return wrap_add(a, b); }
    static I isub(I a, I b) { return wrap_sub(a, b); }
};

#if MORVEX_SIMD_X86
// Part of x86-64: always available. Two lanes; int vectors use the low half.
struct Sse2 {
    static constexpr std::size_t W = 2;
    using D = __m128d;
    using I = __m128i;
    static D load_d(const double* p) { return _mm_loadu_pd(p); }
    static void store_d(double* p, D v) { _mm_storeu_pd(p, v); }
    static D set1(double v) { return _mm_set1_pd(v); }
    static I load_i(const std::int32_t* p) { return _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)); }
    static void store_i(std::int32_t* p, I v) { _mm_storel_epi64(reinterpret_cast<__m128i*>(p), v); }
    static D to_d(I v) { return _mm_cvtepi32_pd(v); }
    static D mul(D a, D b) { return _mm_mul_pd(a, b); }
    static D add(D a, D b) { return _mm_add_pd(a, b); }
    // round_to_i32 per lane: NaN -> +0.0, clamp to the int32 range, truncate,
    // then +1 / -1 where the exact fractional part reaches +/- one half.
    static I round(D s) {
        s = _mm_and_pd(s, _mm_cmpord_pd(s, s));
        s = _mm_max_pd(s, _mm_set1_pd(-2147483648.0));
        s = _mm_min_pd(s, _mm_set1_pd(2147483647.0));
        const __m128i t = _mm_cvttpd_epi32(s);
        const D f = _mm_sub_pd(s, _mm_cvtepi32_pd(t));
        const __m128i up = _mm_castpd_si128(_mm_cmpge_pd(f, _mm_set1_pd(0.5)));    // -1 where f >= 0.5
        const __m128i down = _mm_castpd_si128(_mm_cmple_pd(f, _mm_set1_pd(-0.5)));  // -1 where f <= -0.5
        return _mm_add_epi32(t, _mm_shuffle_epi32(_mm_sub_epi64(down, up), _MM_SHUFFLE(3, 3, 2, 0)));
    }
    static I iadd(I a, I b) { return _mm_add_epi32(a, b); }
    static I isub(I a, I b) { return _mm_sub_epi32(a, b); }
};

MORVEX_SIMD_AVX2_BEGIN
// AVX2 without FMA: four lanes.
struct Avx2 {
    static constexpr std::size_t W = 4;
    using D = __m256d;
    using I = __m128i;
    static D load_d(const double* p) { return _mm256_loadu_pd(p); }
    static void store_d(double* p, D v) { _mm256_storeu_pd(p, v); }
    static D set1(double v) { return _mm256_set1_pd(v); }
    static I load_i(const std::int32_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
    static void store_i(std::int32_t* p, I v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v); }
    static D to_d(I v) { return _mm256_cvtepi32_pd(v); }
    static D mul(D a, D b) { return _mm256_mul_pd(a, b); }
    static D add(D a, D b) { return _mm256_add_pd(a, b); }
    static I round(D s) {
        s = _mm256_and_pd(s, _mm256_cmp_pd(s, s, _CMP_ORD_Q));
        s = _mm256_max_pd(s, _mm256_set1_pd(-2147483648.0));
        s = _mm256_min_pd(s, _mm256_set1_pd(2147483647.0));
        const __m128i t = _mm256_cvttpd_epi32(s);
        const D f = _mm256_sub_pd(s, _mm256_cvtepi32_pd(t));
        const __m256i up = _mm256_castpd_si256(_mm256_cmp_pd(f, _mm256_set1_pd(0.5), _CMP_GE_OQ));
        const __m256i down = _mm256_castpd_si256(_mm256_cmp_pd(f, _mm256_set1_pd(-0.5), _CMP_LE_OQ));
        const __m256i low_halves = _mm256_setr_epi32(0, 2, 4, 6, 0, 2, 4, 6);
        const __m256i adj = _mm256_permutevar8x32_epi32(_mm256_sub_epi64(down, up), low_halves);
        return _mm_add_epi32(t, _mm256_castsi256_si128(adj));
    }
    static I iadd(I a, I b) { return _mm_add_epi32(a, b); }
    static I isub(I a, I b) { return _mm_sub_epi32(a, b); }
};
MORVEX_SIMD_AVX2_END
#endif

// The lane struct of each variant.
template <simd::Isa>
struct For;
template <>
struct For<simd::Isa::scalar> {
    using type = Scalar;
};
#if MORVEX_SIMD_X86
template <>
struct For<simd::Isa::sse2> {
    using type = Sse2;
};
template <>
struct For<simd::Isa::avx2> {
    using type = Avx2;
};
#endif
#if MORVEX_SIMD_ARM64
template <>
struct For<simd::Isa::neon> {  // the compiler's Advanced SIMD code serves
    using type = Scalar;
};
#endif
template <simd::Isa isa>
using OpsFor = typename For<isa>::type;

}  // namespace morvex::lanes
