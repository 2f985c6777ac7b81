// The worker pool: N std::thread workers that run ordered parallel maps.
//   In:  a task count and a callable task(i) -> std::expected<R, E> for i in 0..count-1.
//   Out: every R in index order, or the first error a task reported; a C++ exception thrown by a task
//        on a worker is rethrown on the calling thread.
// One process-wide pool (build_global_pool, global_pool) serves the block drivers; WorkerPool objects
// of their own are for tests and benchmarks. A child created by fork() gets a fresh global pool of the
// same size on first use, since none of the parent's threads exist there.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "codec/error.hpp"
#include "core/failure.hpp"
#include "core/try.hpp"

namespace morvex {

// No pool is built with more workers than this: asking for more fails the build before any thread
// starts, so a huge count can never exhaust the process ids or the memory of the machine.
inline constexpr std::size_t kMaxPoolThreads = 1024;

namespace detail {

}  // namespace detail

// What the calling thread does while it waits for its phase: fn(ctx) about every kPollInterval
// (codec/pool/stop.hpp), until the phase ends. The phase itself learns of a stop from its tasks.
struct WaitPoll {
    void (*fn)(void* ctx) noexcept = nullptr;
    void* ctx = nullptr;
};

namespace detail {

// One parallel phase as the pool sees it: each call of `step` starts and runs one task and returns
// true, or returns false once no task is left to start (all indices taken, or the stop flag set).
struct Phase {
    bool (*step)(void* ctx) noexcept = nullptr;
    void* ctx = nullptr;
    std::atomic<bool> ended{false};  // some worker's step has returned false
    WaitPoll poll;
};

}  // namespace detail

class WorkerPool {
public:
    // Starts n workers and returns once all of them run. Fails with a display text when n is 0 or above
    // kMaxPoolThreads, or when a thread cannot be started (the workers already started are joined).
    static std::expected<std::unique_ptr<WorkerPool>, GeneralError> create(std::size_t n);

    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;
    ~WorkerPool();

    std::size_t size() const noexcept { return size_; }

    // True in a fork child of the process that started this pool's threads: they do not exist here.
    bool stale() const noexcept;

    // Runs one phase: posts it, wakes up to `tasks` workers, and returns once its tasks have all been
    // started and every worker that joined has left it. The calling thread runs no task; it runs
    // phase.poll while it waits for the tasks to be taken, if one is given. On a worker
    // thread of any pool (a nested phase), or in a fork child where this pool's threads do not exist,
    // the calling thread runs every step itself.
    // Several calling threads may run phases at once (up to kMaxPhases; more wait for a free place):
    // the workers serve the posted phases in turn, one task of a phase and then one of the next, so
    // every phase progresses whatever the others do. With a single phase posted, a worker stays in it.
    void run(detail::Phase& phase, std::size_t tasks);

    static constexpr std::size_t kMaxPhases = 32;

    struct State;  // the wake-up words, the phase lock and the threads, shared with the workers

private:
    WorkerPool();

    // Owned, except in a fork child: there the phase lock may be held by a thread that does not exist
    // and the thread objects name the parent's threads (joining one would wait forever, destroying a
    // joinable one ends the process), so a stale pool leaves its state untouched and leaks it.
    State* state_;
    std::uint64_t fork_generation_;  // fork generation of the process that started the threads
    std::size_t size_ = 0;
};

// Builds the process-wide pool with n workers and waits until all of them have started. Fails with a
// display text when the pool already exists (also in a fork child of a process that had one) or when
// WorkerPool::create fails; a failed build leaves no pool and is not retried by later phases.
std::expected<void, GeneralError> build_global_pool(std::size_t n);

// The process-wide pool, or nullptr when none was built or its build failed. In a fork child the
// parent's pool is replaced here, on first use, by a new one of the same size (nullptr if that fails).
WorkerPool* global_pool();

// Number of workers of global_pool(), 0 when there is none.
std::size_t global_pool_size();

namespace detail {
void run_setup_once(void (*fn)(void*), void* ctx);
}

// The pool set-up flag: runs `setup` on the first call of the process; a call that arrives while it
// runs waits for it to finish; every later call returns at once. The flag counts as set even if
// `setup` throws. A fork() waits for a running set-up, so a child never inherits a half-run one.
template <class F>
void pool_setup_once(F&& setup) {
    using Fn = std::remove_reference_t<F>;
    detail::run_setup_once([](void* ctx) { (*static_cast<Fn*>(ctx))(); }, static_cast<void*>(&setup));
}

namespace detail {

template <class F>
using task_result_t = std::remove_cvref_t<std::invoke_result_t<F&, std::size_t>>;

// The first-error slot of a phase: a lock taken by try_lock only, never waited for, around the first
// failure offered (an error value or a carried exception). A later or contended offer is dropped.
template <class E>
class FirstErrorSlot {
public:
    void offer(E&& error) noexcept {
        if (!m_.try_lock()) return;
        if (!error_ && !exception_) {
            try {
                error_.emplace(std::move(error));
            } catch (...) {
                exception_ = std::current_exception();
            }
        }
        m_.unlock();
    }
    void offer(std::exception_ptr e) noexcept {
        if (!m_.try_lock()) return;
        if (!error_ && !exception_) exception_ = std::move(e);
        m_.unlock();
    }
    // Read only after the phase has ended.
    std::optional<E>& error() noexcept { return error_; }
    std::exception_ptr& exception() noexcept { return exception_; }

private:
    std::mutex m_;
    std::optional<E> error_;
    std::exception_ptr exception_;
};

template <class R, class E, class F>
struct MapState {
    MapState(std::size_t n, F& f) : count(n), task(f), results(n) {}

