// Encode and decode speed of the coded array on 1000 x 1000 Laplacian
// integers whose scale grows geometrically by row from 1 to 1e5.
// Prints ns per sample, the median (and the minimum) of the runs (default 15,
// or argv[1]), then the same for arrays of one constant scale, then the row
// kernels of each instruction-set variant, timed in alternation so that both
// see the same machine load.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#include "core/entropy/coded_array.hpp"
#include "core/entropy/golomb_rice/row_decoder.hpp"
#include "core/entropy/golomb_rice/row_encoder.hpp"
#include "core/simd/isa.hpp"

using namespace morvex;

namespace {

// kRows must stay even, because VariantCoder::decode takes rows two at a time and reads rows[i +
// 1].
constexpr std::size_t kRows = 1000, kCols = 1000;

// Laplacian integers; row i has scale `scale(i)`.
template <class Scale>
std::vector<std::int32_t> laplacian_rows(Scale scale) {
    std::mt19937_64 rng(20240601);
    std::exponential_distribution<double> expo(1.0);
    std::vector<std::int32_t> x(kRows * kCols);
    for (std::size_t i = 0; i < kRows; ++i) {
        const double b = scale(i);
        for (std::size_t j = 0; j < kCols; ++j) {
            // An exponential magnitude with a random sign has a Laplace distribution of scale b.
            const double v = b * expo(rng) * ((rng() & 1) ? 1.0 : -1.0);
            // The clamp keeps the value inside int32, whose limit is about 2.147e9, before the
            // narrowing cast.
            x[i * kCols + j] = static_cast<std::int32_t>(std::lround(std::clamp(v, -2e9, 2e9)));
        }
    }
    return x;
}

struct Timing {
    double median, min;
};

// Needs at least one run, since the result reads the sorted times. With 15 runs the median is
// t[7]; an even count takes the upper of the two middle values.
template <class Fn>
Timing ns_per_sample(int runs, Fn fn) {
    std::vector<double> t;
    fn();  // warm-up
    for (int r = 0; r < runs; ++r) {
        const auto a = std::chrono::steady_clock::now();
        fn();
        const auto b = std::chrono::steady_clock::now();
        t.push_back(std::chrono::duration<double, std::nano>(b - a).count() / (kRows * kCols));
    }
    std::sort(t.begin(), t.end());
    return {t[t.size() / 2], t.front()};
}

// Collects a value from each call timed in measure, and main's exit status depends on it, so the
// work has a visible use and can't be optimized away.
std::size_t sink = 0;

struct Result {
    double bits_per_sample;
    Timing enc, enc_append, dec, dec_into;
};

// Checks one round trip before timing anything and ends the process with status 1 if it fails, so
// no speeds are printed for wrong output.
Result measure(const std::vector<std::int32_t>& x, int runs) {
    const auto view = View2D<const std::int32_t>::contiguous(x.data(), kRows, kCols);
    const auto coded = compress_residuals(view);
    if (!coded) std::exit(1);
    const auto back = decompress_residuals(*coded);
    if (!back || !std::equal(x.begin(), x.end(), back->data())) {
        std::fprintf(stderr, "round trip failed\n");
        std::exit(1);
    }
    Result r;
    // Coded bytes as bits over the million samples: 1250000 bytes would be 10 bits per sample.
    r.bits_per_sample = 8.0 * static_cast<double>(coded->size()) / (kRows * kCols);
    r.enc = ns_per_sample(runs, [&] { sink += compress_residuals(view)->size(); });
    std::vector<std::uint8_t> reuse;
    // Unlike the run above, this one keeps its vector between runs. The warm-up call grows it, so
    // later runs of the same input needn't allocate it again.
    r.enc_append = ns_per_sample(runs, [&] {
        reuse.clear();
        (void)compress_residuals_append(view, reuse);
        sink += reuse.size();
    });
    r.dec = ns_per_sample(runs, [&] { sink += decompress_residuals(*coded)->size(); });
    std::vector<std::int32_t> dst(kRows * kCols);
    r.dec_into = ns_per_sample(runs, [&] {
        decode_coded_array_into(*coded, View2D<std::int32_t>::contiguous(dst.data(), kRows, kCols));
        // Reads one decoded sample, row 12 column 345, to make the decoded array count as used.
        sink += static_cast<std::size_t>(dst[12345]);
    });
    return r;
}

// The coded-array loops over the row kernels of one variant.
struct VariantCoder {
    simd::Isa isa;
    std::vector<std::uint8_t> out;
    // Each entry points into out, so encode must run before decode, and out must not be
    // reallocated or the coder copied in between.
    std::vector<golomb_rice::RowPayload> rows;

