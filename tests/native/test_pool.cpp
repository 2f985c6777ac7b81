// The worker pool.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <limits>
#include <numeric>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "check.hpp"
#include "codec/params/pool.hpp"

using namespace morvex;

namespace {

using Result = std::expected<std::uint64_t, std::string>;

std::unique_ptr<WorkerPool> make_pool(std::size_t n) {
    auto pool = WorkerPool::create(n);
    if (!pool) {
        ::morvex::testing::record_failure(__FILE__, __LINE__, "WorkerPool::create: " + pool.error());
        throw ::morvex::testing::Abort{};
    }
    return std::move(*pool);
}

std::uint64_t value_of(std::size_t i) { return i * 2654435761u + 7; }

std::vector<std::uint64_t> expected_values(std::size_t count) {
    std::vector<std::uint64_t> v(count);
    for (std::size_t i = 0; i < count; ++i) v[i] = value_of(i);
    return v;
}

}  // namespace

TEST(pool_results_come_in_index_order_for_every_pool_size) {
    for (std::size_t n : {1u, 2u, 3u, 8u}) {
        auto pool = make_pool(n);
        CHECK_EQ(pool->size(), n);
        for (std::size_t count : {0u, 1u, 2u, 5u, 64u, 1000u}) {
            auto r = parallel_map(pool.get(), count, [](std::size_t i) -> Result { return value_of(i); });
            REQUIRE(r.has_value());
            CHECK_EQ(*r, expected_values(count));
        }
    }
    auto serial = parallel_map(static_cast<WorkerPool*>(nullptr), 100, [](std::size_t i) -> Result { return value_of(i); });
    REQUIRE(serial.has_value());
    CHECK_EQ(*serial, expected_values(100));
}

TEST(pool_results_come_in_index_order_when_tasks_finish_in_shuffled_order) {
    // Each task waits until the tasks before it in a shuffled order have finished, so the tasks finish
    // exactly in that order; this needs a worker per task.
    constexpr std::size_t count = 8;
    std::mt19937 rng(5);
    for (std::size_t n : {count, count + 4}) {
        auto pool = make_pool(n);
        for (int round = 0; round < 5; ++round) {
            std::vector<std::size_t> order(count);
            std::iota(order.begin(), order.end(), 0);
            std::shuffle(order.begin(), order.end(), rng);
            std::vector<std::size_t> rank(count);
            for (std::size_t r = 0; r < count; ++r) rank[order[r]] = r;
            std::atomic<std::size_t> finished{0};
            std::vector<std::size_t> finish_order(count);
            auto r = parallel_map(pool.get(), count, [&](std::size_t i) -> Result {
                const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
                while (finished.load() != rank[i]) {
                    if (std::chrono::steady_clock::now() > deadline) return std::unexpected(std::string("stuck"));
                    std::this_thread::yield();
                }
                finish_order[rank[i]] = i;
                finished.fetch_add(1);
                return value_of(i);
            });
            REQUIRE(r.has_value());
            CHECK_EQ(finish_order, order);
            CHECK_EQ(*r, expected_values(count));
        }
    }
    // More tasks than workers, finishing in a random order.
    auto pool = make_pool(4);
    std::vector<int> delay_us(200);
    for (auto& d : delay_us) d = static_cast<int>(rng() % 200);
    auto r = parallel_map(pool.get(), delay_us.size(), [&](std::size_t i) -> Result {
        std::this_thread::sleep_for(std::chrono::microseconds(delay_us[i]));
        return value_of(i);
    });
    REQUIRE(r.has_value());
    CHECK_EQ(*r, expected_values(delay_us.size()));
}

TEST(pool_reports_the_first_error_and_starts_no_task_after_it) {
    {
        // One worker takes the indices in order: tasks 0 to 3 run, none after the failing one.
        auto pool = make_pool(1);
        std::atomic<int> started{0};
        auto r = parallel_map(pool.get(), 100, [&](std::size_t i) -> Result {
            started.fetch_add(1);
            if (i == 3) return std::unexpected("block " + std::to_string(i));
            return value_of(i);
        });
        REQUIRE(!r.has_value());
        CHECK_EQ(r.error(), std::string("block 3"));
        CHECK_EQ(started.load(), 4);
    }
    {
        // Several tasks fail at once: exactly one of their errors is reported.
        auto pool = make_pool(6);
        for (int round = 0; round < 20; ++round) {
            auto r = parallel_map(pool.get(), 64, [&](std::size_t i) -> Result {
                std::this_thread::sleep_for(std::chrono::microseconds(50));
                if (i % 3 == 1) return std::unexpected("block " + std::to_string(i));
                return value_of(i);
            });
            REQUIRE(!r.has_value());
            const std::string& e = r.error();
            REQUIRE(e.rfind("block ", 0) == 0);
            CHECK_EQ(std::stoul(e.substr(6)) % 3, 1u);
        }
        // The pool is usable after failed phases.
        auto ok = parallel_map(pool.get(), 50, [](std::size_t i) -> Result { return value_of(i); });
        REQUIRE(ok.has_value());
        CHECK_EQ(*ok, expected_values(50));
    }
    // Without a pool the tasks run in order and stop at the first error too.
    std::atomic<int> started{0};
    auto r = parallel_map(static_cast<WorkerPool*>(nullptr), 10, [&](std::size_t i) -> Result {
        started.fetch_add(1);
        if (i >= 2) return std::unexpected("block " + std::to_string(i));
        return value_of(i);
    });
    REQUIRE(!r.has_value());
    CHECK_EQ(r.error(), std::string("block 2"));
    CHECK_EQ(started.load(), 3);
}

