// Cost of the worker pool: start-up of a pool (what a fork child pays to rebuild one), dispatch of an
// empty phase of 32 tasks, the cost per task of a long phase of empty tasks, and the scaling of 32
// CPU-bound tasks of about 1 ms each (one block's worth), and how long after the start of a phase of one
// such task per worker the last worker begins, for pools of 1, 2, 4, ... workers up to the core count.
// Every figure is the median of repeated runs. (With 1 worker the phase has 2 tasks, run in turn.)
//
// Usage: bench_pool [max_threads] [repeats]
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "codec/pool/pool.hpp"

using namespace morvex;
using Clock = std::chrono::steady_clock;
using Result = std::expected<std::uint64_t, int>;

namespace {

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2]);
}

template <class F>
double seconds(F&& f) {
    const auto t0 = Clock::now();
    f();
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

// Integer work that the compiler cannot fold away.
std::uint64_t spin(std::uint64_t seed, std::uint64_t iters) {
    std::uint64_t x = seed | 1;
    for (std::uint64_t k = 0; k < iters; ++k) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
    }
    return x;
}

volatile std::uint64_t g_sink;

// Iterations of spin() that take about `target` seconds on this thread.
std::uint64_t calibrate(double target) {
    std::uint64_t iters = 1 << 16;
    for (;;) {
        const double t = seconds([&] { g_sink = spin(1, iters); });
        if (t > 0.05) return static_cast<std::uint64_t>(static_cast<double>(iters) * target / t);
        iters *= 2;
    }
}

void check(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "bench_pool: %s\n", what);
        std::exit(1);
    }
}

}  // namespace

int main(int argc, char** argv) {
    const std::size_t cores = std::max(1u, std::thread::hardware_concurrency());
    const std::size_t max_threads = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : cores;
    const int repeats = argc > 2 ? std::atoi(argv[2]) : 11;
    std::vector<std::size_t> sizes;
    for (std::size_t n = 1; n < max_threads; n *= 2) sizes.push_back(n);
    sizes.push_back(max_threads);

    const std::uint64_t iters_1ms = calibrate(1e-3);
    constexpr std::size_t kBlocks = 32;
    auto cpu_task = [&](std::size_t i) -> Result { return spin(i + 1, iters_1ms); };

    // The same 32 tasks on the calling thread, as the reference for the speed-ups.
    std::vector<double> serial_runs;
    for (int r = 0; r < repeats; ++r)
        serial_runs.push_back(seconds([&] {
            auto out = parallel_map(static_cast<WorkerPool*>(nullptr), kBlocks, cpu_task);
            check(out.has_value(), "serial phase failed");
            g_sink = (*out)[0];
        }));
    const double serial = median(serial_runs);

    std::printf("cores: %zu; CPU-bound task: %.3f ms each (32 on the calling thread: %.2f ms)\n", cores,
                serial / kBlocks * 1e3, serial * 1e3);
    std::printf("| workers | start-up (us) | empty phase of 32 (us) | per task, 65536 empty (ns) | "
                "last worker starts, one 1 ms task each (us) | 32 x 1 ms (ms) | speed-up |\n"
                "|---|---|---|---|---|---|---|\n");
    for (std::size_t n : sizes) {
        std::vector<double> startup;
        for (int r = 0; r < repeats; ++r)
            startup.push_back(seconds([&] { check(WorkerPool::create(n).has_value(), "pool start-up failed"); }));
        auto created = WorkerPool::create(n);
        check(created.has_value(), "pool start-up failed");
        WorkerPool* pool = created->get();

        constexpr int kPhases = 2000;
        std::vector<double> empty;
        for (int r = 0; r < repeats; ++r)
            empty.push_back(seconds([&] {
                for (int k = 0; k < kPhases; ++k) {
                    auto out = parallel_map(pool, 32, [](std::size_t i) -> Result { return i; });
                    check(out.has_value(), "empty phase failed");
                }
            }) / kPhases);

        constexpr std::size_t kMany = 65536;
        std::vector<double> per_task;
        for (int r = 0; r < repeats; ++r)
            per_task.push_back(seconds([&] {
                auto out = parallel_map(pool, kMany, [](std::size_t i) -> Result { return i; });
                check(out.has_value(), "long phase failed");
            }) / kMany);

        std::vector<double> cpu;
        for (int r = 0; r < repeats; ++r)
            cpu.push_back(seconds([&] {
                auto out = parallel_map(pool, kBlocks, cpu_task);
                check(out.has_value(), "CPU-bound phase failed");
                g_sink = (*out)[0];
            }));
        const double t = median(cpu);

        // One 1 ms task per worker: how long after the phase starts the last worker begins its task.
        std::vector<double> last_start;
        const std::size_t m = std::max<std::size_t>(n, 2);
        std::vector<Clock::time_point> begun(m);
        for (int r = 0; r < repeats; ++r) {
            const auto t0 = Clock::now();
            auto out = parallel_map(pool, m, [&](std::size_t i) -> Result {
                begun[i] = Clock::now();
                return spin(i + 1, iters_1ms);
            });
            check(out.has_value(), "CPU-bound phase failed");
            g_sink = (*out)[0];
            last_start.push_back(std::chrono::duration<double>(*std::max_element(begun.begin(), begun.end()) - t0).count());
        }
        std::printf("| %zu | %.0f | %.1f | %.1f | %.1f | %.2f | %.2f |\n", n, median(startup) * 1e6,
                    median(empty) * 1e6, median(per_task) * 1e9, median(last_start) * 1e6, t * 1e3, serial / t);
        std::fflush(stdout);
    }
    return 0;
}
