// Time of one block through encode_block and decode_block, in ns per block sample, median of repeated
// runs, with a breakdown of each direction into its stages timed the same way:
//   encode: copy + row offsets, forward wavelet, fits (row then column segments), coded arrays of the
//           residual parts, the rest (offsets and coefficient bytes, header) as the difference;
//   decode: framing checks + coded-array decoding of the parts, reconstruction (column pass, row
//           pass, inverse wavelet), the rest (offsets, coefficients) as the difference.
// The block is channel by time: coherent low-frequency waves that cross the channels with a delay,
// a per-channel offset and Gaussian noise, as int32.
//
// Usage: bench_blocks [rows cols levels order runs]   (default 1000 1000 1 1 21)
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <random>
#include <vector>

#include "bench_util.hpp"
#include "codec/blocks/blocks.hpp"
#include "core/array.hpp"
#include "core/entropy/coded_array.hpp"
#include "core/prediction/lpctool.hpp"
#include "core/prediction/prediction.hpp"
#include "core/wavelet/wavelet.hpp"

using namespace morvex;

namespace {

using bench::Clock;
using bench::median;
// Median time of fn over `runs` runs after one warm-up run, in ns per sample; `prepare` runs before
// each timed call, untimed.
double ns_per_sample(std::size_t samples, int runs, const std::function<void()>& prepare,
                     const std::function<void()>& fn) {
    prepare();
    fn();
    std::vector<double> t;
    for (int r = 0; r < runs; ++r) {
        prepare();
        const auto t0 = Clock::now();
        fn();
        t.push_back(std::chrono::duration<double, std::nano>(Clock::now() - t0).count() / static_cast<double>(samples));
    }
    return median(t);
}

Array2D<std::int32_t> channel_by_time(std::size_t channels, std::size_t times) {
    Array2D<std::int32_t> a(channels, times);
    std::mt19937 rng(7);
    std::normal_distribution<double> noise(0.0, 25.0);
    std::uniform_int_distribution<int> offset(-20000, 20000);
    constexpr double kPi = 3.14159265358979323846;
    for (std::size_t i = 0; i < channels; ++i) {
        const double base = offset(rng), ch = static_cast<double>(i);
        for (std::size_t j = 0; j < times; ++j) {
            const double t = static_cast<double>(j);
            const double wave = 3000.0 * std::sin(2 * kPi * (t - 0.8 * ch) / 400.0) +
                                1200.0 * std::sin(2 * kPi * (t + 0.3 * ch) / 150.0) +
                                400.0 * std::cos(2 * kPi * t / 1000.0);
            a(i, j) = static_cast<std::int32_t>(std::lround(base + wave + noise(rng)));
        }
    }
    return a;
}

}  // namespace

