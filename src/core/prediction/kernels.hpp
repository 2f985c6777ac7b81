// The instruction-set variants of block reconstruction, for tests and
// benchmarks: reconstruct_block_inplace picks the best supported one; every
// variant gives the same bits (each lane computes the scalar expression).
#pragma once

#include <cstdint>

#include "core/array.hpp"
#include "core/lpctool/lpctool.hpp"

namespace morvex::prediction_kernels {

enum class Isa : std::uint8_t { scalar, sse2, avx2 };

// Whether this build and this processor can run the variant.
bool supported(Isa isa);
// The variant reconstruct_block_inplace uses.
Isa best();
const char* name(Isa isa);

// reconstruct_block_inplace with the given variant. REQUIRES: supported(isa)
// (checked; an unsupported variant ends the call with InternalFailure).
void reconstruct_block_inplace_with(Isa isa, View2D<std::int32_t> T, const LpcParams& params,
                                    View2D<const double> row_coefs, View2D<const double> col_coefs);

}  // namespace morvex::prediction_kernels
