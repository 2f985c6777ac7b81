/*
 * Finds at run time which vector variants this build and processor can run, and remembers the
 * widest one.
 */
#include "core/prediction/lane_ops.hpp"

namespace morvex::lanes {

bool supported(Isa isa) {
    switch (isa) {
        case Isa::scalar: return true;
#ifdef MORVEX_LANES_X86
        case Isa::sse2: return true;
        case Isa::avx2:
            __builtin_cpu_init();  // harmless when already done; needed before static constructors ran
            return __builtin_cpu_supports("avx2");
#endif
        // Without MORVEX_LANES_X86, sse2 and avx2 land here too, so best() falls back to scalar.
        default: return false;
    }
}

Isa best() {
    // Initialised once, on the first call, even with concurrent callers; later calls reuse the
    // result.
    static const Isa isa = supported(Isa::avx2) ? Isa::avx2 : supported(Isa::sse2) ? Isa::sse2 : Isa::scalar;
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

}  // namespace morvex::lanes
