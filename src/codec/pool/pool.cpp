#include "codec/pool/pool.hpp"

#include <pthread.h>
#include <signal.h>
#if defined(__linux__)
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

#include <array>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <thread>

#include "codec/pool/stop.hpp"
#include "core/try.hpp"

namespace morvex {

namespace {

// Bumped in every fork child. A pool whose threads were started under another value has no threads
// in this process.
std::atomic<std::uint64_t> g_fork_generation{0};

// The pool set-up flag and its lock.
std::mutex g_once_mutex;
std::atomic<bool> g_once_done{false};

// Guards the build of the global pool and its rebuild in a fork child.
std::mutex g_global_mutex;
std::atomic<WorkerPool*> g_pool{nullptr};  // never freed: the workers live until the process ends

// Set on the threads of every pool: a phase started there runs on that thread.
thread_local bool tl_is_worker = false;

// A fork waits until no thread holds the set-up locks, so the child finds them free and the set-up
// either done or not begun. The pools' own locks may be held by threads that do not exist in the
// child; a child never takes them, since it treats every pool of its parent as stale.
void before_fork() noexcept {
    g_once_mutex.lock();
    g_global_mutex.lock();
}
void after_fork_in_parent() noexcept {
    g_global_mutex.unlock();
    g_once_mutex.unlock();
}
void after_fork_in_child() noexcept {
    g_fork_generation.fetch_add(1, std::memory_order_relaxed);
    g_global_mutex.unlock();
    g_once_mutex.unlock();
}
[[maybe_unused]] const int g_fork_handlers = pthread_atfork(before_fork, after_fork_in_parent, after_fork_in_child);

// Blocks the asynchronous signals on the creating thread while workers are started, so that they
// inherit the mask and the process's signals are delivered to the host's own threads. SIGPROF stays
// open, so that sampling profilers see the workers.
class SignalsBlocked {
public:
    SignalsBlocked() noexcept {
        sigset_t all;
        sigfillset(&all);
        sigdelset(&all, SIGPROF);
        ok_ = pthread_sigmask(SIG_BLOCK, &all, &saved_) == 0;
    }
    ~SignalsBlocked() {
        if (ok_) pthread_sigmask(SIG_SETMASK, &saved_, nullptr);
    }
    SignalsBlocked(const SignalsBlocked&) = delete;
    SignalsBlocked& operator=(const SignalsBlocked&) = delete;

private:
    sigset_t saved_;
    bool ok_;
};

// Sleeping on a 32-bit word until it may have changed, and waking its sleepers: a futex on Linux.
// Both sides re-check their condition, so a spurious return is harmless.
static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t) &&
              std::atomic<std::uint32_t>::is_always_lock_free);

void sleep_while_equal(std::atomic<std::uint32_t>& word, std::uint32_t value) noexcept {
#if defined(__linux__)
    syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAIT_PRIVATE, value, nullptr, nullptr, 0);
#else
    word.wait(value, std::memory_order_acquire);
#endif
}

// The same for at most kPollInterval.
void sleep_while_equal_for_a_poll(std::atomic<std::uint32_t>& word, std::uint32_t value) noexcept {
#if defined(__linux__)
    timespec t{};
    t.tv_nsec = std::chrono::nanoseconds(kPollInterval).count();
    syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAIT_PRIVATE, value, &t, nullptr, 0);
#else
    if (word.load(std::memory_order_acquire) == value) std::this_thread::sleep_for(kPollInterval);
#endif
}

void wake(std::atomic<std::uint32_t>& word, std::size_t count) noexcept {
    const int n = count >= static_cast<std::size_t>(INT_MAX) ? INT_MAX : static_cast<int>(count);
#if defined(__linux__)
    syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAKE_PRIVATE, n, nullptr, nullptr, 0);
#else
    if (n == 1) word.notify_one();
    else word.notify_all();
#endif
}

}  // namespace

// A phase is posted in a free slot: the caller stores it in the slot's `phase` and bumps `generation`,
// on which idle workers sleep. A worker counts itself in the slot's `active` before it looks at the
// slot's `phase`; the caller clears `phase` before it waits for `active` to drop to 0. With both sides
// sequentially consistent, a worker either is counted while it uses the phase or finds it cleared, so
// none touches a phase that has returned. The same pattern with `waiting` decides who wakes the
// caller: it sets `waiting` before it reads `active`, the last worker out reads `waiting` after its
// decrement.
struct WorkerPool::State {
    struct Slot {
        alignas(64) std::atomic<detail::Phase*> phase{nullptr};
        std::atomic<std::uint32_t> active{0};
        std::atomic<bool> waiting{false};       // the caller waits for `active` to reach 0
        std::atomic<std::uint32_t> caller_word{0};  // the slot's caller sleeps here; bumped by each signal
        bool taken = false;                     // guarded by slots_mutex
    };