TEST(pool_carries_task_exceptions_to_the_calling_thread) {
    auto pool = make_pool(3);
    bool caught = false;
    try {
        auto r = parallel_map(pool.get(), 40, [](std::size_t i) -> Result {
            if (i == 7) fail("broken expectation in task 7");
            return value_of(i);
        });
    } catch (const InternalFailure& e) {
        caught = true;
        CHECK_EQ(e.message(), std::string("broken expectation in task 7"));
    }
    CHECK(caught);
    caught = false;
    try {
        auto r = parallel_map(pool.get(), 40, [](std::size_t i) -> Result {
            if (i == 30) throw std::bad_alloc();
            return value_of(i);
        });
    } catch (const std::bad_alloc&) {
        caught = true;
    }
    CHECK(caught);
    auto ok = parallel_map(pool.get(), 40, [](std::size_t i) -> Result { return value_of(i); });
    REQUIRE(ok.has_value());
    CHECK_EQ(*ok, expected_values(40));
}

TEST(pool_runs_one_task_on_the_calling_thread_and_more_on_the_workers_only) {
    auto pool = make_pool(2);
    const auto caller = std::this_thread::get_id();
    std::atomic<int> calls{0}, on_caller{0};
    auto count_calls = [&](std::size_t i) -> Result {
        calls.fetch_add(1);
        if (std::this_thread::get_id() == caller) on_caller.fetch_add(1);
        return value_of(i);
    };
    auto none = parallel_map(pool.get(), 0, count_calls);
    REQUIRE(none.has_value());
    CHECK(none->empty());
    CHECK_EQ(calls.load(), 0);

    auto one = parallel_map(pool.get(), 1, count_calls);
    REQUIRE(one.has_value());
    CHECK_EQ(on_caller.load(), 1);

    calls = 0;
    on_caller = 0;
    auto many = parallel_map(pool.get(), 16, count_calls);
    REQUIRE(many.has_value());
    CHECK_EQ(calls.load(), 16);
    CHECK_EQ(on_caller.load(), 0);
}

TEST(pool_phases_nest_and_serve_several_calling_threads) {
    auto pool = make_pool(3);
    // A task that runs a phase of its own runs it on its worker instead of waiting for the pool.
    auto nested = parallel_map(pool.get(), 6, [&](std::size_t i) -> Result {
        auto inner = parallel_map(pool.get(), 5, [i](std::size_t j) -> Result { return i * 10 + j; });
        if (!inner) return std::unexpected(inner.error());
        return std::accumulate(inner->begin(), inner->end(), std::uint64_t{0});
    });
    REQUIRE(nested.has_value());
    for (std::size_t i = 0; i < 6; ++i) CHECK_EQ((*nested)[i], i * 50 + 10);

    std::atomic<int> bad{0};
    std::vector<std::thread> callers;
    for (int t = 0; t < 3; ++t) {
        callers.emplace_back([&, t] {
            for (int k = 0; k < 200; ++k) {
                const std::size_t count = 2 + static_cast<std::size_t>((k + t) % 20);
                auto r = parallel_map(pool.get(), count, [](std::size_t i) -> Result { return value_of(i); });
                if (!r || *r != expected_values(count)) bad.fetch_add(1);
            }
        });
    }
    for (auto& c : callers) c.join();
    CHECK_EQ(bad.load(), 0);
}

TEST(pool_create_refuses_zero_threads_and_counts_above_the_limit) {
    CHECK(!WorkerPool::create(0).has_value());
    for (std::size_t n : {kMaxPoolThreads + 1, std::size_t{100000000}, std::numeric_limits<std::size_t>::max()}) {
        auto r = WorkerPool::create(n);
        REQUIRE(!r.has_value());
        CHECK_EQ(r.error(), std::to_string(n) + " worker threads requested, at most 1024 are supported");
    }
}

