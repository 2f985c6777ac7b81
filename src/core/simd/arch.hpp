// What this build can compile kernels for, decided by the compiler's target
// alone: MORVEX_SIMD_X86 is 1 on x86-64 (g++ or clang) and 0 elsewhere, and
// the begin/end macros open and close a region of functions compiled for one
// instruction set (g++ and clang spell this differently). Nothing here is
// x86-specific outside the x86 branch, so other targets never see an x86
// attribute. Only core/simd uses these; kernels get them through
// variants.inc.
#pragma once

#if defined(__x86_64__) && defined(__GNUC__)
#define MORVEX_SIMD_X86 1
#else
#define MORVEX_SIMD_X86 0
#endif

#if MORVEX_SIMD_X86
// The avx2 variant: AVX2 with BMI1 and BMI2 (never FMA, which would change
// the rounding of the prediction sums).
#if defined(__clang__)
#define MORVEX_SIMD_AVX2_BEGIN \
    _Pragma("clang attribute push(__attribute__((target(\"avx2,bmi,bmi2\"))), apply_to = function)")
#define MORVEX_SIMD_AVX2_END _Pragma("clang attribute pop")
#else
#define MORVEX_SIMD_AVX2_BEGIN _Pragma("GCC push_options") _Pragma("GCC target(\"avx2,bmi,bmi2\")")
#define MORVEX_SIMD_AVX2_END _Pragma("GCC pop_options")
#endif
#endif
