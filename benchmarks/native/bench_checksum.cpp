// CRC32C kernel throughput (GB/s, medians) on buffers from 4 KB to 64 MB.
//   cmake -S . -B build/bench -G Ninja -DMORVEX_BUILD_PYTHON=OFF -DMORVEX_BUILD_BENCHMARKS=ON
//   ninja -C build/bench bench_checksum && build/bench/bench_checksum
#include <cstdio>
#include <random>
#include <vector>

#include "bench_util.hpp"
#include "core/checksum/crc32c.hpp"

using namespace morvex;

int main() {
    std::mt19937 rng(1);
    std::vector<std::uint8_t> data(64 << 20);
    for (auto& b : data) b = static_cast<std::uint8_t>(rng());
    const bool hw = crc32c_kernels::hardware_supported();
    std::printf("%10s %12s %12s\n", "bytes", "portable", hw ? "hardware" : "(no hw)");
    for (std::size_t n : {std::size_t{4} << 10, std::size_t{256} << 10, std::size_t{4} << 20, std::size_t{64} << 20}) {
        const int runs = n >= (std::size_t{4} << 20) ? 9 : 201;
        volatile std::uint32_t sink = 0;
        const double tp = bench::time_median(runs, [&] { sink = crc32c_kernels::portable(0, data.data(), n); });
        double th = 0;
        if (hw) th = bench::time_median(runs, [&] { sink = crc32c_kernels::hardware(0, data.data(), n); });
        std::printf("%10zu %12.2f %12.2f\n", n, n / tp / 1e9, hw ? n / th / 1e9 : 0.0);
    }
}
