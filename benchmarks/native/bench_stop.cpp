// What the stop hooks cost a call that is not interrupted: encode_stream and
// decode_stream with a poll that never stops (as morvex.compute runs them)
// against the same calls without hooks, taking turns, on a few shapes (many
// blocks, one short block on the calling thread, one long block that the
// hooks send to the pool with its fits and passes sliced). Prints the MB/s
// medians of both and their ratio (hooks / plain time).
//
// Usage: bench_stop [threads runs] (default 4 15)
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <utility>
#include <vector>

#include "bench_util.hpp"
#include "codec/coder.hpp"

using namespace morvex;

namespace {

bool never(void*) { return false; }

Array2D<std::int32_t> sensor(std::size_t rows, std::size_t cols) {
    Array2D<std::int32_t> a(rows, cols);
    for (std::size_t i = 0; i < rows; ++i)
        for (std::size_t j = 0; j < cols; ++j)
            a(i, j) = static_cast<std::int32_t>(2000 * std::sin(static_cast<double>(j) / 5.0 + static_cast<double>(i) * 0.3)) +
                      static_cast<std::int32_t>((i * 7919 + j * 104729) % 51) + static_cast<std::int32_t>(i % 17) * 300;
    return a;
}

struct Case {
    std::size_t rows, cols;
    std::uint64_t br, bc, levels, order;
};

}  // namespace

int main(int argc, char** argv) {
    const std::uint64_t threads = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 4;
    const int runs = argc > 2 ? std::atoi(argv[2]) : 15;
    const Case cases[] = {
        {4000, 8000, 1000, 1000, 1, 1},  // many blocks
        {200, 200, 16, 16, 1, 2},        // many tiny blocks
        {1000, 1000, 1000, 1000, 1, 1},  // one block on the calling thread
        {2000, 2000, 2000, 2000, 0, 64}, // one long block: on the pool, sliced
    };
    CoderOptions plain{threads}, hooked{threads};
    hooked.stop.poll = never;
    std::printf("threads %llu, medians of %d alternating runs\n", static_cast<unsigned long long>(threads), runs);
    std::printf("| shape | blocks | order | encode MB/s plain / hooks | ratio | decode MB/s plain / hooks | ratio |\n");
    std::printf("|---|---|---|---|---|---|---|\n");
    for (const Case& c : cases) {
        const auto a = sensor(c.rows, c.cols);
        const CodecParams p = CodecParams::for_encoder(c.br, c.bc, c.levels, c.order);
        const auto stream = std::move(*encode_stream(std::as_const(a).view(), p, plain)).to_vector();
        std::vector<double> enc[2], dec[2];
        for (int r = 0; r <= runs; ++r)
            for (int h = 0; h < 2; ++h) {
                const CoderOptions& o = h ? hooked : plain;
                const auto t0 = bench::Clock::now();
                const bool e = encode_stream(std::as_const(a).view(), p, o).has_value();
                const auto t1 = bench::Clock::now();
                const bool d = decode_stream(stream, o).has_value();
                const auto t2 = bench::Clock::now();
                if (!e || !d) return 1;
                if (r == 0) continue;  // warm-up
                enc[h].push_back(std::chrono::duration<double>(t1 - t0).count());
                dec[h].push_back(std::chrono::duration<double>(t2 - t1).count());
            }
        const double mb = static_cast<double>(a.size() * sizeof(std::int32_t)) / 1e6;
        const double e0 = bench::median(enc[0]), e1 = bench::median(enc[1]);
        const double d0 = bench::median(dec[0]), d1 = bench::median(dec[1]);
        std::printf("| %zu x %zu | %llu x %llu | %llu | %.0f / %.0f | %.3f | %.0f / %.0f | %.3f |\n", c.rows, c.cols,
                    static_cast<unsigned long long>(c.br), static_cast<unsigned long long>(c.bc),
                    static_cast<unsigned long long>(c.order), mb / e0, mb / e1, e1 / e0, mb / d0, mb / d1, d1 / d0);
    }
    return 0;
}
