// Eight lanes' windows rebuilt side by side (the decoder's recurrence for a
// group of 8 lanes whose windows have the same length).
// In: the lanes' previous samples and residuals, interleaved by lane (rows of
// 8), their coefficients (zero above each lane's order), shifts and widths.
// Out: the window's samples in the same layout, and a mask of the lanes with
// a sample outside their width. Runs the kernel of simd::active(); every
// variant gives the same samples (exact integer arithmetic).
#pragma once

#include <cstddef>
#include <cstdint>

namespace morvex::series {

// y: (p + m) rows of 8; rows 0..p-1 in, rows p.. out. e: m rows of 8. coef: p rows of 8.
// REQUIRES: p <= kMaxOrder, shift[l] <= 31, 1 <= bits[l] <= 32.
unsigned reconstruct8(std::int32_t* y, std::size_t m, unsigned p, const std::int32_t* coef, const unsigned* shift,
                      const unsigned* bits, const std::int64_t* e);

// Whether the active variant has a vector kernel for reconstruct8 (else a lane at a time, with
// series::reconstruct, is as fast).
bool lanes_vectorized();

}  // namespace morvex::series
