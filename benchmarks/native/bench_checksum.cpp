// CRC32C throughput of each instruction-set variant (GB/s, medians) on
// buffers from 4 KB to 64 MB.
//   cmake -S . -B build/bench -G Ninja -DMORVEX_BUILD_PYTHON=OFF -DMORVEX_BUILD_BENCHMARKS=ON
//   ninja -C build/bench bench_checksum && build/bench/bench_checksum
#include <cstdio>
#include <random>
#include <vector>

#include "bench_util.hpp"
#include "core/checksum/crc32c.hpp"
#include "core/simd/isa.hpp"

using namespace morvex;

int main() {
    std::mt19937 rng(1);
    std::vector<std::uint8_t> data(64 << 20);
    for (auto& b : data) b = static_cast<std::uint8_t>(rng());
    std::vector<simd::Isa> variants;
    std::printf("%10s", "bytes");
    for (simd::Isa isa : simd::kAllIsas)
        if (simd::supported(isa)) {
            variants.push_back(isa);
            std::printf(" %10s", simd::name(isa));
        }
    std::printf("\n");
    for (std::size_t n : {std::size_t{4} << 10, std::size_t{256} << 10, std::size_t{4} << 20, std::size_t{64} << 20}) {
        const int runs = n >= (std::size_t{4} << 20) ? 9 : 201;
        volatile std::uint32_t sink = 0;
        std::printf("%10zu", n);
        for (simd::Isa isa : variants) {
            const simd::ScopedIsa forced(isa);
            const double t = bench::time_median(runs, [&] { sink = crc32c(std::span(data.data(), n)); });
            std::printf(" %10.2f", n / t / 1e9);
        }
        std::printf("\n");
    }
}