    std::mutex slots_mutex;  // taking and freeing slots
    std::condition_variable slot_freed;
    std::array<Slot, kMaxPhases> slots;
    alignas(64) std::atomic<std::uint32_t> generation{0};
    alignas(64) std::atomic<std::uint32_t> posted{0};  // slots holding a phase
    alignas(64) std::atomic<std::uint32_t> startup_word{0};
    std::atomic<std::size_t> started{0};
    std::atomic<bool> stopping{false};
    std::size_t expected = 0;
    std::vector<std::thread> threads;

    void worker_main(std::size_t index) noexcept;
    bool serve(Slot& slot) noexcept;

    static void signal(std::atomic<std::uint32_t>& word) noexcept {
        word.fetch_add(1, std::memory_order_release);
        wake(word, 1);
    }
    template <class Done>
    static void wait_on(std::atomic<std::uint32_t>& word, Done done) noexcept {
        for (;;) {
            const std::uint32_t w = word.load(std::memory_order_acquire);
            if (done()) return;
            sleep_while_equal(word, w);
        }
    }
    // The same, running `poll` after each kPollInterval of sleep.
    template <class Done>
    static void wait_on(std::atomic<std::uint32_t>& word, Done done, WaitPoll poll) noexcept {
        if (poll.fn == nullptr) return wait_on(word, done);
        for (;;) {
            const std::uint32_t w = word.load(std::memory_order_acquire);
            if (done()) return;
            sleep_while_equal_for_a_poll(word, w);
            if (!done()) poll.fn(poll.ctx);
        }
    }
};

// Joins the phase of `slot`, if any, and runs its steps: one when other phases are posted, so the
// worker moves on to the next one, else until none is left. True when it ran a task.
bool WorkerPool::State::serve(Slot& slot) noexcept {
    if (slot.phase.load(std::memory_order_relaxed) == nullptr) return false;
    slot.active.fetch_add(1, std::memory_order_seq_cst);
    bool ran = false;
    if (detail::Phase* current = slot.phase.load(std::memory_order_seq_cst)) {
        for (;;) {
            if (!current->step(current->ctx)) {
                if (!current->ended.exchange(true, std::memory_order_acq_rel)) signal(slot.caller_word);
                break;
            }
            ran = true;
            if (posted.load(std::memory_order_relaxed) > 1) break;
        }
    }
    if (slot.active.fetch_sub(1, std::memory_order_seq_cst) == 1 && slot.waiting.load(std::memory_order_seq_cst))
        signal(slot.caller_word);
    return ran;
}

void WorkerPool::State::worker_main(std::size_t index) noexcept {
    tl_is_worker = true;
    // The name a process's thread list shows (ps -L, top -H, /proc/PID/task/TID/comm).
    pthread_setname_np(pthread_self(), "morvex-worker");
    if (started.fetch_add(1, std::memory_order_acq_rel) + 1 == expected) signal(startup_word);
    // Each worker starts its round of the slots at its own place and, after serving a slot, goes on
    // with the next one, so the posted phases are served in turn.
    std::size_t cursor = index % kMaxPhases;
    for (;;) {
        // Read before the round: a phase posted after it changes the word, so the sleep below returns.
        const std::uint32_t g = generation.load(std::memory_order_acquire);
        if (stopping.load(std::memory_order_acquire)) return;
        bool ran = false;
        for (std::size_t n = 0; n < kMaxPhases && !ran; ++n) {
            const std::size_t k = (cursor + n) % kMaxPhases;
            if (serve(slots[k])) {
                ran = true;
                cursor = (k + 1) % kMaxPhases;
            }
        }
        if (!ran) sleep_while_equal(generation, g);
    }
}

WorkerPool::WorkerPool()
    : state_(new State()), fork_generation_(g_fork_generation.load(std::memory_order_relaxed)) {}

bool WorkerPool::stale() const noexcept {
    return fork_generation_ != g_fork_generation.load(std::memory_order_relaxed);
}

