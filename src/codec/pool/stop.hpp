// Stopping a call early.
//   In:  the caller's poll, a function that only the calling thread runs (the Python module's checks
//        for pending signals), and a flag of the caller's that any thread may raise.
//   Out: requested(), which the block drivers test before each block and the block coders between
//        the slices of their long stages, on whichever thread runs them. A call that finds a request
//        stops there, frees what it holds and fails with GeneralError::interrupted().
// The poll runs only where running the caller's code is safe: while the calling thread waits for
// the pool (WaitPoll, about every kPollInterval), and on the calling thread between the blocks it
// codes itself; never inside a block, whose per-thread buffers a poll that re-entered the codec
// (a signal handler that encodes) would take over. A call long enough to need a poll inside a block
// runs that block on the pool (see parallel_map). Without a poll and a flag nothing here costs more
// than a test of a null pointer.
#pragma once

#include <atomic>
#include <chrono>
#include <thread>

namespace morvex {

// How often the calling thread runs the poll while it waits.
inline constexpr std::chrono::milliseconds kPollInterval{10};

// What a caller gives to be able to stop a call: `poll(context)` returns true to stop it; `flag`,
// once true, stops it too. Either may be null.
struct StopHooks {
    bool (*poll)(void* context) = nullptr;
    void* context = nullptr;
    const std::atomic<bool>* flag = nullptr;

    bool any() const noexcept { return poll != nullptr || flag != nullptr; }
};

class CallStop {
public:
    // Made on the calling thread, which alone runs the poll.
    explicit CallStop(const StopHooks& hooks) noexcept
        : poll_(hooks.poll), context_(hooks.context), flag_(hooks.flag), caller_(std::this_thread::get_id()) {}
    CallStop(const CallStop&) = delete;
    CallStop& operator=(const CallStop&) = delete;

    // Whether the caller gave a poll.
    bool polled() const noexcept { return poll_ != nullptr; }

    // Any thread of the call: whether the call must stop.
    bool requested() const noexcept {
        return stopped_.load(std::memory_order_relaxed) || (flag_ != nullptr && flag_->load(std::memory_order_relaxed));
    }

    // requested(), after running the poll on the calling thread if kPollInterval has passed since it
    // last ran (or since the call began). On any other thread the same as requested().
    bool poll() noexcept;
    // The same without the interval, for the pool's wait, which times the polls itself.
    bool poll_now() noexcept;

private:
    bool (*poll_)(void*);
    void* context_;
    const std::atomic<bool>* flag_;
    std::thread::id caller_;
    std::chrono::steady_clock::time_point next_ = std::chrono::steady_clock::now() + kPollInterval;
    std::atomic<bool> stopped_{false};
};

// The poll as the pool's wait runs it (WaitPoll::fn).
inline void poll_while_waiting(void* stop) noexcept { (void)static_cast<CallStop*>(stop)->poll_now(); }

}  // namespace morvex
