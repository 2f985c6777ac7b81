/*
 * Forwards both row operations to SIMD kernels, looking up the active variant on each call.
 */
#include "codec/blocks/row_offsets.hpp"

#include "core/simd/isa.hpp"

namespace morvex::blocks {
namespace {

// Must precede the include, which takes the kernel file from this macro.
#define MORVEX_SIMD_KERNELS "codec/blocks/row_offset_kernels.inc"
#include "core/simd/variants.inc"

constexpr auto kLowerRow = MORVEX_SIMD_DISPATCH(lower_row);
constexpr auto kAddOffset = MORVEX_SIMD_DISPATCH(add_offset);

}  // namespace

std::int32_t lower_row(std::int32_t* row, std::size_t w) { return kLowerRow.active()(row, w); }

// Pass lower_row's result unscaled; 6 raises samples by 96.
void add_offset(std::int32_t* row, std::size_t w, std::int32_t off) { kAddOffset.active()(row, w, off); }

}  // namespace morvex::blocks
