// The chunk layer (the adapters' entry point) against the codec under it:
// encode_chunk and decode_chunk_owned of a smooth image with texture in the
// sample type given, beside encode_stream and decode_stream of the same
// samples as int32, one thread, MB/s of the data in its own type (median of
// repeated runs); the difference is what the chunk layer adds (conversions,
// trailer, checksum). Also the profiling target: `once` runs one encode and
// one decode of each.
//
// Usage: bench_chunks [rows cols type runs what]   (default 512 512 uint8 31 all; type = uint8 |
//        int16 | uint16 | int32; what = all | once)
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "bench_util.hpp"
#include "chunks/chunk.hpp"
#include "codec/coder.hpp"

using namespace morvex;

namespace {

template <class T>
std::vector<T> image(std::size_t rows, std::size_t cols, double top) {
    std::vector<T> a(rows * cols);
    std::mt19937 rng(3);
    std::normal_distribution<double> noise(0.0, top / 200);
    for (std::size_t i = 0; i < rows; ++i)
        for (std::size_t j = 0; j < cols; ++j) {
            const double r = static_cast<double>(i) / rows, c = static_cast<double>(j) / cols;
            const double v = top * (0.5 + 0.3 * std::sin(3.1 * c + 1.7 * r) + 0.1 * std::cos(9 * r * c)) + noise(rng);
            a[i * cols + j] = static_cast<T>(std::fmax(0.0, std::fmin(top, std::round(v))));
        }
    return a;
}

template <class T>
int run(std::size_t rows, std::size_t cols, SampleType type, double top, int runs, bool once) {
    const std::vector<T> a = image<T>(rows, cols, top);
    const std::uint64_t dims[2] = {rows, cols};
    const std::int64_t strides[2] = {static_cast<std::int64_t>(cols * sizeof(T)), sizeof(T)};
    ChunkInput in{a.data(), type, dims, strides};
    ChunkSettings s;
    s.threads = 1;
    std::vector<std::int32_t> wide(a.begin(), a.end());
    const auto wv = View2D<const std::int32_t>::contiguous(wide.data(), rows, cols);
    const CodecParams params = CodecParams::for_encoder(1000, 1000, 1, 1);
    const CoderOptions options{1};
    const std::vector<std::uint8_t> chunk = encode_chunk(in, s)->bytes();
    const std::vector<std::uint8_t> stream = std::move(*encode_stream(wv, params, options)).to_vector();
    const ChunkInfo info = *read_chunk_info(chunk);
    DecodeOptions d;
    d.threads = 1;
    auto chunk_decode = [&] {
        auto r = decode_chunk_owned(chunk, info, ChunkExpectation{}, d);
        if (!r) std::abort();
    };
    auto stream_decode = [&] {
        auto r = decode_stream(stream, options);
        if (!r) std::abort();
    };
    if (once) {
        (void)encode_chunk(in, s)->bytes();
        chunk_decode();
        return 0;
    }
    const double mb = static_cast<double>(a.size() * sizeof(T)) / 1e6;
    const double te = bench::time_median(runs, [&] { (void)encode_chunk(in, s)->bytes(); });
    const double tse = bench::time_median(runs, [&] { (void)std::move(*encode_stream(wv, params, options)).to_vector(); });
    const double td = bench::time_median(runs, chunk_decode);
    const double tsd = bench::time_median(runs, stream_decode);
    std::printf("%zu x %zu %s, ratio %.2f: encode_chunk %.0f MB/s (%.0f us), encode_stream of int32 %.0f us; "
                "decode_chunk %.0f MB/s (%.0f us), decode_stream of int32 %.0f us\n",
                rows, cols, std::string(sample_type_name(type)).c_str(), mb * 1e6 / static_cast<double>(chunk.size()),
                mb / te, te * 1e6, tse * 1e6, mb / td, td * 1e6, tsd * 1e6);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::size_t rows = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 512;
    const std::size_t cols = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 512;
    const std::string type = argc > 3 ? argv[3] : "uint8";
    const int runs = argc > 4 ? std::atoi(argv[4]) : 31;
    const bool once = argc > 5 && std::string(argv[5]) == "once";
    set_up_pool(1);
    if (type == "uint8") return run<std::uint8_t>(rows, cols, SampleType::UInt8, 255, runs, once);
    if (type == "int16") return run<std::int16_t>(rows, cols, SampleType::Int16, 30000, runs, once);
    if (type == "uint16") return run<std::uint16_t>(rows, cols, SampleType::UInt16, 4095, runs, once);
    if (type == "int32") return run<std::int32_t>(rows, cols, SampleType::Int32, 1e6, runs, once);
    std::fprintf(stderr, "unknown type %s\n", type.c_str());
    return 2;
}
