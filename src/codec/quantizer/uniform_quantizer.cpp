/*
 * Turns doubles into int32 multiples of a step and back, and stores the step as a four-byte
 * record. The 2D functions choose a path by memory layout: contiguous rows go to row kernels
 * picked through the dispatch tables, other layouts to a plain loop over elements. Both paths must
 * give the same bits, so a change to the rounding in quantize_sample has to be matched in the
 * kernels.
 */
#include "codec/quantizer/uniform_quantizer.hpp"

#include <cmath>
#include <string>

#include "core/bytes/cursor.hpp"
#include "core/bytes/le.hpp"
#include "core/failure.hpp"
#include "core/simd/intrinsics.hpp"
#include "core/simd/isa.hpp"

namespace morvex {

std::int32_t quantize_sample(double t) {
    // trunc and the remainder are exact, so this is exactly the rounding of t
    // to the nearest integer with halves away from zero.
    double r = std::trunc(t);
    const double f = t - r;
    // At most one comparison holds: 2.5 gives r = 2 and f = 0.5, so 3, while -2.5 gives -3. Adding
    // 0.5 before truncating would instead round 0.49999999999999994 up to 1.
    r += static_cast<double>(f >= 0.5) - static_cast<double>(f <= -0.5);
    // Negated so that NaN, which fails the comparison, enters too. Both range tests must precede
    // the cast, which is undefined for values outside int32.
    if (!(r > -2147483649.0)) return t != t ? 0 : INT32_MIN;  // NaN or below range
    if (r > 2147483647.0) return INT32_MAX;
    return static_cast<std::int32_t>(r);
}

std::array<std::uint8_t, 4> UniformQuantizer::write() const {
    std::array<std::uint8_t, 4> record;
    le::store_f32(record.data(), step);
    return record;
}

UniformQuantizer UniformQuantizer::read(std::span<const std::uint8_t> record) {
    if (record.size() != 4)
        fail_expect("UniformQuantizer::read: expected 4 bytes",
                    "the quantizer record holds " + std::to_string(record.size()) + " bytes");
    return UniformQuantizer{ByteCursor(record).f32()};
}

namespace {

void quantize_scalar(const double* in, std::ptrdiff_t stride, std::int32_t* out, std::size_t n, double d) {
    // The index is made signed so that a negative stride steps backwards from in.
    for (std::size_t j = 0; j < n; ++j) out[j] = quantize_sample(in[static_cast<std::ptrdiff_t>(j) * stride] / d);
}

void dequantize_scalar(const std::int32_t* in, double* out, std::size_t n, double d) {
    // Each int32 converts to double exactly, so the product is the only rounding.
    for (std::size_t j = 0; j < n; ++j) out[j] = d * static_cast<double>(in[j]);
}

#define MORVEX_SIMD_KERNELS "codec/quantizer/quantizer_kernels.inc"
#include "core/simd/variants.inc"

constexpr auto kQuantizeRow = MORVEX_SIMD_DISPATCH(quantize_row);
constexpr auto kDequantizeRow = MORVEX_SIMD_DISPATCH(dequantize_row);

}  // namespace

void UniformQuantizer::quantize_row(const double* in, std::ptrdiff_t stride, std::int32_t* out, std::size_t n) const {
    kQuantizeRow.active()(in, stride, out, n, step);
}

void UniformQuantizer::dequantize_row(const std::int32_t* in, double* out, std::size_t n) const {
    kDequantizeRow.active()(in, out, n, step);
}

void UniformQuantizer::quantize(View2D<const double> in, View2D<std::int32_t> out) const {
    // An empty array has nothing to visit, however many rows it declares.
    if (in.empty()) return;
    const double d = step;
    // A Fortran-ordered input is walked column by column so reads stay sequential.
    if (in.rows > 1 && in.cols > 1 && in.row_stride == 1 && in.col_stride != 1) {
        for (std::size_t j = 0; j < in.cols; ++j) {
            const double* src = in.data + static_cast<std::ptrdiff_t>(j) * in.col_stride;
            for (std::size_t i = 0; i < in.rows; ++i) out(i, j) = quantize_sample(src[i] / d);
        }
        return;
    }
    for (std::size_t i = 0; i < in.rows; ++i) {
        // Only the output has to be contiguous, because quantize_row takes a stride for its input.
        if (out.col_stride == 1) {
            quantize_row(in.row(i), in.col_stride, out.row(i), in.cols);
        } else {
            for (std::size_t j = 0; j < in.cols; ++j) out(i, j) = quantize_sample(in(i, j) / d);
        }
    }
}

Array2D<std::int32_t> UniformQuantizer::quantize(View2D<const double> in) const {
    Array2D<std::int32_t> out(in.rows, in.cols);
    quantize(in, out.view());
    return out;
}

void UniformQuantizer::dequantize(View2D<const std::int32_t> in, View2D<double> out) const {
    // A stream may declare 2^32 - 1 rows of no columns: no row is visited.
    if (in.empty()) return;
    const double d = step;
    for (std::size_t i = 0; i < in.rows; ++i) {
        // Unlike quantize, both sides must be contiguous here, because dequantize_row takes no
        // stride.
        if (in.col_stride == 1 && out.col_stride == 1) {
            dequantize_row(in.row(i), out.row(i), in.cols);
        } else {
            for (std::size_t j = 0; j < in.cols; ++j) out(i, j) = d * static_cast<double>(in(i, j));
        }
    }
}

}  // namespace morvex