    // One step of a worker in the phase: take the next index and run its task; false when none is left
    // or a task failed (a failing task's step returns false too).
    bool step() noexcept {
        if (stop.load(std::memory_order_relaxed)) return false;
        const std::size_t i = next.fetch_add(1, std::memory_order_relaxed);
        if (i >= count) return false;
        try {
            auto r = task(i);
            if (!r) {
                first_error.offer(std::move(r).error());
                stop.store(true, std::memory_order_relaxed);
                return false;
            }
            if (stop.load(std::memory_order_relaxed)) return false;  // another task failed: drop this result
            results[i].emplace(std::move(*r));
        } catch (...) {
            first_error.offer(std::current_exception());
            stop.store(true, std::memory_order_relaxed);
            return false;
        }
        return true;
    }

    const std::size_t count;
    F& task;
    std::vector<std::optional<R>> results;  // slot i written only by the worker that ran task i
    FirstErrorSlot<E> first_error;
    alignas(64) std::atomic<std::size_t> next{0};
    alignas(64) std::atomic<bool> stop{false};
};

}  // namespace detail

// Ordered parallel map on `pool`: task(i) for i in 0..count-1, any idle worker taking the next index.
// Returns the results in index order, so the output never depends on the number of workers or on the
// order in which tasks finish; or the first error offered, after which no further task starts. A C++
// exception thrown by a task is rethrown here. The calling thread runs `poll` while it waits. With no
// pool, no task, or a single task and no poll, the tasks run on the calling thread, stopping at the
// first error: a single task that must be stoppable (a poll given) runs on the pool, so that the
// calling thread is free to poll. `task` is called from several threads at once.
template <class F>
auto parallel_map(WorkerPool* pool, std::size_t count, F&& task, WaitPoll poll = {})
    -> std::expected<std::vector<typename detail::task_result_t<F>::value_type>,
                     typename detail::task_result_t<F>::error_type> {
    using Ret = detail::task_result_t<F>;
    using R = typename Ret::value_type;
    using E = typename Ret::error_type;
    std::vector<R> out;
    if (count == 0 || (count == 1 && poll.fn == nullptr) || pool == nullptr) {
        out.reserve(count);
        for (std::size_t i = 0; i < count; ++i) {
            MORVEX_TRY_ASSIGN(R value, task(i));
            out.push_back(std::move(value));
        }
        return out;
    }

    using State = detail::MapState<R, E, std::remove_reference_t<F>>;
    State state(count, task);
    detail::Phase phase;
    phase.step = [](void* ctx) noexcept { return static_cast<State*>(ctx)->step(); };
    phase.ctx = &state;
    phase.poll = poll;
    pool->run(phase, count);

    if (state.first_error.exception()) std::rethrow_exception(state.first_error.exception());
    if (state.first_error.error()) return std::unexpected(std::move(*state.first_error.error()));
    out.reserve(count);
    for (auto& r : state.results) {
        if (!r) fail("parallel phase ended without the result of a task");
        out.push_back(std::move(*r));
    }
    return out;
}

// The same on the process-wide pool.
template <class F>
auto parallel_map(std::size_t count, F&& task, WaitPoll poll = {}) {
    const bool pooled = count >= 2 || (count == 1 && poll.fn != nullptr);
    return parallel_map(pooled ? global_pool() : nullptr, count, std::forward<F>(task), poll);
}

}  // namespace morvex
