// Reversible integer 5/3 lifting wavelet with wrap-around neighbours inside
// each band. In: int32 samples (a strided 1-D sequence or a strided 2-D view),
// transformed in place. Out: low band first, then high band (per axis); the
// multi-level pyramid is anchored at the top-left corner.
// Arithmetic is 32-bit two's complement that wraps, with arithmetic shifts;
// stored streams depend on it bit for bit. None of these operations can fail.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/array.hpp"

namespace morvex {

void fwd_dwt_txfm_1d(std::int32_t* x, std::size_t n, std::ptrdiff_t stride = 1);
void inv_dwt_txfm_1d(std::int32_t* x, std::size_t n, std::ptrdiff_t stride = 1);

// One level: rows, then columns (forward); columns, then rows (inverse).
// Arrays with no rows or fewer than 2 columns are left unchanged.
void fwd_dwt_txfm_2d(View2D<std::int32_t> a);
void inv_dwt_txfm_2d(View2D<std::int32_t> a);

// The number of levels the multi-level transforms below visit on an R by C
// array (a level on fewer than 2 columns visits and changes nothing).
std::uint64_t dwt_levels_applied(std::size_t rows, std::size_t cols, std::uint64_t levels);

// `levels` levels on the shrinking low-low band; stops early once both sides
// of the band are at most 2, so any large value acts as the largest useful one.
void fwd_dwt_txfm_2d_levels(View2D<std::int32_t> a, std::uint64_t levels);
void inv_dwt_txfm_2d_levels(View2D<std::int32_t> a, std::uint64_t levels);

// The input rows of a streamed forward level: writes row r (cols samples).
using RowSource = void (*)(void* ctx, std::size_t r, std::int32_t* row);

// One forward level of an R by C array whose input rows come from `source`,
// each row once, in the order ForwardLevelStream asks for them
// (core/wavelet/level_stream.hpp), with the result in t (unit column stride):
// equal to writing every row into t and calling fwd_dwt_txfm_2d(t).
// REQUIRES: R >= 2, C >= 2, t.col_stride == 1 (checked: InternalFailure).
void fwd_dwt_txfm_2d_from_rows(View2D<std::int32_t> t, RowSource source, void* ctx);

// The output rows of a streamed inverse level: row r (cols samples) of the
// result, in a scratch row that the callee may change.
using RowSink = void (*)(void* ctx, std::size_t r, std::int32_t* row);

// One inverse level of the R by C array t (unit column stride), with the
// rebuilt rows handed to `sink` one at a time, each once, in the order of
// InverseLevelStream (core/wavelet/level_stream.hpp), instead of being
// written back: sink sees row r of inv_dwt_txfm_2d(t). t is only read.
// REQUIRES: R >= 2, C >= 2, t.col_stride == 1 (checked: InternalFailure).
void inv_dwt_txfm_2d_to_rows(View2D<const std::int32_t> t, RowSink sink, void* ctx);

}  // namespace morvex
