/*
 * Forwards each eight-lane rebuild to the kernel variant active at the time of the call, and
 * reports whether that variant is the vectorized one.
 */
#include "core/series/lanes.hpp"

#include <cstring>

#include "core/series/lpc.hpp"
#include "core/simd/intrinsics.hpp"
#include "core/simd/isa.hpp"

namespace morvex::series {
namespace {

#define MORVEX_SIMD_KERNELS "core/series/lanes_kernels.inc"
#include "core/simd/variants.inc"

constexpr auto kReconstruct8 = MORVEX_SIMD_DISPATCH(reconstruct8);

}  // namespace

unsigned reconstruct8(std::int32_t* y, std::size_t m, unsigned p, const std::int32_t* coef, const unsigned* shift,
                      const unsigned* bits, const std::int64_t* e) {
    return kReconstruct8.active()(y, m, p, coef, shift, bits, e);
}

// An equality test, not a minimum: any other active variant gives false, though reconstruct8 still
// runs under it.
bool lanes_vectorized() { return simd::active() == simd::Isa::avx2; }

}  // namespace morvex::series
