// Whole-codec throughput without Python: encode_blocks and decode_blocks of a
// channels-by-time int32 array (wavefronts crossing the channels, noise,
// per-channel offsets), the same through the coder with the stream framed
// (encode_stream into a buffer of its size, decode_stream into a new
// array), decode_blocks_into one array reused (no page faults), and the time of each encoder stage on one block
// (copy, row offsets, wavelet, row fits and column fits one segment at a
// time and batched, residual coding), in
// MB/s of raw input, median of repeated runs. Also the profiling target:
//   perf record -g build/bench/bench_codec 4000 8000 1 1 9 encode
//
// Usage: bench_codec [rows cols threads order runs what levels]
//   (default 4000 8000 1 1 9 all 1; what = all | encode | decode | stages | once)
// `once` runs one encode and one decode, untimed: the target for callgrind
// and cachegrind, whose counts then belong to exactly one call of each.
// A raw little-endian int32 file of rows x cols samples can replace the
// generated array: MORVEX_BENCH_INPUT=path; MORVEX_BENCH_SAVE=path writes
// the array used there (so a profiler run need not generate it).
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "bench_util.hpp"
#include "codec/blocks/blocks.hpp"
#include "codec/coder.hpp"
#include "codec/grid/drivers.hpp"
#include "codec/pool/configure.hpp"
#include "core/array.hpp"
#include "core/entropy/coded_array.hpp"
#include "core/prediction/lpctool.hpp"
#include "core/wavelet/wavelet.hpp"

using namespace morvex;

