// The worker pool, the pool set-up flag and the configuration step. The global pool exists once per
// process, so everything that touches it runs in a forked child whose file descriptor 2 is captured;
// this process itself never builds it.
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <limits>
#include <new>
#include <numeric>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "check.hpp"
#include "child_process.hpp"
#include "codec/pool/configure.hpp"
#include "codec/pool/pool.hpp"

using namespace morvex;

namespace {

using Result = std::expected<std::uint64_t, std::string>;

// Failure to build a pool is recorded and then thrown as Abort, so callers use the returned
// pointer without a null check. The unique_ptr is moved out of the result because it cannot be
// copied; the caller owns the pool from then on.
std::unique_ptr<WorkerPool> make_pool(std::size_t n) {
    auto pool = WorkerPool::create(n);
    if (!pool) {
        ::morvex::testing::record_failure(__FILE__, __LINE__, "WorkerPool::create: " + pool.error().display());
        throw ::morvex::testing::Abort{};
    }
    return std::move(*pool);
}

// The odd multiplier gives each index its own 64-bit value: 0 gives 7, 1 gives 2654435768. A
// swapped, repeated or skipped result therefore shows up when the vectors are compared, and the +
// 7 keeps task 0 from yielding the 0 of an unwritten slot.
std::uint64_t value_of(std::size_t i) { return i * 2654435761u + 7; }

// The reference is computed by a plain loop on the calling thread, so it does not depend on the
// pool whose results it judges.
std::vector<std::uint64_t> expected_values(std::size_t count) {
    std::vector<std::uint64_t> v(count);
    for (std::size_t i = 0; i < count; ++i) v[i] = value_of(i);
    return v;
}

// What a forked child tells the test: its exit, its captured fd 2, and the problems it found
// (what body() returned; empty: none). The child runs under an alarm, so a hang ends it.
struct ChildRun {
    bool exited_ok = false;
    std::string err;
    std::string problems;
};

// After the fork the child works on its own copy of memory, so body cannot report by changing
// captured variables. Its findings have to travel in the returned string, and what it prints to fd
// 2 comes back separately in err.
ChildRun in_child(const std::function<std::string()>& body, unsigned timeout_s = 30) {
    testing::ChildResult r = testing::run_in_child(body, timeout_s);
    return {r.exited_ok, std::move(r.err), std::move(r.report)};
}

// Appends only on failure, so an empty string means that no condition failed. Each entry ends in
// "; ", and the test with concurrent configure calls relies on that semicolon to tell a problem
// from a bare number.
void note(std::string& problems, bool ok, const std::string& what) {
    if (!ok) problems += what + "; ";
}

// A phase of `count` tasks on the global pool that checks its results and that no task ran on the
// calling thread when the pool has workers.
std::string global_phase_problems(std::size_t count) {
    std::string problems;
    const auto caller = std::this_thread::get_id();
    // Tasks on several workers may add to this at once, hence the atomic.
    std::atomic<int> on_caller{0};
    auto r = parallel_map(count, [&](std::size_t i) -> Result {
        if (std::this_thread::get_id() == caller) on_caller.fetch_add(1);
        return value_of(i);
    });
    note(problems, r.has_value(), "phase failed");
    // Guarded by r, since a failed phase holds an error and has no vector to compare.
    if (r) note(problems, *r == expected_values(count), "results out of order");
    const bool has_workers = global_pool_size() > 0;
    // Both directions are checked: with workers the caller must run nothing, without a pool it
    // must run something. This needs a count of 2 or more, because a phase of one task runs on the
    // caller even when workers exist and would be reported here as a problem.
    note(problems, (on_caller.load() == 0) == has_workers, "tasks ran on the wrong thread");
    return problems;
}

}  // namespace

