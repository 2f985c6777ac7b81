/*
 * Checks the row forms of the uniform quantizer against one-sample arithmetic under each variant
 * that testing::variants() lists. A seeded generator fills a row with ordinary and awkward
 * doubles, and the expected integers and reconstructions are computed one at a time. ScopedIsa
 * then forces each variant in turn, and both row calls must give the same results. Dequantizing
 * starts from the expected integers, so an error in quantizing cannot spread into the second
 * comparison. The first mismatch ends the test.
 */
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "check.hpp"
#include "codec/quantizer/uniform_quantizer.hpp"

using namespace morvex;

TEST(quantizer_row_kernels_give_the_scalar_bits) {
    // Every variant's rows against the scalar formulas, element by element:
    // halves and their neighbours, NaN, infinities, values beyond the int32
    // range, negative zero, strided input, row lengths around the vector
    // width, and steps that are zero, negative, infinite, NaN, subnormal or
    // inexact.
    constexpr double inf = std::numeric_limits<double>::infinity();
    const float steps[] = {1.0f, 0.5f, 0.1f, 3.0f, -2.0f, 0.0f, std::numeric_limits<float>::infinity(), std::nanf(""),
                           std::numeric_limits<float>::denorm_min(), 7e5f};
    const auto variants = testing::variants();
    std::mt19937_64 rng(43);
    for (float step : steps) {
        const UniformQuantizer q{step};
        const double d = step;
        for (int round = 0; round < 200; ++round) {
            const std::size_t n = rng() % 67;
            const std::ptrdiff_t stride = round % 3 == 0 ? 1 + static_cast<std::ptrdiff_t>(rng() % 3) : 1;
            // The extra element keeps the vector non-empty when n is 0.
            std::vector<double> in(n * static_cast<std::size_t>(stride) + 1);
            for (double& x : in) {
                switch (rng() % 8) {
                    // Aims at ties: with step 0.5 a draw of 1002 gives 2.5 * 0.5 = 1.25, and
                    // dividing by the step gives 2.5 again.
                    case 0: x = (static_cast<double>(rng() % 2001) - 1000.0 + 0.5) * d; break;
                    case 1: x = std::nextafter((static_cast<double>(rng() % 200) - 100.0 + 0.5) * d, rng() & 1 ? inf : -inf); break;
                    case 2: {
                        constexpr double special[] = {inf, -inf, 1e300, -1e300, 2147483647.5, -2147483648.5, -0.0, 0.0,
                                                      2147483646.5, -2147483647.5, 4503599627370497.0};
                        x = special[rng() % std::size(special)];
                        break;
                    }
                    case 3: x = std::nan(""); break;
                    default: x = std::ldexp(static_cast<double>(static_cast<std::int64_t>(rng())), -static_cast<int>(rng() % 80));
                }
            }
            std::vector<std::int32_t> a(n);
            std::vector<double> x(n);
            for (std::size_t j = 0; j < n; ++j) {
                a[j] = quantize_sample(in[j * static_cast<std::size_t>(stride)] / d);
                x[j] = d * static_cast<double>(a[j]);
            }
            for (simd::Isa isa : variants) {
                const simd::ScopedIsa forced(isa);
                std::vector<std::int32_t> b(n, 7);
                q.quantize_row(in.data(), stride, b.data(), n);
                std::vector<double> y(n, 2.0);
                q.dequantize_row(a.data(), y.data(), n);
                // Bytes are compared because == would reject equal NaNs and accept -0.0 for 0.0.
                // An empty vector may have a null data(), which memcmp must not receive.
                const bool same = a == b && (n == 0 || std::memcmp(x.data(), y.data(), n * sizeof(double)) == 0);
                if (!same) {
                    std::fprintf(stderr, "  kernel %s, step %g, n %zu, stride %td\n", simd::name(isa), d, n, stride);
                    CHECK_EQ(b, a);
                    CHECK(same);
                    return;
                }
            }
        }
    }
}
