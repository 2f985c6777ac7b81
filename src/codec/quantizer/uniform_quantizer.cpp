#include "codec/quantizer/uniform_quantizer.hpp"

#include <cmath>
#include <string>

#include "core/bytes/cursor.hpp"
#include "core/bytes/le.hpp"
#include "core/failure.hpp"

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif

namespace morvex {

std::int32_t quantize_sample(double t) {
    // trunc and the remainder are exact, so this is exactly the rounding of t
    // to the nearest integer with halves away from zero.
    double r = std::trunc(t);
    const double f = t - r;
    r += static_cast<double>(f >= 0.5) - static_cast<double>(f <= -0.5);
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
    for (std::size_t j = 0; j < n; ++j) out[j] = quantize_sample(in[static_cast<std::ptrdiff_t>(j) * stride] / d);
}

void dequantize_scalar(const std::int32_t* in, double* out, std::size_t n, double d) {
    for (std::size_t j = 0; j < n; ++j) out[j] = d * static_cast<double>(in[j]);
}

#if defined(__x86_64__) && defined(__GNUC__)
// Four samples per step, each exactly as quantize_sample: one IEEE division,
// truncation and the exact remainder for the rounding half away from zero,
// NaN to 0, then clamping the integer-valued double into the int32 range
// (the same as saturating) and an exact conversion.
__attribute__((target("avx2"))) void quantize_avx2(const double* in, std::ptrdiff_t stride, std::int32_t* out,
                                                   std::size_t n, double d) {
    const __m256d vd = _mm256_set1_pd(d), half = _mm256_set1_pd(0.5), mhalf = _mm256_set1_pd(-0.5);
    const __m256d one = _mm256_set1_pd(1.0), lo = _mm256_set1_pd(-2147483648.0), hi = _mm256_set1_pd(2147483647.0);
    std::size_t j = 0;
    for (; j + 4 <= n; j += 4) {
        __m256d x;
        if (stride == 1) {
            x = _mm256_loadu_pd(in + j);
        } else {
            const double* p = in + static_cast<std::ptrdiff_t>(j) * stride;
            x = _mm256_setr_pd(p[0], p[stride], p[2 * stride], p[3 * stride]);
        }
        const __m256d t = _mm256_div_pd(x, vd);
        __m256d r = _mm256_round_pd(t, _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC);
        const __m256d f = _mm256_sub_pd(t, r);
        r = _mm256_add_pd(r, _mm256_and_pd(_mm256_cmp_pd(f, half, _CMP_GE_OQ), one));
        r = _mm256_sub_pd(r, _mm256_and_pd(_mm256_cmp_pd(f, mhalf, _CMP_LE_OQ), one));
        r = _mm256_and_pd(r, _mm256_cmp_pd(r, r, _CMP_ORD_Q));  // NaN -> +0.0
        r = _mm256_min_pd(_mm256_max_pd(r, lo), hi);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + j), _mm256_cvttpd_epi32(r));
    }
    quantize_scalar(in + static_cast<std::ptrdiff_t>(j) * stride, stride, out + j, n - j, d);
}

__attribute__((target("avx2"))) void dequantize_avx2(const std::int32_t* in, double* out, std::size_t n, double d) {
    const __m256d vd = _mm256_set1_pd(d);
    std::size_t j = 0;
    for (; j + 4 <= n; j += 4) {
        const __m256d q = _mm256_cvtepi32_pd(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in + j)));
        _mm256_storeu_pd(out + j, _mm256_mul_pd(vd, q));
    }
    dequantize_scalar(in + j, out + j, n - j, d);
}
#endif

}  // namespace

bool quantizer_kernels::avx2_supported() {
#if defined(__x86_64__) && defined(__GNUC__)
    static const bool yes = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx2") != 0;
    }();
    return yes;
#else
    return false;
#endif
}

void quantizer_kernels::quantize_row(bool avx2, const double* in, std::ptrdiff_t stride, std::int32_t* out,
                                     std::size_t n, double d) {
#if defined(__x86_64__) && defined(__GNUC__)
    if (avx2 && avx2_supported()) return quantize_avx2(in, stride, out, n, d);
#endif
    (void)avx2;
    quantize_scalar(in, stride, out, n, d);
}

void quantizer_kernels::dequantize_row(bool avx2, const std::int32_t* in, double* out, std::size_t n, double d) {
#if defined(__x86_64__) && defined(__GNUC__)
    if (avx2 && avx2_supported()) return dequantize_avx2(in, out, n, d);
#endif
    (void)avx2;
    dequantize_scalar(in, out, n, d);
}

void UniformQuantizer::quantize_row(const double* in, std::ptrdiff_t stride, std::int32_t* out, std::size_t n) const {
    quantizer_kernels::quantize_row(true, in, stride, out, n, step);
}

void UniformQuantizer::dequantize_row(const std::int32_t* in, double* out, std::size_t n) const {
    quantizer_kernels::dequantize_row(true, in, out, n, step);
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
        if (in.col_stride == 1 && out.col_stride == 1) {
            dequantize_row(in.row(i), out.row(i), in.cols);
        } else {
            for (std::size_t j = 0; j < in.cols; ++j) out(i, j) = d * static_cast<double>(in(i, j));
        }
    }
}

}  // namespace morvex