TEST(pool_results_come_in_index_order_for_every_pool_size) {
    for (std::size_t n : {1u, 2u, 3u, 8u}) {
        auto pool = make_pool(n);
        CHECK_EQ(pool->size(), n);
        // The counts cover the empty phase, the single task, fewer tasks than workers (2 and 5
        // against 8) and far more tasks than workers.
        for (std::size_t count : {0u, 1u, 2u, 5u, 64u, 1000u}) {
            auto r = parallel_map(pool.get(), count, [](std::size_t i) -> Result { return value_of(i); });
            REQUIRE(r.has_value());
            CHECK_EQ(*r, expected_values(count));
        }
    }
    // A null pool means serial execution on the calling thread. The cast supplies the pointer type
    // that a bare nullptr lacks.
    auto serial = parallel_map(static_cast<WorkerPool*>(nullptr), 100, [](std::size_t i) -> Result { return value_of(i); });
    REQUIRE(serial.has_value());
    CHECK_EQ(*serial, expected_values(100));
}

TEST(pool_results_come_in_index_order_when_tasks_finish_in_shuffled_order) {
    // Each task waits until the tasks before it in a shuffled order have finished, so the tasks finish
    // exactly in that order; this needs a worker per task.
    constexpr std::size_t count = 8;
    std::mt19937 rng(5);
    // Exactly one worker per task, then four workers to spare. With fewer than count workers, the
    // task whose turn it is might never be started while the others spin.
    for (std::size_t n : {count, count + 4}) {
        auto pool = make_pool(n);
        for (int round = 0; round < 5; ++round) {
            std::vector<std::size_t> order(count);
            std::iota(order.begin(), order.end(), 0);
            std::shuffle(order.begin(), order.end(), rng);
            std::vector<std::size_t> rank(count);
            // rank is the inverse of order: for order {2, 0, 1}, rank[2] = 0, rank[0] = 1 and
            // rank[1] = 2, so task 2 goes first and task 1 last.
            for (std::size_t r = 0; r < count; ++r) rank[order[r]] = r;
            std::atomic<std::size_t> finished{0};
            std::vector<std::size_t> finish_order(count);
            auto r = parallel_map(pool.get(), count, [&](std::size_t i) -> Result {
                // A pool that ran too few tasks at once would leave the spinning tasks waiting
                // forever; the deadline turns that into an error result which the REQUIRE below
                // reports.
                const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
                while (finished.load() != rank[i]) {
                    if (std::chrono::steady_clock::now() > deadline) return std::unexpected(std::string("stuck"));
                    std::this_thread::yield();
                }
                // Just one task at a time gets past the wait, and ranks are distinct, so each slot
                // has a single writer. The increment that follows is what lets the next rank
                // through, so it comes after this task's own record.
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
    // Delays of 0 to 199 microseconds are drawn before the phase starts, since the generator is
    // not safe to call from several workers at once.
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
        // Tasks 0, 1, 2 and the failing 3 make four starts; a fifth would mean that the worker
        // took another index after the error.
        CHECK_EQ(started.load(), 4);
    }
    {
        // Several tasks fail at once: exactly one of their errors is reported.
        auto pool = make_pool(6);
        for (int round = 0; round < 20; ++round) {
            auto r = parallel_map(pool.get(), 64, [&](std::size_t i) -> Result {
                // The short sleep makes the tasks of the six workers overlap, so failing indices
                // such as 1 and 4 can be in flight together. Which error wins depends on timing,
                // so only its form is checked below.
                std::this_thread::sleep_for(std::chrono::microseconds(50));
                if (i % 3 == 1) return std::unexpected("block " + std::to_string(i));
                return value_of(i);
            });
            REQUIRE(!r.has_value());
            const std::string& e = r.error();
            // The prefix has to be confirmed before the number is parsed: substr(6) throws on a
            // shorter string and stoul throws when no digits follow. "block 4" gives 4, and 4 % 3
            // = 1 marks it as one of the failing tasks.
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
        // Every index from 2 on fails, so a serial loop that carried on would be seen twice: in a
        // later error text and in a start count above 3.
        if (i >= 2) return std::unexpected("block " + std::to_string(i));
        return value_of(i);
    });
    REQUIRE(!r.has_value());
    CHECK_EQ(r.error(), std::string("block 2"));
    CHECK_EQ(started.load(), 3);
}

TEST(pool_carries_task_exceptions_to_the_calling_thread) {
    auto pool = make_pool(3);
    // The flag is needed because a phase that returned normally would skip the handler and its
    // check without a trace.
    bool caught = false;
    try {
        auto r = parallel_map(pool.get(), 40, [](std::size_t i) -> Result {
            // An exception that escapes the function of a std::thread ends the process through
            // std::terminate, so the pool has to catch it on the worker and rethrow it on the
            // caller with its type and message intact.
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
            // A standard library exception takes the same route as the project's own type, and
            // must still be caught as std::bad_alloc on this side.
            if (i == 30) throw std::bad_alloc();
            return value_of(i);
        });
    } catch (const std::bad_alloc&) {
        caught = true;
    }
    CHECK(caught);
    // After two phases that ended in exceptions the workers must still be there to serve a normal
    // one.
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
    // An empty phase succeeds with an empty vector and never calls the function.
    auto none = parallel_map(pool.get(), 0, count_calls);
    REQUIRE(none.has_value());
    CHECK(none->empty());
    CHECK_EQ(calls.load(), 0);

    auto one = parallel_map(pool.get(), 1, count_calls);
    REQUIRE(one.has_value());
    CHECK_EQ(on_caller.load(), 1);

    // The single-task phase left both counters at 1, so they are cleared before the larger phase
    // is counted.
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
        // Six outer tasks can occupy all three workers. If each then waited for the pool to serve
        // its inner phase, no worker would be left to do so and the test would hang.
        auto inner = parallel_map(pool.get(), 5, [i](std::size_t j) -> Result { return i * 10 + j; });
        if (!inner) return std::unexpected(inner.error());
        // The initial value fixes the type of the sum at 64 bits; a plain 0 would add in int. For
        // i = 2 the terms are 20 to 24, which sum to 110 = 2 * 50 + 10.
        return std::accumulate(inner->begin(), inner->end(), std::uint64_t{0});
    });
    REQUIRE(nested.has_value());
    for (std::size_t i = 0; i < 6; ++i) CHECK_EQ((*nested)[i], i * 50 + 10);

    // The calling threads only count mismatches; the check itself is made on the test's thread
    // after they have been joined.
    std::atomic<int> bad{0};
    std::vector<std::thread> callers;
    for (int t = 0; t < 3; ++t) {
        callers.emplace_back([&, t] {
            for (int k = 0; k < 200; ++k) {
                // Counts run from 2 to 21. Staying above 1 matters, since a single task would run
                // on its caller and leave the workers out.
                const std::size_t count = 2 + static_cast<std::size_t>((k + t) % 20);
                auto r = parallel_map(pool.get(), count, [](std::size_t i) -> Result { return value_of(i); });
                if (!r || *r != expected_values(count)) bad.fetch_add(1);
            }
        });
    }
    for (auto& c : callers) c.join();
    CHECK_EQ(bad.load(), 0);
}

TEST(pool_serves_concurrent_submitters_of_every_pool_size) {
    // Eight calling threads post phases at once: random task counts, some failing, some slow; every
    // phase gets its own results in order (or one of its own errors) and no task runs on a caller.
    // Then more callers than the pool has places for phases: the others wait for a free one.
    struct Round {
        std::size_t workers;
        unsigned callers;
        int phases;
    };
    // The first four rounds change the number of workers under eight callers. The last has eight
    // more callers than kMaxPhases, so some find no free place when all post together, and runs
    // fewer phases because it has more threads.
    for (const Round round : {Round{1, 8, 60}, Round{2, 8, 60}, Round{3, 8, 60}, Round{8, 8, 60},
                              Round{2, WorkerPool::kMaxPhases + 8, 10}}) {
        const std::size_t n = round.workers;
        auto pool = make_pool(n);
        std::atomic<int> bad{0}, on_callers{0};
        std::vector<std::thread> callers;
        for (unsigned t = 0; t < round.callers; ++t) {
            callers.emplace_back([&, t] {
                // Each caller has a generator of its own, so no state is shared between threads
                // and the sequence of phases for a given caller and pool size repeats from run to
                // run.
                std::mt19937 rng(t * 7 + static_cast<unsigned>(n));
                const auto me = std::this_thread::get_id();
                for (int k = 0; k < round.phases; ++k) {
                    // From 2 to 41 tasks: a phase of one would run on its caller and be counted in
                    // on_callers as a mistake.
                    const std::size_t count = 2 + rng() % 40;
                    // About one phase in four gets a failing index; the value count, which no task
                    // has, stands for no failure.
                    const std::size_t failing = rng() % 4 == 0 ? rng() % count : count;
                    const int delay_us = static_cast<int>(rng() % 3) * 20;
                    auto r = parallel_map(pool.get(), count, [&](std::size_t i) -> Result {
                        if (std::this_thread::get_id() == me) on_callers.fetch_add(1);
                        if (delay_us) std::this_thread::sleep_for(std::chrono::microseconds(delay_us));
                        // The text names both caller and task: task 7 of caller 3 reports 3007. As
                        // counts stay below 1000, errors of different callers cannot coincide, and
                        // one delivered to the wrong caller is noticed.
                        if (i == failing) return std::unexpected("task " + std::to_string(t * 1000 + i));
                        // Adding t makes the values of each caller differ, so results handed to
                        // the wrong phase do not pass as correct.
                        return value_of(i) + t;
                    });
                    if (failing < count) {
                        // With a single failing task in the phase the error text is fully
                        // determined, unlike in the test where several tasks fail together.
                        if (r || r.error() != "task " + std::to_string(t * 1000 + failing)) bad.fetch_add(1);
                        continue;
                    }
                    std::vector<std::uint64_t> want = expected_values(count);
                    for (auto& v : want) v += t;
                    if (!r || *r != want) bad.fetch_add(1);
                }
            });
        }
        for (auto& c : callers) c.join();
        CHECK_EQ(bad.load(), 0);
        CHECK_EQ(on_callers.load(), 0);
    }
}

TEST(pool_serves_a_phase_posted_during_a_long_one_before_the_long_one_ends) {
    // A long phase keeps both workers busy; a short phase posted meanwhile is served in turn with it,
    // not after it: the long phase has most of its tasks left when the short one returns.
    auto pool = make_pool(2);
    constexpr std::size_t kLong = 20000;
    std::atomic<bool> long_started{false}, short_done{false};
    std::atomic<std::size_t> long_ran{0}, long_ran_when_short_done{0};
    std::thread long_caller([&] {
        (void)parallel_map(pool.get(), kLong, [&](std::size_t i) -> Result {
            long_started.store(true);
            // While the short phase is pending, 20000 tasks of at least 200 microseconds on two
            // workers need 2 seconds or more. Once it is done the sleep is skipped, so the
            // remaining tasks run through quickly.
            if (!short_done.load()) std::this_thread::sleep_for(std::chrono::microseconds(200));
            long_ran.fetch_add(1);
            return value_of(i);
        });
    });
    while (!long_started.load()) std::this_thread::yield();
    // Posted only once a long task has started, so the long phase is certain to be the earlier
    // one.
    auto r = parallel_map(pool.get(), 6, [](std::size_t i) -> Result { return value_of(i); });
    // The count is taken before short_done is set; afterwards the long tasks stop sleeping, and
    // their progress would no longer say how far they were when the short phase returned.
    long_ran_when_short_done.store(long_ran.load());
    short_done.store(true);
    // Joined before the first REQUIRE, because leaving the scope with a joinable std::thread would
    // call std::terminate.
    long_caller.join();
    REQUIRE(r.has_value());
    CHECK_EQ(*r, expected_values(6));
    // Serving the phases strictly one after the other would put this count at 20000; the bound of
    // 10000 leaves wide room for slow scheduling.
    CHECK(long_ran_when_short_done.load() < kLong / 2);
}

TEST(pool_create_refuses_zero_threads_and_counts_above_the_limit) {
    CHECK(!WorkerPool::create(0).has_value());
    // One past the limit, a plainly absurd count, and the largest size_t, for which arithmetic
    // such as n + 1 would wrap to 0. The refusal has to come from comparing the count, not from
    // trying to start the threads.
    for (std::size_t n : {kMaxPoolThreads + 1, std::size_t{100000000}, std::numeric_limits<std::size_t>::max()}) {
        auto r = WorkerPool::create(n);
        REQUIRE(!r.has_value());
        CHECK_EQ(r.error().display(), std::to_string(n) + " worker threads requested, at most 1024 are supported");
    }
}

TEST(thread_count_resolution) {
    struct Row {
        // Zero asks for the environment variable to be consulted; a positive value is returned as
        // it is, even the 64-bit maximum, since the upper limit is applied when the pool is
        // created.
        std::uint64_t threads;
        // Null stands for an unset variable, which gives 1 without a warning; an empty string
        // counts as set and invalid.
        const char* env;
        std::uint64_t count;
        bool warns;
    };
    // Surrounding Unicode white space, one leading plus and leading zeros are accepted.
    // 18446744073709551615 still fits in 64 bits, while one more overflows and is refused like
    // other invalid text, with the count falling back to 1. Bytes that are not UTF-8 also give 1,
    // but silently. Some literals are split, as in "\xa0" "5", because a hex escape would
    // otherwise swallow the digit after it.
    const Row rows[] = {
        {4, "abc", 4, false},  // a positive argument wins; the variable is not read
        {std::numeric_limits<std::uint64_t>::max(), nullptr, std::numeric_limits<std::uint64_t>::max(), false},
        {0, nullptr, 1, false},
        {0, "8", 8, false},
        {0, " 8 ", 8, false},
        {0, "+3", 3, false},
        {0, "007", 7, false},
        {0, "\t\n\v\f\r 12 \r\n", 12, false},
        {0, "18446744073709551615", std::numeric_limits<std::uint64_t>::max(), false},
        {0, "\xc2\xa0" "5\xc2\xa0", 5, false},            // U+00A0 no-break space
        {0, "\xe3\x80\x80" "6\xe3\x80\x80", 6, false},    // U+3000 ideographic space
        {0, "\xc2\x85\xe1\x9a\x80\xe2\x80\x8a" "9\xe2\x80\xa8\xe2\x80\xa9\xe2\x80\xaf\xe2\x81\x9f", 9, false},
        {0, "-3", 1, true},
        {0, "0", 1, true},
        {0, " 0 ", 1, true},
        {0, "+0", 1, true},
        {0, "", 1, true},
        {0, "   ", 1, true},
        {0, "1_000", 1, true},
        {0, "3.0", 1, true},
        {0, "18446744073709551616", 1, true},
        {0, "99999999999999999999999", 1, true},
        {0, "+", 1, true},
        {0, "-", 1, true},
        {0, "++3", 1, true},
        {0, "1 2", 1, true},
        {0, "abc", 1, true},
        {0, "\xef\xbc\x93", 1, true},               // U+FF13 fullwidth digit three
        {0, "\xe2\x80\x8b" "4", 1, true},           // U+200B zero width space is not white space
        {0, "\xef\xbb\xbf" "4", 1, true},           // U+FEFF byte order mark neither
        {0, "\xff", 1, false},                      // not UTF-8: silent
        {0, "4\xff", 1, false},
        {0, "\xc0\xb4", 1, false},                  // overlong '4'
        {0, "\xed\xa0\x80" "4", 1, false},          // a surrogate
        {0, "\xf4\x90\x80\x80", 1, false},          // above U+10FFFF
        {0, "4\xe3\x80", 1, false},                 // cut sequence
    };
    for (const Row& row : rows) {
        // Starting from a non-empty text shows that the call clears the warning when there is
        // nothing to report, instead of leaving the old one in place.
        std::string warning = "stale";
        const std::uint64_t count = resolve_thread_count(row.threads, row.env, &warning);
        CHECK_EQ(count, row.count);
        // The value is quoted untrimmed, so " 0 " keeps its spaces in the message. Building a
        // string from row.env is valid here because no row with a null pointer expects a warning.
        const std::string expect =
            row.warns ? "Morvex: ignoring invalid MORVEX_THREADS='" + std::string(row.env) +
                            "' (must be a positive integer).\n"
                      : "";
        CHECK_EQ(warning, expect);
    }
}

TEST(configure_builds_the_pool_once_and_writes_its_notices_to_fd_2) {
    const std::string max = std::to_string(std::numeric_limits<std::uint64_t>::max());
    struct Scenario {
        const char* env;  // nullptr: unset
        // The thread counts are passed to configure one after another in the same child, which
        // shows what later calls still do once the pool has been set up.
        std::vector<std::uint64_t> calls;
        std::string err;
        std::size_t pool_size;
    };
    const std::string warn_x = "Morvex: ignoring invalid MORVEX_THREADS='x' (must be a positive integer).\n";
    // A pool of one thread is built without a notice. In {2, 8, 0} the first call settles the size
    // and the others change nothing. With "x" the warning appears on each call that reads the
    // variable, although set-up happens once. A refused count leaves size 0, and the following
    // call with 2 does not try again.
    const Scenario scenarios[] = {
        {"abc", {4}, "Morvex: global worker pool initialised with 4 thread(s).\n", 4},
        {nullptr, {0}, "", 1},
        {nullptr, {1}, "", 1},
        {" 8 ", {0}, "Morvex: global worker pool initialised with 8 thread(s).\n", 8},
        {nullptr, {2, 8, 0}, "Morvex: global worker pool initialised with 2 thread(s).\n", 2},
        {"x", {0, 0, 0}, warn_x + warn_x + warn_x, 1},
        {"x", {3, 0}, "Morvex: global worker pool initialised with 3 thread(s).\n" + warn_x, 3},
        {" 0 ", {0}, "Morvex: ignoring invalid MORVEX_THREADS=' 0 ' (must be a positive integer).\n", 1},
        {"\xff", {0}, "", 1},
        {nullptr, {std::numeric_limits<std::uint64_t>::max()},
         "Morvex: initialisation of the global worker pool skipped (" + max +
             " worker threads requested, at most 1024 are supported).\n",
         0},
        {"100000000", {0, 2},
         "Morvex: initialisation of the global worker pool skipped (100000000 worker threads requested, at most "
         "1024 are supported).\n",
         0},
    };
    for (const Scenario& s : scenarios) {
        // A fresh child per scenario gives each one an unbuilt global pool, and keeps the changes
        // to the environment out of this process.
        ChildRun run = in_child([&]() -> std::string {
            if (s.env) ::setenv("MORVEX_THREADS", s.env, 1);
            else ::unsetenv("MORVEX_THREADS");
            std::string problems;
            const CodecParams params = CodecParams::for_encoder(64, 32, 3, 2);
            for (std::uint64_t threads : s.calls) {
                CodecConfig config = configure(params, threads);
                // The pointer is tested for null before its fields are read. The address
                // comparison at the end of the chain demands a copy: a configuration that pointed
                // at the caller's local params would dangle once they went out of scope.
                note(problems, config.shared_params && config.shared_params->block_rows == 64 &&
                                   config.shared_params->block_cols == 32 && config.shared_params->order == 2 &&
                                   config.shared_params.get() != &params,
                     "no shared copy of the params");
            }
            note(problems, global_pool_size() == s.pool_size,
                 "pool size " + std::to_string(global_pool_size()));
            // Phases work whatever the build gave, on the calling thread when there is no pool.
            problems += global_phase_problems(40);
            return problems;
        });
        CHECK_EQ(run.problems, std::string());
        CHECK(run.exited_ok);
        CHECK_EQ(run.err, s.err);
    }
}

TEST(configure_reports_a_pool_that_already_exists_and_runs_its_set_up_once) {
    ChildRun run = in_child([]() -> std::string {
        std::string problems;
        // Building directly, without configure, writes no notice and leaves configure's own
        // one-time step still to run.
        note(problems, build_global_pool(3).has_value(), "first build failed");
        auto again = build_global_pool(2);
        note(problems, !again && again.error().display() == "the global worker pool has already been initialised",
             "second build did not fail as expected");
        // This first configure runs the set-up, finds the pool already there and writes the one
        // expected notice. The second call must stay silent, and the size remains 3.
        configure(CodecParams{}, 5);
        configure(CodecParams{}, 6);
        note(problems, global_pool_size() == 3, "pool size changed");
        return problems;
    });
    CHECK_EQ(run.problems, std::string());
    CHECK_EQ(run.err, std::string("Morvex: initialisation of the global worker pool skipped (the global worker "
                                  "pool has already been initialised).\n"));

    // Callers that arrive at once: one set-up, one notice.
    run = in_child([]() -> std::string {
        // The threads spin on this flag so that they reach configure close together, not in the
        // order in which they were created.
        std::atomic<bool> go{false};
        std::vector<std::thread> callers;
        for (int t = 0; t < 8; ++t)
            callers.emplace_back([&, t] {
                while (!go.load()) std::this_thread::yield();
                // The requests are 2 to 9 threads. None asks for 1, which would build the pool
                // without a notice, so whichever caller wins, exactly one line is due.
                configure(CodecParams{}, static_cast<std::uint64_t>(t + 2));
            });
        go = true;
        for (auto& c : callers) c.join();
        const std::size_t n = global_pool_size();
        std::string problems;
        note(problems, n >= 2 && n <= 9, "pool size " + std::to_string(n));
        // On success the string holds only the digits of the size. A problem adds a semicolon
        // before them, which the parent looks for.
        return problems + std::to_string(n);
    });
    const std::string n = run.problems;  // the child reports the size it got
    CHECK(!n.empty() && n.find(';') == std::string::npos);
    // The size in the notice has to match the pool that was really built, and comparing the whole
    // text rules out a second notice from another caller.
    CHECK_EQ(run.err, "Morvex: global worker pool initialised with " + n + " thread(s).\n");
}

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)  // their shadow memory needs the address space
// Serves as a message from the child to the parent; there it is compared with a std::string, by
// content and not by address.
constexpr const char* kLimitNotEnforced = "the address-space limit is not enforced";