    void encode(const std::vector<std::int32_t>& x) {
        // Held to the end of the function, so all kernel calls of the loop run under this variant.
        const simd::ScopedIsa forced(isa);
        // Room for 8 bytes per sample. The size is the same each time, so only the first call, in
        // the warm-up round, allocates and clears it.
        out.resize(kRows * kCols * 8);
        rows.clear();
        std::uint8_t* p = out.data();
        for (std::size_t i = 0; i < kRows; ++i) {
            const std::int32_t* r = x.data() + i * kCols;
            const unsigned k = golomb_rice::rice_parameter(golomb_rice::row_stats(r, kCols), kCols);
            // The Rice parameter k comes from the row's statistics, and the exact payload size
            // from k. The encoder gets that size as its limit, and the payloads lie back to back
            // in out.
            const std::uint64_t room = golomb_rice::payload_bytes(r, kCols, k);
            const std::size_t n = *golomb_rice::encode_row(r, kCols, k, p, room);
            rows.push_back({p, n, k});
            p += n;
        }
    }
    void decode(std::vector<std::int32_t>& dst) const {
        const simd::ScopedIsa forced(isa);
        for (std::size_t i = 0; i < kRows; i += 2)
            golomb_rice::decode_row_pair(rows[i], dst.data() + i * kCols, rows[i + 1], dst.data() + (i + 1) * kCols,
                                         kCols);
    }
};

}  // namespace

int main(int argc, char** argv) {
    // At least 7 runs; an argument that isn't a number reads as 0 and so becomes 7 too.
    const int runs = argc > 1 ? std::max(7, std::atoi(argv[1])) : 15;
    // The exponent goes from 0 at row 0 to 5 at row 999, so the scale is 1 at the top, about 46 at
    // row 333 and 1e5 at the bottom.
    const Result r = measure(
        laplacian_rows([](std::size_t i) { return std::pow(10.0, 5.0 * static_cast<double>(i) / (kRows - 1)); }), runs);
    std::printf("coded array, %zu x %zu Laplacian, scale 1..1e5 by row: %.3f bits/sample, %d runs\n", kRows, kCols,
                r.bits_per_sample, runs);
    std::printf("                                     median ns/sample  (min)\n");
    std::printf("  encode (compress_residuals)          %6.3f          (%.3f)\n", r.enc.median, r.enc.min);
    std::printf("  encode (append, reused vector)       %6.3f          (%.3f)\n", r.enc_append.median, r.enc_append.min);
    std::printf("  decode (decompress_residuals)        %6.3f          (%.3f)\n", r.dec.median, r.dec.min);
    std::printf("  decode (decode_coded_array_into)     %6.3f          (%.3f)\n", r.dec_into.median, r.dec_into.min);
    std::printf("one scale for all rows: bits/sample, encode, decode_coded_array_into median (min) ns/sample\n");
    // At scale 0.3 about 81% of the samples round to zero, so this case shows the coder on almost
    // empty rows.
    for (double scale : {0.3, 10.0, 1e3, 1e5}) {
        const Result s = measure(laplacian_rows([=](std::size_t) { return scale; }), runs);
        std::printf("  scale %8.1f  %6.2f   %6.3f (%.3f)   %6.3f (%.3f)\n", scale, s.bits_per_sample, s.enc_append.median,
                    s.enc_append.min, s.dec_into.median, s.dec_into.min);
    }

    // The seed is fixed inside laplacian_rows, so this is the same array as in the first
    // measurement.
    const auto x = laplacian_rows([](std::size_t i) { return std::pow(10.0, 5.0 * static_cast<double>(i) / (kRows - 1)); });
    std::vector<VariantCoder> coders;
    for (simd::Isa isa : simd::kAllIsas)
        if (simd::supported(isa)) coders.push_back({isa, {}, {}});
    std::vector<std::vector<double>> enc(coders.size()), dec(coders.size());
    std::vector<std::int32_t> dst(kRows * kCols);
    // Round 0 is the warm-up, hence runs + 1 rounds. Every variant runs once per round, which
    // spreads a change in machine load over all of them.
    for (int r = 0; r <= runs; ++r) {
        for (std::size_t v = 0; v < coders.size(); ++v) {
            const auto a = std::chrono::steady_clock::now();
            coders[v].encode(x);
            const auto b = std::chrono::steady_clock::now();
            coders[v].decode(dst);
            const auto c = std::chrono::steady_clock::now();
            // Checked after the last clock reading, so the comparison is not timed. It covers each
            // variant in each round, the warm-up included.
            if (!std::equal(x.begin(), x.end(), dst.begin())) return 1;
            if (r == 0) continue;  // warm-up
            enc[v].push_back(std::chrono::duration<double, std::nano>(b - a).count() / (kRows * kCols));
            dec[v].push_back(std::chrono::duration<double, std::nano>(c - b).count() / (kRows * kCols));
        }
    }
    std::printf("row kernels per variant, scale 1..1e5 by row, alternating: encode, decode median (min) ns/sample\n");
    for (std::size_t v = 0; v < coders.size(); ++v) {
        std::sort(enc[v].begin(), enc[v].end());
        std::sort(dec[v].begin(), dec[v].end());
        std::printf("  %-10s  %6.3f (%.3f)   %6.3f (%.3f)\n",
                    simd::name(coders[v].isa), enc[v][enc[v].size() / 2],
                    enc[v].front(), dec[v][dec[v].size() / 2], dec[v].front());
    }
    // Status 2 means nothing was added up in sink; a failed round trip has already left with 1.
    return sink == 0 ? 2 : 0;
}
