// What this build can compile kernels for, decided by the compiler's target
// alone: MORVEX_SIMD_X86 is 1 on x86-64, MORVEX_SIMD_ARM64 on aarch64 Linux
// (g++ or clang), both 0 elsewhere; the begin/end macros open and close a
// region of functions compiled for one instruction set (g++ and clang spell
// this differently). Each target sees only its own branch, so no other
// target meets an x86 (or Arm) attribute. Only core/simd uses these; kernels
// get them through variants.inc.
#pragma once

#if defined(__x86_64__) && defined(__GNUC__)
#define MORVEX_SIMD_X86 1
#else
#define MORVEX_SIMD_X86 0
#endif

#if defined(__aarch64__) && defined(__GNUC__) && defined(__linux__)  // detection reads the Linux auxiliary vector
#define MORVEX_SIMD_ARM64 1
#else
#define MORVEX_SIMD_ARM64 0
#endif

#if MORVEX_SIMD_X86
// The avx2 variant: AVX2 with BMI1 and BMI2 (never FMA, which would change
// the rounding of the prediction sums).
#if defined(__clang__)
// (clang, unlike GCC, keeps the CRC32 instruction out of what AVX2 implies.)
#define MORVEX_SIMD_AVX2_BEGIN \
    _Pragma("clang attribute push(__attribute__((target(\"avx2,bmi,bmi2,crc32\"))), apply_to = function)")
#define MORVEX_SIMD_AVX2_END _Pragma("clang attribute pop")
#else
#define MORVEX_SIMD_AVX2_BEGIN _Pragma("GCC push_options") _Pragma("GCC target(\"avx2,bmi,bmi2\")")
#define MORVEX_SIMD_AVX2_END _Pragma("GCC pop_options")
#endif
#endif

#if MORVEX_SIMD_ARM64
// The neon variant: Advanced SIMD (the aarch64 baseline) with the CRC32
// instructions, which ARMv8.0 leaves optional.
#if defined(__clang__)
#define MORVEX_SIMD_NEON_BEGIN _Pragma("clang attribute push(__attribute__((target(\"+crc\"))), apply_to = function)")
#define MORVEX_SIMD_NEON_END _Pragma("clang attribute pop")
#else
#define MORVEX_SIMD_NEON_BEGIN _Pragma("GCC push_options") _Pragma("GCC target(\"+crc\")")
#define MORVEX_SIMD_NEON_END _Pragma("GCC pop_options")
#endif
#endif
