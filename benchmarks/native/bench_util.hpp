// Timing helpers shared by the native benchmarks.
#pragma once

#include <algorithm>
#include <chrono>
#include <vector>

namespace morvex::bench {

using Clock = std::chrono::steady_clock;

inline double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Median wall time of f over `runs` runs after one warm-up run, in seconds.
template <class F>
double time_median(int runs, F&& f) {
    f();
    std::vector<double> t;
    for (int i = 0; i < runs; ++i) {
        const auto t0 = Clock::now();
        f();
        t.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
    }
    return median(t);
}

}  // namespace morvex::bench
