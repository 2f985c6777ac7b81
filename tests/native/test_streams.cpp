// Whole streams on this machine, under every instruction-set variant: the
// fixed arrays of tests/test_stream_digests.py encode to the SHA-256 digests
// pinned there (read from that file, so there is one list), and the golden
// streams of tests/golden/ decode to their committed arrays and are written
// again byte for byte. The arrays are built with integer arithmetic and exact
// IEEE divisions only, exactly as the Python generators build them, so these
// checks hold on every architecture. Blocks run on the calling thread (this
// process builds no pool), with the same bits as on any pool.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "check.hpp"
#include "codec/grid/drivers.hpp"
#include "codec/params/record.hpp"
#include "codec/quantizer/uniform_quantizer.hpp"
#include "codec/stream/stream.hpp"
#include "core/array.hpp"
#include "npy.hpp"
#include "sha256.hpp"

using namespace morvex;

namespace {

const std::string kTests = MORVEX_TESTS_DIR;

// ---- the generators of tests/test_stream_digests.py

// mix(n, seed): n pseudo-random uint64 values from a fixed integer hash.
std::vector<std::uint64_t> mix(std::size_t n, std::uint64_t seed) {
    std::vector<std::uint64_t> v(n);
    for (std::size_t i = 0; i < n; ++i) {
        // Unsigned arithmetic wraps modulo 2^64 here and in the multiplications below, so the
        // result is the same on every platform.
        std::uint64_t x = i + seed * 0x9E3779B97F4A7C15ull;
        x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
        x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
        v[i] = x ^ (x >> 31);
    }
    return v;
}

// noise(shape, seed, spread): integers in [-spread, spread), row-major.
std::vector<std::int64_t> noise(std::size_t rows, std::size_t cols, std::uint64_t seed, std::int64_t spread) {
    // The remainder lies in [0, 2 * spread) before the shift: a spread of 60 gives 0 to 119, then
    // -60 to 59.
    const std::vector<std::uint64_t> m = mix(rows * cols, seed);
    std::vector<std::int64_t> v(m.size());
    for (std::size_t i = 0; i < m.size(); ++i)
        v[i] = static_cast<std::int64_t>(m[i] % static_cast<std::uint64_t>(2 * spread)) - spread;
    return v;
}

// triangle(t, period, amp), with NumPy's floor modulo and floor division.
std::int64_t triangle(std::int64_t t, std::int64_t period, std::int64_t amp) {
    // The C++ remainder takes the sign of t, so a negative one is moved up by a period: t = -5
    // with period 400 becomes 395. Without this step the product below could be negative, and its
    // division would round toward zero instead of down.
    std::int64_t u = t % period;
    if (u < 0) u += period;
    // Runs from -amp at u = 0 up to amp at half a period. With period 400 and amp 3000, u = 200
    // gives 200 * 12000 / 400 - 3000 = 3000, and u = 395 gives 5 * 12000 / 400 - 3000 = -2850.
    return std::min(u, period - u) * (4 * amp) / period - amp;  // the product is never negative
}

// Sums two triangle waves whose phase shifts from row to row, a little noise and a constant offset
// per row, so that samples resemble their neighbours along both axes. Magnitudes stay below 24000,
// well inside int32.
Array2D<std::int32_t> sensor(std::size_t rows, std::size_t cols, std::uint64_t seed) {
    // One value per row, drawn with the next seed so that the offsets do not repeat the start of
    // the sample noise.
    const auto offsets = noise(rows, 1, seed + 1, 20000);
    const auto n = noise(rows, cols, seed, 60);
    Array2D<std::int32_t> a(rows, cols);
    for (std::size_t i = 0; i < rows; ++i)
        for (std::size_t j = 0; j < cols; ++j) {
            const auto ch = static_cast<std::int64_t>(i), t = static_cast<std::int64_t>(j);
            // The second phase goes negative in the first columns: row 1, column 0 passes -5,
            // which triangle wraps to 1295.
            const std::int64_t wave = triangle(t + 3 * ch, 400, 3000) + triangle(2 * t - 5 * ch, 1300, 800);
            a(i, j) = static_cast<std::int32_t>(wave + n[i * cols + j] + offsets[i]);
        }
    return a;
}

// Combines two slanted ramps, noise and a checkerboard of 5 x 5 squares, giving smooth areas
// crossed by sharp edges.
Array2D<std::int32_t> image(std::size_t rows, std::size_t cols, std::uint64_t seed) {
    const auto n = noise(rows, cols, seed, 300);
    Array2D<std::int32_t> a(rows, cols);
    for (std::size_t i = 0; i < rows; ++i)
        for (std::size_t j = 0; j < cols; ++j) {
            const auto r = static_cast<std::int64_t>(i), c = static_cast<std::int64_t>(j);
            const std::int64_t smooth = 30000 + triangle(r * 7 + c * 3, 900, 20000) + triangle(c * 11 - r, 2000, 8000);
            // Alternate squares are raised by 200: at row 4, column 5 the sum 0 + 1 is odd, while
            // row 5, column 5 gives 2 and adds nothing.
            const std::int64_t texture = n[i * cols + j] + 200 * ((r / 5 + c / 5) % 2);
            a(i, j) = static_cast<std::int32_t>(std::clamp<std::int64_t>(smooth + texture, 0, 65535));
        }
    return a;
}

// Full-range noise overlaid with both int32 limits. Vertical neighbours such as (0, 4) and (1, 4)
// hold INT32_MAX and INT32_MIN, whose difference does not fit in 32 bits.
Array2D<std::int32_t> extremes(std::size_t rows, std::size_t cols, std::uint64_t seed) {
    // A spread of 2^31 yields exactly the int32 range, so the narrowing below loses nothing.
    const auto n = noise(rows, cols, seed, std::int64_t{1} << 31);
    Array2D<std::int32_t> a(rows, cols);
    for (std::size_t i = 0; i < a.size(); ++i) a.data()[i] = static_cast<std::int32_t>(n[i]);
    for (std::size_t i = 0; i < rows; i += 3)
        for (std::size_t j = 0; j < cols; j += 2) a(i, j) = INT32_MAX;
    // Must follow the loop above: the two patterns overlap, for instance at (9, 4), and the
    // minimum has to win there to keep the pinned array.
    for (std::size_t i = 1; i < rows; i += 4)
        for (std::size_t j = 1; j < cols; j += 3) a(i, j) = INT32_MIN;
    return a;
}

// Sensor samples divided by 7, with special values planted in the first four columns of rows 0 and
// 1. The shape must therefore be at least 2 x 4.
Array2D<double> floats(std::size_t rows, std::size_t cols, std::uint64_t seed) {
    const Array2D<std::int32_t> s = sensor(rows, cols, seed);
    Array2D<double> x(rows, cols);
    for (std::size_t i = 0; i < x.size(); ++i) x.data()[i] = static_cast<double>(s.data()[i]) / 7.0;
    const double inf = std::numeric_limits<double>::infinity();
    const double row0[] = {std::numeric_limits<double>::quiet_NaN(), inf, -inf, 1e300};
    // Ties at step 0.25: the quotients are 0.5, -0.5, 1.5 and -1.5.
    const double row1[] = {0.125, -0.125, 0.375, -0.375};
    for (std::size_t j = 0; j < 4; ++j) {
        x(0, j) = row0[j];
        x(1, j) = row1[j];
    }
    return x;
}

// ---- encode and decode as the module does, on the calling thread

CodecConfig config_of(const CodecParams& p) { return CodecConfig{std::make_shared<const CodecParams>(p)}; }

// Assembles a whole stream in memory: the parameter record and optional quantizer record go into
// the header, the total size is computed, then header and block section are written into one
// buffer. An empty step means lossless.
std::vector<std::uint8_t> frame(const CodecParams& p, std::optional<float> step, std::uint64_t rows,
                                std::uint64_t cols, const BlockSection& section) {
    const auto record = encode_params(p);
    REQUIRE(record.has_value());
    // Kept in a named local because the header receives just a span over it. It is built for
    // lossless streams too, but those pass an empty span, so the placeholder step of 0 stays out
    // of the stream.
    const std::array<std::uint8_t, 4> qrecord = UniformQuantizer{step.value_or(0.0f)}.write();
    const StreamHeader header{*record, step ? QuantizerKind::Uniform : QuantizerKind::Lossless,
                              step ? std::span<const std::uint8_t>(qrecord) : std::span<const std::uint8_t>(), rows,
                              cols};
    const auto total = stream_size(header, section.size());
    REQUIRE(total.has_value());
    std::vector<std::uint8_t> out(*total);
    // The returned offset is where the block section begins; both writes rely on the buffer having
    // the full size computed above.
    const std::size_t at = write_stream_header(header, section.size(), out.data());
    section.write(out.data() + at);
    return out;
}

std::vector<std::uint8_t> encode(View2D<const std::int32_t> data, const CodecParams& p) {
    auto section = encode_blocks(config_of(p), data);
    REQUIRE(section.has_value());
    return frame(p, std::nullopt, data.rows, data.cols, *section);
}

std::vector<std::uint8_t> encode(View2D<const double> data, float step, const CodecParams& p) {
    auto section = encode_blocks(config_of(p), data, UniformQuantizer{step});
    REQUIRE(section.has_value());
    return frame(p, step, data.rows, data.cols, *section);
}

// Takes the parameters and dimensions from the stream itself, so a round trip also exercises the
// header that frame wrote.
Array2D<std::int32_t> decode_ints(std::span<const std::uint8_t> bytes) {
    const auto s = read_stream(bytes);
    // The kind is read after has_value() succeeds; a uniform stream is refused here because this
    // path decodes without a quantizer.
    REQUIRE(s.has_value() && s->kind == QuantizerKind::Lossless);
    auto a = decode_blocks(config_of(s->params), s->section, s->rows, s->cols);
    REQUIRE(a.has_value());
    return std::move(*a);
}

Array2D<double> decode_doubles(std::span<const std::uint8_t> bytes) {
    const auto s = read_stream(bytes);
    REQUIRE(s.has_value() && s->kind == QuantizerKind::Uniform);
    // The quantizer is rebuilt from the record in the stream, not from a step known to the caller,
    // so a wrongly stored step would show up in the decoded values.
    auto a = decode_blocks(config_of(s->params), s->section, s->rows, s->cols,
                           UniformQuantizer::read(s->quantizer_record));
    REQUIRE(a.has_value());
    return std::move(*a);
}

// The 64 hex digits that follow the case name in tests/test_stream_digests.py.
std::string pinned_digest(const std::string& source, const std::string& name) {
    // The quotes are part of the search, so a name that is merely the beginning of a longer one
    // does not match. Failures return a message instead of a digest, which makes the caller's
    // comparison fail with readable text.
    const std::size_t at = source.find("\"" + name + "\"");
    if (at == std::string::npos) return "no case \"" + name + "\"";
    // Starts after the first closing parenthesis behind the name, then goes from one quoted string
    // to the next until one looks like a digest.
    for (std::size_t q = source.find('"', source.find(')', at)); q != std::string::npos; q = source.find('"', q + 1)) {
        const std::size_t end = source.find('"', q + 1);
        const std::string s = source.substr(q + 1, end - q - 1);
        if (s.size() == 64 && s.find_first_not_of("0123456789abcdef") == std::string::npos) return s;
        // Moves to the closing quote so that the next search finds an opening one; otherwise the
        // text between two strings would be taken for a string.
        q = end;
    }
    return "no digest after \"" + name + "\"";
}

// The stream is a function, so arrays are built and encoded when it is called, under whichever
// variant is forced at that moment.
struct DigestCase {
    const char* name;
    std::function<std::vector<std::uint8_t>()> stream;
};

CodecParams params(std::uint64_t br, std::uint64_t bc, std::uint64_t levels, std::uint64_t order) {
    return CodecParams::for_encoder(br, bc, levels, order);
}

// The cases of tests/test_stream_digests.py, in its order; each encodes its
// array, checks the round trip and returns the stream.
std::vector<DigestCase> digest_cases() {
    auto lossless = [](Array2D<std::int32_t> a, CodecParams p) {
        auto stream = encode(std::as_const(a).view(), p);
        // Decoding runs under the same variant as encoding. The decoded array is a temporary that
        // lives until the end of this expression, which covers the view taken of it.
        CHECK(testing::same_values(View2D<const std::int32_t>(decode_ints(stream).view()), std::as_const(a).view()));
        return stream;
    };
    // The closures capture the helper by value because they outlive this function. In the first
    // case, 1100 x 2300 samples in 1000 x 1000 blocks leave a last block of 100 x 300.
    return {
        {"sensor defaults, partial blocks", [=] { return lossless(sensor(1100, 2300, 1), params(1000, 1000, 1, 1)); }},
        {"sensor levels 3 order 4", [=] { return lossless(sensor(700, 1500, 2), params(256, 600, 3, 4)); }},
        {"sensor order 2 levels 2", [=] { return lossless(sensor(333, 777, 3), params(200, 500, 2, 2)); }},
        {"sensor levels 0", [=] { return lossless(sensor(300, 900, 4), params(1000, 1000, 0, 2)); }},
        {"image levels 5 order 9", [=] { return lossless(image(517, 603, 5), params(300, 301, 5, 9)); }},
        {"image order 0", [=] { return lossless(image(64, 80, 6), params(17, 23, 1, 0)); }},
        {"extremes levels 2 order 3", [=] { return lossless(extremes(130, 170, 7), params(64, 64, 2, 3)); }},
        {"sensor Fortran order",
         [] {
             // The same samples column by column: a column-major view.
             const Array2D<std::int32_t> c = sensor(257, 1031, 8);
             // Stored transposed, so the view steps 1 element between rows and 257 between
             // columns. The decoded result is compared with the row-major original.
             Array2D<std::int32_t> f(1031, 257);
             for (std::size_t i = 0; i < 257; ++i)
                 for (std::size_t j = 0; j < 1031; ++j) f(j, i) = c(i, j);
             const View2D<const std::int32_t> v(f.data(), 257, 1031, 1, 257);
             auto stream = encode(v, params(1000, 1000, 1, 3));
             CHECK(testing::same_values(View2D<const std::int32_t>(decode_ints(stream).view()), c.view()));
             return stream;
         }},
        {"uniform step 0.25",
         [] {
             // The planted NaN, infinities and ties are covered by the digest alone; the uniform
             // cases do not decode their streams.
             const Array2D<double> x = floats(400, 1200, 9);
             return encode(x.view(), 0.25f, params(1000, 1000, 1, 1));
         }},
        {"uniform step 0.1 levels 3 order 4 strided",
         [] {
             const Array2D<double> x = floats(500, 1400, 10);  // x[::2, 1::3]
             // Starts at column 1 and takes every second row and third column: the last sample is
             // at row 498, column 1 + 466 * 3 = 1399. Of the planted values, this view includes
             // just the infinity at (0, 1).
             const View2D<const double> v(x.data() + 1, 250, 467, 2 * 1400, 3);
             return encode(v, 0.1f, params(1000, 1000, 3, 4));
         }},
    };
}

}  // namespace

