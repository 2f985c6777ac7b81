// The uniform quantizer of lossy streams. In: float64 samples (any layout) and
// a single-precision step. Out: int32 multiples of the step, and back.
//   quantize:   q = round_half_away(x / d) saturated to int32, NaN -> 0
//   dequantize: x = d * q
// where d is the step widened exactly to double. The step travels in the
// stream as its 4 little-endian bytes (the quantizer record).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "core/array.hpp"

namespace morvex {

struct UniformQuantizer {
    float step = 1.0f;

    std::array<std::uint8_t, 4> write() const;
    // Requires exactly 4 bytes; any other length is an internal failure
    // "UniformQuantizer::read: expected 4 bytes: ...".
    static UniformQuantizer read(std::span<const std::uint8_t> record);

    // One row: out[j] = quantize_sample(in[j * stride] / d), j < n. Both row
    // functions run the kernels of simd::active(); all give the same bits.
    void quantize_row(const double* in, std::ptrdiff_t stride, std::int32_t* out, std::size_t n) const;
    // One row: out[j] = d * in[j], j < n.
    void dequantize_row(const std::int32_t* in, double* out, std::size_t n) const;

    // One pass from any float64 layout into `out` (same shape).
    void quantize(View2D<const double> in, View2D<std::int32_t> out) const;
    Array2D<std::int32_t> quantize(View2D<const double> in) const;
    // One multiplication per sample, into `out` (same shape).
    void dequantize(View2D<const std::int32_t> in, View2D<double> out) const;
};

// round(t) with halves away from zero, saturated to int32; NaN gives 0.
std::int32_t quantize_sample(double t);

}  // namespace morvex
