/*
 * Runs the caller's poll on its own thread and latches a stop answer for the other threads.
 */
#include "codec/pool/stop.hpp"

namespace morvex {

bool CallStop::poll() noexcept {
    // The thread test precedes next_, a plain field that only the calling thread may touch.
    if (poll_ == nullptr || std::this_thread::get_id() != caller_) return requested();
    if (std::chrono::steady_clock::now() < next_) return requested();
    return poll_now();
}

bool CallStop::poll_now() noexcept {
    if (poll_ == nullptr || requested() || std::this_thread::get_id() != caller_) return requested();
    next_ = std::chrono::steady_clock::now() + kPollInterval;
    if (poll_(context_)) stopped_.store(true, std::memory_order_relaxed);
    return requested();
}

}  // namespace morvex
