// Instruction-set variants of the row coder kernels.
// In: nothing. Out: which variants this CPU runs, and the best of them.
// Every variant gives the same bits; the AVX2 one uses BMI1/BMI2 shifts and
// bit counts and AVX2 vector passes, chosen at run time, never at build time.
#pragma once

#include <cstdint>

namespace morvex::golomb_rice {

enum class Isa : std::uint8_t {
    Portable,  // x86-64 baseline (or any other target)
    Avx2Bmi2,  // x86-64 with AVX2, BMI1 and BMI2
};

bool isa_supported(Isa isa);

// The fastest supported variant, found once.
Isa best_isa();

}  // namespace morvex::golomb_rice

// Marks a kernel entry point compiled for the Avx2Bmi2 variant. The kernel
// bodies are always_inline functions compiled anew inside each entry point.
#if defined(__x86_64__) && defined(__GNUC__)
#define MORVEX_HAVE_AVX2_VARIANT 1
#define MORVEX_TARGET_AVX2 __attribute__((target("avx2,bmi,bmi2")))
#else
#define MORVEX_HAVE_AVX2_VARIANT 0
#define MORVEX_TARGET_AVX2
#endif
