// The vendor intrinsics of the instruction sets this build compiles kernels
// for: <immintrin.h> on x86-64, <arm_acle.h> and <arm_neon.h> on aarch64,
// nothing elsewhere. The one place that includes an intrinsic header.
#pragma once

#include "core/simd/arch.hpp"

#if MORVEX_SIMD_X86
#include <immintrin.h>
#endif
#if MORVEX_SIMD_ARM64
#include <arm_acle.h>
#include <arm_neon.h>
#endif
