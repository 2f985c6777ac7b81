// The instruction-set variants of block reconstruction, for tests and
// benchmarks: reconstruct_block_inplace picks the best supported one; every
// variant gives the same bits (each lane computes the scalar expression).
#pragma once

#include <cstdint>

#include "core/array.hpp"
#include "core/prediction/lane_ops.hpp"
#include "core/prediction/lpctool.hpp"

namespace morvex::prediction_kernels {

// reconstruct_block_inplace uses lanes::best().
using lanes::Isa;
using lanes::best;
using lanes::name;
using lanes::supported;

// reconstruct_block_inplace with the given variant. REQUIRES: supported(isa)
// (checked; an unsupported variant ends the call with InternalFailure).
void reconstruct_predictions_inplace_with(Isa isa, View2D<std::int32_t> T, const LpcParams& params,
                                          View2D<const double> row_coefs, View2D<const double> col_coefs);
void reconstruct_block_inplace_with(Isa isa, View2D<std::int32_t> T, const LpcParams& params,
                                    View2D<const double> row_coefs, View2D<const double> col_coefs);

}  // namespace morvex::prediction_kernels