int main(int argc, char** argv) {
    const std::size_t h = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1000;
    const std::size_t w = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 1000;
    CodecParams p;
    p.levels = p.row_levels = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 1;
    p.order = argc > 4 ? std::strtoull(argv[4], nullptr, 10) : 1;
    const int runs = std::max(11, argc > 5 ? std::atoi(argv[5]) : 21);
    const std::size_t n = h * w;

    const Array2D<std::int32_t> block = channel_by_time(h, w);
    const View2D<const std::int32_t> bv = block.view();
    LpcParams lp;
    lp.order = p.order;
    lp.levels = p.levels;
    lp.row_levels = p.row_levels;

    // Whole block, both directions.
    std::vector<std::uint8_t> payload;
    const double enc = ns_per_sample(n, runs, [] {}, [&] {
        payload.clear();
        if (!encode_block_append(bv, p, payload)) std::abort();
    });
    const double dec = ns_per_sample(n, runs, [] {}, [&] {
        auto r = decode_block(0, payload, h, w, p);
        if (!r) std::abort();
    });
    Array2D<std::int32_t> out(h, w);
    const double dec_into = ns_per_sample(n, runs, [] {}, [&] {
        if (!decode_block_into(payload, p, out.view())) std::abort();
    });
    for (std::size_t i = 0; i < h; ++i)
        for (std::size_t j = 0; j < w; ++j)
            if (out(i, j) != block(i, j)) {
                std::fprintf(stderr, "round trip failed at %zu,%zu\n", i, j);
                return 1;
            }

    // Encoder stages on a working copy.
    Array2D<std::int32_t> t(h, w), saved(h, w);
    auto restore = [&] { copy_view(View2D<const std::int32_t>(saved.view()), t.view()); };
    const double copy_offsets = ns_per_sample(n, runs, [] {}, [&] {
        copy_view(bv, t.view());
        for (std::size_t i = 0; i < h; ++i) {
            std::int64_t s = 0;
            std::int32_t* row = t.row(i);
            for (std::size_t j = 0; j < w; ++j) s += row[j];
            const std::uint32_t cut = static_cast<std::uint32_t>(static_cast<std::int32_t>(s / static_cast<std::int64_t>(w))) & ~15u;
            for (std::size_t j = 0; j < w; ++j) row[j] = static_cast<std::int32_t>(static_cast<std::uint32_t>(row[j]) - cut);
        }
    });
    copy_view(View2D<const std::int32_t>(t.view()), saved.view());
    const double wavelet = ns_per_sample(n, runs, restore, [&] { fwd_dwt_txfm_2d_levels(t.view(), p.levels); });
    fwd_dwt_txfm_2d_levels(t.view(), p.levels);  // t now holds the transform; keep it for the fits
    copy_view(View2D<const std::int32_t>(t.view()), saved.view());
    const std::size_t p1 = static_cast<std::size_t>(p.order) + 1, rn = w >> (p.row_levels % 64),
                      cn = h >> (p.levels % 64);
    std::vector<double> rc(h * p1), cc(w * p1);
    std::vector<std::int32_t> seg(cn);
    LpcScratch scratch;
    auto fits = [&] {
        for (std::size_t i = 0; i < h && rn != 0; ++i)
            lpc_fit_inplace(std::span<std::int32_t>(t.row(i), rn), lp, &rc[i * p1], scratch);
        for (std::size_t j = 0; j < w && cn != 0; ++j) {
            for (std::size_t i = 0; i < cn; ++i) seg[i] = t(i, j);
            lpc_fit_inplace(std::span<std::int32_t>(seg.data(), cn), lp, &cc[j * p1], scratch);
            for (std::size_t i = 0; i < cn; ++i) t(i, j) = seg[i];
        }
    };
    const double fit = ns_per_sample(n, runs, restore, fits);
    restore();
    fits();
    const View2D<const std::int32_t> tc = t.view();
    const std::size_t hh = h / 2, wh = w / 2;
    std::vector<View2D<const std::int32_t>> parts = {tc.sub(0, 0, hh, wh), tc.sub(0, wh, hh, w - wh),
                                                     tc.sub(hh, 0, h - hh, wh), tc.sub(hh, wh, h - hh, w - wh)};
    if (p.levels == 0 || p.row_levels == 0) parts = {tc};
    std::vector<std::uint8_t> coded;
    const double entropy = ns_per_sample(n, runs, [] {}, [&] {
        coded.clear();
        for (auto part : parts)
            if (!compress_residuals_append(part, coded)) std::abort();
    });

    // Decoder stages: the parts decoded into a block, then reconstruction in place.
    std::vector<std::vector<std::uint8_t>> part_bytes;
    for (auto part : parts) part_bytes.push_back(*compress_residuals(part));
    Array2D<std::int32_t> r(h, w);
    const double entropy_dec = ns_per_sample(n, runs, [] {}, [&] {
        if (parts.size() == 4) {
            decode_coded_array_into(part_bytes[0], r.view().sub(0, 0, hh, wh));
            decode_coded_array_into(part_bytes[1], r.view().sub(0, wh, hh, w - wh));
            decode_coded_array_into(part_bytes[2], r.view().sub(hh, 0, h - hh, wh));
            decode_coded_array_into(part_bytes[3], r.view().sub(hh, wh, h - hh, w - wh));
        } else {
            decode_coded_array_into(part_bytes[0], r.view());
        }
    });
    const CoefGrid grid = CoefGrid::of(lp);
    for (auto& c : rc) c = grid.value_of_byte(grid.byte_of(c));
    for (auto& c : cc) c = grid.value_of_byte(grid.byte_of(c));
    Array2D<std::int32_t> residuals(h, w);
    copy_view(View2D<const std::int32_t>(t.view()), residuals.view());
    const double recon = ns_per_sample(
        n, runs, [&] { copy_view(View2D<const std::int32_t>(residuals.view()), r.view()); },
        [&] {
            reconstruct_block_inplace(r.view(), lp, View2D<const double>::contiguous(rc.data(), h, p1),
                                      View2D<const double>::contiguous(cc.data(), w, p1));
        });

    std::printf("block %zu x %zu, levels %llu, order %llu, %d runs (median), payload %zu bytes (%.3f bits/sample)\n",
                h, w, static_cast<unsigned long long>(p.levels), static_cast<unsigned long long>(p.order), runs,
                payload.size(), 8.0 * static_cast<double>(payload.size()) / static_cast<double>(n));
    std::printf("| stage | ns/sample |\n|---|---:|\n");
    std::printf("| encode_block | %.2f |\n", enc);
    std::printf("| - copy + row offsets | %.2f |\n", copy_offsets);
    std::printf("| - forward wavelet | %.2f |\n", wavelet);
    std::printf("| - fits (rows, columns) | %.2f |\n", fit);
    std::printf("| - coded arrays of the parts | %.2f |\n", entropy);
    std::printf("| - rest | %.2f |\n", enc - copy_offsets - wavelet - fit - entropy);
    std::printf("| decode_block (new array) | %.2f |\n", dec);
    std::printf("| decode_block_into | %.2f |\n", dec_into);
    std::printf("| - coded arrays of the parts | %.2f |\n", entropy_dec);
    std::printf("| - reconstruction (prediction + inverse wavelet) | %.2f |\n", recon);
    std::printf("| - rest (checks, offsets, coefficients) | %.2f |\n", dec_into - entropy_dec - recon);
    return 0;
}
