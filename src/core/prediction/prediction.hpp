// Block-level reconstruction: undoes the column prediction, then the row
// prediction, then the multi-level wavelet transform of one block.
// In: the h by w residual array T, LpcParams, row_coefs (h rows of order + 1)
// and col_coefs (w rows of order + 1). Out: the block's samples, in T's place.
#pragma once

#include <cstdint>

#include "core/array.hpp"
#include "core/prediction/lpctool.hpp"

namespace morvex {

// Column segment j is T[0 .. h >> (levels mod 64), j], rebuilt with row j of
// col_coefs; then row segment i is T[i, 0 .. w >> (row_levels mod 64)], rebuilt
// with row i of row_coefs; then inv_dwt_txfm_2d_levels(T, levels). A segment
// uses m = min(order, coefficient columns - 1) taps (0 without columns).
// REQUIRES: row_coefs has at least h rows and col_coefs at least w rows; this
// is checked and a shortfall ends the call with InternalFailure before T is
// touched.
Array2D<std::int32_t> reconstruct_block(Array2D<std::int32_t> T, const LpcParams& params,
                                        const Array2D<double>& row_coefs, const Array2D<double>& col_coefs);

// The column pass and the row pass alone, in place, without the inverse
// transform (the caller runs it, for example streamed into its output).
void reconstruct_predictions_inplace(View2D<std::int32_t> T, const LpcParams& params, View2D<const double> row_coefs,
                                     View2D<const double> col_coefs);

// The same on a strided view, in place.
void reconstruct_block_inplace(View2D<std::int32_t> T, const LpcParams& params, View2D<const double> row_coefs,
                               View2D<const double> col_coefs);

}  // namespace morvex