TEST(streams_of_fixed_arrays_have_the_pinned_digests_under_every_variant) {
    const std::vector<std::uint8_t> py = testing::read_file(kTests + "/test_stream_digests.py");
    const std::string source(py.begin(), py.end());
    for (simd::Isa isa : testing::variants()) {
        const simd::ScopedIsa forced(isa);
        for (const DigestCase& c : digest_cases()) {
            const std::string got = testing::sha256_hex(c.stream());
            // A mismatch is reported and the loop goes on, so one run shows all the differing
            // cases and variants.
            if (got != pinned_digest(source, c.name)) {
                std::fprintf(stderr, "  variant %s, case \"%s\"\n", simd::name(isa), c.name);
                CHECK_EQ(got, pinned_digest(source, c.name));
            }
        }
    }
}

// Checks both directions against committed files: each golden stream must decode to the stored
// array, and encoding the source array must reproduce the stream's bytes.
TEST(golden_streams_decode_and_encode_again_under_every_variant) {
    // name, step (0: lossless), block size, levels, order: tests/golden/make_golden.py.
    struct Golden {
        const char* name;
        float step;
        std::uint64_t br, bc, levels, order;
    };
    const Golden cases[] = {
        {"lossless_default", 0.0f, 1000, 1000, 1, 1},
        {"lossless_levels0", 0.0f, 1000, 1000, 0, 1},
        {"lossless_levels3_order4", 0.0f, 1000, 1000, 3, 4},
        {"lossless_block7x13", 0.0f, 7, 13, 1, 1},
        {"uniform_step0.1", 0.1f, 1000, 1000, 1, 1},
        {"uniform_block7x13_levels3_order4", 0.1f, 7, 13, 3, 4},
    };
    const std::string dir = kTests + "/golden/";
    const Array2D<std::int32_t> ints = testing::read_npy<std::int32_t>(dir + "lossless.npy");
    // Both uniform cases are compared with this one array, so block size, levels and order must
    // not affect the reconstructed values.
    const Array2D<double> values = testing::read_npy<double>(dir + "uniform_step0.1.npy");
    // The uniform input: the lossless input divided by 7, one IEEE division each.
    Array2D<double> x(ints.rows(), ints.cols());
    for (std::size_t i = 0; i < x.size(); ++i) x.data()[i] = static_cast<double>(ints.data()[i]) / 7.0;
    for (simd::Isa isa : testing::variants()) {
        const simd::ScopedIsa forced(isa);
        for (const Golden& g : cases) {
            const std::vector<std::uint8_t> golden = testing::read_file(dir + g.name + ".mvx");
            const CodecParams p = params(g.br, g.bc, g.levels, g.order);
            bool ok;
            if (g.step == 0.0f) {
                ok = testing::same_values(View2D<const std::int32_t>(decode_ints(golden).view()), ints.view()) &&
                     encode(ints.view(), p) == golden;
            } else {
                // Encoding starts from the source doubles, not from the decoded ones, so
                // quantizing is tested too. It is skipped when the decoded values already differ.
                ok = testing::same_values(View2D<const double>(decode_doubles(golden).view()), values.view()) &&
                     encode(std::as_const(x).view(), g.step, p) == golden;
            }
            if (!ok) std::fprintf(stderr, "  variant %s, golden stream %s\n", simd::name(isa), g.name);
            CHECK(ok);
        }
    }
}