TEST(configure_survives_threads_that_cannot_start) {
    // Address space for a few thread stacks only: the build fails part-way, the started workers are
    // joined, one notice is written and the phases run on the calling thread.
    ChildRun run = in_child([]() -> std::string {
        std::size_t pages = 0;
        std::ifstream("/proc/self/statm") >> pages;
        // The first field of statm is the program's total size in pages, so the limit is the
        // current use plus 40 MiB. With stacks of 8 MiB, for example, five would already fill
        // that, far short of the 64 threads requested.
        const rlim_t limit = static_cast<rlim_t>(pages) * static_cast<rlim_t>(::sysconf(_SC_PAGESIZE)) + (40u << 20);
        const rlimit rl{limit, limit};
        // pages keeps its 0 if statm cannot be read, and that is reported instead of setting a
        // limit from a wrong size.
        if (pages == 0 || ::setrlimit(RLIMIT_AS, &rl) != 0) return "cannot limit the address space";
        // User-mode emulators (qemu-user) accept the limit without enforcing it.
        constexpr std::size_t kProbe = std::size_t{64} << 20;
        // The probe asks for 64 MiB, more than the 40 MiB left, so it can succeed only where the
        // limit has no effect. It is unmapped again before the child gives up.
        if (void* p = ::mmap(nullptr, kProbe, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0); p != MAP_FAILED) {
            ::munmap(p, kProbe);
            return kLimitNotEnforced;
        }
        configure(CodecParams{}, 64);
        std::string problems;
        note(problems, global_pool_size() == 0, "pool size " + std::to_string(global_pool_size()));
        return problems + global_phase_problems(40);
    });
    if (run.problems == kLimitNotEnforced) {
        std::printf("  skipped: the address-space limit is not enforced here\n");
        return;
    }
    CHECK_EQ(run.problems, std::string());
    CHECK(run.exited_ok);
    // How many threads start before the failure depends on the system, as does the reason given at
    // the end. Only the fixed parts are compared: this opening, the " of 64: " and the closing
    // bracket.
    const std::string head = "Morvex: initialisation of the global worker pool skipped (could not start worker thread ";
    CHECK_EQ(run.err.substr(0, head.size()), head);
    CHECK(run.err.find(" of 64: ") != std::string::npos);
    // The length test comes first because size() - 3 is unsigned and would wrap for a shorter
    // string.
    CHECK(run.err.size() > 3 && run.err.substr(run.err.size() - 3) == ").\n");
    CHECK_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1);
}
#endif