std::expected<std::unique_ptr<WorkerPool>, GeneralError> WorkerPool::create(std::size_t n) {
    if (n == 0) return std::unexpected(GeneralError::message("a worker pool needs at least one thread"));
    if (n > kMaxPoolThreads)
        return std::unexpected(GeneralError::message(std::to_string(n) + " worker threads requested, at most " +
                                                     std::to_string(kMaxPoolThreads) + " are supported"));
    std::unique_ptr<WorkerPool> pool(new WorkerPool());
    State* st = pool->state_;
    st->threads.reserve(n);
    st->expected = n;
    {
        SignalsBlocked blocked;
        for (std::size_t k = 0; k < n; ++k) {
            try {
                st->threads.emplace_back([st, k] { st->worker_main(k); });
            } catch (const std::exception& e) {
                // The destructor stops and joins the workers started so far.
                return std::unexpected(GeneralError::message("could not start worker thread " + std::to_string(k + 1) +
                                                             " of " + std::to_string(n) + ": " + e.what()));
            }
        }
    }
    State::wait_on(st->startup_word, [&] { return st->started.load(std::memory_order_acquire) == n; });
    pool->size_ = n;
    return pool;
}

WorkerPool::~WorkerPool() {
    if (stale()) return;  // leaks state_: see its comment
    state_->stopping.store(true, std::memory_order_release);
    state_->generation.fetch_add(1, std::memory_order_release);
    wake(state_->generation, INT_MAX);
    for (auto& t : state_->threads) t.join();
    delete state_;
}

void WorkerPool::run(detail::Phase& phase, std::size_t tasks) {
    if (tl_is_worker || stale()) {
        while (phase.step(phase.ctx)) {
        }
        return;
    }
    State& st = *state_;
    State::Slot* slot = nullptr;
    {
        std::unique_lock lk(st.slots_mutex);
        for (;;) {
            for (auto& s : st.slots)
                if (!s.taken) {
                    slot = &s;
                    break;
                }
            if (slot != nullptr) break;
            st.slot_freed.wait(lk);
        }
        slot->taken = true;
    }
    st.posted.fetch_add(1, std::memory_order_relaxed);
    slot->phase.store(&phase, std::memory_order_seq_cst);
    st.generation.fetch_add(1, std::memory_order_release);
    // Wake no more workers than there are tasks; a worker that is not asleep finds the phase in its
    // round of the slots.
    wake(st.generation, tasks >= size_ ? INT_MAX : tasks);
    // Once a step has found no task left, every index has been taken (or the phase stopped); the
    // phase is over when no worker is inside it any more.
    State::wait_on(slot->caller_word, [&] { return phase.ended.load(std::memory_order_acquire); }, phase.poll);
    slot->phase.store(nullptr, std::memory_order_seq_cst);
    st.posted.fetch_sub(1, std::memory_order_relaxed);
    slot->waiting.store(true, std::memory_order_seq_cst);
    State::wait_on(slot->caller_word, [&] { return slot->active.load(std::memory_order_seq_cst) == 0; });
    slot->waiting.store(false, std::memory_order_relaxed);
    {
        std::lock_guard lk(st.slots_mutex);
        slot->taken = false;
    }
    st.slot_freed.notify_one();
}

std::expected<void, GeneralError> build_global_pool(std::size_t n) {
    std::lock_guard lk(g_global_mutex);
    if (g_pool.load(std::memory_order_relaxed) != nullptr)
        return std::unexpected(GeneralError::message("the global worker pool has already been initialised"));
    MORVEX_TRY_ASSIGN(auto pool, WorkerPool::create(n));
    g_pool.store(pool.release(), std::memory_order_release);
    return {};
}

WorkerPool* global_pool() {
    WorkerPool* pool = g_pool.load(std::memory_order_acquire);
    if (pool == nullptr || !pool->stale()) return pool;
    // A fork child: the parent's workers are gone. Start as many new ones; the old pool object is
    // left alone (its locks may have been held by threads that do not exist here).
    std::lock_guard lk(g_global_mutex);
    pool = g_pool.load(std::memory_order_relaxed);
    if (pool != nullptr && pool->stale()) {
        auto fresh = WorkerPool::create(pool->size());
        pool = fresh ? fresh->release() : nullptr;
        g_pool.store(pool, std::memory_order_release);
    }
    return pool;
}

std::size_t global_pool_size() {
    WorkerPool* pool = global_pool();
    return pool ? pool->size() : 0;
}

void detail::run_setup_once(void (*fn)(void*), void* ctx) {
    if (g_once_done.load(std::memory_order_acquire)) return;
    std::lock_guard lk(g_once_mutex);
    if (g_once_done.load(std::memory_order_relaxed)) return;
    // Set when the set-up has finished, also by an exception; concurrent callers wait on the lock.
    struct MarkDone {
        ~MarkDone() { g_once_done.store(true, std::memory_order_release); }
    } mark_done;
    fn(ctx);
}

}  // namespace morvex
