/*
 * Asks the CPU at run time which kernel variant it can run, and remembers the best one.
 */
#include "core/entropy/golomb_rice/isa.hpp"

namespace morvex::golomb_rice {

bool isa_supported(Isa isa) {
    switch (isa) {
        case Isa::Portable: return true;
        case Isa::Avx2Bmi2:
#if MORVEX_HAVE_AVX2_VARIANT
            __builtin_cpu_init();
            return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi") && __builtin_cpu_supports("bmi2");
#else
            return false;
#endif
    }
    return false;
}

Isa best_isa() {
    // The static's initialiser runs once, even when several threads make the first call together.
    static const Isa best = isa_supported(Isa::Avx2Bmi2) ? Isa::Avx2Bmi2 : Isa::Portable;
    return best;
}

}  // namespace morvex::golomb_rice