TEST(fork_child_gets_a_new_global_pool_of_the_same_size_without_a_notice) {
    ChildRun run = in_child([]() -> std::string {
        std::string problems;
        configure(CodecParams{}, 3);
        problems += global_phase_problems(32);
        auto local = make_pool(2);
        // Only the thread that calls fork exists in the new process. The grandchild inherits the
        // memory of both pools but none of their workers, so the global pool needs new threads
        // before it can serve a phase.
        ChildRun grandchild = in_child([&]() -> std::string {
            std::string p = global_phase_problems(32);
            note(p, global_pool_size() == 3, "child pool size " + std::to_string(global_pool_size()));
            configure(CodecParams{}, 7);  // set-up already ran in the parent: no notice, no resize
            note(p, global_pool_size() == 3, "child pool resized");
            p += global_phase_problems(1000);
            // A pool of the parent other than the global one runs its phases on the calling thread.
            const auto caller = std::this_thread::get_id();
            std::atomic<int> elsewhere{0};
            auto r = parallel_map(local.get(), 20, [&](std::size_t i) -> Result {
                if (std::this_thread::get_id() != caller) elsewhere.fetch_add(1);
                return value_of(i);
            });
            note(p, r && *r == expected_values(20) && elsewhere.load() == 0, "stale local pool");
            local.reset();  // must not wait for threads that do not exist here
            return p;
        });
        // The grandchild's fd 2 is captured separately, so a notice written there would not appear
        // in run.err and has to be checked here.
        note(problems, grandchild.exited_ok, "grandchild failed: " + grandchild.problems);
        note(problems, grandchild.err.empty(), "grandchild wrote: " + grandchild.err);
        // The parent's own pools are unaffected by the fork.
        problems += global_phase_problems(32);
        // The grandchild destroyed its copy of this pool; the parent's object and its two workers
        // must still serve phases.
        auto r = parallel_map(local.get(), 20, [](std::size_t i) -> Result { return value_of(i); });
        note(problems, r && *r == expected_values(20), "local pool after fork");
        return problems;
    });
    CHECK_EQ(run.problems, std::string());
    CHECK(run.exited_ok);
    CHECK_EQ(run.err, std::string("Morvex: global worker pool initialised with 3 thread(s).\n"));
}