namespace {

using bench::Clock;
using bench::median;
using bench::time_median;
// The input file wins over the generator. A file that can't be opened or holds fewer than rows x
// cols samples ends the process with status 2; samples past that count are ignored.
Array2D<std::int32_t> sensor(std::size_t rows, std::size_t cols) {
    Array2D<std::int32_t> a(rows, cols);
    if (const char* path = std::getenv("MORVEX_BENCH_INPUT")) {
        FILE* f = std::fopen(path, "rb");
        if (f == nullptr || std::fread(a.data(), sizeof(std::int32_t), a.size(), f) != a.size()) {
            std::fprintf(stderr, "cannot read %zu samples from %s\n", a.size(), path);
            std::exit(2);
        }
        std::fclose(f);
        return a;
    }
    // The fixed seed makes runs with the same rows and cols comparable: with the same standard
    // library they get the same samples, and so the same ratio.
    std::mt19937 rng(7);
    std::normal_distribution<double> noise(0.0, 25.0);
    std::uniform_int_distribution<int> offset(-200000, 200000);
    constexpr double kTwoPi = 6.283185307179586;
    for (std::size_t i = 0; i < rows; ++i) {
        const double c = static_cast<double>(i);
        // Drawn once per channel, before that channel's noise. Both come from one generator, so
        // changing the order or number of draws changes every later sample.
        const int off = offset(rng);
        for (std::size_t j = 0; j < cols; ++j) {
            const double t = static_cast<double>(j);
            // The term in c shifts each wave from channel to channel. With t - 0.35 * c the crest
            // arrives 35 samples later at channel 100 than at channel 0; a plus sign makes it
            // arrive earlier. Offset and waves together stay below about 208000 in size, far
            // inside int32.
            const double x = 4000.0 * std::sin(kTwoPi * (t - 0.35 * c) / 900.0) +
                             2500.0 * std::sin(kTwoPi * (t + 0.8 * c) / 2300.0 + 1.3) +
                             1200.0 * std::sin(kTwoPi * (t - 1.7 * c) / 410.0 + 2.1) + noise(rng) + off;
            a(i, j) = static_cast<std::int32_t>(std::lround(x));
        }
    }
    return a;
}

// Stage times of the encoder on one 1000 x 1000 block, redone step by step
// the way encode_block runs them.
void stages(const Array2D<std::int32_t>& a, std::uint64_t order, int runs) {
    // Smaller arrays are measured at their own size, so the block may be less than 1000 on either
    // side.
    const std::size_t h = std::min<std::size_t>(1000, a.rows()), w = std::min<std::size_t>(1000, a.cols());
    // A window on the top left corner of the array, not a copy: the row stride is the full
    // a.cols(), not w.
    const auto block = View2D<const std::int32_t>(a.data(), h, w, static_cast<std::ptrdiff_t>(a.cols()), 1);
    const double mb = static_cast<double>(h * w * 4) / 1e6;
    Array2D<std::int32_t> t(h, w);
    LpcParams lp;
    lp.order = order;
    LpcScratch sc;
    // One table for both directions, order + 1 values per segment: h row entries first, then w
    // column entries. For a 1000 x 1000 block of order 1 that is 4000 doubles, with the columns
    // starting at index 2000.
    std::vector<double> coefs((h + w) * (order + 1));
    std::vector<std::int32_t> seg(h);
    std::vector<std::uint8_t> out;

    // Fills t afresh from the block and takes each row's mean, rounded down to a multiple of 16,
    // off the row. A mean of 1237 gives a cut of 1232, a mean of -5 a cut of -16. The sum is
    // 64-bit because a row of large int32 samples can exceed 32 bits.
    auto prepare = [&] {
        copy_view(block, t.view());
        for (std::size_t i = 0; i < h; ++i) {
            std::int64_t s = 0;
            for (std::size_t j = 0; j < w; ++j) s += t(i, j);
            const auto m = static_cast<std::int32_t>(s / static_cast<std::int64_t>(w));
            const std::uint32_t cut = static_cast<std::uint32_t>(m) & ~15u;
            // Subtracting as unsigned makes an overflow wrap around, where a signed subtraction
            // would be undefined.
            for (std::size_t j = 0; j < w; ++j) t(i, j) = static_cast<std::int32_t>(static_cast<std::uint32_t>(t(i, j)) - cut);
        }
    };
    // Covers the first w / 2 samples of every row, the range left by one wavelet level. The fit
    // overwrites its samples, so t has to be restored before the next timed run.
    auto rows_fit = [&] {
        for (std::size_t i = 0; i < h; ++i)
            lpc_fit_inplace(std::span<std::int32_t>(t.row(i), w / 2), lp, &coefs[i * (order + 1)], sc);
    };
    // A column is not contiguous in t, so its top h / 2 samples are gathered into seg, fitted
    // there and written back. This runs after the row fits, so the top left quarter is fitted in
    // both directions.
    auto cols_fit = [&] {
        const std::size_t cn = h / 2;
        for (std::size_t j = 0; j < w; ++j) {
            for (std::size_t i = 0; i < cn; ++i) seg[i] = t(i, j);
            lpc_fit_inplace(std::span<std::int32_t>(seg.data(), cn), lp, &coefs[(h + j) * (order + 1)], sc);
            for (std::size_t i = 0; i < cn; ++i) t(i, j) = seg[i];
        }
    };
    // The batched calls cover the same samples and coefficient slots as the loops above. Rows are
    // h segments that start w apart with step 1; columns are w segments that start 1 apart with
    // step w, which needs no gathering.
    LpcSegmentScratch batch;
    auto rows_batch = [&] { lpc_fit_segments(t.data(), h, w / 2, static_cast<std::ptrdiff_t>(w), 1, lp, coefs.data(), order + 1, batch); };
    auto cols_batch = [&] {
        lpc_fit_segments(t.data(), w, h / 2, 1, static_cast<std::ptrdiff_t>(w), lp, &coefs[h * (order + 1)], order + 1, batch);
    };
    // Codes the four quarters one after another into one buffer, whose capacity survives clear().
    // With an odd size the second half takes the extra sample: h = 999 splits into 499 and 500, so
    // no row is lost.
    auto code = [&] {
        out.clear();
        const View2D<const std::int32_t> tc = t.view();
        const std::size_t hh = h / 2, wh = w / 2;
        for (auto part : {tc.sub(0, 0, hh, wh), tc.sub(0, wh, hh, w - wh), tc.sub(hh, 0, h - hh, wh),
                          tc.sub(hh, wh, h - hh, w - wh)})
            (void)compress_residuals_append(part, out);
    };

    const double t_copy = time_median(runs, [&] { copy_view(block, t.view()); });
    const double t_prep = time_median(runs, prepare);
    // The wavelet works in place and needs fresh input each run, so prepare is timed with it and
    // its own median taken off. The stage times below found by subtraction are likewise
    // differences of medians, and noise can distort small ones.
    const double t_dwt = time_median(runs, [&] { prepare(); fwd_dwt_txfm_2d_levels(t.view(), 1); }) - t_prep;
    prepare();
    fwd_dwt_txfm_2d_levels(t.view(), 1);
    // Snapshot of the transformed block. Every fit run starts from it, since fitting t again
    // without restoring would measure residuals of residuals.
    Array2D<std::int32_t> transformed(h, w);
    copy_view(View2D<const std::int32_t>(t.view()), transformed.view());
    auto restore = [&] { copy_view(View2D<const std::int32_t>(transformed.view()), t.view()); };
    const double t_restore = time_median(runs, restore);
    const double t_rows = time_median(runs, [&] { restore(); rows_fit(); }) - t_restore;
    // The column fits need the output of the row fits, so both run here and the time of the
    // restore and of the rows is subtracted.
    const double t_cols = time_median(runs, [&] { restore(); rows_fit(); cols_fit(); }) - t_restore - t_rows;
    const double t_rows_b = time_median(runs, [&] { restore(); rows_batch(); }) - t_restore;
    const double t_cols_b = time_median(runs, [&] { restore(); rows_batch(); cols_batch(); }) - t_restore - t_rows_b;
    // Leaves the residuals of both fits in t, the input the coding stage must see. Coding reads t
    // through a const view, so its runs need no restore.
    restore();
    rows_fit();
    cols_fit();
    const double t_code = time_median(runs, code);
    // Uses the batched fits, not the one by one times. The plain copy is left out because t_prep
    // already contains it.
    const double total = t_prep + t_dwt + t_rows_b + t_cols_b + t_code;
    std::printf("encoder stages, %zu x %zu block, order %llu (ms; MB/s of the block)\n", h, w,
                static_cast<unsigned long long>(order));
    // Takes seconds. A 1000 x 1000 block is 4 MB, so 2 ms prints as 2000 MB/s.
    auto line = [&](const char* name, double s) { std::printf("  %-22s %8.3f ms %9.0f MB/s\n", name, s * 1e3, mb / s); };
    line("copy", t_copy);
    line("copy + row offsets", t_prep);
    line("wavelet", t_dwt);
    line("row fits, one by one", t_rows);
    line("column fits, one by one", t_cols);
    line("row fits, batched", t_rows_b);
    line("column fits, batched", t_cols_b);
    line("residual coding", t_code);
    line("sum", total);
    CodecParams cp = CodecParams::for_encoder(1000, 1000, 1, order);
    std::vector<std::uint8_t> payload;
    // The whole call, to set against the sum of the stages. The payload of the last run stays in
    // the vector and is what decode_block reads below, so this line must come first.
    line("encode_block", time_median(runs, [&] { payload.clear(); (void)encode_block_append(block, cp, payload); }));
    Array2D<std::int32_t> back(h, w);
    line("decode_block", time_median(runs, [&] { (void)decode_block_into(payload, cp, back.view()); }));
}

}  // namespace

