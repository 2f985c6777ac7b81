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

// The two passes for a decoder that rebuilds a block a strip of rows at a
// time; together they give reconstruct_predictions_inplace bit for bit.
//
// Column pass of a strip: column j of `rows` is a piece of column segment j.
// Its first m rows (m = min(order, coefficient columns - 1)) are the m
// samples just above the piece, already rebuilt, or the segment's first m
// samples when the piece starts the segment; they stay as they are, and the
// rows after them are rebuilt in place with row j of coefs. Nothing happens
// when m = 0 or the piece has no more than m rows.
// REQUIRES: coefs has at least rows.cols rows (checked: InternalFailure).
void reconstruct_column_strip(View2D<std::int32_t> rows, View2D<const double> coefs, std::uint64_t order);

// Row pass of a strip: the first n samples of every row k of `rows` are one
// row segment, rebuilt in place with row k of coefs.
// REQUIRES: coefs has at least rows.rows rows, n <= rows.cols (checked).
void reconstruct_row_strip(View2D<std::int32_t> rows, std::size_t n, View2D<const double> coefs,
                           std::uint64_t order);

// The same on a strided view, in place.
void reconstruct_block_inplace(View2D<std::int32_t> T, const LpcParams& params, View2D<const double> row_coefs,
                               View2D<const double> col_coefs);

}  // namespace morvex