TEST(fork_while_another_thread_runs_a_phase_leaves_the_child_usable) {
    ChildRun run = in_child([]() -> std::string {
        std::string problems;
        configure(CodecParams{}, 4);
        std::atomic<bool> done{false};
        std::atomic<int> phases{0};
        // Keeps the global pool busy so that the forks below fall in the middle of phases. A lock
        // held by another thread at that moment stays locked in the child, where its owner does
        // not exist.
        std::thread busy([&] {
            while (!done.load()) {
                auto r = parallel_map(64, [](std::size_t i) -> Result {
                    std::this_thread::sleep_for(std::chrono::microseconds(20));
                    return value_of(i);
                });
                if (r && *r == expected_values(64)) phases.fetch_add(1);
            }
        });
        // The point at which a fork meets the running phase is a matter of timing, so twenty
        // attempts give it different places to land.
        for (int k = 0; k < 20; ++k) {
            ChildRun child = in_child([]() -> std::string {
                std::string p = global_phase_problems(64);
                // The set-up already ran in the parent, so this call must write nothing; the check
                // on child.err below depends on it.
                configure(CodecParams{}, 2);
                return p;
            }, 20);
            note(problems, child.exited_ok && child.err.empty(),
                 "child " + std::to_string(k) + ": " + child.problems + child.err);
        }
        // Must be set before the join, since the busy thread leaves its loop only when it sees
        // this flag.
        done = true;
        busy.join();
        // Without at least one correct phase in the parent, the forks would not have been shown to
        // happen beside a working pool.
        note(problems, phases.load() > 0, "no phase ran in the parent");
        return problems;
    }, 120);
    CHECK_EQ(run.problems, std::string());
    CHECK(run.exited_ok);
    CHECK_EQ(run.err, std::string("Morvex: global worker pool initialised with 4 thread(s).\n"));
}