int main(int argc, char** argv) {
    const std::size_t rows = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 4000;
    const std::size_t cols = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 8000;
    const std::uint64_t threads = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 1;
    const std::uint64_t order = argc > 4 ? std::strtoull(argv[4], nullptr, 10) : 1;
    const int runs = argc > 5 ? std::atoi(argv[5]) : 9;
    const std::string what = argc > 6 ? argv[6] : "all";
    const std::uint64_t levels = argc > 7 ? std::strtoull(argv[7], nullptr, 10) : 1;

    const Array2D<std::int32_t> a = sensor(rows, cols);
    if (const char* path = std::getenv("MORVEX_BENCH_SAVE")) {
        FILE* f = std::fopen(path, "wb");
        if (f == nullptr || std::fwrite(a.data(), sizeof(std::int32_t), a.size(), f) != a.size()) {
            std::fprintf(stderr, "cannot write %zu samples to %s\n", a.size(), path);
            return 2;
        }
        std::fclose(f);
    }
    // Megabytes are decimal, 4 bytes per sample: the default 4000 x 8000 array is 128 MB.
    const double mb = static_cast<double>(a.size() * 4) / 1e6;
    const CodecParams params = CodecParams::for_encoder(1000, 1000, levels, order);
    const CodecConfig config = configure(params, threads);
    // This untimed encode supplies the bytes for the decode runs and the ratio, and reports a
    // failure before any timing starts.
    auto section = encode_blocks(config, a.view());
    if (!section) {
        std::fprintf(stderr, "encode failed: %s\n", section.error().display().c_str());
        return 1;
    }
    const std::vector<std::uint8_t> bytes = section->bytes();
    std::printf("%zu x %zu int32, %llu thread(s), levels %llu, order %llu: ratio %.3f\n", rows, cols,
                static_cast<unsigned long long>(threads), static_cast<unsigned long long>(levels),
                static_cast<unsigned long long>(order),
                mb * 1e6 / static_cast<double>(bytes.size()));
    if (what == "once") {
        auto d = decode_blocks(config, bytes, rows, cols);
        // The failure test comes first, so the decoded array is touched only if there is one; then
        // it must match the input byte for byte.
        if (!d || std::memcmp(d->data(), a.data(), a.size() * sizeof(std::int32_t)) != 0) {
            std::fprintf(stderr, "round trip failed\n");
            return 1;
        }
        return 0;
    }
    if (what == "all" || what == "encode") {
        const double t = time_median(runs, [&] { auto s = encode_blocks(config, a.view()); });
        std::printf("  encode %8.1f MB/s (%.1f ms)\n", mb / t, t * 1e3);
    }
    if (what == "all" || what == "decode") {
        const double t = time_median(runs, [&] { auto d = decode_blocks(config, bytes, rows, cols); });
        std::printf("  decode %8.1f MB/s (%.1f ms)\n", mb / t, t * 1e3);
        // The same into one array written again each run: no page faults.
        Array2D<std::int32_t> out(rows, cols);
        const double r = time_median(runs, [&] { (void)decode_blocks_into(config, bytes, out.view()); });
        std::printf("  decode into a reused array %8.1f MB/s (%.1f ms)\n", mb / r, r * 1e3);
    }
    const CoderOptions options{threads};
    if (what == "all" || what == "encode") {
        // Allocating the output buffer is part of the timed work, so the cost of its fresh memory
        // counts here.
        const double t = time_median(runs, [&] {
            auto s = encode_stream(a.view(), params, options);
            std::vector<std::uint8_t> out(s->size());
            s->write_and_release(out.data());
        });
        std::printf("  encode_stream %8.1f MB/s (%.1f ms)\n", mb / t, t * 1e3);
    }
    if (what == "all" || what == "decode") {
        // Encoded once outside the timing, so that the runs below measure decoding alone.
        const std::vector<std::uint8_t> stream = std::move(*encode_stream(a.view(), params, options)).to_vector();
        const double t = time_median(runs, [&] { auto d = decode_stream(stream, options); });
        std::printf("  decode_stream %8.1f MB/s (%.1f ms)\n", mb / t, t * 1e3);
    }
    // Gets the order but not the levels or threads: the stage breakdown uses one wavelet level
    // whatever the command line says.
    if (what == "all" || what == "stages") stages(a, order, runs);
    return 0;
}
