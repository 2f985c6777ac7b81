// Forward plus inverse multi-level 2-D wavelet on a 1000 x 1000 int32 block,
// in ns per sample (median of repeated runs).
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <random>
#include <vector>

#include "core/wavelet/wavelet.hpp"

using namespace morvex;

// Transforms one block in place, forward then inverse, at 1 and 3 levels, and exits with 1 if the
// samples do not come back exactly.
int main(int argc, char** argv) {
    const std::size_t R = 1000, C = 1000;
    const int runs = argc > 1 ? std::atoi(argv[1]) : 21;
    std::vector<std::int32_t> data(R * C);
    std::mt19937 rng(5);
    std::normal_distribution<double> noise(0, 30);
    // The factor 2.0 moves the subtraction into double, so j = 0, i = 1 gives -2 instead of a
    // wrapped unsigned value.
    for (std::size_t i = 0; i < R; ++i)
        for (std::size_t j = 0; j < C; ++j)
            data[i * C + j] = static_cast<std::int32_t>(3000 * std::sin((j - 2.0 * i) / 60.0) + noise(rng));
    const auto orig = data;
    auto v = View2D<std::int32_t>::contiguous(data.data(), R, C);

    for (std::uint64_t levels : {1ull, 3ull}) {
        std::vector<double> fwd, inv;
        // Nothing reloads the block between runs: each forward pass takes what the last inverse
        // left, so a lossy round trip would carry into later runs.
        for (int r = 0; r < runs; ++r) {
            auto t0 = std::chrono::steady_clock::now();
            fwd_dwt_txfm_2d_levels(v, levels);
            auto t1 = std::chrono::steady_clock::now();
            inv_dwt_txfm_2d_levels(v, levels);
            auto t2 = std::chrono::steady_clock::now();
            // Divided by 1,000,000 samples, a 2 ms pass counts as 2 ns per sample.
            fwd.push_back(std::chrono::duration<double, std::nano>(t1 - t0).count() / (R * C));
            inv.push_back(std::chrono::duration<double, std::nano>(t2 - t1).count() / (R * C));
        }
        if (data != orig) {
            std::puts("round trip failed");
            return 1;
        }
        // Sorted, index 0 is the fastest run and size / 2 the median, index 10 of 21.
        std::sort(fwd.begin(), fwd.end());
        std::sort(inv.begin(), inv.end());
        const double f = fwd[fwd.size() / 2], i = inv[inv.size() / 2];
        std::printf("(best of %d: forward %.3f, inverse %.3f) ", runs, fwd[0], inv[0]);
        std::printf("levels %llu: forward %.3f ns/sample, inverse %.3f ns/sample, both %.3f ns/sample\n",
                    static_cast<unsigned long long>(levels), f, i, f + i);
    }
}
